#!/usr/bin/env python3
"""velmoran recover on the fixture images: the files come back byte for byte
at their folder paths, as the manifests and The Sleuth Kit's tsk_recover say.

    test_recover.py VELMORAN_BINARY FIXTURE_DIR
"""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from cli_support import fixture_names, manifest, run, sha256
import cli_support


def intact(e):
    """A deleted file whose bytes are all still on the volume."""
    return (e["state"] == "deleted" and e["reused"] == 0 and not e["changed"]
            and not e["flags"] & {"dir", "recordreused"})


def recover_all(test, image, out, entries):
    """Recovers every deleted file; the only errors allowed are damaged
    compressed data in files whose clusters later files took."""
    res = run("recover", image, "--to", out, "--all")
    errors = [l.strip() for l in res.stdout.splitlines() if l.strip().startswith("Error:")]
    reused = {out + p for p, e in entries.items() if e["state"] == "deleted" and e["reused"]}
    for line in errors:
        path = line.split(" of ", 1)[1].split(" are damaged", 1)[0] if " are damaged" in line else None
        test.assertIn(path, reused, line)
    test.assertEqual(res.returncode, 1 if errors else 0, res.stderr)
    test.assertIn("Recovering completed.", res.stdout)
    return res


class RecoverAll(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="velmoran-cli-")

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def test_every_intact_file_comes_back_at_its_path(self):
        for name in fixture_names():
            with self.subTest(fixture=name):
                image = cli_support.image(name)
                before = sha256(image)
                out = os.path.join(self.tmp, name)
                entries = manifest(name)
                recover_all(self, image, out, entries)
                self.assertEqual(sha256(image), before, "the recovery changed the image")
                where = cli_support.restored_paths(image)
                checked = 0
                for path, e in entries.items():
                    if intact(e):
                        self.assertEqual(sha256(out + where.get(path, path)), e["sha"], path)
                        checked += 1
                self.assertGreater(checked, 0)

    @unittest.skipUnless(shutil.which("tsk_recover"), "The Sleuth Kit is not installed")
    def test_same_bytes_as_tsk_recover(self):
        for name in fixture_names():
            with self.subTest(fixture=name):
                image = cli_support.image(name)
                ours = os.path.join(self.tmp, name + "-ours")
                theirs = os.path.join(self.tmp, name + "-tsk")
                entries = manifest(name)
                recover_all(self, image, ours, entries)
                subprocess.run(["tsk_recover", image, theirs], capture_output=True, check=True)
                where = cli_support.restored_paths(image)
                for path, e in entries.items():
                    # (tsk_recover misses files whose names left the index.)
                    if intact(e) and os.path.exists(theirs + path):
                        with open(ours + where.get(path, path), "rb") as a, open(theirs + path, "rb") as b:
                            self.assertEqual(a.read(), b.read(), path)


    @unittest.skipUnless(shutil.which("icat"), "The Sleuth Kit is not installed")
    def test_compressed_files_as_icat_reads_them(self):
        image = cli_support.image("ntfs-c4096")
        out = os.path.join(self.tmp, "compressed")
        entries = manifest("ntfs-c4096")
        self.assertEqual(run("recover", image, "--to", out, "--mask", "packed-deleted.txt", "--all").returncode, 0)
        e = entries["/Compressed/packed-deleted.txt"]
        theirs = subprocess.run(["icat", image, str(e["record"])], capture_output=True, check=True).stdout
        with open(out + "/Compressed/packed-deleted.txt", "rb") as f:
            ours = f.read()
        self.assertEqual(ours, theirs)
        self.assertEqual(hashlib.sha256(ours).hexdigest(), e["sha"])


class Selection(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="velmoran-cli-")
        self.image = cli_support.image("ntfs-c4096")

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def files(self, out):
        return sorted(os.path.relpath(os.path.join(d, f), out) for d, _, fs in os.walk(out) for f in fs)

    def test_good_only_paths_and_flat(self):
        scan = json.loads(run("scan", self.image, "--format", "json").stdout)
        good = sorted(i["path"].split("\\", 1)[1].replace("\\", "/")
                      for i in scan if not i["directory"] and i["overwritten"] < 5)
        out = os.path.join(self.tmp, "good")
        self.assertEqual(run("recover", self.image, "--to", out, "--good-only").returncode, 0)
        self.assertEqual(self.files(out), good)

        drive = scan[0]["path"].split("\\", 1)[0]
        out = os.path.join(self.tmp, "one")
        res = run("recover", self.image, "--to", out, drive + "\\Photos\\Trip")
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertEqual(self.files(out), ["Photos/Trip/c.jpg", "Photos/Trip/small.txt"])

        out = os.path.join(self.tmp, "flat")
        for _ in range(2):
            self.assertEqual(run("recover", self.image, "--to", out, "--flat", "--mask", "*.jpg",
                                 "--all").returncode, 0)
        self.assertEqual(self.files(out), ["a.jpg", "a[1].jpg", "b.jpg", "b[1].jpg", "c.jpg", "c[1].jpg"])
        res = run("recover", self.image, "--to", out, "--flat", "--mask", "a.jpg", "--all", "--on-conflict", "skip")
        self.assertEqual(res.returncode, 0)
        self.assertIn("Warning: Skip file " + os.path.join(out, "a.jpg") + ". (Already exists)", res.stdout)

    def test_usage(self):
        out = os.path.join(self.tmp, "x")
        for args in (["recover", self.image, "--all"], ["recover", self.image, "--to", out],
                     ["recover", self.image, "--to", out, "--all", "--good-only"],
                     ["recover", self.image, "--to", out, "--on-conflict", "merge", "--all"],
                     ["recover", self.image, "--to", out, "C:\\no\\such\\file"]):
            with self.subTest(args=args):
                self.assertEqual(run(*args).returncode, 2)
        self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    cli_support.setup(sys.argv)
    unittest.main(argv=[sys.argv[0], "-v"])
