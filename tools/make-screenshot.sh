#!/usr/bin/env bash
# Takes the README's picture again: runs the scene program headless through
# tools/run-scene.sh for one screenshot four seconds into its testing run and
# writes it, scaled to half size (640 x 512), as docs/screenshot.jpg.
# The run's own output goes to build/run/make-screenshot.out.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${DOVENMERE_BUILD_DIR:-$root/build}
out="$build/run/make-screenshot.out"
mkdir -p "$build/run"
if ! bash "$root/tools/run-scene.sh" /TESTINGMODE=1,4,1 >"$out" 2>&1; then
  tail -n 40 "$out" >&2
  echo "make-screenshot: the scene program's run failed; its output is in $out" >&2
  exit 1
fi
/usr/bin/python3 - "$build/run/Dovenmere01.jpg" "$root/docs/screenshot.jpg" <<'EOF'
import sys
from PIL import Image

shot = Image.open(sys.argv[1]).convert("RGB")
small = shot.resize((shot.width // 2, shot.height // 2), Image.LANCZOS)
small.save(sys.argv[2], quality=85, optimize=True)
print("make-screenshot: %s (%d x %d) from %s" % (sys.argv[2], small.width, small.height, sys.argv[1]))
EOF
