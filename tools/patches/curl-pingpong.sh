#!/usr/bin/env bash
# Backport of curl commit 83319e0271 ("pingpong: don't use *bump_headersize"):
# Debian's security fix calls an HTTP-only function from the SMTP code path,
# which does not link when HTTP is disabled.
set -euo pipefail
f="$1/lib/pingpong.c"
python3 - "$f" <<'PY'
import re, sys
p = sys.argv[1]
s = open(p).read()
pat = re.compile(r"result = Curl_bump_headersize\(data, gotbytes, FALSE\);\n\s*if\(result\)\n\s*return result;")
if pat.search(s):
    s = pat.sub("data->req.headerbytecount += (unsigned int)gotbytes;", s, count=1)
    open(p, "w").write(s)
    print("pingpong.c patched")
else:
    print("pingpong.c needs no patch")
PY
