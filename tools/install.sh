#!/usr/bin/env bash
# Installs everything the project needs on a Debian 12 machine (run as root):
# Debian packages, a deb-src entry, then the cross-built dependency prefix.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

packages=(
  g++-mingw-w64-x86-64 gcc-mingw-w64-x86-64 mingw-w64-tools binutils-mingw-w64-x86-64
  cmake ninja-build make patch python3 gcc g++ dpkg-dev
  wine wine64 xvfb xauth x11-utils libgl1-mesa-dri libasound2-plugins
  protobuf-compiler python3-protobuf libboost-dev nlohmann-json3-dev googletest imagemagick
  python3-pil python3-numpy vorbis-tools fonts-dejavu-core locales gdb
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good
)

need_apt_update=0
src_list=/etc/apt/sources.list.d/dovenmere-deb-src.sources

write_deb_src() {
  # Same addresses and keyrings as the configured binary sources, as deb-src.
  local tmp
  tmp=$(mktemp)
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ "$f" = "$src_list" ] && continue
    grep -q 'debian' "$f" || continue
    awk 'BEGIN{RS=""; ORS="\n\n"} /Types:[^\n]*deb/ && /bookworm/ {sub(/Types:[^\n]*/, "Types: deb-src"); print}' "$f" |
      grep -v '^#' >>"$tmp"
  done
  if [ -f /etc/apt/sources.list ]; then
    grep -E '^deb [^#]*bookworm' /etc/apt/sources.list | sed 's/^deb /deb-src /' >"$tmp.list" || true
    if [ -s "$tmp.list" ] && [ ! -s "$tmp" ]; then
      if ! cmp -s "$tmp.list" /etc/apt/sources.list.d/dovenmere-deb-src.list 2>/dev/null; then
        cp "$tmp.list" /etc/apt/sources.list.d/dovenmere-deb-src.list
        need_apt_update=1
      fi
    fi
    rm -f "$tmp.list"
  fi
  if [ -s "$tmp" ] && ! cmp -s "$tmp" "$src_list" 2>/dev/null; then
    cp "$tmp" "$src_list"
    need_apt_update=1
  fi
  rm -f "$tmp"
}

install_packages() {
  local missing=()
  local p
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -eq 0 ] && [ "$need_apt_update" = 0 ]; then
    echo "install: Debian packages already present"
    return
  fi
  echo "install: apt-get update"
  apt-get update -qq
  if [ ${#missing[@]} -gt 0 ]; then
    echo "install: installing ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

# A Russian locale: tests of the Russian interface run Wine with ANSI code page 1251.
install_locales() {
  if ! locale -a 2>/dev/null | grep -qi '^ru_RU\.utf-\?8$'; then
    echo "install: generating the ru_RU.UTF-8 locale"
    localedef -i ru_RU -f UTF-8 ru_RU.UTF-8
  fi
}

write_deb_src
install_packages
install_locales
bash "$here/build-deps.sh"
