#!/usr/bin/env bash
# Builds and runs the scene program headless under Wine in its testing mode
# (fixed time step; numbered screenshots). Output folder: build/run.
# Arguments replace the default testing switch "/TESTINGMODE=3,2,2".
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/tools/build.sh"
build=${DOVENMERE_BUILD_DIR:-$root/build}
run="$build/run"
mkdir -p "$run"
. "$root/tools/wine-session.sh"
wine_session_start "$build"
trap wine_session_stop EXIT
args=("$@")
[ ${#args[@]} -gt 0 ] || args=("/TESTINGMODE=3,2,2")
cd "$run"
rc=0
bash "$root/tools/wine-run.sh" "$build/bin/Dovenmere 3D Screensaver.exe" "${args[@]}" || rc=$?
echo "run-scene.sh: exit code $rc; files in $run:"
ls -l "$run"
for f in "$run"/*.log; do
  [ -f "$f" ] && { echo "--- $f"; cat "$f"; }
done
exit $rc
