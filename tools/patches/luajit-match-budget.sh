#!/usr/bin/env bash
# LuaJIT's string matcher (string.find, match, gmatch, gsub) backtracks in C, where the
# instruction count hook never looks: a pattern with nested repetition runs for minutes.
# Its steps now count as instructions for the count hook (which may stop the script in
# the middle of a match), and one library call stops past a fixed number of steps.
set -euo pipefail
python3 - "$1/src" <<'PY'
import sys

src = sys.argv[1]

def patch(name, old, new, count=1):
    path = f"{src}/{name}"
    text = open(path).read()
    if new in text:
        print(f"{name}: already patched")
        return
    if text.count(old) != count:
        sys.exit(f"{name}: the code to patch is not there")
    open(path, "w").write(text.replace(old, new))
    print(f"{name}: patched")

patch("lj_dispatch.h",
      "LJ_FUNCA void LJ_FASTCALL lj_dispatch_ins(lua_State *L, const BCIns *pc);\n",
      "LJ_FUNCA void LJ_FASTCALL lj_dispatch_ins(lua_State *L, const BCIns *pc);\n"
      "LJ_FUNC void lj_dispatch_work(lua_State *L, int32_t n);\n")

patch("lj_dispatch.c",
      "/* -- Dispatch callbacks -------------------------------------------------- */\n",
      """/* Work done inside a C function, counted as n instructions for the count hook. */
void lj_dispatch_work(lua_State *L, int32_t n)
{
  global_State *g = G(L);
  if (!(g->hookmask & LUA_MASKCOUNT) || hook_active(g) || g->hookcstart <= 0)
    return;
  while (n > 0) {
    if (g->hookcount > n) {
      g->hookcount -= n;
      return;
    }
    n -= g->hookcount > 0 ? g->hookcount : 0;
    g->hookcount = g->hookcstart;
    callhook(L, LUA_HOOKCOUNT, -1);
  }
}

/* -- Dispatch callbacks -------------------------------------------------- */
""")

patch("lib_string.c", '#include "lj_lib.h"\n', '#include "lj_lib.h"\n#include "lj_dispatch.h"\n')

patch("lib_string.c",
      """  int level;  /* total number of captures (finished or unfinished) */
  int depth;
""",
      """  int level;  /* total number of captures (finished or unfinished) */
  int depth;
  int32_t steps;  /* work of this library call */
  int32_t pending;  /* steps not yet counted for the count hook */
""")

patch("lib_string.c",
      "static const char *match(MatchState *ms, const char *s, const char *p);\n",
      """static const char *match(MatchState *ms, const char *s, const char *p);

/* The most steps one library call may take. */
#define LJ_MAX_MATCHSTEPS 50000000

static void match_work(MatchState *ms, ptrdiff_t n)
{
  if (n > LJ_MAX_MATCHSTEPS) n = LJ_MAX_MATCHSTEPS;
  ms->steps += (int32_t)n;
  if (ms->steps > LJ_MAX_MATCHSTEPS || ms->steps < 0)
    lj_err_callermsg(ms->L, "pattern too complex");
  ms->pending += (int32_t)n;
  if (ms->pending >= 256) {
    int32_t pending = ms->pending;
    ms->pending = 0;
    lj_dispatch_work(ms->L, pending);
  }
}
""")

patch("lib_string.c",
      """    int cont = 1;
    while (++s < ms->src_end) {
""",
      """    int cont = 1;
    while (++s < ms->src_end) {
      match_work(ms, 1);
""")

patch("lib_string.c",
      """  while ((s+i)<ms->src_end && singlematch(uchar(*(s+i)), p, ep))
    i++;
""",
      """  while ((s+i)<ms->src_end && singlematch(uchar(*(s+i)), p, ep))
    i++;
  match_work(ms, i);
""")

patch("lib_string.c",
      """  init: /* using goto's to optimize tail recursion */
  switch (*p) {
""",
      """  init: /* using goto's to optimize tail recursion */
  match_work(ms, 1);
  switch (*p) {
""")

patch("lib_string.c", "  ms.L = L;\n", "  ms.L = L;\n  ms.steps = ms.pending = 0;\n", count=3)
PY
