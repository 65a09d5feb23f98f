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

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root and setpriv to drop rights")
    def test_an_empty_list_is_never_silent(self):
        os.chmod(self.home, 0o777)
        for label, prefix in (("as root", []),
                              ("as a user", ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"])):
            for args in ([], ["--all"], ["--format", "json"]):
                with self.subTest(label, args=args):
                    r = subprocess.run(prefix + [cs.VELMORAN, "drives", *args], capture_output=True, text=True,
                                       env=self.env)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    listed = json.loads(r.stdout) if "json" in args else r.stdout.splitlines()
                    if not listed:
                        self.assertRegex(r.stderr, r"^velmoran: no (NTFS )?volume was found")
                    if prefix:
                        # A user who may read no device hears how many and why.
                        unreadable = [d for d in os.listdir("/sys/class/block")
                                      if not os.access("/dev/" + d, os.R_OK)]
                        if unreadable and not listed:
                            self.assertRegex(r.stderr, r"velmoran: \d+ devices? could not be read by this user")

    def attach(self, path):
        r = subprocess.run(["losetup", "-r", "-f", "--show", path], capture_output=True, text=True)
        if r.returncode != 0:
            self.skipTest("no loop device: " + r.stderr.strip())
        self.loops.append(r.stdout.strip())
        return self.loops[-1]

    @unittest.skipUnless(can_loop(), "needs root and losetup to attach a loop device")
    def test_clones_keep_their_own_letters(self):
        # Two copies of one volume share its serial number; each keeps its
        # letter run after run, and the letter reads the volume it names.
        copies = []
        for name in ("one.img", "two.img"):
            copies.append(os.path.join(self.home, name))
            shutil.copyfile(cs.image("ntfs-c4096"), copies[-1])
        loops = [self.attach(c) for c in copies]
        letters = None
        for _ in range(4):
            now = {d["path"]: d["drive"] for d in self.drives() if d["path"] in loops}
            self.assertEqual(len(set(now.values())), 2, now)
            if letters is not None:
                self.assertEqual(now, letters)
            letters = now
        listed = subprocess.run([cs.VELMORAN, "drives", "--format", "json"], capture_output=True, text=True,
                                env=self.env)
        for loop in loops:
            self.assertIn({"drive": letters[loop], "path": loop},
                          [{"drive": d["drive"], "path": d["path"]} for d in json.loads(listed.stdout)])

    @unittest.skipUnless(can_loop() and shutil.which("sfdisk") and shutil.which("mkfs.ext4") and
                         shutil.which("mkfs.vfat"), "needs root, losetup, sfdisk and mkfs")
    def test_the_ntfs_partition_of_a_disk_without_partition_devices(self):
        # ext2, ext4, FAT and NTFS on one disk, attached without partition
        # scanning: the kernel makes no partition devices, the table is read
        # here, and only the NTFS partition is offered.
        volume = cs.image("ntfs-c4096")
        sizes = [8 << 20, 8 << 20, 8 << 20, os.path.getsize(volume)]
        disk = os.path.join(self.home, "disk.img")
        start = 1 << 20
        with open(disk, "wb") as f:
            f.truncate(start + sum(sizes) + (1 << 20))
        script = "label: dos\n" + "".join("start=%d, size=%d, type=%s\n" % ((start + sum(sizes[:i])) // 512,
                                                                              sizes[i] // 512, t)
                                          for i, t in enumerate(("83", "83", "c", "7")))
        subprocess.run(["sfdisk", "-q", disk], input=script, text=True, check=True, capture_output=True)
        for i, mkfs in enumerate((["mkfs.ext2", "-q", "-F"], ["mkfs.ext4", "-q", "-F"], ["mkfs.vfat"], None)):
            part = os.path.join(self.home, "part%d" % i)
            if mkfs:
                with open(part, "wb") as f:
                    f.truncate(sizes[i])
                subprocess.run(mkfs + [part], check=True, capture_output=True)
            with open(part if mkfs else volume, "rb") as src, open(disk, "r+b") as out:
                out.seek(start + sum(sizes[:i]))
                out.write(src.read())
        loop = self.attach(disk)
        mine = [d for d in self.drives() if d["path"] == loop]
        self.assertEqual([(d["file_system"], d["partition"], d["size"]) for d in mine], [("NTFS", 4, sizes[3])])
        self.assertEqual(len([d for d in self.drives("--all") if d["path"] == loop]), 5)  # the disk and its four
        listed = subprocess.run([cs.VELMORAN, "scan", mine[0]["drive"], "--format", "list"], capture_output=True,
                                text=True, env=self.env)
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertIn(mine[0]["drive"] + "\\Docs\\2024\\q1\\notes.txt", listed.stdout)

    @unittest.skipUnless(can_loop() and shutil.which("ntfslabel"), "needs root, losetup and ntfslabel")
    def test_a_label_cannot_act_on_the_terminal(self):
        image = os.path.join(self.home, "label.img")
        shutil.copyfile(cs.image("ntfs-c4096"), image)
        subprocess.run(["ntfslabel", "--new-serial", image, "a\x1b[2Jb\nc\u202ed"], check=True, capture_output=True)
        loop = self.attach(image)
        r = subprocess.run([cs.VELMORAN, "drives"], capture_output=True, text=True, env=self.env)
        line = next(l for l in r.stdout.splitlines() if loop in l)
        self.assertTrue(line.startswith("a\\x1b[2Jb\\x0ac\\u202ed ("), line)
        self.assertIn("a\x1b[2Jb\nc\u202ed", [d["label"] for d in self.drives()])


if __name__ == "__main__":
    cs.setup(sys.argv)
    unittest.main(argv=[sys.argv[0], "-v"])
