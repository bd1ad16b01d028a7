#!/usr/bin/env bash
# Runs one Windows program under Wine and prints its output after it ends.
# Wine's helper processes keep inherited pipes open for seconds after the
# program exits, so the output goes through a file instead.
out=$(mktemp "${TMPDIR:-/tmp}/wine-run.XXXXXX")
wine "$@" >"$out" 2>&1 </dev/null
rc=$?
cat "$out"
rm -f "$out"
exit $rc
