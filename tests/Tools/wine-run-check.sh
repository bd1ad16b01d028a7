#!/usr/bin/env bash
# Checks tools/wine-run.sh's verdicts with a probe program run under Wine many times.
#   wine-run-check.sh WINE_RUN_SH PROBE_EXE AT_ONCE
# Runs inside the test run's Wine session (WINEPREFIX, DISPLAY). Wine's exit code after a crash
# varies from run to run, so each crashing case runs 20 times and must fail every time.
# At most AT_ONCE cases run at a time (CTest's PROCESSORS for the check), and no more than
# DOVENMERE_TEST_JOBS (tools/run-ctest.sh: CTest's job count, to which CTest cuts PROCESSORS).
set -uo pipefail
wrapper=$1
probe=$2
at_once=$3
if [[ "${DOVENMERE_TEST_JOBS:-}" =~ ^[1-9][0-9]*$ ]] && [ "$DOVENMERE_TEST_JOBS" -lt "$at_once" ]; then
  at_once=$DOVENMERE_TEST_JOBS
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/wine-run-check.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Each run gives the wrapper a temporary folder of its own (TMPDIR), but Wine finds the session's
# wineserver through TMPDIR: with another one it starts a wineserver of its own on the same
# prefix, seconds a run. So wine runs with the caller's TMPDIR, through this stand-in.
real_wine=$(command -v wine)
export WINE_RUN_CHECK_TMPDIR=${TMPDIR-}
mkdir -p "$work/session"
printf '#!/bin/sh\nif [ -n "$WINE_RUN_CHECK_TMPDIR" ]; then export TMPDIR="$WINE_RUN_CHECK_TMPDIR"; else unset TMPDIR; fi\nexec "%s" "$@"\n' \
  "$real_wine" >"$work/session/wine"
chmod +x "$work/session/wine"
session_wine="$work/session/wine"
# A stand-in for wine that runs the real one and then ends as Wine's teardown kill does.
mkdir -p "$work/killed"
printf '#!/bin/sh\n"%s" "$@"\nexit 137\n' "$session_wine" >"$work/killed/wine"
chmod +x "$work/killed/wine"
# A stand-in for wine that ends as Wine does on its own: its X11 driver, its loader, a partial line
# (wine-end-standin.sh).
mkdir -p "$work/ends"
ln -s "$(cd "$(dirname "$0")" && pwd)/wine-end-standin.sh" "$work/ends/wine"
export WINE_STANDIN_REAL=$session_wine

# The caller's settings must not reach the wrapper's verdict: each run starts without them.
unset DOVENMERE_TEST_NAME DOVENMERE_TEST_TIMEOUT DOVENMERE_TEST_SUMMARIES

# name | WINE_RUN_PROBE | arguments (blank-separated) | environment (blank-separated) | wine | runs |
# expected | a line the output must have | a line it must not have (extended regular expressions)
cases=(
  "a null write with no output|silent-crash|-|-|wine|20|fail|-|-"
  "a null write with no output, as a test program|silent-crash|--gtest_color=no|-|wine|5|fail|-|-"
  "a crash after GoogleTest's first lines|crash-in-test|--gtest_color=no|-|wine|20|fail|-|-"
  "a thread's crash 0.1 s before the end|thread-crash-100|--gtest_color=no|-|wine|20|fail|^test program: unhandled exception 0xC0000005|-"
  "a thread's crash 0.1 s before the end, the test's own filter passing it on|own-filter-thread-crash-100|--gtest_color=no|-|wine|20|fail|^test program: unhandled exception 0xC0000005 .*the test's own filter runs|-"
  "a thread's crash 2 s before the end|thread-crash-2000|--gtest_color=no|-|wine|20|fail|^test program: unhandled exception 0xC0000005|-"
  "a program that hangs, stopped before its test's limit|hang|--gtest_color=no|DOVENMERE_TEST_TIMEOUT=10|wine|2|fail|^the probe hangs now|-"
  "a program that hangs: its threads' stacks before it is stopped|hang|--gtest_color=no|DOVENMERE_TEST_TIMEOUT=40|wine|1|fail|^--- stacks of process [0-9a-fA-F]+ \\(WineRunProbe\\.exe\\), [1-9][0-9]* threads|-"
  "a thread's crash after main returned|crash-thread-at-exit|--gtest_color=no|-|wine|5|fail|after main returned; the program ends|-"
  "an exit with 0 in the middle of a test|exit-in-test|--gtest_color=no|-|wine|3|fail|-|-"
  "a failing test|fail|--gtest_color=no|-|wine|2|fail|-|-"
  "a passing summary, then a crash in the program's exit|crash-at-exit|--gtest_color=no|-|wine|5|fail|-|-"
  "a filter that matches no test|pass|--gtest_color=no --gtest_filter=Nothing*|-|wine|2|fail|ran no test|-"
  "every test skipped|all-skipped|--gtest_color=no|-|wine|2|fail|every test it ran was skipped|-"
  "every test skipped, as its registration expects|all-skipped|--gtest_color=no --wine-run-may-skip-all=a-reason|-|wine|2|pass|3 skipped, as expected: a-reason|-"
  "a global environment's SetUp skips, so no test runs|environment-skip|--gtest_color=no|-|wine|2|fail|never started|-"
  "a disabled test|disabled|--gtest_color=no|-|wine|2|fail|1 disabled tests \\(WineRunProbe.DISABLED_Fourth\\)|-"
  "every test passed|pass|--gtest_color=no|-|wine|5|pass|all 3 tests passed|-"
  "the caller's empty filter is dropped|pass|--gtest_color=no|GTEST_FILTER=|wine|2|pass|all 3 tests passed|-"
  "the caller's filters, shards and brief output are dropped|pass|--gtest_color=no|GTEST_FILTER=Nothing* GTEST_TOTAL_SHARDS=3 GTEST_SHARD_INDEX=1 GTEST_BRIEF=1 GTEST_ALSO_RUN_DISABLED_TESTS=1|wine|2|pass|all 3 tests passed|-"
  "the caller's filter in small letters is dropped|pass|--gtest_color=no|gtest_filter=Nothing*|wine|2|pass|all 3 tests passed|-"
  "the caller's shards in mixed case are dropped|pass|--gtest_color=no|Gtest_Total_Shards=3 Gtest_Shard_Index=1|wine|2|pass|all 3 tests passed|-"
  "the caller's disabled tests, in small letters, are not run|disabled|--gtest_color=no|gtest_also_run_disabled_tests=1|wine|2|fail|^\\[==========\\] Running 3 tests|-"
  "every test passed while a child crashed on purpose|child-crash|--gtest_color=no|-|wine|5|pass|all 3 tests passed|-"
  "Wine's X11 driver ends the first run on an X error|pass|--gtest_color=no|WINE_STANDIN=x11-error-once|ends|2|pass|running the program again|-"
  "Wine's X11 driver ends the first two runs on an X error|pass|--gtest_color=no|WINE_STANDIN=x11-error-twice|ends|2|pass|running the program again|-"
  "Wine's X11 driver cannot open the display in the first run|pass|--gtest_color=no|WINE_STANDIN=no-display-once|ends|2|pass|running the program again|-"
  "Wine's X11 driver ends every run on an X error|pass|--gtest_color=no|WINE_STANDIN=x11-error-always|ends|2|fail|^X Error of failed request|-"
  "a passing report, then killed in Wine's teardown|pass|--gtest_color=no|-|killed|3|pass|-|-"
  "killed after a crash, with no report|crash-in-test|--gtest_color=no|-|killed|3|fail|-|-"
  "Wine cannot start the program in the first run|pass|--gtest_color=no|WINE_STANDIN=no-start-once|ends|2|pass|^wine-run: Wine could not start the program \\(err:virtual:.*failed to map the shared user data.*\\); running the program again$|-"
  "Wine cannot start a program of no test in the first run|pass|-|WINE_STANDIN=no-start-once|ends|2|pass|^wine-run: Wine could not start the program|-"
  "Wine cannot start the program in any run|pass|--gtest_color=no|WINE_STANDIN=no-start-always|ends|2|fail|^wine-run: .* FAILED: Wine could not start the program in any of its 3 runs \\(err:virtual:|-"
  "a failing program's output holds Wine's line of a process it started|fail|--gtest_color=no|WINE_STANDIN=child-no-start|ends|2|fail|^wine-run: .* FAILED: .*; Wine could not start a process the program started \\(.*err:virtual:.*failed to map the shared user data|running the program again"
  "a passing program's output holds Wine's line of a process it started|pass|--gtest_color=no|WINE_STANDIN=child-no-start|ends|2|pass|^wine-run: WineRunProbe\\.exe passed|running the program again"
  "a failing program's output ends in a partial line|fail|--gtest_color=no|WINE_STANDIN=partial-line|ends|3|fail|wine client error:13c: $|-"
  "a passing program's output ends in a partial line|pass|--gtest_color=no|WINE_STANDIN=partial-line|ends|2|pass|^wine-run: WineRunProbe\\.exe passed: |-"
)

# One run of a case through the wrapper; sets got (pass or fail), and wrong, lines and left (0 or 1).
run_once() {
  local index=$1 log=$2 tmp=$3 mode=$4 wine_path=$5 expected=$6
  shift 6
  rm -f "$work/case$index-marker"
  env "${env[@]}" "$@" TMPDIR="$tmp" WINE_STANDIN_MARKER="$work/case$index-marker" WINE_RUN_PROBE=$mode \
    PATH=$wine_path bash "$wrapper" "$probe" "${args[@]}" >"$log" 2>&1
  local rc=$?
  got=pass
  [ $rc -ne 0 ] && got=fail
  wrong=0
  if [ "$got" != "$expected" ]; then
    wrong=1
    cp "$log" "$work/case$index-wrong.txt"
  fi
  # A failing run says how it ended, in one line.
  lines=0
  [ "$got" = fail ] && [ "$(grep -c '^wine-run: .* FAILED: .* it ended with \|^wine-run: .* FAILED: .*was stopped' "$log")" = 1 ] && lines=1
  left=0
  ls -A "$tmp" | grep -q '^wine-run\.' && left=1
  # The output of a run that breaks any rule is kept for the summary.
  if [ "$got" = fail ] && [ $lines = 0 ] || [ $left = 1 ]; then
    cp "$log" "$work/case$index-wrong.txt"
  fi
  rm -rf "${tmp:?}"/* "${tmp:?}"/.[!.]*
}

run_case() {
  local index=$1 name=$2 mode=$3 arguments=$4 environment=$5 wine=$6 runs=$7 expected=$8 must_show=$9
  local must_not=${10}
  local path="$work/session:$PATH"
  [ "$wine" = killed ] && path="$work/killed:$PATH"
  [ "$wine" = ends ] && path="$work/ends:$PATH"
  local args=() env=()
  [ "$arguments" != - ] && read -r -a args <<<"$arguments"
  [ "$environment" != - ] && read -r -a env <<<"$environment"
  # A case with a limit (DOVENMERE_TEST_TIMEOUT) whose program was stopped before it printed the
  # line the case looks for ran too slowly to show it: that run goes again with four times the
  # limit (at most twice), and the case's later runs keep the longer limit. Not when the wrapper
  # printed less than the program's output that its last line counts: that is the wrapper's fault.
  local limit=
  [[ " ${env[*]} " =~ \ DOVENMERE_TEST_TIMEOUT=([0-9]+)\  ]] && limit=${BASH_REMATCH[1]}
  local run wrong_runs=0 lines_runs=0 shown=0 left_runs=0 unwanted=0
  local got wrong lines left
  for run in $(seq 1 "$runs"); do
    local log="$work/case$index-run$run.txt"
    # Each run's own temporary folder: the wrapper must leave none of its own in it.
    local tmp="$work/case$index-tmp"
    mkdir -p "$tmp"
    local attempt all_wrong=0 all_lines=1 all_left=0
    for attempt in 1 2 3; do
      run_once "$index" "$log" "$tmp" "$mode" "$path" "$expected" ${limit:+DOVENMERE_TEST_TIMEOUT=$limit}
      all_wrong=$((all_wrong | wrong))
      [ "$got" = fail ] && all_lines=$((all_lines & lines))
      all_left=$((all_left | left))
      local counted
      counted=$(sed -nE 's/^wine-run: .* FAILED: it did not end within .*, ([0-9]+) bytes of output$/\1/p' "$log")
      if [ -n "$limit" ] && [ $attempt -lt 3 ] && [ "$must_show" != - ] && ! grep -aqE "$must_show" "$log" &&
         [ -n "$counted" ] && [ "$(grep -av '^wine-run: ' "$log" | wc -c)" -ge "$counted" ]; then
        echo "run $run: stopped at its limit of $limit s before it printed a line matching $must_show; again with $((limit * 4)) s" \
          >>"$work/case$index-notes.txt"
        limit=$((limit * 4))
        continue
      fi
      break
    done
    wrong_runs=$((wrong_runs + all_wrong))
    [ "$got" = fail ] && [ $all_lines = 1 ] && lines_runs=$((lines_runs + 1))
    left_runs=$((left_runs + all_left))
    if [ "$must_show" = - ] || grep -aqE "$must_show" "$log"; then
      shown=$((shown + 1))
    else
      cp "$log" "$work/case$index-wrong.txt"
    fi
    if [ "$must_not" != - ] && grep -aqE "$must_not" "$log"; then
      unwanted=$((unwanted + 1))
      cp "$log" "$work/case$index-wrong.txt"
    fi
  done
  echo "$wrong_runs $lines_runs $shown $left_runs $unwanted" >"$work/case$index.result"
}

# The cases run side by side, at most at_once at a time, each one's runs one after another; the
# long ones (the crashing cases' 20 runs, the hang) come first.
echo "wine-run-check: ${#cases[@]} cases, at most $at_once at a time"
index=0
running=0
for entry in "${cases[@]}"; do
  IFS='|' read -r name mode arguments environment wine runs expected must_show must_not <<<"$entry"
  if [ $running -ge "$at_once" ]; then
    wait -n
    running=$((running - 1))
  fi
  run_case $index "$name" "$mode" "$arguments" "$environment" "$wine" "$runs" "$expected" "$must_show" "$must_not" &
  running=$((running + 1))
  index=$((index + 1))
done
wait

status=0
index=0
for entry in "${cases[@]}"; do
  IFS='|' read -r name mode arguments environment wine runs expected must_show must_not <<<"$entry"
  read -r wrong lines shown left unwanted <"$work/case$index.result"
  verdict=ok
  if [ "$wrong" != 0 ]; then
    verdict="WRONG in $wrong of $runs runs"
    status=1
  elif [ "$expected" = fail ] && [ "$lines" != "$runs" ]; then
    verdict="failed every time, but only $lines of $runs runs said how it ended in one line"
    status=1
  elif [ "$shown" != "$runs" ]; then
    verdict="only $shown of $runs runs printed a line matching: $must_show"
    status=1
  elif [ "$unwanted" != 0 ]; then
    verdict="$unwanted of $runs runs printed a line matching: $must_not"
    status=1
  elif [ "$left" != 0 ]; then
    verdict="$left of $runs runs left files in their temporary folder"
    status=1
  fi
  printf '%-75s %2d runs, expected %s: %s\n' "$name" "$runs" "$expected" "$verdict"
  [ -f "$work/case$index-notes.txt" ] && sed 's/^/  /' "$work/case$index-notes.txt"
  if [ -f "$work/case$index-wrong.txt" ]; then
    echo "---- the output of the last run that broke a rule:"
    tail -n 60 "$work/case$index-wrong.txt"
    echo "----"
  fi
  index=$((index + 1))
done
[ $status -eq 0 ] && echo "wine-run-check: every verdict as expected" || echo "wine-run-check: FAILED"
exit $status
