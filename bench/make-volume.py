#!/usr/bin/env python3
"""Builds a large, realistic NTFS volume for the benchmarks.

    bench/make-volume.py --files 800000 --out /var/tmp/velmoran-bench/large.img

Run as root on a machine with /dev/fuse and ntfs-3g; it takes about a
minute per 60,000 files. The volume is made with mkntfs on a sparse file and
written through an ntfs-3g mount: a deep folder tree (one folder per ~200
files, up to six levels), files of every size (most resident, below 700
bytes; many of KB; some of MB; a few of hundreds of MB on large volumes),
hard links, then a share of files and whole folders deleted, and new files
written in a later mount so that part of the freed clusters and records are
reused. Everything follows from --seed. A manifest beside the image lists
every file: state, MFT record, size, sha256 and path.
"""
import argparse
import hashlib
import os
import random
import subprocess
import tempfile
import time


def content(rng, size):
    # Cheap, deterministic and not all alike: a random block repeated.
    block = rng.randbytes(min(size, 4096) or 1)
    return (block * (size // len(block) + 1))[:size]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--files", type=int, required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--huge", type=int, default=None, help="size of each of the three largest files")
    args = ap.parse_args()
    rng = random.Random(args.seed)
    huge = args.huge or (200 << 20 if args.files >= 100000 else 8 << 20)

    # Sizes first, to size the volume.
    sizes = []
    for _ in range(args.files):
        r = rng.random()
        if r < 0.70:
            sizes.append(rng.randint(0, 650))            # resident
        elif r < 0.99:
            sizes.append(rng.randint(1024, 16 << 10))    # KB
        else:
            sizes.append(rng.randint(64 << 10, 1 << 20))  # MB
    sizes[:3] = [huge, huge // 2, huge // 3]
    data = sum(sizes)
    volume = int(data * 1.4) + args.files * 1100 + (256 << 20)

    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    if os.path.exists(args.out):
        os.remove(args.out)
    with open(args.out, "wb") as f:
        f.truncate(volume)
    subprocess.run(["mkntfs", "-q", "-F", "-f", "-T", "-c", "4096", args.out], check=True, capture_output=True)
    mnt = tempfile.mkdtemp(prefix="velmoran-bench-")

    # A deep tree: each folder gets a parent among the earlier ones.
    nfolders = max(10, args.files // 200)
    folders = [""]
    for i in range(nfolders):
        parent = folders[rng.randrange(len(folders))]
        if parent.count("/") >= 6:
            parent = ""
        folders.append(parent + "/d%05d" % i)

    files = {}  # path -> [record, size, sha256, state]
    t0 = time.time()
    subprocess.run(["ntfs-3g", args.out, mnt], check=True)
    try:
        for d in folders[1:]:
            os.mkdir(mnt + d)
        for i, size in enumerate(sizes):
            path = "%s/f%07d%s" % (folders[1 + rng.randrange(nfolders)], i, rng.choice([".txt", ".jpg", ".doc", ""]))
            blob = content(rng, size)
            with open(mnt + path, "wb") as f:
                f.write(blob)
            files[path] = [os.stat(mnt + path).st_ino, size, hashlib.sha256(blob).hexdigest(), "live"]
            if i % 500 == 7:  # hard links: a second name for the same record
                os.link(mnt + path, mnt + path + ".lnk")
                files[path + ".lnk"] = list(files[path])
            if i % 50000 == 0:
                print("%d files, %.0f s" % (i, time.time() - t0), flush=True)
    finally:
        subprocess.run(["umount", mnt], check=True)

    # Delete 15 % of the files and a few whole folders.
    subprocess.run(["ntfs-3g", args.out, mnt], check=True)
    try:
        paths = sorted(files)
        for p in rng.sample(paths, len(paths) * 15 // 100):
            if files[p][3] == "live" and os.path.exists(mnt + p):
                os.remove(mnt + p)
                files[p][3] = "deleted"
        for d in rng.sample(folders[1:], max(1, nfolders // 50)):
            if os.path.isdir(mnt + d):
                subprocess.run(["rm", "-rf", mnt + d], check=True)
                for p in files:
                    if p.startswith(d + "/"):
                        files[p][3] = "deleted"
    finally:
        subprocess.run(["umount", mnt], check=True)

    # New files in a new mount take the lowest freed clusters and records.
    subprocess.run(["ntfs-3g", args.out, mnt], check=True)
    try:
        os.mkdir(mnt + "/new")
        for i in range(max(10, args.files // 100)):
            size = rng.randint(1024, 256 << 10)
            blob = content(rng, size)
            path = "/new/n%06d.bin" % i
            with open(mnt + path, "wb") as f:
                f.write(blob)
            files[path] = [os.stat(mnt + path).st_ino, size, hashlib.sha256(blob).hexdigest(), "live"]
    finally:
        subprocess.run(["umount", mnt], check=True)
    os.rmdir(mnt)

    with open(args.out + ".manifest", "w") as m:
        m.write("# velmoran benchmark volume: --files %d --seed %d\n# state\trecord\tsize\tsha256\tpath\n"
                % (args.files, args.seed))
        for p in sorted(files):
            r, s, h, st = files[p]
            m.write("%s\t%d\t%d\t%s\t%s\n" % (st, r, s, h, p))
    print("done: %d files, %d deleted, %.0f s" % (len(files), sum(1 for f in files.values() if f[3] == "deleted"),
                                                time.time() - t0))


if __name__ == "__main__":
    main()
