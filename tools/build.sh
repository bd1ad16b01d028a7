#!/usr/bin/env bash
# Installs what is missing, then configures and builds the project in build/.
# Arguments name the targets to build (default: all of them).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/tools/install.sh"
prefix=$(bash "$root/tools/deps-prefix.sh")
build=${DOVENMERE_BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/tools/toolchain-mingw64.cmake" \
  -DDOVENMERE_DEPS_PREFIX="$prefix" -DCMAKE_BUILD_TYPE="${DOVENMERE_BUILD_TYPE:-Release}" >/dev/null
targets=()
for t in "$@"; do
  targets+=(--target "$t")
done
cmake --build "$build" -j "${DOVENMERE_JOBS:-$(nproc)}" "${targets[@]}"
