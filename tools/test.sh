#!/usr/bin/env bash
# The whole test run: install, build, then every test program under Wine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
start=$(date +%s)
bash "$root/tools/build.sh"
echo "test.sh: install and build finished in $(($(date +%s) - start)) s"
build=${DOVENMERE_BUILD_DIR:-$root/build}
rc=0
bash "$root/tools/run-ctest.sh" "$build" "$@" || rc=$?
echo "test.sh: finished in $(($(date +%s) - start)) s on $(nproc) cores"
exit $rc
