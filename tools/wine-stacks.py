#!/usr/bin/env python3
"""Prints every thread's stack of running Windows programs in the current Wine prefix.

    wine-stacks.py [--unix-group PGID] NAME...

The processes whose program file is one of the NAMEs (in any case), and every process they started,
at any depth, as Wine's debugger lists them. Wine's debugger attaches to each process, prints the
stack of each of its threads and detaches, so the programs run on. With --unix-group, gdb (when
installed) also prints the Unix side of the Wine processes of that process group: where a thread
waits inside Wine, the X server's client library or Mesa.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

DEBUGGER_SECONDS = 120


def winedbg(*arguments, commands=None):
    """Wine's debugger's output; with commands, they are run from a file, after the arguments."""
    command = ["wine", "winedbg"]
    script = None
    if commands is not None:
        with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as script:
            script.write(commands)
        command += ["--file", script.name]
    command += list(arguments)
    try:
        return subprocess.run(command, capture_output=True, text=True, errors="replace",
                              timeout=DEBUGGER_SECONDS, stdin=subprocess.DEVNULL).stdout
    except subprocess.TimeoutExpired:
        return "the debugger did not finish within %d s\n" % DEBUGGER_SECONDS
    finally:
        if script:
            os.unlink(script.name)


def process_tree(names):
    """(pid, name) of the named processes and of those they started, from 'info process'."""
    wanted = {name.lower() for name in names}
    found = []
    taken_depth = None
    for line in winedbg("--command", "info process").splitlines():
        match = re.match(r"^[ =>]?([0-9a-fA-F]{8})\s+\d+\s+(.*?)'(.*)'\s*$", line)
        if not match:
            continue
        pid, indent, name = match.group(1), match.group(2), match.group(3)
        depth = len(indent)
        if taken_depth is not None and depth <= taken_depth:
            taken_depth = None
        if taken_depth is None and name.lower() in wanted:
            taken_depth = depth
        if taken_depth is not None:
            found.append((pid, name))
    return found


def threads_of(pids):
    threads = {}
    current = None
    for line in winedbg("--command", "info thread").splitlines():
        header = re.match(r"^([0-9a-fA-F]{8})\s", line)
        if header:
            current = header.group(1)
            continue
        thread = re.match(r"^\t([0-9a-fA-F]{8})\s", line)
        if thread and current in pids:
            threads.setdefault(current, []).append(thread.group(1))
    return threads


def unix_stacks(group):
    gdb = shutil.which("gdb")
    if not gdb:
        print("(gdb is not installed: no Unix-side stacks)")
        return
    listing = subprocess.run(["ps", "-eo", "pid=,pgid=,args="], capture_output=True, text=True).stdout
    for line in listing.splitlines():
        pid, pgid, args = (line.split(None, 2) + ["", ""])[:3]
        if pgid != str(group) or not re.search(r"\.exe\b", args, re.IGNORECASE):
            continue
        print("--- Unix side of %s (process %s) ---" % (args, pid), flush=True)
        try:
            out = subprocess.run([gdb, "-p", pid, "-batch", "-nx", "-ex", "set pagination off",
                                  "-ex", "thread apply all bt 30"], capture_output=True, text=True,
                                 errors="replace", timeout=DEBUGGER_SECONDS, stdin=subprocess.DEVNULL).stdout
        except subprocess.TimeoutExpired:
            out = "gdb did not finish within %d s\n" % DEBUGGER_SECONDS
        print("\n".join(l for l in out.splitlines() if l.startswith(("Thread ", "#"))), flush=True)


def main(argv):
    group = None
    if len(argv) >= 2 and argv[0] == "--unix-group":
        group, argv = argv[1], argv[2:]
    if not argv:
        print(__doc__, file=sys.stderr)
        return 2
    processes = process_tree(argv)
    if not processes:
        print("no running process named %s" % " or ".join(argv))
    threads = threads_of({pid for pid, _ in processes})
    for pid, name in processes:
        ids = threads.get(pid, [])
        if not ids or name.lower() == "winedbg.exe":
            continue  # ended meanwhile, or a debugger (this script's own among them)
        print("--- stacks of process %s (%s), %d threads ---" % (pid, name, len(ids)), flush=True)
        commands = "".join("bt 0x%s\n" % tid for tid in ids) + "detach\n"
        sys.stdout.write(winedbg("0x" + pid, commands=commands))
        sys.stdout.flush()
    if group:
        unix_stacks(group)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
