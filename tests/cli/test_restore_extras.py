#!/usr/bin/env python3
"""What a restore keeps beside the bytes, target by target: the files' and
folders' dates, the creation time and DOS attributes (where the target can
hold them), named streams (as extended attributes, or files beside), holes,
and the report that proves each byte (DFXML and CSV, and the JSON lines'
hashes).

    test_restore_extras.py VELMORAN_BINARY FIXTURE_DIR
"""
import csv
import datetime
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

import cli_support as cs

FIXTURE = "ntfs-preview"
MODIFIED = datetime.datetime(2021, 6, 15, 10, 20, 30, tzinfo=datetime.timezone.utc).timestamp()
CREATED = (1577880000 + 11644473600) * 10_000_000  # 2020-01-01T12:00:00Z as NTFS keeps it
DFXML = "{http://www.forensicswiki.org/wiki/Category:Digital_Forensics_XML}"


def xattr(path, name):
    r = subprocess.run(["getfattr", "--only-values", "-n", name, path], capture_output=True)
    return r.stdout if r.returncode == 0 else None


class Targets(unittest.TestCase):
    """Each target is a file system of its own, made in a file and mounted."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="velmoran-extras-")
        self.mounts = []

    def tearDown(self):
        for m in reversed(self.mounts):
            subprocess.run(["umount", m], capture_output=True)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def target(self, kind):
        """A fresh, mounted target of that kind; skips with the reason where
        this machine cannot make one."""
        if os.geteuid() != 0:
            self.skipTest("mounting a target needs root")
        image = os.path.join(self.tmp, kind + ".img")
        mnt = os.path.join(self.tmp, kind)
        os.mkdir(mnt)
        with open(image, "wb") as f:
            f.truncate(96 << 20)
        make = {"ext4": ["mkfs.ext4", "-q", image], "vfat": ["mkfs.vfat", image],
                "ntfs-3g": ["mkntfs", "-q", "-F", "-f", image]}[kind]
        if not shutil.which(make[0]) or subprocess.run(make, capture_output=True).returncode != 0:
            self.skipTest("%s is not there to make a %s target" % (make[0], kind))
        mount = ["ntfs-3g", image, mnt] if kind == "ntfs-3g" else ["mount", "-o", "loop", image, mnt]
        r = subprocess.run(mount, capture_output=True, text=True)
        if r.returncode != 0 and kind == "vfat" and shutil.which("fusefat") and os.path.exists("/dev/fuse"):
            # A kernel without FAT (a container's): the same file system through FUSE.
            r = subprocess.run(["fusefat", "-o", "rw+", image, mnt], capture_output=True, text=True)
        if r.returncode != 0:
            self.skipTest("a %s target cannot be mounted here: %s" % (kind, r.stderr.strip()))
        self.mounts.append(mnt)
        return mnt

    def recover(self, out, *args):
        image = cs.image(FIXTURE)
        before = cs.sha256(image)
        r = cs.run("recover", image, "--to", out, "--record", "97", "--yes", *args)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(cs.sha256(image), before, "the recovery changed the image")
        return r

    def check_target(self, kind, keeps_xattrs, keeps_holes, keeps_ntfs):
        mnt = self.target(kind)
        out = os.path.join(mnt, "out")
        report = os.path.join(self.tmp, kind + "-report.xml")
        r = self.recover(out, "--report", report)
        kept = os.path.join(out, "Kept")
        # Dates, of the files and their folder (FAT keeps two seconds).
        st = os.stat(os.path.join(kept, "attributes.txt"))
        self.assertLess(abs(st.st_mtime - MODIFIED), 2.1)
        items = {i["path"]: i for i in json.loads(cs.run("scan", cs.image(FIXTURE), "--format", "json").stdout)}
        folder = datetime.datetime.fromisoformat(items["C:\\Kept"]["modified"]).timestamp()
        self.assertLess(abs(os.stat(kept).st_mtime - folder), 2.1)
        # Named streams: as extended attributes where they fit, else files.
        small = xattr(os.path.join(kept, "streams.txt"), "user.small") if keeps_xattrs else None
        beside = sorted(n for n in os.listdir(kept) if n.lower().startswith("streams.txt") and n != "streams.txt")
        if keeps_xattrs:
            self.assertEqual(small, b"a small stream")
            self.assertEqual(len(beside), 1, beside)  # the 100 KiB one fits in no attribute
        else:
            self.assertEqual(len(beside), 2, beside)
            self.assertIn("The target keeps no extended attributes", r.stdout)
        big = next(n for n in beside if n.lower().endswith("big"))
        with open(os.path.join(kept, big), "rb") as f:
            self.assertEqual(len(f.read()), 100 * 1024)
        # The sparse file's hole costs nothing where the target keeps holes.
        sparse = os.stat(os.path.join(kept, "sparse.bin"))
        self.assertEqual(sparse.st_size, 32 << 20)
        if keeps_holes:
            self.assertLess(sparse.st_blocks * 512, 1 << 20)
        # Creation time and DOS attributes on an NTFS target; elsewhere
        # said once.
        if keeps_ntfs:
            crtime = xattr(os.path.join(kept, "attributes.txt"), "system.ntfs_crtime")
            self.assertEqual(int.from_bytes(crtime, "little"), CREATED)
            attrib = xattr(os.path.join(kept, "attributes.txt"), "system.ntfs_attrib_be")
            self.assertEqual(int.from_bytes(attrib, "big") & 0x27, 0x23)  # read-only, hidden, archive
        else:
            self.assertEqual(r.stdout.count("The target keeps no creation times"), 1)
            self.assertEqual(r.stdout.count("The target keeps no DOS attributes"), 1)
        # The report: every file with its hash, its record and its runs.
        tree = ET.parse(report)
        files = tree.getroot().findall(DFXML + "fileobject")
        self.assertEqual(len(files), 3)
        for fo in files:
            name = fo.find(DFXML + "filename").text
            target = fo.find("{https://velmoran.org/dfxml}target").text
            self.assertEqual(fo.find(DFXML + "hashdigest").text, cs.sha256(target), name)
            entry = cs.manifest(FIXTURE)["/" + name]
            self.assertEqual(int(fo.find(DFXML + "inode").text), entry["record"])
            self.assertEqual(int(fo.find(DFXML + "filesize").text), entry["size"])
            runs = fo.find(DFXML + "byte_runs")
            self.assertEqual(sum(int(b.get("len")) for b in runs), entry["size"], name)
        sparse_runs = next(fo for fo in files if fo.find(DFXML + "filename").text == "Kept/sparse.bin")
        self.assertTrue(any(b.get("fill") == "0" for b in sparse_runs.find(DFXML + "byte_runs")))

    def test_ext4(self):
        self.check_target("ext4", keeps_xattrs=True, keeps_holes=True, keeps_ntfs=False)

    def test_vfat(self):
        self.check_target("vfat", keeps_xattrs=False, keeps_holes=False, keeps_ntfs=False)

    def test_ntfs_3g(self):
        if not os.path.exists("/dev/fuse"):
            self.skipTest("ntfs-3g needs /dev/fuse")
        self.check_target("ntfs-3g", keeps_xattrs=True, keeps_holes=True, keeps_ntfs=True)


class Report(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="velmoran-report-")

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def test_csv_json_and_the_damaged_file(self):
        # Any name but .xml gives CSV; the JSON lines carry the same hashes;
        # a file later files took says how much.
        out = os.path.join(self.tmp, "out")
        report = os.path.join(self.tmp, "report.csv")
        r = cs.run("recover", cs.image(FIXTURE), "--to", out, "--all", "--report", report, "--format", "json",
                   "--no-keep-times")
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = [json.loads(line) for line in r.stdout.splitlines()]
        with open(report, newline="") as f:
            rows = list(csv.DictReader(f))
        self.assertEqual(len(rows), len(lines))
        by_target = {row["target_path"]: row for row in rows}
        for line in lines:
            self.assertEqual(line["sha256"], cs.sha256(line["path"]))
            self.assertEqual(by_target[line["path"]]["sha256"], line["sha256"])
        taken = next(row for row in rows if row["source_path"] == "Victims/taken.txt")
        self.assertEqual(taken["overwritten_percent"], "40.00")
        self.assertEqual(taken["trouble_at"], "0")  # the later file took its first 16 KiB
        self.assertEqual(by_target[next(l["path"] for l in lines if l["path"].endswith("photo.png"))]["trouble_at"], "")
        # Without --format json or --report nothing is hashed.
        plain = cs.run("recover", cs.image(FIXTURE), "--to", os.path.join(self.tmp, "plain"), "--all")
        self.assertEqual(plain.returncode, 0, plain.stderr)

    def test_streams_choice(self):
        for choice, files in (("files", ["streams.txt:big", "streams.txt:small"]), ("skip", [])):
            with self.subTest(choice):
                out = os.path.join(self.tmp, choice)
                r = cs.run("recover", cs.image(FIXTURE), "--to", out, "--record", "99", "--streams", choice)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(sorted(n for n in os.listdir(os.path.join(out, "Kept")) if ":" in n), files)
        self.assertEqual(cs.run("recover", cs.image(FIXTURE), "--to", self.tmp, "--all", "--streams", "all").returncode, 2)

    def test_the_report_is_never_written_onto_the_source(self):
        r = cs.run("recover", cs.image(FIXTURE), "--to", os.path.join(self.tmp, "out"), "--all", "--report",
                   cs.image(FIXTURE))
        self.assertNotEqual(r.returncode, 0)


if __name__ == "__main__":
    cs.setup(sys.argv)
    unittest.main(argv=sys.argv[:1], verbosity=2)
