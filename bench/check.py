#!/usr/bin/env python3
"""Checks a scan of a benchmark volume against its manifest: every deleted
file whose record survives is listed at its path (under "???" only when a
deleted folder above it lost its record), and its overwritten share agrees
with the bytes: 0 % when none of its clusters changed, more than 0 % when
any did, 5 % or more when at least 5 % did.

    bench/check.py IMAGE        (IMAGE.manifest beside it; exit 1 on any miss)
    bench/check.py --deep IMAGE (a volume made with --quick-format: the deep
                                 scan's files of before the format, live and
                                 deleted, under "Deep scan")
"""
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import mft_truth  # noqa: E402

VELMORAN = os.environ.get("VELMORAN", os.path.join(os.path.dirname(HERE), "build", "bin", "velmoran"))


def main():
    deep = sys.argv[1] == "--deep"
    image = sys.argv[-1]
    entries = {}
    former_runs = None
    with open(image + ".manifest") as f:
        for line in f:
            if line.startswith("# former-mft-runs "):
                former_runs = [tuple(int(x) for x in r.split(":")) for r in line.split()[2:]]
            if line.startswith("#"):
                continue
            state, record, size, sha, clusters, changed, path = line.rstrip("\n").split("\t")
            entries[path] = dict(state=state, record=int(record), size=int(size), dir=clusters == "dir",
                                 clusters=None if clusters in ("-", "dir") else int(clusters),
                                 changed=None if changed == "-" else int(changed))
    if deep and not former_runs:
        sys.exit("%s was not quick-formatted by make-volume.py --quick-format" % image)
    scan = subprocess.run([VELMORAN, "scan", image, "--format", "json"] + (["--deep"] if deep else []),
                          capture_output=True, text=True)
    items = json.loads(scan.stdout)
    if deep:
        # The files of before the format, live and deleted, under the deep
        # scan's folder.
        drive = "Deep scan"
        ours = {i["record"]: i for i in items if i.get("found") and not i["directory"]}
    else:
        drive = items[0]["path"].split("\\", 1)[0]
        ours = {i["record"]: i for i in items if i["deleted"] and not i["directory"]}

    mft = mft_truth.Image(image, former_runs)

    def record_kept(e, name):
        rec = mft.record(e["record"])
        return rec is not None and rec[0] == (e["state"] == "live") and mft_truth.file_name(rec[2]) == name

    lost_folders = {p for p, e in entries.items() if e["dir"] and (deep or e["state"] == "deleted")
                    and not record_kept(e, p.rsplit("/", 1)[1])}
    names = {}
    for p, e in entries.items():
        names.setdefault(e["record"], []).append(p)
    paths = dict(exact=0, lost=0, wrong=[], missing=[])
    shares = dict(intact=0, intact_ok=0, changed=0, changed_ok=0, bad=[])
    for p, e in sorted(entries.items()):
        if e["dir"] or (e["state"] != "deleted" and not deep) or not record_kept(e, p.rsplit("/", 1)[1]):
            continue
        item = ours.get(e["record"])
        if item is None:
            paths["missing"].append(p)
            continue
        parts = p.split("/")
        under_lost = any("/".join(parts[:k]) in lost_folders for k in range(2, len(parts)))
        # A record of several names (hard links) is listed under one of them.
        if item["path"] in {drive + q.replace("/", "\\") for q in names[e["record"]]}:
            paths["exact"] += 1
        elif under_lost and item["path"].startswith("???\\" if not deep else drive + "\\???\\"):
            paths["lost"] += 1
        else:
            paths["wrong"].append((p, item["path"]))
        if e["changed"] is None or not e["clusters"]:
            continue
        share = item["overwritten"]
        if e["changed"] == 0:
            shares["intact"] += 1
            ok = share == 0
            shares["intact_ok"] += ok
        else:
            shares["changed"] += 1
            ok = share > 0 and (share >= 5 or e["changed"] * 100 < 5 * e["clusters"])
            shares["changed_ok"] += ok
        if not ok:
            shares["bad"].append((p, e["changed"], e["clusters"], share))
    mft.close()

    print("paths: %d at their path, %d under ??? (folder record reused), %d elsewhere, %d not listed"
          % (paths["exact"], paths["lost"], len(paths["wrong"]), len(paths["missing"])))
    print("shares: %d of %d intact files at 0 %%; %d of %d overwritten files above 0 %% (and at 5 %% or more "
          "when 5 %% or more changed)" % (shares["intact_ok"], shares["intact"], shares["changed_ok"], shares["changed"]))
    for p, theirs in paths["wrong"][:10]:
        print("  elsewhere: %s listed as %s" % (p, theirs))
    for p in paths["missing"][:10]:
        print("  not listed: %s" % p)
    for p, changed, clusters, share in shares["bad"][:10]:
        print("  share: %s: %d of %d clusters changed, scan says %.2f %%" % (p, changed, clusters, share))
    return 1 if paths["wrong"] or paths["missing"] or shares["bad"] else 0


if __name__ == "__main__":
    sys.exit(main())
