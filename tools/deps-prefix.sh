#!/usr/bin/env bash
# Prints the dependency prefix for the current build script and patches.
# The folder name changes whenever anything that shapes the build changes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=${DOVENMERE_DEPS_CACHE:-/var/cache/dovenmere-deps}
hash=$(cat "$here/build-deps.sh" "$here/toolchain-mingw64.cmake" $(ls "$here"/patches/* 2>/dev/null | sort) |
  sha256sum | cut -c1-16)
echo "$root/$hash"
