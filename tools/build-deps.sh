#!/usr/bin/env bash
# Cross-builds the third-party libraries as static x86_64 Windows libraries
# from Debian's source packages into one prefix outside the checkout.
# A prefix that is already complete is reused.
set -Eeuo pipefail
here=$(cd "$(dirname "$0")" && pwd)
prefix=$(bash "$here/deps-prefix.sh")
jobs=$(nproc)
stamp="$prefix/.complete"

# One build at a time; a second caller waits and then reuses the result.
mkdir -p "$(dirname "$prefix")"
exec 9>"$prefix.lock"
flock 9

if [ -f "$stamp" ]; then
  echo "deps: using the cached prefix $prefix (nothing to build)"
  exit 0
fi

start=$(date +%s)
echo "deps: building into $prefix with $jobs jobs"
work="$prefix.work"
rm -rf "$prefix" "$work"
mkdir -p "$prefix/include" "$prefix/lib" "$work"
toolchain="$here/toolchain-mingw64.cmake"
log="$work/build.log"
export DOVENMERE_DEPS_PREFIX="$prefix"

cmake_build() { # source-dir build-dir cmake-args...
  local src=$1 bld=$2
  shift 2
  cmake -S "$src" -B "$bld" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DDOVENMERE_DEPS_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF "$@" >>"$log" 2>&1
  cmake --build "$bld" -j "$jobs" >>"$log" 2>&1
  cmake --install "$bld" >>"$log" 2>&1
}

fetch() { # source package -> prints its unpacked folder (fetched once)
  local pkg=$1
  local have
  have=$(find "$work/src/$pkg" -mindepth 1 -maxdepth 1 -type d 2>/dev/null | head -n 1 || true)
  if [ -n "$have" ]; then
    echo "$have"
    return
  fi
  mkdir -p "$work/src/$pkg"
  # A source list added without a later 'apt-get update' is caught here.
  if ! (cd "$work/src/$pkg" && apt-get source -qq "$pkg" >>"$log" 2>&1); then
    apt-get update -qq >>"$log" 2>&1
    (cd "$work/src/$pkg" && apt-get source -qq "$pkg" >>"$log" 2>&1)
  fi
  find "$work/src/$pkg" -mindepth 1 -maxdepth 1 -type d | head -n 1
}

step() {
  echo "deps: $1 (at $(($(date +%s) - start)) s)"
}

fail() {
  echo "deps: FAILED ($1); last lines of $log:"
  tail -n 40 "$log"
  exit 1
}
trap 'fail "line $LINENO"' ERR

# Boost and nlohmann json are header-only: a staging folder with links only.
step "staging headers"
mkdir -p "$prefix/staging"
ln -sfn /usr/include/boost "$prefix/staging/boost"
ln -sfn /usr/include/nlohmann "$prefix/staging/nlohmann"

# The sources first, all fetched side by side (each fetch mostly waits on apt and the network);
# whatever failed is fetched again one at a time after a list update. Of Boost only the archive:
# its Regex sources are built below.
source_packages=(luajit protobuf tinyxml pugixml libogg libvorbis luabind curl benchmark)
fetch_once() { # package [apt-get source options]
  local pkg=$1
  shift
  mkdir -p "$work/src/$pkg"
  (cd "$work/src/$pkg" && apt-get source -qq "$@" "$pkg" >"$work/src/$pkg.log" 2>&1)
}
fetch_pids=()
for pkg in "${source_packages[@]}"; do
  fetch_once "$pkg" &
  fetch_pids+=($!)
done
fetch_once boost1.74 --download-only &
fetch_pids+=($!)
fetch_failed=0
for pid in "${fetch_pids[@]}"; do
  wait "$pid" || fetch_failed=1
done
cat "$work"/src/*.log >>"$log" 2>/dev/null || true
if [ "$fetch_failed" = 1 ]; then
  apt-get update -qq >>"$log" 2>&1
  for pkg in "${source_packages[@]}"; do
    [ -n "$(find "$work/src/$pkg" -mindepth 1 -maxdepth 1 -type d)" ] || { rm -rf "$work/src/$pkg"; fetch "$pkg" >/dev/null; }
  done
  ls "$work"/src/boost1.74/boost1.74_*.orig.tar.xz >/dev/null 2>&1 ||
    (cd "$work/src/boost1.74" && apt-get source --download-only -qq boost1.74 >>"$log" 2>&1)
fi

# Two lanes side by side, each with its own log: curl's long configure step runs one check at a
# time, so on a small machine the other lane keeps the second core busy.
lane_libraries() {
  step "luajit"
  src=$(fetch luajit)
  bash "$here/patches/luajit-match-budget.sh" "$src" >>"$log" 2>&1
  bash "$here/patches/luajit-errmem-top.sh" "$src" >>"$log" 2>&1
  make -C "$src" -j "$jobs" HOST_CC=gcc CROSS=x86_64-w64-mingw32- CC=gcc-posix \
    TARGET_SYS=Windows BUILDMODE=static CCDEBUG= >>"$log" 2>&1
  mkdir -p "$prefix/include/luajit-2.1"
  cp "$src/src/libluajit.a" "$prefix/lib/libluajit-5.1.a"
  for h in lua.h lualib.h lauxlib.h luaconf.h lua.hpp luajit.h; do
    cp "$src/src/$h" "$prefix/include/luajit-2.1/"
  done

  step "protobuf"
  src=$(fetch protobuf)
  pbsrc="$src"
  [ -f "$src/CMakeLists.txt" ] || pbsrc="$src/cmake"
  bash "$here/patches/protobuf-no-lite.sh" "$src" >>"$log" 2>&1
  cmake_build "$pbsrc" "$work/b/protobuf" -Dprotobuf_BUILD_TESTS=OFF -Dprotobuf_BUILD_PROTOC_BINARIES=OFF \
    -Dprotobuf_BUILD_SHARED_LIBS=OFF -Dprotobuf_WITH_ZLIB=OFF -Dprotobuf_BUILD_EXAMPLES=OFF \
    -Dprotobuf_MSVC_STATIC_RUNTIME=OFF

  step "tinyxml"
  src=$(fetch tinyxml)
  mkdir -p "$work/b/tinyxml"
  for f in tinyxml tinyxmlparser tinyxmlerror tinystr; do
    [ -f "$src/$f.cpp" ] || continue
    x86_64-w64-mingw32-g++-posix -O2 -DTIXML_USE_STL -c "$src/$f.cpp" -o "$work/b/tinyxml/$f.o" >>"$log" 2>&1
  done
  x86_64-w64-mingw32-ar rcs "$prefix/lib/libtinyxml.a" "$work"/b/tinyxml/*.o
  cp "$src/tinyxml.h" "$prefix/include/"
  [ -f "$src/tinystr.h" ] && cp "$src/tinystr.h" "$prefix/include/"

  step "pugixml"
  src=$(fetch pugixml)
  cmake_build "$src" "$work/b/pugixml" -DPUGIXML_BUILD_TESTS=OFF

  step "luabind"
  src=$(fetch luabind)
  cmake_build "$src" "$work/b/luabind" -DBUILD_TESTING=OFF -DLUABIND_DYNAMIC_LINK=OFF \
    -DLUABIND_ENABLE_WARNINGS=OFF -DBoost_INCLUDE_DIR="$prefix/staging" \
    -DLUA_FOUND=ON -DLUA_INCLUDE_DIRS="$prefix/include/luajit-2.1" -DLUA_INCLUDE_DIR="$prefix/include/luajit-2.1" \
    -DLUA_LIBRARIES="$prefix/lib/libluajit-5.1.a" -DLUA_LIBRARY="$prefix/lib/libluajit-5.1.a" \
    -DCMAKE_CXX_FLAGS="-DLUABIND_USE_CXX11 -DBOOST_BIND_GLOBAL_PLACEHOLDERS -isystem $prefix/staging"
  find "$prefix" -path '*luabind*' -name 'Find*.cmake' -delete

}

lane_curl_audio_and_tests() {
  # Boost.Regex 1.74 is not header-only: its sources built against the same headers, matching
  # without recursion (bounded by its complexity limit).
  step "boost regex"
  mkdir -p "$work/b/boost-regex"
  tar -xJf "$work"/src/boost1.74/boost1.74_*.orig.tar.xz -C "$work/src/boost1.74" --wildcards '*/libs/regex/src/*'
  regex_src=$(find "$work/src/boost1.74" -type d -path '*/libs/regex/src' | head -n 1)
  pids=()
  for f in c_regex_traits cpp_regex_traits cregex instances regex regex_raw_buffer regex_traits_defaults \
    static_mutex w32_regex_traits wc_regex_traits winstances; do
    x86_64-w64-mingw32-g++-posix -std=c++17 -O2 -DBOOST_REGEX_NON_RECURSIVE -DBOOST_REGEX_NO_LIB \
      -isystem "$prefix/staging" -c "$regex_src/$f.cpp" -o "$work/b/boost-regex/$f.o" >>"$log" 2>&1 &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid"; done
  x86_64-w64-mingw32-ar rcs "$prefix/lib/libboost_regex.a" "$work"/b/boost-regex/*.o

  step "curl (SMTP and SMTPS over Schannel only)"
  src=$(fetch curl)
  bash "$here/patches/curl-pingpong.sh" "$src" >>"$log" 2>&1
  disable=()
  for p in DICT FILE FTP GOPHER HTTP IMAP LDAP LDAPS MQTT POP3 RTSP SMB TELNET TFTP PROXY ALTSVC HSTS COOKIES DOH NETRC; do
    disable+=("-DCURL_DISABLE_$p=ON")
  done
  # Its configure checks' results for this toolchain are given, not found again one at a time.
  cmake_build "$src" "$work/b/curl" -C "$here/patches/curl-mingw-checks.cmake" -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
    -DPICKY_COMPILER=OFF -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_WINDOWS_SSPI=ON \
    -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF \
    -DCURL_USE_LIBPSL=OFF -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=OFF -DENABLE_UNIX_SOCKETS=OFF \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none "${disable[@]}"

  step "libogg"
  src=$(fetch libogg)
  cmake_build "$src" "$work/b/libogg" -DINSTALL_DOCS=OFF -DBUILD_TESTING=OFF

  step "libvorbis"
  src=$(fetch libvorbis)
  bash "$here/patches/libvorbis-books.sh" "$src" >>"$log" 2>&1
  cmake_build "$src" "$work/b/libvorbis" -DBUILD_TESTING=OFF

  # GoogleTest without GoogleMock: no test uses its matchers or mocks.
  step "googletest"
  cmake_build /usr/src/googletest "$work/b/googletest" -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON \
    -Dgtest_disable_pthreads=OFF

  step "benchmark"
  src=$(fetch benchmark)
  cmake_build "$src" "$work/b/benchmark" -DBENCHMARK_ENABLE_TESTING=OFF -DBENCHMARK_ENABLE_GTEST_TESTS=OFF \
    -DBENCHMARK_ENABLE_WERROR=OFF -DBENCHMARK_ENABLE_INSTALL=ON -DBENCHMARK_INSTALL_DOCS=OFF -DGIT_VERSION=0.0.0
}

lanes=()
for lane in lane_libraries lane_curl_audio_and_tests; do
  (
    log="$work/$lane.log"
    trap 'fail "$lane, line $LINENO"' ERR
    "$lane"
  ) &
  lanes+=($!)
done
failed=0
for pid in "${lanes[@]}"; do
  wait "$pid" || failed=1
done
[ "$failed" = 0 ] || exit 1

trap - ERR
rm -rf "$work"
touch "$stamp"
echo "deps: done in $(($(date +%s) - start)) s"
