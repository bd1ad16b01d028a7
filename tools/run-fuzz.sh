#!/usr/bin/env bash
# Builds the project and runs the parser fuzz program under Wine, in one Wine session, from its
# own folder (where its seed files are). Arguments go to the program, for example
# --seconds=600 --seed=7 or --gtest_filter=*scene --replay=1234.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
bash "$here/build.sh" || exit 1
build=${DOVENMERE_BUILD_DIR:-$root/build}
. "$here/wine-session.sh"
wine_session_start "$build" || exit 1
trap wine_session_stop EXIT
cd "$build/tests/Fuzz" || exit 1
"$here/wine-run.sh" "$build/tests/ParserFuzz.exe" "$@"
