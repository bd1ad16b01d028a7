#!/usr/bin/env bash
# Runs CTest in BUILD_DIR inside one Wine session; exits with CTest's result.
# Extra arguments go to ctest (for example -R LogTest).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
shift
# The session takes the test prefix's lock: one run at a time per build folder (the end of a run
# stops its wineserver, which would kill the programs of a second run in the same Wine prefix).
. "$here/wine-session.sh"
wine_session_start "$build" || exit 1
trap wine_session_stop EXIT
cd "$build"
# Each test program's wrapper adds a line of what ran (GoogleTest's own summary, skipped tests
# named); they are printed, sorted, just before CTest's summary.
export DOVENMERE_TEST_SUMMARIES="$build/Testing/wine-run-summaries.txt"
mkdir -p "$build/Testing"
: >"$DOVENMERE_TEST_SUMMARIES"
print_summaries() {
  echo "What each test program ran:"
  sort "$DOVENMERE_TEST_SUMMARIES" | sed 's/^/  /'
  echo
}
# A test that runs several programs at once runs no more of them than CTest's job count.
export DOVENMERE_TEST_JOBS=${DOVENMERE_JOBS:-$(nproc)}
ctest -j "$DOVENMERE_TEST_JOBS" --output-on-failure "$@" 2>&1 | {
  printed=
  while IFS= read -r line; do
    if [ -z "$printed" ] && [[ "$line" =~ ^[0-9]+%\ tests\ passed ]]; then
      print_summaries
      printed=1
    fi
    printf '%s\n' "$line"
  done
  [ -z "$printed" ] && [ -s "$DOVENMERE_TEST_SUMMARIES" ] && print_summaries
}
rc=${PIPESTATUS[0]}
exit $rc
