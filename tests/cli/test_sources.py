"""Sources that are not whole, readable volumes: each gives one clear
message and a non-zero exit, never a list that looks complete or files
full of zeros under their real names."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import cli_support as cs


class BadSources(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="velmoran-sources-")

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def path(self, name, data=None):
        p = os.path.join(self.tmp, name)
        if data is not None:
            with open(p, "wb") as f:
                f.write(data)
        return p

    def test_sources_that_hold_no_volume(self):
        fifo = self.path("pipe")
        os.mkfifo(fifo)
        cases = [
            (self.path("empty.img", b""), "is empty"),
            (self.path("tiny.img", b"\0" * 100), "holds only 100 bytes"),
            (fifo, "it is a pipe"),  # used to hang in open
            ("/dev/null", "it is a character device"),
            (self.path("zeros.img", b"\0" * 65536), "not a valid NTFS partition"),
        ]
        for source, text in cases:
            with self.subTest(source=source):
                r = cs.run("scan", source)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(text, r.stderr)
                self.assertEqual(r.stdout, "")

    def test_other_file_systems_are_named(self):
        cases = []
        if shutil.which("mkfs.ext4"):
            cases.append(("ext4.img", ["mkfs.ext4", "-q", "-F"], "it holds an ext4 file system"))
        if shutil.which("mkfs.vfat"):
            cases.append(("fat.img", ["mkfs.vfat", "-F", "32", "-n", "CAMERA"],
                          "it holds a FAT32 file system labelled \"CAMERA\""))
        for name, mkfs, text in cases:
            with self.subTest(name):
                path = self.path(name, b"")
                os.truncate(path, 64 << 20)
                subprocess.run(mkfs + [path], check=True, capture_output=True)
                r = cs.run("scan", path)
                self.assertEqual(r.returncode, 1)
                self.assertIn("is not an NTFS volume: " + text, r.stderr)

    def disk(self, name, label, *partitions):
        """A disk image with a partition table and a copy of the demo volume
        in each partition; partitions are (start sector, sectors)."""
        volume = cs.image("ntfs-c4096")
        sectors = os.path.getsize(volume) // 512
        path = self.path(name, b"")
        end = max(start + (n or sectors) for start, n in partitions)
        os.truncate(path, (end + 2048) * 512)
        kind = "7" if label == "dos" else "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"
        script = "label: %s\n" % label + "".join("start=%d, size=%d, type=%s\n" % (start, n or sectors, kind)
                                                  for start, n in partitions)
        subprocess.run(["sfdisk", "-q", path], input=script, text=True, check=True, capture_output=True)
        with open(volume, "rb") as src:
            data = src.read()
        with open(path, "r+b") as out:
            for start, _ in partitions:
                out.seek(start * 512)
                out.write(data)
        return path

    @unittest.skipUnless(shutil.which("sfdisk"), "needs sfdisk to write a partition table")
    def test_whole_disk_images_scan_like_their_partition(self):
        bare = json.loads(cs.run("scan", cs.image("ntfs-c4096"), "--format", "json").stdout)
        strip = lambda items: [dict(i, path=i["path"].split(":", 1)[1]) for i in items]
        for label in ("dos", "gpt"):
            with self.subTest(label):
                disk = self.disk("disk-%s.img" % label, label, (2048, 0))
                r = cs.run("scan", disk, "--format", "json")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(strip(json.loads(r.stdout)), strip(bare))
                out = self.path("out-" + label)
                r = cs.run("recover", disk, "--to", out, "--record",
                           str(cs.manifest("ntfs-c4096")["/Docs/2024/q1/notes.txt"]["record"]))
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(cs.sha256(os.path.join(out, "Docs/2024/q1/notes.txt")),
                                 cs.manifest("ntfs-c4096")["/Docs/2024/q1/notes.txt"]["sha"])
        # Two NTFS partitions: the choice is the user's.
        sectors = os.path.getsize(cs.image("ntfs-c4096")) // 512
        two = self.disk("two.img", "dos", (2048, 0), (2048 + sectors + 2048, 0))
        r = cs.run("scan", two)
        self.assertEqual(r.returncode, 1)
        self.assertIn("holds 2 NTFS partitions: 1 (24 MiB), 2 (24 MiB). Choose one with --partition N.", r.stderr)
        r = cs.run("scan", two, "--partition=2", "--format", "json")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(strip(json.loads(r.stdout)), strip(bare))
        self.assertEqual(cs.run("scan", two, "-p", "3").returncode, 1)
        self.assertEqual(cs.run("scan", two, "-p", "x").returncode, 2)

    @unittest.skipUnless(shutil.which("sfdisk"), "needs sfdisk to write a partition table")
    def test_a_whole_disk_says_which_partitions_to_scan(self):
        disk = self.path("disk.img", b"")
        os.truncate(disk, 64 << 20)
        subprocess.run(["sfdisk", "-q", disk], input="label: dos\n,20M,7\n,20M,7\n", text=True, check=True,
                       capture_output=True)
        r = cs.run("scan", disk)
        self.assertEqual(r.returncode, 1)
        self.assertIn("is a whole disk, not an NTFS volume: it holds an MBR partition table with 2 partitions. "
                      "Scan one of its partitions with --partition N", r.stderr)

    def test_a_truncated_image_warns_and_writes_no_zeros(self):
        # The first megabyte of the demo volume: the $MFT is there, most data
        # clusters are not.
        with open(cs.image("ntfs-c4096"), "rb") as f:
            cut = self.path("cut.img", f.read(1 << 20))
        r = cs.run("scan", cut, "--format", "list")
        self.assertEqual(r.returncode, 1)
        self.assertIn("warning: The source holds 1048576 bytes, but its boot sector describes a volume of", r.stderr)
        self.assertIn("\\Docs\\2024\\q1\\notes.txt", r.stdout)

        out = os.path.join(self.tmp, "out")
        r = cs.run("recover", cut, "--to", out, "--all")
        self.assertEqual(r.returncode, 1)
        self.assertIn("could not be read from byte 0 on (an I/O error or the end of the image)", r.stdout)
        entries = cs.manifest("ntfs-c4096")
        written = []
        for root, _, files in os.walk(out):
            for name in files:
                written.append(os.path.relpath(os.path.join(root, name), out))
        self.assertTrue(written)
        for rel in written:
            self.assertFalse(rel.endswith(".part"), rel)
            whole = rel[:-len(".incomplete")] if rel.endswith(".incomplete") else rel
            e = entries["/" + whole]
            if rel.endswith(".incomplete"):
                self.assertLess(os.path.getsize(os.path.join(out, rel)), e["size"])
            else:
                # Whatever takes its real name is the file's true content.
                self.assertEqual(cs.sha256(os.path.join(out, rel)), e["sha"], rel)


def can_mount():
    return (os.geteuid() == 0 and os.path.exists("/dev/fuse") and shutil.which("ntfs-3g")
            and shutil.which("losetup") and shutil.which("umount"))


@unittest.skipUnless(can_mount(), "needs root, /dev/fuse, ntfs-3g and losetup to mount the source")
class TargetInsideTheSource(unittest.TestCase):
    """A target inside a mount of the source volume is refused before
    anything is written, however the volume was mounted."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="velmoran-mounts-")
        self.img = os.path.join(self.tmp, "source.img")
        shutil.copyfile(cs.image("ntfs-c4096"), self.img)
        self.mnt = os.path.join(self.tmp, "mnt")
        os.mkdir(self.mnt)
        self.loops = []

    def tearDown(self):
        subprocess.run(["umount", self.mnt], capture_output=True)
        for loop in self.loops:
            subprocess.run(["losetup", "-d", loop], capture_output=True)
        shutil.rmtree(self.tmp)

    def loop(self, *options):
        r = subprocess.run(["losetup", *options, "-f", "--show", self.img], capture_output=True, text=True)
        if r.returncode != 0:
            self.skipTest("no loop device: " + r.stderr.strip())
        self.loops.append(r.stdout.strip())
        return self.loops[-1]

    def test_mounts_of_the_source(self):
        before = cs.sha256(self.img)
        cases = [
            ("ntfs-3g on the image", lambda: (self.img, self.img)),
            ("ntfs-3g on a loop device over the image", lambda: (self.loop(), self.img)),
            ("the image mounted, the loop device scanned", lambda: (self.img, self.loop("-r"))),
        ]
        for label, make in cases:
            with self.subTest(label):
                mounted, source = make()
                subprocess.run(["ntfs-3g", mounted, self.mnt], check=True)
                try:
                    r = cs.run("recover", source, "--to", os.path.join(self.mnt, "out"), "--all")
                finally:
                    subprocess.run(["umount", self.mnt], check=True)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn("is on the drive being recovered", r.stderr)
                self.assertEqual(r.stdout, "")
        self.assertEqual(cs.sha256(self.img), before)


if __name__ == "__main__":
    cs.setup(sys.argv)
    unittest.main(argv=[sys.argv[0], "-v"])
