#!/bin/sh
# A stand-in for wine in wine-run-check.sh that ends as Wine does on its own:
# - x11-error-...: exit code 1 after an X error its X11 driver did not expect;
# - no-display-...: exit code 1 when the X11 driver cannot open the display;
# - no-start-...: exit code 1 when its loader cannot map the shared user data, before any of the
#   program runs;
# - partial-line: the real wine, then the start of a line of Wine's with no end, as a thread of
#   an ending process leaves it;
# - child-no-start: the real wine, then Wine's line of a process the program started that it
#   could not start.
# "-once" and "-twice" end so only in the first one or two runs (counted in the file
# WINE_STANDIN_MARKER), then run the real wine (WINE_STANDIN_REAL); "-always" in every run.
no_start='err:virtual:virtual_alloc_first_teb wine: failed to map the shared user data: c0000018'
case "$WINE_STANDIN" in
  *-once | *-twice)
    runs=0
    [ -e "$WINE_STANDIN_MARKER" ] && runs=$(wc -l <"$WINE_STANDIN_MARKER")
    case "$WINE_STANDIN" in *-once) ends=1 ;; *) ends=2 ;; esac
    [ "$runs" -ge "$ends" ] && exec "$WINE_STANDIN_REAL" "$@"
    echo run >>"$WINE_STANDIN_MARKER" ;;
esac
case "$WINE_STANDIN" in
  x11-error-*)
    printf 'X Error of failed request:  BadMatch (invalid parameter attributes)\n' >&2
    printf '  Major opcode of failed request:  55 (X_CreateGC)\n' >&2 ;;
  no-display-*)
    printf '%s\n' "0024:err:winediag:x11drv_init_thread_data x11drv: Can't open display: :99. Please ensure that your X server is running and that \$DISPLAY is set correctly." >&2 ;;
  no-start-*)
    printf '%s\n' "$no_start" >&2 ;;
  partial-line | child-no-start)
    "$WINE_STANDIN_REAL" "$@"
    rc=$?
    if [ "$WINE_STANDIN" = partial-line ]; then
      printf 'wine client error:13c: ' >&2
    else
      printf '%s\n' "$no_start" >&2
    fi
    exit $rc ;;
esac
exit 1
