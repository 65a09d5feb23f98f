#!/usr/bin/env python3
"""Times velmoran beside its peers on the benchmark volumes, in one run.

    bench/run.py [--runs 3] [--slow-runs 1] [IMAGE ...]

A volume made with make-volume.py --quick-format is measured for the deep
scan instead: velmoran scan --deep beside dd of the whole image, with the
page cache warm and dropped (root), and velmoran volumes.

Default images: /var/tmp/velmoran-bench/small.img, large.img and
large-wide.img, made by bench/make-volume.py (20,000 and 800,000 files; the
last with a folder of 100,000 deleted files as well). Each image is read once
first so that it sits in the page cache; recover targets are on tmpfs
(/dev/shm). Every command runs --runs times (the slow peers fls and
tsk_recover --slow-runs times), velmoran and ntfsundelete in turns; the table gives the median wall time with
min and max, and the peak resident memory (/usr/bin/time). The floor is one
read of the $MFT's extents with dd. The table is written into
bench/README.md between its markers.
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
VELMORAN = os.path.join(ROOT, "build", "bin", "velmoran")
BROWSER = os.path.join(ROOT, "build", "bin", "velmoran_browser_bench")
SHM = "/dev/shm/velmoran-bench"


def timed(cmd, cwd=None):
    """Wall seconds and peak RSS in KB of one run."""
    start = time.perf_counter()
    out = subprocess.run(["/usr/bin/time", "-f", "%M", *cmd], cwd=cwd, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True)
    wall = time.perf_counter() - start
    return wall, int(out.stderr.strip().splitlines()[-1])


def mft_extents(image):
    info = subprocess.run(["ntfsinfo", "-i", "0", "-v", image], capture_output=True, text=True).stdout
    cluster = int(re.search(r"Cluster Size:\s+(\d+)", subprocess.run(
        ["ntfsinfo", "-m", image], capture_output=True, text=True).stdout).group(1))
    runs, in_data = [], False
    for line in info.splitlines():
        if line.startswith("Dumping attribute"):
            in_data = "$DATA" in line
        m = re.match(r"\s+(0x[0-9a-f]+)\s+(0x[0-9a-f]+)\s+(0x[0-9a-f]+)\s*$", line)
        if in_data and m:
            runs.append((int(m.group(2), 16), int(m.group(3), 16)))
    return cluster, runs


def floor_command(image):
    cluster, runs = mft_extents(image)
    # Megabyte reads, as the scan makes them (a read per cluster would
    # make the floor three times higher).
    script = " && ".join("dd if=%s of=/dev/null bs=1M iflag=skip_bytes,count_bytes skip=%d count=%d status=none"
                         % (image, lcn * cluster, n * cluster) for lcn, n in runs)
    return ["sh", "-c", script], sum(n for _, n in runs) * cluster


def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def measure(name, cmd, runs, before=None):
    walls, rss = [], 0
    for _ in range(runs):
        if before:
            before()
        w, r = timed(cmd)
        walls.append(w)
        rss = max(rss, r)
    return dict(name=name, median=statistics.median(walls), min=min(walls), max=max(walls), rss=rss, runs=runs)


def measure_pair(a, b, runs):
    """Two commands measured in turns (a, b, a, b, ...), so that both meet
    the same state of the machine: this one's timings drift between runs.
    Each is (name, command, before)."""
    results = {a[0]: ([], 0), b[0]: ([], 0)}
    for k in range(runs):
        for name, cmd, before, *after in (a, b):
            if before:
                before()
            w, r = timed(cmd)
            if after and k == runs - 1:
                after[0]()
            walls, rss = results[name]
            walls.append(w)
            results[name] = (walls, max(rss, r))
    return [dict(name=name, median=statistics.median(walls), min=min(walls), max=max(walls), rss=rss, runs=runs)
            for name, (walls, rss) in results.items()]


def records(image):
    out = subprocess.run(["ntfsinfo", "-i", "0", "-v", image], capture_output=True, text=True).stdout
    size = int(re.search(r"Data size:\s+(\d+)", out.split("$DATA")[1]).group(1))
    return size // 1024


def browser_figures(image, runs, more=None):
    """The browser page's figures (medians over the runs) from its bench:
    entering it, the biggest folder, Select All, and the memory after the
    scan (peak and anonymous resident KB); and those of `more` (name ->
    pattern of the bench's output)."""
    keys = {"enter": r"enter: ([\d.]+) s", "folder": r"folder: ([\d.]+) s", "rows": r"folder: [\d.]+ s, (\d+) rows",
            "select": r"select all: ([\d.]+) s", "rss": r"rss after the scan: (\d+) KB",
            "anon": r"anonymous (\d+) KB", **(more or {})}
    got = {k: [] for k in keys}
    for _ in range(runs):
        out = subprocess.run([BROWSER, image], capture_output=True, text=True, check=True).stdout
        for k, pattern in keys.items():
            got[k].append(float(re.search(pattern, out).group(1)))
    return {k: statistics.median(v) for k, v in got.items()}


def browser_section(image, runs):
    """The browser page's look at files on one volume: entering the page,
    the preview from a selection to the file shown, a kind filter with the
    biggest folder shown again, every file below the drive in one list, and
    the memory beside `velmoran scan`'s."""
    subprocess.run(["cat", image], stdout=subprocess.DEVNULL, check=True)
    scan = measure("velmoran scan --format json", [VELMORAN, "scan", image, "--format", "json"], runs)
    b = browser_figures(image, runs, {
        "preview": r"preview: median ([\d.]+) s", "preview_max": r"preview: median [\d.]+ s, max ([\d.]+) s",
        "kind": r"filter by kind and the biggest folder again: ([\d.]+) s",
        "kind_rows": r"filter by kind and the biggest folder again: [\d.]+ s, (\d+) rows",
        "flat": r"all files below the drive: ([\d.]+) s", "flat_rows": r"all files below the drive: [\d.]+ s, (\d+) rows",
        "good": r"good files only, all below the drive: ([\d.]+) s",
        "anon_after": r"rss after the previews and filters: \d+ KB, anonymous (\d+) KB",
        "rss_after": r"rss after the previews and filters: (\d+) KB"})
    limit = 1.5 * scan["rss"] + 8 * 1024
    return "\n".join([
        "### %s: the browser page (medians of %d runs, warm image, offscreen)" % (os.path.basename(image), runs), "",
        "| Figure | Value | Goal |", "|---|---|---|",
        "| `velmoran scan --format json` | %.3f s, peak RSS %.1f MB | |" % (scan["median"], scan["rss"] / 1024),
        "| entering the page (scan, tree, first folder) | %.3f s | |" % b["enter"],
        "| showing the biggest folder (%d rows) | %.3f s | |" % (b["rows"], b["folder"]),
        "| preview, from the selection to the file shown (40 files) | median %.3f s, max %.3f s | <= 0.2 s |"
        % (b["preview"], b["preview_max"]),
        "| a kind filter, the biggest folder shown again (%d rows) | %.3f s | <= 0.3 s |" % (b["kind_rows"], b["kind"]),
        "| every file below the drive in one list (%d rows) | %.3f s | <= 0.3 s |" % (b["flat_rows"], b["flat"]),
        "| good files only, in that list | %.3f s | <= 0.3 s |" % b["good"],
        "| own (anonymous) memory after the scan | %.1f MB = %.2fx the scan's peak RSS | |"
        % (b["anon"] / 1024, b["anon"] / scan["rss"]),
        "| own memory after the previews, filters and lists | %.1f MB | <= 1.5x the scan + 8 MiB = %.1f MB |"
        % (b["anon_after"] / 1024, limit / 1024),
        "| whole RSS then (with Qt's libraries and fonts) | %.1f MB | |" % (b["rss_after"] / 1024), ""])


def make_sparse_volume(path):
    """A 3 GiB NTFS volume (made once, with mkntfs and ntfs-3g) holding one
    deleted sparse file of 2 GiB with 1 MiB of data at each end."""
    if os.path.exists(path):
        return path
    with open(path, "wb") as f:
        f.truncate(3 << 30)
    subprocess.run(["mkntfs", "-Q", "-F", "-q", path], check=True, capture_output=True)
    mnt = tempfile.mkdtemp(prefix="velmoran-sparse-")
    subprocess.run(["ntfs-3g", path, mnt], check=True)
    try:
        with open(os.path.join(mnt, "holes.bin"), "wb") as f:
            f.write(os.urandom(1 << 20))
            f.seek((2 << 30) - (1 << 20))
            f.write(os.urandom(1 << 20))
        os.remove(os.path.join(mnt, "holes.bin"))
    finally:
        subprocess.run(["umount", mnt], check=True)
        os.rmdir(mnt)
    return path


def peer_records(image):
    """velmoran's arguments selecting the deleted files that ntfsundelete -u
    writes (those it finds recoverable in part at least) and velmoran lists:
    the same files for both."""
    # Line by line (one item a line): this process stays small, for the
    # programs it starts inherit its peak memory, and the browser bench
    # reports its own.
    listed = set()
    item = re.compile(r'"record": (\d+), "directory": false, (?:"found": true, )?"deleted": true')
    with subprocess.Popen([VELMORAN, "scan", image, "--format", "json"], stdout=subprocess.PIPE, text=True) as scan:
        for line in scan.stdout:
            m = item.search(line)
            if m:
                listed.add(int(m.group(1)))
    out = subprocess.run(["ntfsundelete", "-s", image], capture_output=True, text=True).stdout
    records = []
    for line in out.splitlines()[2:]:
        f = line.split()
        if len(f) > 2 and f[0].isdigit() and f[1].startswith("F") and f[2] != "0%" and int(f[0]) in listed:
            records.append(f[0])
    args = []
    for i in range(0, len(records), 5000):  # one argument stays well below the kernel's limit
        args += ["--record", ",".join(records[i:i + 5000])]
    return args, len(records)


def written(path):
    """Files below a folder, and the GB they take on its file system."""
    files = sum(len(f) for _, _, f in os.walk(path))
    return files, du(path) / 1e9


def du(path):
    """Bytes a tree takes on its file system."""
    total = 0
    for root, _, files in os.walk(path):
        for f in files:
            total += os.lstat(os.path.join(root, f)).st_blocks * 512
    return total


def restore_section(image, sparse, runs):
    """What a restore keeps beside the bytes, and what it costs: every
    deleted file of IMAGE to tmpfs with dates, streams and a DFXML report,
    against contents only; and a deleted sparse file of 2 GiB, with its
    holes, against the same size written densely."""
    subprocess.run(["cat", image], stdout=subprocess.DEVNULL, check=True)
    target = os.path.join(SHM, "out")
    report = os.path.join(SHM, "report.xml")
    plain, full = measure_pair(
        ("recover --all, contents only (--no-keep-times --streams skip)",
         [VELMORAN, "recover", image, "--to", target, "--all", "--yes", "--no-keep-times", "--streams", "skip"],
         lambda: fresh(target)),
        ("recover --all as by default: dates and streams",
         [VELMORAN, "recover", image, "--to", target, "--all", "--yes"], lambda: fresh(target)),
        runs)
    reported = measure("recover --all, dates, streams and --report (DFXML with SHA-256)",
                       [VELMORAN, "recover", image, "--to", target, "--all", "--yes", "--report", report], runs,
                       lambda: fresh(target))
    files = sum(len(f) for _, _, f in os.walk(target))
    lines = ["### %s: restore with what it keeps (%d files, medians of %d runs, target tmpfs)" % (
        os.path.basename(image), files, runs), "",
        "| Command | Median s | Min s | Max s | Peak RSS MB |", "|---|---|---|---|---|"]
    for r in (plain, full, reported):
        lines.append("| %s | %.3f | %.3f | %.3f | %.1f |" % (r["name"], r["median"], r["min"], r["max"], r["rss"] / 1024))
    lines += ["", "| Ratio | Value | Goal |", "|---|---|---|",
              "| dates and streams / contents only | %.2f | <= 1.1 |" % (full["median"] / plain["median"]),
              "| dates, streams and report / contents only | %.2f | <= 1.1 |" % (reported["median"] / plain["median"]),
              ""]
    subprocess.run(["cat", sparse], stdout=subprocess.DEVNULL, check=True)
    holes = measure("recover the deleted 2 GiB sparse file", [VELMORAN, "recover", sparse, "--to", target, "--all",
                                                                "--yes"], runs, lambda: fresh(target))
    kept = du(target)
    dense_file = os.path.join(target, "dense.bin")
    dense = measure("the same size written densely (dd of zeros)",
                    ["dd", "if=/dev/zero", "of=" + dense_file, "bs=1M", "count=2048", "status=none"], runs,
                    lambda: fresh(target))
    dense_bytes = du(target)
    shutil.rmtree(SHM, ignore_errors=True)
    lines += ["| Sparse file | Median s | Space taken on the target |", "|---|---|---|",
              "| %s | %.3f | %.1f MB |" % (holes["name"], holes["median"], kept / 1e6),
              "| %s | %.3f | %.1f MB |" % (dense["name"], dense["median"], dense_bytes / 1e6), ""]
    return "\n".join(lines)


def quick_formatted(image):
    with open(image + ".manifest") as f:
        return "--quick-format" in f.readline()


def drop_caches():
    subprocess.run(["sync"], check=True)
    with open("/proc/sys/vm/drop_caches", "w") as f:
        f.write("3\n")


def deep_section(image, runs):
    """A quick-formatted volume (make-volume.py --quick-format): the deep
    scan beside one read of the whole image, warm and cold, and the search
    for lost volumes."""
    name = os.path.basename(image)
    lines = ["### %s: quick-formatted, %d MB" % (name, os.path.getsize(image) >> 20), "",
             "| Command | Cache | Median s | Min s | Max s | Runs | Peak RSS MB |", "|---|---|---|---|---|---|---|"]
    ratios = []
    for cache, before in (("warm", None), ("cold", drop_caches)):
        if not before:
            subprocess.run(["cat", image], stdout=subprocess.DEVNULL, check=True)
        rows = measure_pair(("dd bs=1M of the whole image", ["dd", "if=" + image, "of=/dev/null", "bs=1M",
                                                             "status=none"], before),
                            ("velmoran scan --deep --format json", [VELMORAN, "scan", image, "--deep", "--format",
                                                                    "json"], before), runs)
        for r in rows:
            lines.append("| %s | %s | %.3f | %.3f | %.3f | %d | %.1f |" % (r["name"], cache, r["median"], r["min"],
                                                                           r["max"], r["runs"], r["rss"] / 1024))
        ratios.append("| deep scan / dd, %s | %.2f |" % (cache, rows[1]["median"] / rows[0]["median"]))
    search = measure("velmoran volumes", [VELMORAN, "volumes", image], runs)
    lines.append("| velmoran volumes | warm | %.3f | %.3f | %.3f | %d | %.1f |" % (
        search["median"], search["min"], search["max"], search["runs"], search["rss"] / 1024))
    return "\n".join(lines + ["", "| Ratio | Value |", "|---|---|"] + ratios + [""])


FORMATS_DIR = "/var/tmp/velmoran-bench/formats"


def make_formats(image):
    """The image in every container format velmoran reads, made once into
    FORMATS_DIR (qemu-img, ewfacquire, split): name -> the file to open."""
    os.makedirs(FORMATS_DIR, exist_ok=True)
    base = os.path.join(FORMATS_DIR, os.path.splitext(os.path.basename(image))[0])
    made = {}
    for name, fmt, options in (("VHDX", "vhdx", []), ("VMDK", "vmdk", []), ("QCOW2", "qcow2", []), ("VHD", "vpc", [])):
        out = base + "." + fmt
        if not os.path.exists(out):
            subprocess.run(["qemu-img", "convert", "-q", "-f", "raw", "-O", fmt, *options, image, out], check=True)
        made[name] = out
    if not os.path.exists(base + ".E01"):
        subprocess.run(["ewfacquire", "-u", "-q", "-t", base, "-f", "encase6", "-c", "none", "-S", "1G", image],
                       check=True, capture_output=True)
    made["E01"] = base + ".E01"
    if not os.path.exists(base + ".raw.001"):
        subprocess.run(["split", "-b", "1G", "-d", "-a", "3", "--numeric-suffixes=1", image, base + ".raw."],
                       check=True)
    made["split raw"] = base + ".raw.001"
    return made


def formats_section(image, runs, slow_runs):
    """The scan of one volume through every image format beside the raw
    image, all in the page cache, and fls -rd where The Sleuth Kit reads
    the format."""
    made = make_formats(image)
    stem = os.path.splitext(os.path.basename(image))[0]

    def warm(path):
        # This format's files into the page cache just before its runs: all
        # the formats together may not fit.
        ext = os.path.splitext(path)[1]
        numbered = ext[1:].isdigit() or ext[1:2] == "E"  # .001 pieces, .E01 segments
        siblings = [f for f in os.listdir(FORMATS_DIR) if f.startswith(stem + ".") and numbered
                    and os.path.splitext(f)[0] == os.path.splitext(os.path.basename(path))[0]
                    and os.path.splitext(f)[1][:2] == ext[:2]]
        for f in [path] + [os.path.join(FORMATS_DIR, f) for f in siblings]:
            subprocess.run(["cat", f], stdout=subprocess.DEVNULL, check=True)
        return path

    name = os.path.basename(image)
    lines = ["### %s through each image format" % name, "",
             "| Format | velmoran scan median s | min s | max s | Peak RSS MB | / raw | fls -rd median s |",
             "|---|---|---|---|---|---|---|"]
    raw = measure("raw", [VELMORAN, "scan", warm(image), "--format", "json"], runs)
    fls = lambda path: (measure("fls", ["fls", "-rd", path], slow_runs)["median"] if slow_runs else None)
    rows = [("raw", raw, fls(image))]
    for fmt, path in made.items():
        rows.append((fmt, measure(fmt, [VELMORAN, "scan", warm(path), "--format", "json"], runs),
                     fls(path) if fmt in ("E01", "VHDX", "VMDK", "VHD") else None))
    for fmt, r, f in rows:
        lines.append("| %s | %.3f | %.3f | %.3f | %.1f | %.2f | %s |" % (
            fmt, r["median"], r["min"], r["max"], r["rss"] / 1024, r["median"] / raw["median"],
            "%.3f" % f if f is not None else "-"))
    return "\n".join(lines + [""])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--slow-runs", type=int, default=1, help="runs of fls and tsk_recover (0: leave them out)")
    ap.add_argument("--formats", action="store_true",
                    help="time the scan of each image through every image format instead (made into %s)" % FORMATS_DIR)
    ap.add_argument("--restore", action="store_true",
                    help="time a restore with dates, streams and a report against contents only, and a sparse file")
    ap.add_argument("--browser", action="store_true",
                    help="time the browser page's preview, filters and lists on each image instead")
    ap.add_argument("images", nargs="*", default=["/var/tmp/velmoran-bench/small.img",
                                                  "/var/tmp/velmoran-bench/large.img",
                                                  "/var/tmp/velmoran-bench/large-wide.img"])
    args = ap.parse_args()
    sections = []
    per_record = {}
    side = {}  # image -> the figures of the side-by-side table
    for image in args.images:
        name = os.path.basename(image)
        if args.formats:
            sections.append(formats_section(image, args.runs, args.slow_runs))
            print(sections[-1], flush=True)
            continue
        if args.restore:
            sections.append(restore_section(image, make_sparse_volume("/var/tmp/velmoran-bench/sparse.img"), args.runs))
            print(sections[-1], flush=True)
            continue
        if args.browser:
            sections.append(browser_section(image, args.runs))
            print(sections[-1], flush=True)
            continue
        if quick_formatted(image):
            sections.append(deep_section(image, args.runs))
            print(sections[-1], flush=True)
            continue
        subprocess.run(["cat", image], stdout=subprocess.DEVNULL, check=True)  # into the page cache
        n = records(image)
        wrote = {}  # what each recovery wrote: files and bytes taken on the target
        target = os.path.join(SHM, "out")
        floor, mft_bytes = floor_command(image)
        rows = [
            measure("floor: dd of the $MFT extents (%d MB)" % (mft_bytes >> 20), floor, args.runs),
            *measure_pair(("velmoran scan --format json", [VELMORAN, "scan", image, "--format", "json"], None),
                          ("ntfsundelete -s", ["ntfsundelete", "-s", image], None), args.runs),
            measure("scan with the progress window (offscreen)", [BROWSER, "--scan-only", image], args.runs),
            *([measure("fls -rd", ["fls", "-rd", image], args.slow_runs)] if args.slow_runs else []),
            *measure_pair(("velmoran recover --all --yes",
                           [VELMORAN, "recover", image, "--to", target, "--all", "--yes"], lambda: fresh(target),
                           lambda: wrote.update(velmoran=written(target))),
                          ("ntfsundelete -u -m '*'", ["ntfsundelete", "-u", "-m", "*", "-d", target, image],
                           lambda: fresh(target), lambda: wrote.update(peer=written(target))), args.runs),
            *([measure("tsk_recover", ["tsk_recover", image, target], args.slow_runs, lambda: fresh(target))]
              if args.slow_runs else []),
        ]
        same_args, same_count = peer_records(image)
        rows += measure_pair(("velmoran recover of the files ntfsundelete writes (--record, --flat as the peer writes)",
                              [VELMORAN, "recover", image, "--to", target, "--yes", "--flat", *same_args],
                              lambda: fresh(target),
                              lambda: wrote.update(same=written(target))),
                             ("ntfsundelete -u -m '*', again", ["ntfsundelete", "-u", "-m", "*", "-d", target, image],
                              lambda: fresh(target)), args.runs)
        shutil.rmtree(SHM, ignore_errors=True)
        browser = browser_figures(image, args.runs)
        by = {r["name"].split(" (")[0]: r for r in rows}
        scan = by["velmoran scan --format json"]["median"]
        rec = by["velmoran recover --all --yes"]["median"]
        per_record[name] = scan / n
        lines = ["### %s: %d MFT records" % (name, n), "",
                 "| Command | Median s | Min s | Max s | Runs | Peak RSS MB |", "|---|---|---|---|---|---|"]
        for r in rows:
            lines.append("| %s | %.3f | %.3f | %.3f | %d | %.1f |" % (r["name"], r["median"], r["min"], r["max"],
                                                                     r["runs"], r["rss"] / 1024))
        floor_s = by["floor: dd of the $MFT extents"]["median"]
        lines += ["", "| Ratio | Value |", "|---|---|",
                  "| scan / floor | %.2f |" % (scan / floor_s),
                  "| scan / ntfsundelete -s | %.2f |" % (scan / by["ntfsundelete -s"]["median"]),
                  "| scan with the progress window / velmoran scan | %.2f |"
                  % (by["scan with the progress window"]["median"] / scan),
                  *(["| fls -rd / scan | %.1f |" % (by["fls -rd"]["median"] / scan)] if "fls -rd" in by else []),
                  "| scan peak RSS per MFT record | %.0f bytes |" % (by["velmoran scan --format json"]["rss"] * 1024 / n),
                  "| recover / ntfsundelete -u | %.2f |" % (rec / by["ntfsundelete -u -m '*'"]["median"]),
                  *(["| tsk_recover / recover | %.1f |" % (by["tsk_recover"]["median"] / rec)]
                    if "tsk_recover" in by else []), "",
                  "Browser page, offscreen with the progress window (medians of %d runs):" % args.runs, "",
                  "| Figure | Value |", "|---|---|",
                  "| entering it (scan, folder tree, first folder) | %.3f s = %.2fx `velmoran scan` |"
                  % (browser["enter"], browser["enter"] / scan),
                  "| showing the biggest folder (%d rows) | %.3f s |" % (browser["rows"], browser["folder"]),
                  "| Select All and the repaint of both views | %.3f s |" % browser["select"],
                  "| peak RSS after the scan | %.1f MB = %.2fx `velmoran scan` |"
                  % (browser["rss"] / 1024, browser["rss"] / by["velmoran scan --format json"]["rss"]),
                  "| of which the process's own (anonymous) memory | %.1f MB |" % (browser["anon"] / 1024), ""]
        sections.append("\n".join(lines))
        print("\n".join(lines), flush=True)
        peer = by["ntfsundelete -s"]
        mine = by["velmoran scan --format json"]
        undelete = by["ntfsundelete -u -m '*'"]
        side[name] = [
            "%.2f-%.2f s, %.0f MB (%.0f B/record)" % (mine["min"], mine["max"], mine["rss"] / 1024,
                                                      mine["rss"] * 1024 / n),
            "%.2f-%.2f s, %.1f MB" % (peer["min"], peer["max"], peer["rss"] / 1024),
            "%.2fx" % (scan / peer["median"]),
            "%.3f s: velmoran %.2fx, ntfsundelete %.2fx" % (floor_s, scan / floor_s, peer["median"] / floor_s),
            "%.2f-%.2f s, %.0f MB, %s" % (by["velmoran recover --all --yes"]["min"],
                                          by["velmoran recover --all --yes"]["max"],
                                          by["velmoran recover --all --yes"]["rss"] / 1024,
                                          "%d files, %.2f GB" % wrote["velmoran"]),
            "%.2f-%.2f s, %s" % (undelete["min"], undelete["max"], "%d files, %.2f GB" % wrote["peer"]),
            "%.2fx" % (rec / undelete["median"]),
            "%.2f-%.2f s, %s: %.2fx the peer" % (
                by["velmoran recover of the files ntfsundelete writes"]["min"],
                by["velmoran recover of the files ntfsundelete writes"]["max"], "%d files, %.2f GB" % wrote["same"],
                by["velmoran recover of the files ntfsundelete writes"]["median"]
                / by["ntfsundelete -u -m '*', again"]["median"]),
            "%.2f s = %.2fx `velmoran scan`" % (browser["enter"], browser["enter"] / scan)]
    if len(side) > 1:
        rows = ["scan (`--format json`)", "`ntfsundelete -s`", "scan / peer (goal <= 1.0x)",
                "floor (dd of the $MFT extents); scan and peer / floor",
                "recover everything to tmpfs (time, peak RSS, what it wrote)", "`ntfsundelete -u -m '*'`", "recover / peer (goal <= 1.0x)",
                "recover just the files the peer writes (`--record`, `--flat`: one folder, as the peer writes), against the peer again",
                "browser page entered (goal <= 1.3x)"]
        table = ["### Side by side (medians; min-max of the runs)", "",
                 "| | " + " | ".join(side) + " |", "|---|" + "---|" * len(side)]
        for i, label in enumerate(rows):
            table.append("| %s | %s |" % (label, " | ".join(v[i] for v in side.values())))
        sections.append("\n".join(table) + "\n")
        print(sections[-1], flush=True)
    names = list(per_record)
    for other in names[1:]:
        sections.append("Scan time per record, %s / %s: %.2f\n" % (other, names[0], per_record[other] / per_record[names[0]]))
        print(sections[-1])
    stamp = time.strftime("%Y-%m-%d")
    table = "Measured %s by `bench/run.py --runs %d --slow-runs %d%s %s`.\n\n" % (
        stamp, args.runs, args.slow_runs,
        " --formats" if args.formats else " --browser" if args.browser else " --restore" if args.restore else "",
        " ".join(args.images))
    table += "\n".join(sections)
    readme = os.path.join(HERE, "README.md")
    text = open(readme).read()
    # The formats have a block of their own.
    begin, end = (("<!-- formats -->", "<!-- /formats -->") if args.formats else
                  ("<!-- browser -->", "<!-- /browser -->") if args.browser else
                  ("<!-- restore -->", "<!-- /restore -->") if args.restore else ("<!-- results -->", "<!-- /results -->"))
    text = text[:text.index(begin) + len(begin)] + "\n" + table + "\n" + text[text.index(end):]
    open(readme, "w").write(text)


if __name__ == "__main__":
    sys.exit(main())
