#!/usr/bin/env bash
# Checks the lock of tools/wine-session.sh, which keeps a session from ending the programs of
# another session in the same Wine prefix (its end stops the prefix's wineserver):
# - while another run holds a prefix, a session of that prefix waits and says so, and goes on
#   once the other run has ended;
# - a session of the other prefix of the same build folder does not wait;
# - a program that outlives its session does not keep the next one waiting;
# - the scripts that start a session use the tests' prefix (tools/run-ctest.sh), the display-
#   scaling checks' one (tools/high-dpi-tests.sh) or the run scripts' one, and stop the wineserver
#   only through wine_session_stop and wine_session_restart_server.
#   wine-session-check.sh TOOLS_DIR
# Needs no Wine: a folder of its own stands for the build folder.
set -uo pipefail
tools=$1
session="$tools/wine-session.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/wine-session-check.XXXXXX")
holder=
waiter=
orphan=
cleanup() {
  [ -n "$orphan" ] && kill "$orphan" 2>/dev/null
  [ -n "$holder" ] && kill "$holder" 2>/dev/null
  [ -n "$waiter" ] && kill "$waiter" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
build="$work/build"
mkdir -p "$build"
status=0
fail() {
  echo "wine-session-check: FAILED: $*"
  status=1
}

# Waits until FILE has a line matching PATTERN, or PROCESS has ended; returns whether it has.
wait_for_line() {
  local file=$1 pattern=$2 process=$3
  until grep -qE "$pattern" "$file" 2>/dev/null; do
    kill -0 "$process" 2>/dev/null || { grep -qE "$pattern" "$file" 2>/dev/null; return; }
    sleep 0.1
  done
}

# Another run's session in the tests' prefix: the lock held by a process that sleeps until it is
# killed (it inherits the lock's descriptor).
bash -c '. "$1" && wine_session_lock "$2" && echo holding && exec sleep 100000' _ "$session" "$build" \
  >"$work/holder.txt" 2>&1 &
holder=$!
wait_for_line "$work/holder.txt" '^holding$' "$holder" || fail "the first session did not take the lock: $(cat "$work/holder.txt")"

bash -c '. "$1" && wine_session_lock "$2" && echo locked' _ "$session" "$build" >"$work/waiter.txt" 2>&1 &
waiter=$!
if wait_for_line "$work/waiter.txt" 'waiting for it to end' "$waiter"; then
  echo "a second session of the same prefix says it waits: $(head -n 1 "$work/waiter.txt")"
else
  fail "a second session of the same prefix did not say it waits: $(cat "$work/waiter.txt")"
fi

# The run scripts' prefix of the same build folder is free meanwhile.
other=$(bash -c '. "$1" && wine_session_lock "$2" wineprefix-run && echo locked' _ "$session" "$build" 2>&1)
[ "$other" = locked ] || fail "a session of the other prefix did not take its lock at once: $other"

# The second session has waited all this time, and goes on once the first has ended.
grep -q '^locked$' "$work/waiter.txt" && fail "the second session took the lock while the first held it"
kill "$holder" 2>/dev/null
wait "$holder" 2>/dev/null
holder=
wait "$waiter"
rc=$?
waiter=
[ $rc -eq 0 ] && grep -q '^locked$' "$work/waiter.txt" ||
  fail "the second session did not take the lock after the first ended (exit code $rc): $(cat "$work/waiter.txt")"

# A program that outlives its session (Wine's debugger, left waiting) does not hold the lock.
orphan=$(bash -c '. "$1" && wine_session_lock "$2" >&2 && { sleep 300 </dev/null >/dev/null 2>&1 & echo $!; }' _ \
  "$session" "$build" 2>/dev/null)
after=$(bash -c '. "$1" && wine_session_lock "$2" && echo locked' _ "$session" "$build" 2>&1)
kill "$orphan" 2>/dev/null
orphan=
[ "$(tail -n 1 <<<"$after")" = locked ] || fail "a session after one whose program outlived it did not take the lock: $after"

# Every script that starts a session names its prefix (only tools/run-ctest.sh the tests' one,
# only tools/high-dpi-tests.sh the one at 144 dpi), and no script stops a wineserver on its own.
for script in "$tools"/*.sh; do
  [ "$script" = "$session" ] && continue
  grep -q 'wineserver -k' "$script" && fail "${script##*/} stops the wineserver itself"
  grep -q 'wine_session_start' "$script" || continue
  case ${script##*/} in
    run-ctest.sh) grep -qE 'wine_session_start "\$build"( *\|\||$)' "$script" ||
      fail "run-ctest.sh does not start its session in the tests' prefix" ;;
    high-dpi-tests.sh) grep -q 'wine_session_start "$build" wineprefix-dpi144' "$script" ||
      fail "high-dpi-tests.sh does not start its session in its own prefix" ;;
    *) grep -q 'wine_session_start "$build" wineprefix-run' "$script" ||
      fail "${script##*/} starts a session outside the run scripts' prefix" ;;
  esac
done

[ $status -eq 0 ] && echo "wine-session-check: a session waits for another of its prefix, and only for that"
exit $status
