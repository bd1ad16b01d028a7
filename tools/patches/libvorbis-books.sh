#!/usr/bin/env bash
# libvorbis 1.3.7: a setup header whose codebook fails to build leaves the half-built
# decode books behind; the next vorbis_synthesis_init (vorbisfile tries again on every
# read) skips them, and residue decoding divides by the dimension 0 of an unbuilt book.
# Drop the books on failure, and refuse residue books without a dimension.
set -euo pipefail
python3 - "$1/lib" "$(dirname "$0")" <<'PY'
import sys

sys.dont_write_bytecode = True  # nothing written into the patches folder
sys.path.insert(0, sys.argv[2])
from patchtext import patcher

lib = sys.argv[1]

patch = patcher(lib)

patch("block.c",
      """ abort_books:
  for(i=0;i<ci->books;i++){""",
      """ abort_books:
  if(ci->fullbooks){
    for(i=0;i<ci->books;i++)
      vorbis_book_clear(ci->fullbooks+i);
    _ogg_free(ci->fullbooks);
    ci->fullbooks=NULL;
  }
  for(i=0;i<ci->books;i++){""")

patch("block.c",
      '#include "registry.h"\n',
      '#include "registry.h"\n#include "codebook.h"\n')

patch("res0.c",
      """    if(ci->book_param[info->booklist[j]]->maptype==0)goto errout;""",
      """    if(ci->book_param[info->booklist[j]]->maptype==0)goto errout;
    if(ci->book_param[info->booklist[j]]->dim<1)goto errout;""")

# Decoding never divides by a grouping or a phrase dimension below one.
for head in ("static int _01inverse(", "int res2_inverse("):
    path = f"{lib}/res0.c"
    text = open(path).read()
    start = text.index(head)
    old = "  if(n>0){"
    at = text.index(old, start)
    new = "  if(samples_per_partition<1 || partitions_per_word<1)return(0);\n\n  if(n>0){"
    if text[at - len(new) + len(old):at + len(old)] == new:
        print(f"res0.c: {head} already guarded")
        continue
    open(path, "w").write(text[:at] + new + text[at + len(old):])
    print(f"res0.c: {head} guarded")
PY
