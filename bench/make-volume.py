#!/usr/bin/env python3
"""Builds a large, realistic NTFS volume for the benchmarks.

    bench/make-volume.py --files 800000 --out /var/tmp/velmoran-bench/large.img

Run as root on a machine with /dev/fuse and ntfs-3g; it takes about a
minute per 60,000 files. The volume is made with mkntfs on a sparse file and
written through an ntfs-3g mount: a deep folder tree (one folder per ~58
files, up to six levels), files of every size (most resident, below 700
bytes; many of KB; some of MB; a few of hundreds of MB on large volumes),
hard links (--names: many names for a share of files, whose records overflow
into attribute lists; --fragmented: files of hundreds of runs written
into the small holes of a full volume), then a share of files and whole folders deleted, and new files
written in a later mount so that part of the freed clusters and records are
reused: large files written into freed holes and deleted again, folders
whose index grows after their files were deleted, sparse files among the
deleted. Everything follows from --seed. A manifest beside the image lists
every folder and file: state, MFT record, size, sha256, the clusters its data held on
disk, how many of them no longer hold its bytes in the final image (read
back with bench/mft_truth.py; '-' where that cannot be told: live, resident,
attribute-list and reused records) and its path. bench/check.py compares a
scan with it.
"""
import argparse
import contextlib
import hashlib
import sys
import os
import random
import subprocess
import tempfile
import time


sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mft_truth  # noqa: E402

CLUSTER = 4096


def content(rng, size):
    # Cheap, deterministic and not all alike: a random block repeated, with
    # each cluster stamped with its offset so no two clusters are alike.
    block = bytearray(rng.randbytes(min(size, 4096) or 1))
    out = bytearray((bytes(block) * (size // len(block) + 1))[:size])
    for off in range(0, size - 16, CLUSTER):
        out[off:off + 16] = b"velmoran@%07d" % (off // CLUSTER)
    return bytes(out)


def cluster_digests(blob):
    """8-byte digests of each cluster's bytes (the last one as long as the data)."""
    return b"".join(hashlib.blake2b(blob[o:o + CLUSTER], digest_size=8).digest()
                    for o in range(0, len(blob), CLUSTER))


@contextlib.contextmanager
def mounted(image, mnt):
    subprocess.run(["ntfs-3g", image, mnt], check=True)
    try:
        yield
    finally:
        subprocess.run(["umount", mnt], check=True)


def write(mnt, path, blob, files, digests):
    """A new file of the manifest, with its cluster digests."""
    with open(mnt + path, "wb") as f:
        f.write(blob)
    files[path] = [os.stat(mnt + path).st_ino, len(blob), hashlib.sha256(blob).hexdigest(), "live"]
    digests[path] = cluster_digests(blob)


def delete(image, mnt, paths, files):
    with mounted(image, mnt):
        for path in paths:
            os.remove(mnt + path)
            files[path][3] = "deleted"


def fragment(args, rng, mnt, files, digests):
    """Files of hundreds or thousands of runs: the volume is filled (a ballast
    file takes the large free extents), a chessboard of one-cluster files
    takes the rest, every other one goes, and new files can only land in the
    holes. The ballast stays (the volume stays full); half of the fragmented
    files go."""
    per_file = 3000
    holes = per_file * args.fragmented
    board = []
    with mounted(args.out, mnt):
        os.mkdir(mnt + "/frag")
        st = os.statvfs(mnt)
        free = st.f_bavail * st.f_frsize
        # Each one-cluster file takes a record too (the $MFT grows by a
        # cluster for four of them); the chessboard runs until the volume
        # is full.
        ballast = free - (2 * holes * 5 // 4 + 1024) * CLUSTER
        with open(mnt + "/frag/ballast", "wb") as f:
            zeros = bytes(1 << 20)
            left = ballast
            while left > 0:
                left -= f.write(zeros[:min(left, len(zeros))])
        for i in range(3 * holes):
            path = "/frag/c%06d.bin" % i
            try:
                write(mnt, path, content(rng, CLUSTER), files, digests)
            except OSError:  # the volume is full: the chessboard ends here
                if os.path.exists(mnt + path):
                    os.remove(mnt + path)
                files.pop(path, None)
                digests.pop(path, None)
                break
            board.append(path)
    delete(args.out, mnt, board[::2], files)
    made = []
    with mounted(args.out, mnt):
        for i in range(args.fragmented):
            path = "/frag/fragmented-%03d.bin" % i
            write(mnt, path, content(rng, per_file * CLUSTER - rng.randint(0, CLUSTER - 1)), files, digests)
            made.append(path)
    delete(args.out, mnt, made[::2], files)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--files", type=int, required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--huge", type=int, default=None, help="size of each of the three largest files")
    ap.add_argument("--wide", type=int, default=0,
                    help="files of one folder, /wide, that are all deleted (the browser's big folder)")
    ap.add_argument("--names", type=int, default=0,
                    help="files per thousand that get 24 more names (hard links with long names in other folders): "
                         "their records overflow into attribute lists and extension records")
    ap.add_argument("--fragmented", type=int, default=0,
                    help="files of 12 MB written into small holes of a volume filled by a ballast file "
                         "(hundreds to thousands of runs, attribute lists); half of them deleted")
    ap.add_argument("--quick-format", action="store_true",
                    help="quick-format the volume at the end (mkntfs -Q); the manifest stays the one of before, "
                         "its shares measured against the formatted image, for check.py --deep")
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
    volume = int(data * 1.4) + (args.files + args.wide) * 1100 + (256 << 20)

    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    if os.path.exists(args.out):
        os.remove(args.out)
    with open(args.out, "wb") as f:
        f.truncate(volume)
    subprocess.run(["mkntfs", "-q", "-F", "-f", "-T", "-c", "4096", args.out], check=True, capture_output=True)
    mnt = tempfile.mkdtemp(prefix="velmoran-bench-")

    # A deep tree: each folder gets a parent among the earlier ones.
    # About 58 files a folder, as on a lived-in system volume.
    nfolders = max(10, args.files // 58)
    folders = [""]
    for i in range(nfolders):
        parent = folders[rng.randrange(len(folders))]
        if parent.count("/") >= 6:
            parent = ""
        folders.append(parent + "/d%05d" % i)

    files = {}  # path -> [record, size, sha256, state]
    digests = {}  # path -> cluster digests of its bytes
    dirs = {}  # folder path -> [record, state]
    t0 = time.time()
    subprocess.run(["ntfs-3g", args.out, mnt], check=True)
    try:
        for d in folders[1:]:
            os.mkdir(mnt + d)
            dirs[d] = [os.stat(mnt + d).st_ino, "live"]
        for i, size in enumerate(sizes):
            path = "%s/f%07d%s" % (folders[1 + rng.randrange(nfolders)], i, rng.choice([".txt", ".jpg", ".doc", ""]))
            blob = content(rng, size)
            with open(mnt + path, "wb") as f:
                f.write(blob)
            files[path] = [os.stat(mnt + path).st_ino, size, hashlib.sha256(blob).hexdigest(), "live"]
            if size > 700:
                digests[path] = cluster_digests(blob)
            if i % 97 == 13 and size > 8 * CLUSTER:
                # A sparse file: the same bytes with a hole of a megabyte
                # in front of its second half.
                sparse = path + ".sparse"
                half = (size // 2) // CLUSTER * CLUSTER
                with open(mnt + sparse, "wb") as f:
                    f.write(blob[:half])
                    f.seek(half + (1 << 20))
                    f.write(blob[half:])
                full = blob[:half] + bytes(1 << 20) + blob[half:]
                files[sparse] = [os.stat(mnt + sparse).st_ino, len(full), hashlib.sha256(full).hexdigest(), "live"]
                digests[sparse] = cluster_digests(full)
            if i % 500 == 7:  # hard links: a second name for the same record
                os.link(mnt + path, mnt + path + ".lnk")
                files[path + ".lnk"] = list(files[path])
            if args.names and i % (1000 // args.names) == 3:
                # Many names: the record cannot hold them all.
                for j in range(24):
                    link = "%s/name-%02d-long-enough-to-fill-a-record-quickly-%07d%s" % (
                        folders[1 + rng.randrange(nfolders)], j, i, os.path.splitext(path)[1])
                    os.link(mnt + path, mnt + link)
                    files[link] = list(files[path])
            if i % 50000 == 0:
                print("%d files, %.0f s" % (i, time.time() - t0), flush=True)
        if args.wide:
            os.mkdir(mnt + "/wide")
            dirs["/wide"] = [os.stat(mnt + "/wide").st_ino, "live"]
            for i in range(args.wide):
                blob = content(rng, rng.randint(0, 600))
                path = "/wide/w%06d%s" % (i, rng.choice([".txt", ".jpg", ".doc", ""]))
                with open(mnt + path, "wb") as f:
                    f.write(blob)
                files[path] = [os.stat(mnt + path).st_ino, len(blob), hashlib.sha256(blob).hexdigest(), "live"]
    finally:
        subprocess.run(["umount", mnt], check=True)

    # Delete 15 % of the files and a few whole folders.
    subprocess.run(["ntfs-3g", args.out, mnt], check=True)
    try:
        paths = sorted(files)
        # 15 % of the files, most of them small files with clusters of their
        # own (people delete documents and pictures more than tiny files):
        # about a quarter of the deleted files are resident.
        wanted = len(paths) * 15 // 100
        resident = [p for p in paths if files[p][1] <= 650]
        other = [p for p in paths if files[p][1] > 650]
        chosen = rng.sample(other, min(len(other), wanted * 3 // 4))
        chosen += rng.sample(resident, min(len(resident), wanted - len(chosen)))
        if args.wide:
            chosen = [p for p in chosen if not p.startswith("/wide/")]
            chosen += [p for p in paths if p.startswith("/wide/")]
        for p in chosen:
            if files[p][3] == "live" and os.path.exists(mnt + p):
                os.remove(mnt + p)
                files[p][3] = "deleted"
        for d in rng.sample(folders[1:], max(1, nfolders // 50)):  # never /wide: it is not among them
            if os.path.isdir(mnt + d):
                subprocess.run(["rm", "-rf", mnt + d], check=True)
                for sub in dirs:
                    if sub == d or sub.startswith(d + "/"):
                        dirs[sub][1] = "deleted"
                for p in files:
                    if p.startswith(d + "/"):
                        files[p][3] = "deleted"
    finally:
        subprocess.run(["umount", mnt], check=True)

    # New files in a new mount take the lowest freed clusters and records:
    # small files, many new names in folders that lost files (their indexes
    # grow into freed clusters), and a few large files that fill freed holes.
    subprocess.run(["ntfs-3g", args.out, mnt], check=True)
    large = []
    try:
        os.mkdir(mnt + "/new")
        for i in range(max(10, args.files // 100)):
            size = rng.randint(1024, 256 << 10)
            blob = content(rng, size)
            path = "/new/n%06d.bin" % i
            with open(mnt + path, "wb") as f:
                f.write(blob)
            files[path] = [os.stat(mnt + path).st_ino, size, hashlib.sha256(blob).hexdigest(), "live"]
        crowded = [d for d in rng.sample(folders[1:], min(len(folders) - 1, 20)) if os.path.isdir(mnt + d)]
        for k, d in enumerate(crowded):
            for j in range(200):
                path = "%s/later-%03d-with-a-rather-long-name-%04d.txt" % (d, k, j)
                with open(mnt + path, "wb") as f:
                    f.write(b"x" * 10)
                files[path] = [os.stat(mnt + path).st_ino, 10, hashlib.sha256(b"x" * 10).hexdigest(), "live"]
        for i in range(4):
            size = max(1 << 20, args.files * 64)
            blob = content(rng, size)
            path = "/new/large-into-holes-%d.bin" % i
            with open(mnt + path, "wb") as f:
                f.write(blob)
            files[path] = [os.stat(mnt + path).st_ino, size, hashlib.sha256(blob).hexdigest(), "live"]
            digests[path] = cluster_digests(blob)
            large.append(path)
    finally:
        subprocess.run(["umount", mnt], check=True)

    # The large files go again: what they overwrote is free in the $Bitmap
    # and held by no live file, and still overwritten.
    subprocess.run(["ntfs-3g", args.out, mnt], check=True)
    try:
        for path in large:
            os.remove(mnt + path)
            files[path][3] = "deleted"
    finally:
        subprocess.run(["umount", mnt], check=True)
    if args.fragmented:
        fragment(args, rng, mnt, files, digests)
    os.rmdir(mnt)

    # The truth for every deleted file (after a quick format: every file),
    # from the bytes of the final image.
    image = mft_truth.Image(args.out)
    former_runs = image.mft_runs
    runs_of = {}
    for p, (record, size, sha, state) in files.items():
        if (state != "deleted" and not args.quick_format) or p not in digests:
            continue
        rec = image.record(record)
        if rec is None or rec[0] != (state == "live") or mft_truth.file_name(rec[2]) != p.rsplit("/", 1)[1]:
            continue  # the record went to another file
        runs = mft_truth.data_runs(rec[2])
        if runs is not None:
            runs_of[p] = runs
    if args.quick_format:
        image.close()
        subprocess.run(["mkntfs", "-Q", "-F", "-q", args.out], check=True, capture_output=True)
        image = mft_truth.Image(args.out, former_runs)
    truth = {}
    for p, runs in runs_of.items():
        size = files[p][1]
        want = digests[p]
        on_disk = changed = 0
        for vcn, lcn, length in runs:
            if lcn is None:
                continue
            for k in range(length):
                index = vcn + k
                if index * 8 >= len(want):
                    break
                on_disk += 1
                part = min(CLUSTER, size - index * CLUSTER)
                got = image.read((lcn + k) * CLUSTER, part)
                if hashlib.blake2b(got, digest_size=8).digest() != want[index * 8:index * 8 + 8]:
                    changed += 1
        truth[p] = (on_disk, changed)
    image.close()

    with open(args.out + ".manifest", "w") as m:
        m.write("# velmoran benchmark volume: --files %d --wide %d --names %d --fragmented %d --seed %d%s\n"
                % (args.files, args.wide, args.names, args.fragmented, args.seed,
                   " --quick-format" if args.quick_format else ""))
        if args.quick_format:
            # Where the records of before the format lie: check.py --deep
            # reads them there.
            m.write("# former-mft-runs %s\n" % " ".join("%d:%d:%d" % r for r in former_runs))
        m.write("# state\trecord\tsize\tsha256\tclusters\tchanged\tpath\n")
        for d in sorted(dirs):
            m.write("%s\t%d\t0\t-\tdir\t-\t%s\n" % (dirs[d][1], dirs[d][0], d))
        for p in sorted(files):
            r, s, h, st = files[p]
            clusters, changed = truth.get(p, ("-", "-"))
            m.write("%s\t%d\t%d\t%s\t%s\t%s\t%s\n" % (st, r, s, h, clusters, changed, p))
    print("done: %d files, %d deleted, %.0f s" % (len(files), sum(1 for f in files.values() if f[3] == "deleted"),
                                                time.time() - t0))


if __name__ == "__main__":
    main()
