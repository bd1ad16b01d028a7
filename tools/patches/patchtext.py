"""Replaces a piece of a source file once; the dependency patches share it."""
import sys


def patcher(root):
    """A function patch(name, old, new) for the files below root."""

    def patch(name, old, new):
        path = f"{root}/{name}"
        text = open(path).read()
        if new in text:
            print(f"{name}: already patched")
            return
        if text.count(old) != 1:
            sys.exit(f"{name}: the code to patch is not there")
        open(path, "w").write(text.replace(old, new))
        print(f"{name}: patched")

    return patch
