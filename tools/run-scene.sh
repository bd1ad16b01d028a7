#!/usr/bin/env bash
# Builds and runs the scene program headless under Wine in its testing mode
# (fixed time step; numbered screenshots "Dovenmere01.jpg", ... written to the
# working folder). The program writes its log "Dovenmere.log" to the Windows
# system folder of the Wine prefix; it is copied beside the screenshots.
# Output folder: build/run. It runs in the Wine prefix build/wineprefix-run, not the tests' one,
# so it can run beside tools/run-ctest.sh; beside another run of the scene, benchmark or fuzz
# scripts on the same build folder it waits for that one to end (and says so).
# The files an installation has beside the program (the debug overlays' fonts, which it reads from
# its working folder) are copied from build/bin into build/run first, and the registry value an
# installation writes (AppPath) names build/bin, so the run logs what an installed program logs.
# Arguments replace the default testing switch "/TESTINGMODE=3,2,2".
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# The scene program alone, with its content and resources: no test programs.
bash "$root/tools/build.sh" DovenmereScene
build=${DOVENMERE_BUILD_DIR:-$root/build}
run="$build/run"
mkdir -p "$run"
. "$root/tools/wine-session.sh"
wine_session_start "$build" wineprefix-run
trap wine_session_stop EXIT
args=("$@")
[ ${#args[@]} -gt 0 ] || args=("/TESTINGMODE=3,2,2")
cd "$run"
rm -f "$run"/Dovenmere*.jpg "$run"/*.log
# Everything of build/bin but the programs.
find "$build/bin" -maxdepth 1 -type f ! -name '*.exe' ! -name '*.scr' -exec cp -p {} "$run"/ \;
# The installation's value: without the product's key the settings' read reports a failure.
wine reg add 'HKLM\Software\Quillfern\Dovenmere 3D Screensaver' /v AppPath /t REG_SZ \
  /d "$(winepath -w "$build/bin")" /reg:64 /f >/dev/null
syslog="$WINEPREFIX/drive_c/windows/system32/Dovenmere.log"
rm -f "$syslog"
rc=0
bash "$root/tools/wine-run.sh" "$build/bin/Dovenmere 3D Screensaver.exe" "${args[@]}" || rc=$?
[ -f "$syslog" ] && cp "$syslog" "$run/"
echo "run-scene.sh: exit code $rc; files in $run:"
ls -l "$run"
for f in "$run"/*.log; do
  [ -f "$f" ] && { echo "--- $f"; cat "$f"; }
done
exit $rc
