#!/usr/bin/env bash
# Small source fixes for luabind 0.9.1 with Boost 1.74 and GCC 12.
set -euo pipefail
src=$1
