#!/usr/bin/env bash
# protobuf 3.21 always builds libprotobuf-lite beside libprotobuf, compiling its 32 sources a second
# time; the project links the full library only. Leave the lite library out of the build and install.
set -euo pipefail
python3 - "$1" <<'PY'
import sys

src = sys.argv[1]

def patch(name, old, new):
    path = f"{src}/{name}"
    text = open(path).read()
    if new in text:
        print(f"{name}: already patched")
        return
    if text.count(old) != 1:
        sys.exit(f"{name}: the code to patch is not there")
    open(path, "w").write(text.replace(old, new))
    print(f"{name}: patched")

patch("cmake/install.cmake", "set(_protobuf_libraries libprotobuf-lite libprotobuf)",
      "set(_protobuf_libraries libprotobuf)")
patch("cmake/libprotobuf-lite.cmake", "add_library(libprotobuf-lite ${protobuf_SHARED_OR_STATIC}",
      "add_library(libprotobuf-lite ${protobuf_SHARED_OR_STATIC} EXCLUDE_FROM_ALL")
PY
