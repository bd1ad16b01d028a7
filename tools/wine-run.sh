#!/usr/bin/env bash
# Runs one Windows program under Wine, prints its output after it ends and gives the verdict.
#   wine-run.sh PROGRAM [ARGUMENTS...]
# Wine's helper processes keep inherited pipes open for seconds after the
# program exits, so the output goes through a file instead.
#
# Wine's exit code alone is no verdict: with its debugger attached to a crashed program, Wine
# often ends with 0. So:
# - A GoogleTest program (one run with a --gtest_ argument) writes GoogleTest's XML report into a
#   fresh file of this run. It passes only when that report is there and complete (tools/
#   gtest-verdict.py: the announced count of tests ran, at least one, every one passed, not all of
#   them skipped, none disabled), the program printed no line of a crashed thread and then ended
#   with exit code 0 and no unhandled exception after its final summary (or was killed by a signal
#   in Wine's teardown, below). Children that a test crashes on purpose are judged by the report.
#   The argument --wine-run-may-skip-all=REASON (taken out before the program runs) lets a run
#   pass whose every test skipped.
# - Any other program passes when it ends with exit code 0 and Wine reported no unhandled
#   exception.
# GoogleTest's settings from the caller's environment (GTEST_*, in any case) are dropped: a test's
# own options are arguments. With DOVENMERE_TEST_TIMEOUT (CTest's limit for the test, in seconds) the
# program is stopped a little before CTest would kill it, so that its output so far is printed, and
# a minute before that the stacks of its threads and of the programs it started are taken
# (tools/wine-stacks.py), printed when it is stopped, so that a hang names its cause.
# A failing run ends with one line that says how it ended. Every line of this script's own starts a
# line, also after a program whose output ends in the middle of one. Every run adds one line with its
# verdict to DOVENMERE_TEST_SUMMARIES when that names a file (tools/run-ctest.sh prints them).
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/wine-run.XXXXXX")
out="$work/output.txt"
name=${DOVENMERE_TEST_NAME:-${1##*/}}
report=
may_skip_all=
args=("$1")
for arg in "${@:2}"; do
  case $arg in
    --wine-run-may-skip-all=*) may_skip_all=${arg#*=}; continue ;;
    --gtest_*) report="$work/report.xml" ;;
  esac
  args+=("$arg")
done
if [ -n "$report" ]; then
  # Wine's drive Z: is the host's root folder.
  args+=("--gtest_output=xml:Z:${report//\//\\}")
fi
# Windows reads environment names without regard to case: gtest_filter is GTEST_FILTER there.
while IFS= read -r variable; do
  unset "$variable"
done < <(compgen -e | grep -i '^GTEST_')
# Wine's error channel stays on for the run's own program (the session turns every channel off),
# but for Direct3D's, which reports every OpenGL error of Mesa's: a program that ends without a
# word then still shows what the loader, the server or the X11 driver said.
[ "${WINEDEBUG:-}" = -all ] && export WINEDEBUG=-all,err+all,err-d3d,err-d3dcompiler
start=$(date +%s.%N)

elapsed() {
  awk -v start="$start" -v end="$(date +%s.%N)" 'BEGIN { printf "%.2f", end - start }'
}

# Prints a file of output, and ends its last line where the process that wrote it ended in the
# middle of one (Wine's "wine client error:...: " from a thread of an ending process).
print_output() {
  [ -s "$1" ] || return 0
  cat "$1"
  [ "$(tail -c 1 "$1" | od -An -tx1 | tr -d ' ')" = 0a ] || echo
}

summary_line() {
  [ -n "${DOVENMERE_TEST_SUMMARIES:-}" ] || return 0
  { flock 9; printf '%s\n' "$1" >&9; } 9>>"$DOVENMERE_TEST_SUMMARIES"
}

# Stopped from outside (CTest, or the run being interrupted): the output so far, then clean up.
child=
on_signal() {
  trap - TERM INT HUP
  [ -n "$child" ] && kill -TERM "$child" 2>/dev/null
  [ -n "$child" ] && wait "$child" 2>/dev/null
  print_output "$out"
  echo "wine-run: $name FAILED: it was stopped by SIG$1 after $(elapsed) s; the output above is all it printed"
  summary_line "$name: FAILED: stopped by SIG$1 after $(elapsed) s"
  rm -rf "$work"
  exit 1
}
trap 'on_signal TERM' TERM
trap 'on_signal INT' INT
trap 'on_signal HUP' HUP

deadline=
if [[ "${DOVENMERE_TEST_TIMEOUT:-}" =~ ^[0-9]+$ ]]; then
  # CTest kills a test at its limit with SIGKILL, which leaves nothing said: stop the program
  # 5 % of the limit (5 to 30 s) before that.
  margin=$((DOVENMERE_TEST_TIMEOUT / 20))
  [ $margin -lt 5 ] && margin=5
  [ $margin -gt 30 ] && margin=30
  deadline=$(($(date +%s) + DOVENMERE_TEST_TIMEOUT - margin))
fi

# Wine's loader now and then gives up on a new process before any of the program runs: it cannot
# map the shared user data at its fixed address (c0000018: the address is taken, about one start in
# 2,700 here), says so on its error channel and exits with 1. Such a run printed nothing but Wine's
# lines and wrote no report.
no_start_pattern='wine: failed to map the shared user data'
wrote_no_report() {
  [ -z "$report" ] || [ ! -s "$report" ]
}
wine_could_not_start() {
  [ $rc -eq 1 ] && wrote_no_report && grep -aq "$no_start_pattern" "$out" &&
    ! grep -avqE '^([0-9a-f]{4}:)?(err|warn|fixme|trace):' "$out"
}

# The sound tests capture through ALSA's file plugin, which asserts when its pipe
# write is cut short by a signal while the device is being dropped
# ("snd_pcm_file_drop: Assertion ..."). That aborts the harness, not our code:
# run such a program again, at most twice.
timed_out=
for attempt in 1 2 3; do
  [ -n "$report" ] && rm -f "$report"
  limit=0
  if [ -n "$deadline" ]; then
    limit=$((deadline - $(date +%s)))
    [ $limit -lt 1 ] && limit=1
  fi
  # timeout runs wine in a process group of its own and, at the limit, signals the whole group,
  # so the program's own children end with it. Run in the background, so that a signal to this
  # script is handled at once.
  timeout -s TERM -k 10 $limit wine "${args[@]}" >"$out" 2>&1 </dev/null &
  child=$!
  watcher=
  if [ -n "$deadline" ]; then
    # timeout's process group is the program's and its children's.
    stacks_in=$((limit - 60))
    [ $stacks_in -lt $((limit / 2)) ] && stacks_in=$((limit / 2))
    # Once the program has ended the stacks are never taken: its name may by then be another
    # program's of the session (CTest runs one test program under several names), and a debugger
    # that is ended while attached ends the program it debugs. Ending the watcher's sleep lets the
    # watcher go on to its next command, so it looks for the mark first.
    rm -f "$work/ended"
    (
      sleep $stacks_in
      [ -e "$work/ended" ] && exit 0
      /usr/bin/python3 "$here/wine-stacks.py" --unix-group "$child" "${1##*/}" >"$work/stacks.txt" 2>&1
    ) </dev/null &
    watcher=$!
  fi
  wait $child
  rc=$?
  child=
  if [ -n "$watcher" ]; then
    : >"$work/ended"
    pkill -P "$watcher" 2>/dev/null
    kill "$watcher" 2>/dev/null
    wait "$watcher" 2>/dev/null
  fi
  if [ -n "$deadline" ] && [ $rc -eq 124 -o $rc -eq 137 ] && [ "$(date +%s)" -ge "$deadline" ]; then
    timed_out=1
    break
  fi
  if [ $rc -ne 0 ] && [ -n "${SOUND_CAPTURE_FILE:-}" ] && [ $attempt -lt 3 ] &&
     grep -aq 'pcm_file\.c:[0-9]*: snd_pcm_file_[a-z]*: Assertion' "$out"; then
    print_output "$out"
    echo "wine-run: ALSA's file plugin aborted the capture; running the program again"
    continue
  fi
  # Wine's X11 driver ends a process with exit code 1 when a thread cannot open the X display
  # ("x11drv: Can't open display", on its error channel) or when the X server rejects a request
  # the driver made and did not expect (Xlib's "X Error of failed request", then exit). A Windows
  # program makes no X requests of its own: these ends are Wine's, not the program's. Run such a
  # program again, at most twice, and say so.
  if [ $rc -eq 1 ] && [ $attempt -lt 3 ] && wrote_no_report &&
     x11_end=$(grep -aE -m1 "x11drv: Can't open display|^X Error of failed request" "$out"); then
    print_output "$out"
    echo "wine-run: Wine's X11 driver ended the program with exit code 1 ($x11_end); running the program again"
    continue
  fi
  # The same for a program that Wine could not start. Nothing else runs again: a program that
  # printed a line of its own or wrote a report keeps its verdict.
  if [ $attempt -lt 3 ] && wine_could_not_start; then
    print_output "$out"
    echo "wine-run: Wine could not start the program ($(grep -a -m1 "$no_start_pattern" "$out")); running the program again"
    continue
  fi
  break
done
print_output "$out"
if [ -n "$timed_out" ] && [ -s "$work/stacks.txt" ]; then
  echo "wine-run: the stacks of $name and the programs it started, a minute before it was stopped:"
  print_output "$work/stacks.txt"
fi

# Wine's own lines for an unhandled exception: "wine: Unhandled page fault ..." from the crashed
# process, "Unhandled exception: ..." from its debugger. A test program's guard
# (tests/Support/TestProgramGuard.cpp) prints its own line and ends the program at once.
unhandled_pattern='^(wine: Unhandled|Unhandled exception)'
guard_line=$(grep -aE -m1 '^test program: unhandled exception' "$out")
# The lines matching a pattern after GoogleTest's final "[  PASSED  ]" line.
after_summary_lines() {
  awk -v pattern="$1" '/^\[  PASSED  \]/ { summary = NR } { lines[NR] = $0 }
    END { for (i = summary + 1; summary && i <= NR; i++) if (lines[i] ~ pattern) print lines[i] }' "$out"
}
first_unhandled=$(grep -aE -m1 "$unhandled_pattern" "$out")
failure=
passed_as=
if [ -n "$timed_out" ]; then
  failure="it did not end within $((DOVENMERE_TEST_TIMEOUT - margin)) s (CTest's limit: $DOVENMERE_TEST_TIMEOUT s) and was stopped; the output above is all it printed"
elif [ -n "$report" ]; then
  verdict=$(/usr/bin/python3 "$here/gtest-verdict.py" "$report" "$out" "$may_skip_all")
  verdict_rc=$?
  summary=$(head -n 1 <<<"$verdict")
  skipped=$(sed -n 2p <<<"$verdict")
  closing=$(sed -n 3p <<<"$verdict")
  if [ $verdict_rc -ne 0 ]; then
    failure=$summary
    [ ! -f "$report" ] && [ -n "$first_unhandled" ] && failure="$failure; Wine reported: $first_unhandled"
    [ -n "$guard_line" ] && failure="$failure; a thread crashed: $guard_line"
  elif [ -n "$guard_line" ]; then
    failure="$summary, but a thread crashed: $guard_line"
  else
    # An unhandled exception after GoogleTest's final summary happened in the program's exit.
    late=$(after_summary_lines "$unhandled_pattern" | head -n 1)
    if [ $rc -eq 137 ] || [ $rc -eq 139 ]; then
      # On a loaded machine Wine sometimes SIGKILLs a Direct3D program while it is tearing down,
      # after main has returned (at times after a fault in Wine's own Direct3D thread, which ran
      # on while the process was ending), or the wine process itself dies of a host SIGSEGV
      # there: the complete report has given the verdict. A crash in the program's own exit ends
      # with a Windows exit code (or 0), not with a signal.
      echo "wine-run: the program ended by signal ($rc) during Wine's process teardown after all its tests passed${late:+ (Wine reported in the teardown: $late)}"
      rc=0
    elif [ -n "$late" ]; then
      failure="$summary, then it crashed in its exit: $late"
    elif [ $rc -ne 0 ]; then
      failure="$summary, but the program did not exit with 0"
    fi
  fi
  passed_as=$summary
elif [ -n "$first_unhandled" ]; then
  failure="Wine reported an unhandled exception: $first_unhandled"
fi
if [ $rc -ne 0 ] && [ -z "$failure" ]; then
  failure="it did not exit with 0"
fi
# Wine's line of a process it could not start: this program in every run, or one it started (whose
# error output is the program's), which the test then saw fail to start.
if [ -n "$failure" ] && no_start_line=$(grep -a -m1 "$no_start_pattern" "$out"); then
  if [ -z "$timed_out" ] && wine_could_not_start; then
    failure="Wine could not start the program in any of its $attempt runs ($no_start_line)"
  else
    failure="$failure; Wine could not start a process the program started ($no_start_line; such lines: $(grep -ac "$no_start_pattern" "$out"))"
  fi
fi

if [ -n "$failure" ]; then
  # How it ended: the low byte of the Windows exit code (an NTSTATUS such as 0xC0000005 shows as
  # 0x05), or 128 + the number of the signal that ended wine.
  how=$(printf 'exit code %d (0x%02X)' $rc $rc)
  if [ $rc -gt 128 ] && [ $rc -le 192 ] && signal=$(kill -l $((rc - 128)) 2>/dev/null); then
    how="$how (signal SIG$signal, or a Windows exit code with that low byte)"
  fi
  bytes=$(stat -c %s "$out")
  echo "wine-run: $name FAILED: $failure; it ended with $how after $(elapsed) s, $bytes bytes of output"
  summary_line "$name: FAILED: $failure"
  [ $rc -eq 0 ] && rc=1
else
  # What ran: GoogleTest's own summary, which names the tests it skipped.
  if [ -n "$report" ]; then
    echo "wine-run: $name passed: $passed_as${skipped:+; skipped: $skipped}"
    summary_line "$name: ${closing:-$passed_as}"
  else
    summary_line "$name: passed (exit code 0)"
  fi
fi
rm -rf "$work"
exit $rc
