# Sourced by the run and test scripts: one Xvfb, one Wine prefix in the build
# folder and one persistent wineserver for a whole run.
#   wine_session_start BUILD_DIR [PREFIX_NAME]
#   wine_session_stop
#   wine_session_restart_server BUILD_DIR
# PREFIX_NAME is the prefix's folder in BUILD_DIR: "wineprefix" (the tests', the default),
# "wineprefix-run" (the scene, benchmark and fuzz scripts') or "wineprefix-dpi144" (the display-
# scaling checks', tools/high-dpi-tests.sh).

# One session at a time per prefix: the end of a session stops the prefix's wineserver, which
# would kill the programs of another session in it. The lock is held by a process of its own until
# the calling shell exits or wine_session_stop ends it: a program of the session that outlives it
# (a Wine process of another wineserver, left waiting for Wine's debugger) does not hold it.
wine_session_lock() {
  local prefix="$1/${2:-wineprefix}" owner=$BASHPID
  local lock="$prefix.lock" state said=
  state=$(mktemp)
  (
    exec 9>"$lock"
    if ! flock -n 9; then
      echo waiting >"$state"
      flock 9
    fi
    echo locked >"$state"
    while kill -0 "$owner" 2>/dev/null; do
      sleep 1 9>&-
    done
  ) </dev/null >/dev/null 2>&1 &
  WINE_SESSION_LOCK_HOLDER=$!
  until [ "$(cat "$state")" = locked ]; do
    if ! kill -0 "$WINE_SESSION_LOCK_HOLDER" 2>/dev/null; then
      echo "wine-session: could not take the lock $lock" >&2
      rm -f "$state"
      return 1
    fi
    if [ -z "$said" ] && [ "$(cat "$state")" = waiting ]; then
      echo "wine-session: another run uses the Wine prefix $prefix; waiting for it to end (lock $lock)"
      said=1
    fi
    sleep 0.1
  done
  rm -f "$state"
}

wine_session_start() {
  local build=$1 name=${2:-wineprefix}
  wine_session_lock "$build" "$name" || return 1
  export WINEPREFIX="$build/$name"
  export WINEARCH=win64
  export WINEDEBUG=-all
  # No Mono or Gecko installers in the new prefix.
  export WINEDLLOVERRIDES="mscoree,mshtml="
  # An ALSA output that swallows everything, so DirectSound has a device.
  export ALSA_CONFIG_PATH="$build/alsa-null.conf"
  printf 'pcm.!default { type null }\n' >"$ALSA_CONFIG_PATH.$$"
  mv -f "$ALSA_CONFIG_PATH.$$" "$ALSA_CONFIG_PATH"

  local fdfile
  fdfile=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp +extension GLX 3>"$fdfile" >/dev/null 2>&1 &
  WINE_SESSION_XVFB=$!
  local i
  for i in $(seq 1 100); do
    [ -s "$fdfile" ] && break
    sleep 0.1
  done
  if [ ! -s "$fdfile" ]; then
    echo "wine-session: Xvfb did not start" >&2
    return 1
  fi
  export DISPLAY=":$(head -n 1 "$fdfile")"
  rm -f "$fdfile"

  if [ ! -f "$WINEPREFIX/.dovenmere-ready" ]; then
    echo "wine-session: creating the Wine prefix $WINEPREFIX"
    rm -rf "$WINEPREFIX"
    wineboot -i >/dev/null 2>&1
    wineserver -w
    # A crashing program must end, not wait in Wine's crash dialog.
    wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1
    wine reg add 'HKCU\Software\Wine\Drivers' /v Audio /t REG_SZ /d alsa /f >/dev/null 2>&1
    wineserver -w
    touch "$WINEPREFIX/.dovenmere-ready"
  fi
  wineserver -p
  wine_session_keep_desktop "$build"
}

# Wine closes its desktop a second after the last program on it ends, and the next program
# starts the desktop process again; on a busy machine that start can outlast the program's wait
# for it, and the program gets no window driver ("The explorer process failed to start"). A
# hidden window held for the whole session (tests/Support/DesktopKeeper.cpp) keeps it open.
wine_session_keep_desktop() {
  local keeper="$1/tests/DesktopKeeper.exe"
  [ -f "$keeper" ] || return 0
  local ready="$WINEPREFIX.desktop-keeper-ready" output="$WINEPREFIX.desktop-keeper.txt"
  local attempt
  for attempt in 1 2 3; do
    rm -f "$ready"
    # Wine's error channel on, so that a keeper Wine could not start says why.
    WINEDEBUG=-all,err+all,err-d3d wine "$keeper" "Z:${ready//\//\\}" >"$output" 2>&1 </dev/null &
    WINE_SESSION_KEEPER=$!
    while [ ! -f "$ready" ] && kill -0 "$WINE_SESSION_KEEPER" 2>/dev/null; do
      sleep 0.2
    done
    [ -f "$ready" ] && return 0
    wait "$WINE_SESSION_KEEPER" 2>/dev/null
    echo "wine-session: the desktop keeper could not make its window (attempt $attempt); it printed:" >&2
    sed 's/^/  /' "$output" >&2
  done
  return 0
}

# Stops the session's wineserver and starts it again, with the desktop keeper: for a setting that
# Wine reads only when its server starts (the DPI, "LogPixels").
wine_session_restart_server() {
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
  wineserver -p
  wine_session_keep_desktop "$1"
}

wine_session_stop() {
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
  if [ -n "${WINE_SESSION_XVFB:-}" ]; then
    kill "$WINE_SESSION_XVFB" 2>/dev/null || true
    wait "$WINE_SESSION_XVFB" 2>/dev/null || true
  fi
  if [ -n "${WINE_SESSION_LOCK_HOLDER:-}" ]; then
    kill "$WINE_SESSION_LOCK_HOLDER" 2>/dev/null || true
    wait "$WINE_SESSION_LOCK_HOLDER" 2>/dev/null || true
    WINE_SESSION_LOCK_HOLDER=
  fi
}
