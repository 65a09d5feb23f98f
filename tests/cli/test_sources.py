"""Sources that are not whole, readable volumes: each gives one clear
message and a non-zero exit, never a list that looks complete or files
full of zeros under their real names."""
import json
import os
import shutil
import stat
import struct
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
            (self.path("zeros.img", b"\0" * 65536), "is not a readable NTFS volume (the sector size of 0 bytes"),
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

    def disk(self, name, label, *partitions, volume=None):
        """A disk image with a partition table and a copy of the demo volume
        (or another) in each partition; partitions are (start sector,
        sectors)."""
        volume = volume or cs.image("ntfs-c4096")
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
    def test_lost_volumes_are_found_and_scanned_by_offset(self):
        bare = json.loads(cs.run("scan", cs.image("ntfs-c4096"), "--format", "json").stdout)
        strip = lambda items: [dict(i, path=i["path"].split(":", 1)[1]) for i in items]
        sectors = os.path.getsize(cs.image("ntfs-c4096")) // 512
        second = 2048 + sectors + 2048
        # The volume with a label, when ntfs-3g's tool can give it one.
        labelled = self.path("labelled.img", open(cs.image("ntfs-c4096"), "rb").read())
        label = ""
        if shutil.which("ntfslabel"):
            subprocess.run(["ntfslabel", labelled, "Lost Photos"], check=True, capture_output=True)
            label = "Lost Photos"

        def damage(path, *sectors_to_zero):
            with open(path, "r+b") as f:
                for sector in sectors_to_zero:
                    f.seek(sector * 512)
                    f.write(bytes(512))

        # (what, partitions, sectors zeroed, --every-sector, the starts found with their states)
        cases = [
            ("a whole table", [(2048, 0), (second, 0)], [], False,
             [(2048, "in the partition table"), (second, "in the partition table")]),
            ("the table zeroed", [(2048, 0), (second, 0)], [0], False,
             [(2048, "not in the partition table"), (second, "not in the partition table")]),
            ("the table and a boot sector zeroed", [(2048, 0), (second, 0)], [0, second], False,
             [(2048, "not in the partition table"),
              (second, "not in the partition table; boot sector damaged, its copy used")]),
            ("a cylinder-era start", [(63, 0)], [0], False, [(63, "not in the partition table")]),
            ("an odd start, found by reading every sector", [(1001, 0)], [0], True,
             [(1001, "not in the partition table")]),
        ]
        for what, partitions, zeroed, every, found in cases:
            with self.subTest(what):
                disk = self.disk("lost.img", "dos", *partitions, volume=labelled)
                damage(disk, *zeroed)
                before = cs.sha256(disk)
                args = ["volumes", disk, "--format", "json"] + (["--every-sector"] if every else [])
                r = cs.run(*args)
                self.assertEqual(r.returncode, 0, r.stderr)
                listed = json.loads(r.stdout)
                self.assertEqual([v["offset"] for v in listed], [start * 512 for start, _ in found])
                text = cs.run(*args[:2] + args[4:]).stdout.splitlines()
                for (start, state), line, v in zip(found, text, listed):
                    self.assertTrue(line.endswith("  " + state), line)
                    self.assertEqual(v["size"], sectors * 512)
                    self.assertEqual(v["label"], label)
                    self.assertTrue(v["mft_found"])
                    r = cs.run("scan", disk, "--offset", str(v["offset"]), "--format", "json")
                    self.assertIn(r.returncode, (0, 1), r.stderr)
                    self.assertEqual(strip(json.loads(r.stdout)), strip(bare))
                self.assertEqual(cs.sha256(disk), before)
        # Nothing to find, and offsets that are not volumes.
        empty = self.path("empty.img", bytes(4 << 20))
        r = cs.run("volumes", empty)
        self.assertEqual(r.returncode, 1)
        self.assertIn("no NTFS volume was found", r.stderr)
        self.assertEqual(cs.run("scan", empty, "--offset", "x").returncode, 2)
        self.assertIn("lies beyond its end", cs.run("scan", empty, "--offset", str(8 << 20)).stderr)
        self.assertEqual(cs.run("scan", empty, "--offset", "512").returncode, 1)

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

    @unittest.skipUnless(shutil.which("mkntfs"), "needs mkntfs for a fresh volume")
    def test_empty_results_say_so(self):
        fresh = self.path("fresh.img", b"")
        os.truncate(fresh, 16 << 20)
        subprocess.run(["mkntfs", "-F", "-Q", "-q", fresh], check=True, capture_output=True)
        cases = [
            # source, arguments, standard output, standard error
            (fresh, [], "", "velmoran: no deleted files or folders were found on \"%s\".\n" % fresh),
            (fresh, ["--format", "json"], "[]\n", "velmoran: no deleted files or folders were found on \"%s\".\n"
             % fresh),
            (cs.image("ntfs-c4096"), ["-m", "*.zzz"], "", "velmoran: no deleted files or folders were found on "
             "\"%s\" whose names match \"*.zzz\".\n" % cs.image("ntfs-c4096")),
        ]
        for source, args, out, err in cases:
            with self.subTest(args=args):
                r = cs.run("scan", source, *args)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, out, err))

    def patched(self, name, patch):
        """A copy of the demo volume with its bytes changed by patch(data,
        mft_offset)."""
        with open(cs.image("ntfs-c4096"), "rb") as f:
            data = bytearray(f.read())
        bps, spc = struct.unpack_from("<HB", data, 11)
        patch(data, struct.unpack_from("<Q", data, 0x30)[0] * bps * spc)
        return self.path(name, bytes(data))

    def test_damaged_volumes_say_what_is_damaged(self):
        # Each damage reaches the copies too (the boot sector's in the last
        # sector, record 0's in $MFTMirr): alone, it is read past.
        copy = len(open(cs.image("ntfs-c4096"), "rb").read()) - 512

        def zero_record0(d, mft):
            bps, spc = struct.unpack_from("<HB", d, 11)
            mirror = struct.unpack_from("<Q", d, 0x38)[0] * bps * spc
            d[mft:mft + 1024] = bytes(1024)
            d[mirror:mirror + 1024] = bytes(1024)

        def record_size(d, mft):
            d[0x40] = d[copy + 0x40] = 0x33

        def sectors_per_cluster(d, mft):
            d[13] = d[copy + 13] = 3

        def mft_far_away(d, mft):
            struct.pack_into("<Q", d, 0x30, 1 << 40)

        cases = [
            ("$MFT record 0 zeroed", zero_record0,
             "holds an NTFS volume that cannot be read: the first record of its Master File Table ($MFT) is damaged "
             "or empty. The volume is damaged"),
            ("a bad record size", record_size,
             "holds an NTFS volume that cannot be read: the MFT record size of 208896 bytes is not supported."),
            ("sectors per cluster not a power of two", sectors_per_cluster,
             "holds an NTFS volume that cannot be read: its boot sector gives a number of sectors per cluster that "
             "is not a power of two."),
            ("the MFT past the end", mft_far_away,
             "holds an NTFS volume that cannot be read: its boot sector places the Master File Table outside the "
             "volume."),
        ]
        for label, patch, text in cases:
            with self.subTest(label):
                r = cs.run("scan", self.patched("damaged.img", patch))
                self.assertEqual(r.returncode, 1)
                self.assertIn(text, r.stderr)
                for misleading in ("partition table", "--partition", "sectors_per_cluster", "partition!",
                                   "GetProxyStream"):
                    self.assertNotIn(misleading, r.stderr)

    def test_a_total_sectors_field_past_the_image(self):
        for total in (1 << 32, (1 << 63) - 1):
            with self.subTest(total=total):
                image = self.patched("long.img", lambda d, mft: struct.pack_into("<Q", d, 0x28, total))
                r = cs.run("scan", image, "--format", "list")
                self.assertEqual(r.returncode, 1)
                self.assertIn("warning: The source holds 25165824 bytes, but its boot sector describes a volume of ",
                              r.stderr)
                self.assertIn("\\Docs\\2024\\q1\\notes.txt", r.stdout)

    @unittest.skipUnless(shutil.which("sfdisk") and shutil.which("mkfs.ext4"), "needs sfdisk and mkfs.ext4")
    def test_a_partition_that_is_not_ntfs_and_one_chosen_for_the_user(self):
        volume = cs.image("ntfs-c4096")
        ext4 = self.path("ext4.part", b"")
        os.truncate(ext4, 8 << 20)
        subprocess.run(["mkfs.ext4", "-q", "-F", ext4], check=True, capture_output=True)
        disk = self.path("mixed.img", b"")
        ntfs_start = 2048 + (8 << 20) // 512
        os.truncate(disk, (ntfs_start + 2048) * 512 + os.path.getsize(volume))
        subprocess.run(["sfdisk", "-q", disk], text=True, check=True, capture_output=True,
                       input="label: dos\nstart=2048, size=%d, type=83\nstart=%d, size=%d, type=7\n"
                             % ((8 << 20) // 512, ntfs_start, os.path.getsize(volume) // 512))
        with open(disk, "r+b") as out:
            for start, src in ((2048, ext4), (ntfs_start, volume)):
                out.seek(start * 512)
                with open(src, "rb") as f:
                    out.write(f.read())
        r = cs.run("scan", disk, "--partition", "1")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, "velmoran: Partition 1 of \"%s\" is not an NTFS volume: it holds an ext4 file "
                                   "system. Its NTFS partitions: 2.\n" % disk)
        r = cs.run("scan", disk, "--format", "list")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, "velmoran: reading partition 2 of \"%s\" (24 MiB), its only NTFS partition.\n"
                         % disk)
        r = cs.run("scan", disk, "-p", "5")
        self.assertIn("has no partition 5; its partitions are 1 (ext4), 2 (ntfs).", r.stderr)

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv") and shutil.which("losetup"),
                         "needs root, setpriv and losetup")
    def test_unreadable_sources_say_who_refused(self):
        os.chmod(self.tmp, 0o755)
        private = self.path("private.img", b"")
        shutil.copyfile(cs.image("ntfs-c4096"), private)
        os.chmod(private, 0)
        as_nobody = subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                    cs.VELMORAN, "scan", private], capture_output=True, text=True)
        self.assertEqual(as_nobody.returncode, 1)
        self.assertIn("cannot be opened for reading: Permission denied. Check that this user may read the file",
                      as_nobody.stderr)
        self.assertNotIn("sudo", as_nobody.stderr)
        # A device node on a file system mounted nodev refuses even root.
        r = subprocess.run(["losetup", "-r", "-f", "--show", cs.image("ntfs-c4096")], capture_output=True, text=True)
        if r.returncode != 0:
            self.skipTest("no loop device")
        loop = r.stdout.strip()
        nodev = os.path.join(self.tmp, "nodev")
        os.mkdir(nodev)
        try:
            subprocess.run(["mount", "-t", "tmpfs", "-o", "nodev", "tmpfs", nodev], check=True)
            st = os.stat(loop)
            node = os.path.join(nodev, "disk")
            os.mknod(node, 0o600 | stat.S_IFBLK, st.st_rdev)
            r = cs.run("scan", node)
            self.assertEqual(r.returncode, 1)
            self.assertIn("cannot be opened for reading: Permission denied", r.stderr)
            self.assertIn("Even administrator rights were not enough", r.stderr)
            self.assertNotIn("sudo", r.stderr)
        finally:
            subprocess.run(["umount", nodev], capture_output=True)
            subprocess.run(["losetup", "-d", loop], capture_output=True)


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
