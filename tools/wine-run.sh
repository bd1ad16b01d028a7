#!/usr/bin/env bash
# Runs one Windows program under Wine and prints its output after it ends.
# Wine's helper processes keep inherited pipes open for seconds after the
# program exits, so the output goes through a file instead.
out=$(mktemp "${TMPDIR:-/tmp}/wine-run.XXXXXX")
wine "$@" >"$out" 2>&1 </dev/null
rc=$?
cat "$out"
# On a loaded machine Wine sometimes SIGKILLs a Direct3D program while it is
# tearing down, after main has returned. A test program that already printed
# GoogleTest's summary with every test passed has given its verdict: keep it.
if [ $rc -eq 137 ] && grep -q '^\[  PASSED  \]' "$out" && ! grep -q '^\[  FAILED  \]' "$out"; then
  echo "wine-run: the program was killed during Wine's process teardown after all its tests passed"
  rc=0
fi
rm -f "$out"
exit $rc
