#!/usr/bin/env bash
# Checks tools/wine-run.sh's verdicts with a probe program run under Wine many times.
#   wine-run-check.sh WINE_RUN_SH PROBE_EXE
# Runs inside the test run's Wine session (WINEPREFIX, DISPLAY). Wine's exit code after a crash
# varies from run to run, so each crashing case runs 20 times and must fail every time.
set -uo pipefail
wrapper=$1
probe=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/wine-run-check.XXXXXX")
trap 'rm -rf "$work"' EXIT

# A stand-in for wine that runs the real one and then ends as Wine's teardown kill does.
real_wine=$(command -v wine)
mkdir -p "$work/killed"
printf '#!/bin/sh\n"%s" "$@"\nexit 137\n' "$real_wine" >"$work/killed/wine"
chmod +x "$work/killed/wine"

# name | WINE_RUN_PROBE | arguments | wine | runs | expected
cases=(
  "a null write with no output|silent-crash|-|wine|20|fail"
  "a null write with no output, as a test program|silent-crash|--gtest_color=no|wine|5|fail"
  "a crash after GoogleTest's first lines|crash-in-test|--gtest_color=no|wine|20|fail"
  "an exit with 0 in the middle of a test|exit-in-test|--gtest_color=no|wine|3|fail"
  "a failing test|fail|--gtest_color=no|wine|2|fail"
  "a passing summary, then a crash in the program's exit|crash-at-exit|--gtest_color=no|wine|5|fail"
  "every test passed|pass|--gtest_color=no|wine|5|pass"
  "every test passed while a child crashed on purpose|child-crash|--gtest_color=no|wine|5|pass"
  "a passing report, then killed in Wine's teardown|pass|--gtest_color=no|killed|3|pass"
  "killed after a crash, with no report|crash-in-test|--gtest_color=no|killed|3|fail"
)

run_case() {
  local index=$1 name=$2 mode=$3 arguments=$4 wine=$5 runs=$6 expected=$7
  local path=$PATH
  [ "$wine" = killed ] && path="$work/killed:$PATH"
  local args=()
  [ "$arguments" != - ] && args=("$arguments")
  local run wrong=0 lines=0
  for run in $(seq 1 "$runs"); do
    local log="$work/case$index-run$run.txt"
    WINE_RUN_PROBE=$mode PATH=$path bash "$wrapper" "$probe" "${args[@]}" >"$log" 2>&1
    local rc=$?
    local got=pass
    [ $rc -ne 0 ] && got=fail
    if [ "$got" != "$expected" ]; then
      wrong=$((wrong + 1))
      cp "$log" "$work/case$index-wrong.txt"
    fi
    # A failing run says how it ended, in one line.
    [ "$got" = fail ] && [ "$(grep -c '^wine-run: .* FAILED: .* it ended with ' "$log")" = 1 ] && lines=$((lines + 1))
  done
  echo "$wrong $lines" >"$work/case$index.result"
}

# The cases run side by side, each one's runs one after another.
index=0
for entry in "${cases[@]}"; do
  IFS='|' read -r name mode arguments wine runs expected <<<"$entry"
  run_case $index "$name" "$mode" "$arguments" "$wine" "$runs" "$expected" &
  index=$((index + 1))
done
wait

status=0
index=0
for entry in "${cases[@]}"; do
  IFS='|' read -r name mode arguments wine runs expected <<<"$entry"
  read -r wrong lines <"$work/case$index.result"
  verdict=ok
  if [ "$wrong" != 0 ]; then
    verdict="WRONG in $wrong of $runs runs"
    status=1
  elif [ "$expected" = fail ] && [ "$lines" != "$runs" ]; then
    verdict="failed every time, but only $lines of $runs runs said how it ended in one line"
    status=1
  fi
  printf '%-70s %2d runs, expected %s: %s\n' "$name" "$runs" "$expected" "$verdict"
  if [ -f "$work/case$index-wrong.txt" ]; then
    echo "---- the last wrong run's output:"
    tail -n 40 "$work/case$index-wrong.txt"
    echo "----"
  fi
  index=$((index + 1))
done
[ $status -eq 0 ] && echo "wine-run-check: every verdict as expected" || echo "wine-run-check: FAILED"
exit $status
