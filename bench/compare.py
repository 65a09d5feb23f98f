#!/usr/bin/env python3
"""Recovers every deleted file of an image with velmoran and with
tsk_recover and compares the files that both write at the same path.

    bench/compare.py IMAGE
"""
import filecmp
import os
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def files(top):
    out = {}
    for d, _, names in os.walk(top):
        for n in names:
            p = os.path.join(d, n)
            out[os.path.relpath(p, top)] = p
    return out


def main():
    image = sys.argv[1]
    ours, theirs = "/dev/shm/velmoran-compare/ours", "/dev/shm/velmoran-compare/tsk"
    shutil.rmtree("/dev/shm/velmoran-compare", ignore_errors=True)
    subprocess.run([os.path.join(ROOT, "build/bin/velmoran"), "recover", image, "--to", ours, "--all", "--yes"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["tsk_recover", image, theirs], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    a, b = files(ours), files(theirs)
    both = sorted(set(a) & set(b))
    differ = [p for p in both if not filecmp.cmp(a[p], b[p], shallow=False)]
    print("velmoran %d files, tsk_recover %d files, both %d, identical %d, different %d"
          % (len(a), len(b), len(both), len(both) - len(differ), len(differ)))
    for p in differ[:10]:
        print("  differs:", p, os.path.getsize(a[p]), os.path.getsize(b[p]))
    shutil.rmtree("/dev/shm/velmoran-compare", ignore_errors=True)


if __name__ == "__main__":
    main()
