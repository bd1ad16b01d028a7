#!/usr/bin/env bash
# protobuf 3.21 always builds libprotobuf-lite beside libprotobuf, compiling its 32 sources a second
# time; the project links the full library only. Leave the lite library out of the build and install.
set -euo pipefail
python3 - "$1" "$(dirname "$0")" <<'PY'
import sys

sys.dont_write_bytecode = True  # nothing written into the patches folder
sys.path.insert(0, sys.argv[2])
from patchtext import patcher

src = sys.argv[1]

patch = patcher(src)

patch("cmake/install.cmake", "set(_protobuf_libraries libprotobuf-lite libprotobuf)",
      "set(_protobuf_libraries libprotobuf)")
patch("cmake/libprotobuf-lite.cmake", "add_library(libprotobuf-lite ${protobuf_SHARED_OR_STATIC}",
      "add_library(libprotobuf-lite ${protobuf_SHARED_OR_STATIC} EXCLUDE_FROM_ALL")
PY
