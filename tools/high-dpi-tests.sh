#!/usr/bin/env bash
# Runs the display-scaling checks of three test programs at 144 dpi (150 %), the scale of many
# laptops: every control of the settings dialog inside its client area and its icons at the scale's
# sizes, the preview filling its host, the wallpaper's window equal to its layer and its tray icon
# at the scale's small-icon size. CTest runs it as HighDpiTest.
#   high-dpi-tests.sh BUILD_DIR
# The checks run in a Wine prefix of their own, BUILD_DIR/wineprefix-dpi144, in a session of its
# own (its Xvfb, its wineserver) beside the test session. Wine reads the DPI ("LogPixels") when
# its server starts: the value is set, then the server is started again. The pictures go to
# BUILD_DIR/tests/HighDpi. Exits non-zero when a program fails.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
# The caller's session is not this one's.
unset WINEPREFIX DISPLAY WINESERVER
. "$here/wine-session.sh"
wine_session_start "$build" wineprefix-dpi144 || exit 1
trap wine_session_stop EXIT

wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d 144 /f >/dev/null 2>&1
wine_session_restart_server "$build"

export DOVENMERE_TEST_DPI=144
mkdir -p "$build/tests/HighDpi"
cd "$build/tests/HighDpi" || exit 1
rc=0
run() {
  DOVENMERE_TEST_NAME="HighDpiTest: $1" "$here/wine-run.sh" "$build/tests/$1.exe" --gtest_color=no \
    "--gtest_filter=$2" || rc=1
}
run SettingsDialogTest 'SettingsDialogTest.EveryControlLiesInsideTheClientAreaAtTheDisplaysScale'
run ScreenSaverProgramTest 'ScreenSaverProgramTest.Preview*'
run WallpaperShellTest 'WallpaperDay.TheWindowIsItsLayerAndTheTrayIconHasTheScalesSize'
exit $rc
