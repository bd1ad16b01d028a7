#!/usr/bin/env bash
# Runs CTest in BUILD_DIR inside one Wine session; exits with CTest's result.
# Extra arguments go to ctest (for example -R LogTest).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
shift
# One run at a time per build folder: the end of a run stops its wineserver,
# which would kill the programs of a second run in the same Wine prefix.
exec 8>"$build/.run-ctest.lock"
flock 8
. "$here/wine-session.sh"
wine_session_start "$build" || exit 1
trap wine_session_stop EXIT
cd "$build"
ctest -j "${DOVENMERE_JOBS:-$(nproc)}" --output-on-failure "$@"
rc=$?
exit $rc
