#!/usr/bin/env bash
# Builds the project and runs the benchmarks under Wine, in one Wine session in the prefix
# build/wineprefix-run (beside the tests' prefix; a second run of the scene, benchmark or fuzz
# scripts on the same build folder waits for this one).
# Extra arguments go to every benchmark program (for example --benchmark_filter=Wrapper).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
bash "$here/build.sh" || exit 1
build=${DOVENMERE_BUILD_DIR:-$root/build}
# The 150 MB pack of the load benchmark is made only here, not by the normal build.
cmake --build "$build" --target LoadBenchPack || exit 1
. "$here/wine-session.sh"
wine_session_start "$build" wineprefix-run || exit 1
trap wine_session_stop EXIT
rc=0
for program in "$build"/bench/*.exe; do
  case "$program" in
    # The demo world's frame once per graphics quality, each in a process of its own
    # (DOVENMERE_BENCH_QUALITIES chooses them; the frames' figures go to demo-frames.csv too).
    */DemoFrameBench.exe)
      rm -f "$build/bench/demo-frames.csv"
      for quality in ${DOVENMERE_BENCH_QUALITIES:-0 1 2 3 4}; do
        "$here/wine-run.sh" "$program" --quality="$quality" --csv="$(winepath -w "$build/bench/demo-frames.csv" 2>/dev/null || echo demo-frames.csv)" "$@" || rc=$?
      done ;;
    *) "$here/wine-run.sh" "$program" "$@" || rc=$? ;;
  esac
done
exit $rc
