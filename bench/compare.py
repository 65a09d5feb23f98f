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
    # tsk_recover puts files it cannot place under $OrphanFiles; velmoran
    # puts the lost-items root's files directly into the target and may
    # place some below folders that tsk_recover did not rebuild. Files are
    # paired by path, then by a name that is unique on both sides.
    pairs = {p: (a[p], b[p]) for p in set(a) & set(b)}
    rest_a = {}
    for p in set(a) - set(pairs):
        rest_a.setdefault(os.path.basename(p), []).append(a[p])
    rest_b = {}
    for p in set(b) - set(pairs):
        rest_b.setdefault(os.path.basename(p), []).append(b[p])
    for name, xs in rest_a.items():
        if len(xs) == 1 and len(rest_b.get(name, [])) == 1:
            pairs["(by name) " + name] = (xs[0], rest_b[name][0])
    both = sorted(pairs)
    differ = [p for p in both if not filecmp.cmp(pairs[p][0], pairs[p][1], shallow=False)]
    print("velmoran %d files, tsk_recover %d files, both %d, identical %d, different %d"
          % (len(a), len(b), len(both), len(both) - len(differ), len(differ)))
    for p in differ[:10]:
        print("  differs:", p, os.path.getsize(pairs[p][0]), os.path.getsize(pairs[p][1]))
    shutil.rmtree("/dev/shm/velmoran-compare", ignore_errors=True)


if __name__ == "__main__":
    main()
