#!/usr/bin/env python3
"""velmoran scan on the fixture images, checked against their manifests and
against The Sleuth Kit's fls.

    test_scan.py VELMORAN_BINARY FIXTURE_DIR
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from cli_support import fixture_names, manifest, run, sha256
import cli_support


class ScanAgreesWithTheManifest(unittest.TestCase):
    def scan(self, name, *extra):
        image = cli_support.image(name)
        before = sha256(image)
        out = run("scan", image, *extra)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(sha256(image), before, "the scan changed the image")
        return out.stdout

    def test_deleted_files_paths_sizes_and_shares(self):
        for name in fixture_names():
            with self.subTest(fixture=name):
                entries = manifest(name)
                items = json.loads(self.scan(name, "--format", "json"))
                drive = items[0]["path"].split("\\", 1)[0]
                ours = {i["record"]: i for i in items if i["deleted"] and not i["directory"]}

                def folder_record_reused(path):
                    parts = path.strip("/").split("/")[:-1]
                    return any("recordreused" in entries.get("/" + "/".join(parts[:k + 1]), {}).get("flags", ())
                               for k in range(len(parts)))

                expected = {p: e for p, e in entries.items()
                            if e["state"] == "deleted" and "dir" not in e["flags"] and "recordreused" not in e["flags"]}
                self.assertEqual(sorted(e["record"] for e in expected.values()), sorted(ours))
                for path, e in expected.items():
                    item = ours[e["record"]]
                    if not folder_record_reused(path):
                        self.assertEqual(item["path"], drive + path.replace("/", "\\"))
                    self.assertEqual(item["size"], e["size"], path)
                    # (By the final $Bitmap when the manifest has no
                    # byte comparison: a file deleted since frees what it
                    # overwrote.)
                    if e["reused"] == 0 and e["changed"] is None:
                        self.assertEqual(item["overwritten"], 0, path)
                    # Clusters that later files hold count as overwritten,
                    # also when a file keeps its runs or its name in
                    # extension records.
                    if e["takenby"]:
                        self.assertGreater(item["overwritten"], 0, path)
                    # Against the bytes themselves: a file none of whose
                    # bytes changed shows 0 %, one whose bytes changed more
                    # than 0 %, and 5 % or more (not "good") when at least
                    # that share of its clusters changed.
                    if e["changed"] is not None:
                        if e["changed"] == 0:
                            self.assertEqual(item["overwritten"], 0, path)
                        else:
                            self.assertGreater(item["overwritten"], 0, path)
                        if e["changed"] * 100 >= 5 * e["clusters"]:
                            self.assertGreaterEqual(item["overwritten"], 5, path)

    def test_list_and_tree_show_the_same_items(self):
        for name in fixture_names():
            with self.subTest(fixture=name):
                items = json.loads(self.scan(name, "--format", "json"))
                lines = self.scan(name, "--format", "list").splitlines()
                self.assertEqual(lines, [i["path"] for i in items])
                tree = self.scan(name, "--format", "tree").splitlines()
                self.assertEqual(len(tree), len(items) + sum(1 for l in tree if not l.startswith(" ")))

    def test_mask(self):
        items = json.loads(self.scan("ntfs-c4096", "--format", "json", "--mask", "*.JPG"))
        files = sorted(i["name"] for i in items if not i["directory"])
        self.assertEqual(files, ["a.jpg", "b.jpg", "c.jpg"])

    @unittest.skipUnless(shutil.which("fls"), "The Sleuth Kit is not installed")
    def test_same_deleted_files_as_fls(self):
        # fls -rdp lists deleted entries with their paths; files it cannot
        # place are under $OrphanFiles, which are records without a usable
        # name or parent, such as never-used records: they are left out.
        for name in fixture_names():
            with self.subTest(fixture=name):
                image = cli_support.image(name)
                out = subprocess.run(["fls", "-rdp", image], capture_output=True, text=True, check=True).stdout
                theirs = set()
                for line in out.splitlines():
                    kind, rest = line.split(" ", 1)
                    path = line.split("\t", 1)[1]
                    # (fls lists a file's named streams as "name:stream".)
                    if kind.endswith("/r") and not path.startswith("$OrphanFiles") and \
                            ":" not in path.rsplit("/", 1)[-1]:
                        theirs.add(path)
                items = json.loads(self.scan(name, "--format", "json"))
                ours = {i["path"].split("\\", 1)[1].replace("\\", "/")
                        for i in items if i["deleted"] and not i["directory"]}
                # fls finds deleted names through the folders' indexes; where
                # a grown index no longer holds a name, it misses the file,
                # which the MFT still places (the manifest test checks those).
                self.assertLessEqual(theirs, ours)
                if name not in ("ntfs-reuse", "ntfs-preview"):
                    self.assertEqual(ours, theirs)


class CommandLine(unittest.TestCase):
    def test_usage_and_failures(self):
        self.assertEqual(run("--help").returncode, 0)
        self.assertIn("scan SOURCE", run("scan", "--help").stdout)
        for args in (["scan"], ["frobnicate"], ["scan", "x.img", "--format", "xml"], ["scan", "x", "--mask", "[a"], []):
            with self.subTest(args=args):
                self.assertEqual(run(*args).returncode, 2)
        missing = run("scan", "/nonexistent/image.img")
        self.assertEqual(missing.returncode, 1)
        self.assertIn("No drive or file", missing.stderr)
        with tempfile.NamedTemporaryFile() as junk:
            junk.write(b"\0" * 4096)
            junk.flush()
            out = run("scan", junk.name)
            self.assertEqual(out.returncode, 1)
            self.assertIn("is not a readable NTFS volume (the sector size of 0 bytes is not supported)", out.stderr)


if __name__ == "__main__":
    cli_support.setup(sys.argv)
    unittest.main(argv=[sys.argv[0], "-v"])
