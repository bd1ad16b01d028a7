#!/usr/bin/env bash
# Builds the project and runs the parser fuzz program under Wine, in one Wine session in the prefix
# build/wineprefix-run (beside the tests' prefix; a second run of the scene, benchmark or fuzz
# scripts on the same build folder waits for this one), from its own folder (where its seed files
# are). Arguments go to the program, for example
# --seconds=600 --seed=7 or --gtest_filter=*scene --replay=1234.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
bash "$here/build.sh" || exit 1
build=${DOVENMERE_BUILD_DIR:-$root/build}
. "$here/wine-session.sh"
wine_session_start "$build" wineprefix-run || exit 1
trap wine_session_stop EXIT
cd "$build/tests/Fuzz" || exit 1
"$here/wine-run.sh" "$build/tests/ParserFuzz.exe" "$@"
