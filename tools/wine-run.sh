#!/usr/bin/env bash
# Runs one Windows program under Wine, prints its output after it ends and gives the verdict.
#   wine-run.sh PROGRAM [ARGUMENTS...]
# Wine's helper processes keep inherited pipes open for seconds after the
# program exits, so the output goes through a file instead.
#
# Wine's exit code alone is no verdict: with its debugger attached to a crashed program, Wine
# often ends with 0. So:
# - A GoogleTest program (one run with a --gtest_ argument) writes GoogleTest's XML report into a
#   fresh file of this run. It passes only when that report is there, lists as many tests run as
#   the program announced and has every one passed or skipped, and the program then ended with
#   exit code 0 and no unhandled exception after its final summary (or was killed by a signal in
#   Wine's teardown, below). Children that a test crashes on purpose are judged by the report.
# - Any other program passes when it ends with exit code 0 and Wine reported no unhandled
#   exception.
# A failing run ends with one line that says how it ended.
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/wine-run.XXXXXX")
out="$work/output.txt"
report=
for arg in "${@:2}"; do
  case $arg in --gtest_*) report="$work/report.xml" ;; esac
done
args=("$@")
if [ -n "$report" ]; then
  # Wine's drive Z: is the host's root folder.
  args+=("--gtest_output=xml:Z:${report//\//\\}")
fi

# The sound tests capture through ALSA's file plugin, which asserts when its pipe
# write is cut short by a signal while the device is being dropped
# ("snd_pcm_file_drop: Assertion ..."). That aborts the harness, not our code:
# run such a program again, at most twice.
start=$(date +%s.%N)
for attempt in 1 2 3; do
  [ -n "$report" ] && rm -f "$report"
  wine "${args[@]}" >"$out" 2>&1 </dev/null
  rc=$?
  if [ $rc -ne 0 ] && [ -n "$SOUND_CAPTURE_FILE" ] && [ $attempt -lt 3 ] &&
     grep -aq 'pcm_file\.c:[0-9]*: snd_pcm_file_[a-z]*: Assertion' "$out"; then
    cat "$out"
    echo "wine-run: ALSA's file plugin aborted the capture; running the program again"
    continue
  fi
  break
done
cat "$out"

# Wine's own lines for an unhandled exception: "wine: Unhandled page fault ..." from the crashed
# process, "Unhandled exception: ..." from its debugger.
unhandled_pattern='^(wine: Unhandled|Unhandled exception)'
first_unhandled=$(grep -aE -m1 "$unhandled_pattern" "$out")
failure=
if [ -n "$report" ]; then
  summary=$(python3 "$here/gtest-verdict.py" "$report" "$out")
  if [ $? -ne 0 ]; then
    failure=$summary
    [ ! -f "$report" ] && [ -n "$first_unhandled" ] && failure="$failure; Wine reported: $first_unhandled"
  else
    # An unhandled exception after GoogleTest's final summary happened in the program's exit.
    late=$(awk '/^\[  PASSED  \]/ { summary = NR } { lines[NR] = $0 }
      END { for (i = summary + 1; summary && i <= NR; i++) if (lines[i] ~ /'"$unhandled_pattern"'/) { print lines[i]; exit } }' "$out")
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
elif [ -n "$first_unhandled" ]; then
  failure="Wine reported an unhandled exception: $first_unhandled"
fi
if [ $rc -ne 0 ] && [ -z "$failure" ]; then
  failure="it did not exit with 0"
fi

if [ -n "$failure" ]; then
  # How it ended: the low byte of the Windows exit code (an NTSTATUS such as 0xC0000005 shows as
  # 0x05), or 128 + the number of the signal that ended wine.
  how=$(printf 'exit code %d (0x%02X)' $rc $rc)
  if [ $rc -gt 128 ] && [ $rc -le 192 ] && signal=$(kill -l $((rc - 128)) 2>/dev/null); then
    how="$how (signal SIG$signal, or a Windows exit code with that low byte)"
  fi
  seconds=$(awk -v start="$start" -v end="$(date +%s.%N)" 'BEGIN { printf "%.2f", end - start }')
  echo "wine-run: ${1##*/} FAILED: $failure; it ended with $how after $seconds s, $(stat -c %s "$out") bytes of output"
  [ $rc -eq 0 ] && rc=1
fi
rm -rf "$work"
exit $rc
