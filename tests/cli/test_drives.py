#!/usr/bin/env python3
"""velmoran drives: the machine's NTFS volumes under letters they keep.

    test_drives.py VELMORAN_BINARY FIXTURE_DIR
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import cli_support as cs


def can_loop():
    return os.geteuid() == 0 and shutil.which("losetup")


class Drives(unittest.TestCase):
    def setUp(self):
        # Letters are remembered in the data folder: a fresh one per test.
        self.home = tempfile.mkdtemp(prefix="velmoran-drives-")
        self.env = dict(os.environ, HOME=self.home, XDG_DATA_HOME=os.path.join(self.home, "data"))
        self.loops = []

    def tearDown(self):
        for loop in self.loops:
            subprocess.run(["losetup", "-d", loop], capture_output=True)
        shutil.rmtree(self.home)

    def drives(self, *args):
        r = subprocess.run([cs.VELMORAN, "drives", "--format", "json", *args], capture_output=True, text=True,
                           env=self.env)
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout)

    @unittest.skipUnless(can_loop(), "needs root and losetup to attach a loop device")
    def test_an_attached_volume_is_listed_and_keeps_its_letter(self):
        r = subprocess.run(["losetup", "-r", "-f", "--show", cs.image("ntfs-c4096")], capture_output=True, text=True)
        if r.returncode != 0:
            self.skipTest("no loop device: " + r.stderr.strip())
        loop = r.stdout.strip()
        self.loops.append(loop)
        mine = [d for d in self.drives() if d["path"] == loop]
        self.assertEqual(len(mine), 1)
        self.assertEqual(mine[0]["file_system"], "NTFS")
        self.assertEqual(mine[0]["label"], "Local Drive")
        self.assertEqual(mine[0]["size"], os.path.getsize(cs.image("ntfs-c4096")))
        # Only NTFS volumes are offered; --all shows the others too.
        self.assertTrue(all("NTFS" in d["file_system"] for d in self.drives()))
        self.assertGreaterEqual(len(self.drives("--all")), len(self.drives()))
        # The same letter next time, and the drive name works as a source.
        again = [d for d in self.drives() if d["path"] == loop]
        self.assertEqual(again[0]["drive"], mine[0]["drive"])
        listed = subprocess.run([cs.VELMORAN, "scan", mine[0]["drive"], "--format", "list"], capture_output=True,
                                text=True, env=self.env)
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertIn(mine[0]["drive"] + "\\Docs\\2024\\q1\\notes.txt", listed.stdout)
        # Detached, it is gone.
        subprocess.run(["losetup", "-d", loop], check=True)
        self.loops.remove(loop)
        self.assertFalse([d for d in self.drives() if d["path"] == loop])


if __name__ == "__main__":
    cs.setup(sys.argv)
    unittest.main(argv=[sys.argv[0], "-v"])
