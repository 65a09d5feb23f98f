#!/usr/bin/env python3
"""Files deleted through the Recycle Bin: a deleted $R file whose $I
partner survives (deleted or not) is listed with its original path and
deletion time, and recovered under its original name. Both layouts of $I
(version 1, Windows Vista to 8; version 2, Windows 10 on).

    test_recycle_bin.py VELMORAN_BINARY FIXTURE_DIR
"""
import hashlib
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

import cli_support as cs

# 2026-03-01T12:00:00Z as a FILETIME.
DELETED = (1772366400 + 11644473600) * 10_000_000


def info_file(version, path, size):
    name = path.encode("utf-16-le")
    head = struct.pack("<qqq", version, size, DELETED)
    if version == 1:
        return head + name.ljust(520, b"\0")
    return head + struct.pack("<I", len(path) + 1) + name + b"\0\0"


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("mkntfs") and shutil.which("ntfs-3g") and
                     os.path.exists("/dev/fuse"), "needs root, mkntfs, ntfs-3g and /dev/fuse")
class RecycleBin(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="velmoran-recycle-")

    def tearDown(self):
        subprocess.run(["umount", os.path.join(self.tmp, "mnt")], capture_output=True)
        shutil.rmtree(self.tmp)

    def test_recycled_files_keep_their_original_names(self):
        image = os.path.join(self.tmp, "bin.img")
        with open(image, "wb") as f:
            f.truncate(16 << 20)
        subprocess.run(["mkntfs", "-Q", "-F", "-q", image], check=True, capture_output=True)
        mnt = os.path.join(self.tmp, "mnt")
        os.mkdir(mnt)
        bin_folder = os.path.join(mnt, "$Recycle.Bin", "S-1-5-21-1000")
        # (the $R name, the $I layout, the original path, whether the $I is
        # deleted too, the bytes)
        files = [("$RAB12CD.txt", 2, "C:\\Users\\ann\\Documents\\report.txt", True, b"quarterly report\n" * 900),
                 ("$RXY98ZW.jpg", 1, "D:\\Photos\\2025\\beach.jpg", False, os.urandom(70000)),
                 ("$RNOPART.bin", 2, None, False, os.urandom(5000))]
        subprocess.run(["ntfs-3g", image, mnt], check=True)
        try:
            os.makedirs(bin_folder)
            for name, version, original, _, data in files:
                with open(os.path.join(bin_folder, name), "wb") as f:
                    f.write(data)
                if original:
                    with open(os.path.join(bin_folder, "$I" + name[2:]), "wb") as f:
                        f.write(info_file(version, original, len(data)))
            for name, _, original, info_too, _ in files:
                os.remove(os.path.join(bin_folder, name))
                if info_too:
                    os.remove(os.path.join(bin_folder, "$I" + name[2:]))
        finally:
            subprocess.run(["umount", mnt], check=True)
        before = cs.sha256(image)

        r = cs.run("scan", image, "--format", "json")
        self.assertEqual(r.returncode, 0, r.stderr)
        items = {i["name"]: i for i in json.loads(r.stdout)}
        for name, _, original, _, _ in files:
            item = items[name]
            if original:
                self.assertEqual(item["original_path"], original)
                self.assertEqual(item["recycled"], "2026-03-01T12:00:00+00:00")
            else:
                self.assertNotIn("original_path", item)
        tree = cs.run("scan", image).stdout
        self.assertIn("(Recycle Bin: C:\\Users\\ann\\Documents\\report.txt, deleted 2026-03-01T12:00:00+00:00)", tree)

        out = os.path.join(self.tmp, "out")
        r = cs.run("recover", image, "--to", out, "--all")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        written = os.path.join(out, "$Recycle.Bin", "S-1-5-21-1000")
        for name, _, original, _, data in files:
            leaf = original.rsplit("\\", 1)[1] if original else name
            with open(os.path.join(written, leaf), "rb") as f:
                self.assertEqual(hashlib.sha256(f.read()).hexdigest(), hashlib.sha256(data).hexdigest(), leaf)
        # Chosen by its original path as well as by its own.
        one = os.path.join(self.tmp, "one")
        r = cs.run("recover", image, "--to", one, "c:\\users\\ann\\documents\\REPORT.txt")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertTrue(os.path.exists(os.path.join(one, "$Recycle.Bin", "S-1-5-21-1000", "report.txt")))
        self.assertEqual(cs.sha256(image), before)


if __name__ == "__main__":
    cs.setup(sys.argv)
    unittest.main(argv=[sys.argv[0], "-v"])
