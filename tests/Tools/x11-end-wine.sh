#!/bin/sh
# A stand-in for wine in wine-run-check.sh: ends as Wine's X11 driver does, with exit code 1 after
# an X error it did not expect (WINE_STANDIN=x11-error-...) or when it cannot open the display
# (no-display-...); "-once" and "-twice" do so only in the first one or two runs (counted in the
# file WINE_STANDIN_MARKER), then run the real wine (WINE_STANDIN_REAL).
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
esac
exit 1
