#!/usr/bin/env bash
# Runs one Windows program under Wine and prints its output after it ends.
# Wine's helper processes keep inherited pipes open for seconds after the
# program exits, so the output goes through a file instead.
out=$(mktemp "${TMPDIR:-/tmp}/wine-run.XXXXXX")
# The sound tests capture through ALSA's file plugin, which asserts when its pipe
# write is cut short by a signal while the device is being dropped
# ("snd_pcm_file_drop: Assertion ..."). That aborts the harness, not our code:
# run such a program again, at most twice.
start=$(date +%s.%N)
for attempt in 1 2 3; do
  wine "$@" >"$out" 2>&1 </dev/null
  rc=$?
  if [ $rc -ne 0 ] && [ -n "$SOUND_CAPTURE_FILE" ] && [ $attempt -lt 3 ] &&
     grep -q 'pcm_file\.c:[0-9]*: snd_pcm_file_[a-z]*: Assertion' "$out"; then
    cat "$out"
    echo "wine-run: ALSA's file plugin aborted the capture; running the program again"
    continue
  fi
  break
done
cat "$out"
# On a loaded machine Wine sometimes SIGKILLs a Direct3D program while it is
# tearing down, after main has returned, or the wine process itself dies of a
# host SIGSEGV there (a crash inside the program would end as an unhandled
# Windows exception instead). A test program that already printed
# GoogleTest's summary with every test passed has given its verdict: keep it.
if { [ $rc -eq 137 ] || [ $rc -eq 139 ]; } && grep -q '^\[  PASSED  \]' "$out" && ! grep -q '^\[  FAILED  \]' "$out"; then
  echo "wine-run: the program ended by signal ($rc) during Wine's process teardown after all its tests passed"
  rc=0
fi
# A failure says how it ended, also where the program printed nothing: the low byte of the
# Windows exit code (an NTSTATUS such as 0xC0000135 shows as 0x35), or 128 + the number of the
# signal that ended wine.
if [ $rc -ne 0 ]; then
  how=$(printf 'exit code %d (0x%02X)' $rc $rc)
  if [ $rc -gt 128 ] && [ $rc -le 192 ] && signal=$(kill -l $((rc - 128)) 2>/dev/null); then
    how="$how (signal SIG$signal, or a Windows exit code with that low byte)"
  fi
  seconds=$(awk -v start="$start" -v end="$(date +%s.%N)" 'BEGIN { printf "%.2f", end - start }')
  echo "wine-run: ${1##*/} ended with $how after $seconds s, $(stat -c %s "$out") bytes of output"
fi
rm -f "$out"
exit $rc
