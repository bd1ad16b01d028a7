#!/usr/bin/env bash
# LuaJIT pushes the "not enough memory" message at L->top. A fast function that calls C
# inline (tostring of a number, the string library's inline paths) stores L->base but not
# L->top before that call, and the interpreter's hook leaves L->top at the top of the
# calling Lua frame, which can lie below the fast function's frame: a refused allocation
# there wrote the message over the frame's link, and the unwinder, walking the broken
# frames inside Windows' exception dispatch, faulted again and again until the stack
# overflowed. The message now goes at or above L->base.
set -euo pipefail
python3 - "$1/src" <<'PY'
import sys

path = f"{sys.argv[1]}/lj_err.c"
text = open(path).read()
old = """      setframe_gc(L->base - 1 - LJ_FR2, obj2gco(L), LJ_TTHREAD);
    }
  }
  setstrV(L, L->top++, lj_err_str(L, LJ_ERR_ERRMEM));
"""
new = """      setframe_gc(L->base - 1 - LJ_FR2, obj2gco(L), LJ_TTHREAD);
    }
  } else if (L->top < L->base) {
    L->top = L->base;  /* Fast function: never below its frame. */
  }
  setstrV(L, L->top++, lj_err_str(L, LJ_ERR_ERRMEM));
"""
if new in text:
    print("lj_err.c: already patched")
    sys.exit(0)
if text.count(old) != 1:
    sys.exit("lj_err.c: the code to patch is not there")
open(path, "w").write(text.replace(old, new))
print("lj_err.c: patched")
PY
