#!/usr/bin/env python3
"""Disk images in container formats, made at test time from the fixtures:
each must list what the raw image lists and give back the same bytes, as a
bare volume and as a disk with a partition table; the images are never
written; a damaged or incomplete image says what is wrong by the format's
name.

    test_images.py VELMORAN_BINARY FIXTURE_DIR
"""
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import cli_support as cs


def strip(items):
    """A listing without its drive letters."""
    return [dict(i, path=i["path"].split(":", 1)[-1]) for i in items]


def recovered(root):
    """Relative path -> sha256 of every file below root."""
    out = {}
    for folder, _, files in os.walk(root):
        for name in files:
            path = os.path.join(folder, name)
            out[os.path.relpath(path, root)] = cs.sha256(path)
    return out


def qemu(kind, *options):
    def make(raw, base):
        out = base + "." + kind.split(":")[0]
        subprocess.run(["qemu-img", "convert", "-q", "-f", "raw", "-O", kind.split(":")[0], *options, raw, out],
                       check=True)
        return out
    return make


def ewf(raw, base):
    # Segments of 10 MiB: a set of several files.
    subprocess.run(["ewfacquire", "-u", "-q", "-t", base, "-f", "encase6", "-c", "none", "-S", "10M", raw],
                   check=True, capture_output=True)
    return base + ".E01"


def split(style):
    def make(raw, base):
        prefix = base + (".raw." if style == "numbers" else ".")
        args = ["-d", "-a", "3", "--numeric-suffixes=1"] if style == "numbers" else ["-a", "2"]
        subprocess.run(["split", "-b", "7M", *args, raw, prefix], check=True)
        return prefix + ("001" if style == "numbers" else "aa")
    return make


def vhd_child(parent_vhd, parent_raw, child_raw, child_vhd):
    """A VHD differencing disk over parent_vhd (a VHD of parent_raw) that
    reads as child_raw: the blocks where the two raw images differ, with
    each 4 KiB page that differs marked in the block's bitmap (eight
    sectors, a byte of it), as Windows writes them."""
    import struct
    with open(parent_vhd, "rb") as f:
        f.seek(-512, os.SEEK_END)
        parent_footer = f.read(512)
    size = struct.unpack_from(">Q", parent_footer, 0x30)[0]
    block = 2 << 20
    entries = (size + block - 1) // block
    with open(parent_raw, "rb") as f:
        old = f.read()
    with open(child_raw, "rb") as f:
        new = f.read()
    old = old.ljust(size, b"\0")
    new = new.ljust(size, b"\0")

    def checksum(data):
        return (~sum(data)) & 0xFFFFFFFF

    footer = bytearray(512)
    footer[0:8] = b"conectix"
    struct.pack_into(">IIQI", footer, 8, 2, 0x00010000, 512, 0)
    footer[0x1C:0x20] = b"vpc "
    struct.pack_into(">I", footer, 0x20, 0x00050003)
    footer[0x24:0x28] = b"Wi2k"
    struct.pack_into(">QQ", footer, 0x28, size, size)
    footer[0x38:0x3C] = parent_footer[0x38:0x3C]
    struct.pack_into(">I", footer, 0x3C, 4)
    footer[0x44:0x54] = os.urandom(16)
    struct.pack_into(">I", footer, 0x40, checksum(footer))

    table = 512 + 1024
    table_bytes = (entries * 4 + 511) // 512 * 512
    name = os.path.basename(parent_vhd)
    locator = (".\\" + name).encode("utf-16-le")
    locator_at = table + table_bytes
    locator_space = (len(locator) + 511) // 512 * 512
    header = bytearray(1024)
    header[0:8] = b"cxsparse"
    struct.pack_into(">QQIII", header, 8, 0xFFFFFFFFFFFFFFFF, table, 0x00010000, entries, block)
    header[0x28:0x38] = parent_footer[0x44:0x54]
    struct.pack_into(">I", header, 0x38, struct.unpack_from(">I", parent_footer, 0x18)[0])
    header[0x40:0x40 + len(name.encode("utf-16-be"))] = name.encode("utf-16-be")
    header[0x240:0x244] = b"W2ru"
    struct.pack_into(">IIIQ", header, 0x244, locator_space, len(locator), 0, locator_at)
    struct.pack_into(">I", header, 0x24, checksum(header))

    bat = [0xFFFFFFFF] * entries
    blocks = bytearray()
    next_sector = (locator_at + locator_space) // 512
    for b in range(entries):
        lo, hi = b * block, min((b + 1) * block, size)
        if old[lo:hi] == new[lo:hi]:
            continue
        bitmap = bytearray(512)
        data = bytearray(block)
        for page in range((hi - lo) // 4096):
            a = lo + page * 4096
            if old[a:a + 4096] != new[a:a + 4096]:
                bitmap[page] = 0xFF
                data[page * 4096:(page + 1) * 4096] = new[a:a + 4096]
        bat[b] = next_sector
        blocks += bitmap + data
        next_sector += (512 + block) // 512
    with open(child_vhd, "wb") as f:
        f.write(footer)
        f.write(header)
        f.write(struct.pack(">%dI" % entries, *bat).ljust(table_bytes, b"\xff"))
        f.write(locator.ljust(locator_space, b"\0"))
        f.write(blocks)
        f.write(footer)


FORMATS = [
    ("VHD", qemu("vpc")),
    ("VHD fixed", qemu("vpc", "-o", "subformat=fixed")),
    ("VHDX", qemu("vhdx")),
    ("VMDK sparse", qemu("vmdk")),
    ("VMDK with a flat extent", qemu("vmdk", "-o", "subformat=monolithicFlat")),
    ("QCOW2", qemu("qcow2")),
    ("QCOW1", qemu("qcow")),
    ("E01", ewf),
    ("split .001", split("numbers")),
    ("split .aa", split("letters")),
]


@unittest.skipUnless(shutil.which("qemu-img") and shutil.which("ewfacquire") and shutil.which("sfdisk"),
                     "needs qemu-img (qemu-utils), ewfacquire (ewf-tools) and sfdisk")
class ImageFormats(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="velmoran-images-")

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def disk(self):
        """The demo volume as partition 1 of a disk with an MBR."""
        volume = cs.image("ntfs-c4096")
        sectors = os.path.getsize(volume) // 512
        path = os.path.join(self.tmp, "disk.img")
        with open(path, "wb") as f:
            f.truncate((2048 + sectors + 2048) * 512)
        subprocess.run(["sfdisk", "-q", path], input="label: dos\n2048,%d,7\n" % sectors, text=True, check=True,
                       capture_output=True)
        with open(volume, "rb") as src, open(path, "r+b") as dst:
            dst.seek(2048 * 512)
            dst.write(src.read())
        return path

    def test_every_format_reads_as_its_raw_image(self):
        for layout, raw in (("volume", cs.image("ntfs-c4096")), ("disk", self.disk())):
            want = cs.run("scan", raw, "--format", "json")
            self.assertEqual(want.returncode, 0, want.stderr)
            out = os.path.join(self.tmp, "raw-" + layout)
            # (the demo holds a file whose compressed data are damaged: 1)
            want_status = cs.run("recover", raw, "--to", out, "--all", "-q").returncode
            want_bytes = recovered(out)
            self.assertTrue(want_bytes)
            for name, make in FORMATS:
                with self.subTest(format=name, layout=layout):
                    folder = os.path.join(self.tmp, name.replace(" ", "-") + "-" + layout)
                    os.mkdir(folder)
                    image = make(raw, os.path.join(folder, "demo"))
                    files = sorted(glob.glob(os.path.join(folder, "*")))
                    hashes = [cs.sha256(f) for f in files]
                    r = cs.run("scan", image, "--format", "json")
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(strip(json.loads(r.stdout)), strip(json.loads(want.stdout)))
                    # Recovered into the image's own folder: allowed, and the
                    # image's files are never touched.
                    target = os.path.join(folder, "recovered")
                    r = cs.run("recover", image, "--to", target, "--all", "-q")
                    self.assertEqual(r.returncode, want_status, r.stdout + r.stderr)
                    self.assertEqual(recovered(target), want_bytes)
                    if layout == "disk":
                        r = cs.run("volumes", image, "--format", "json")
                        self.assertEqual([v["offset"] for v in json.loads(r.stdout)], [1 << 20], r.stderr)
                    self.assertEqual([cs.sha256(f) for f in files], hashes)

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("ntfs-3g") and os.path.exists("/dev/fuse"),
                         "needs root, ntfs-3g and /dev/fuse to change a volume")
    def test_a_differencing_vhd_reads_through_its_parent(self):
        # The parent: the demo volume as a VHD. The child: what ntfs-3g made
        # of it by adding files and deleting one, as a differencing disk.
        parent_raw = cs.image("ntfs-c4096")
        folder = os.path.join(self.tmp, "layers")
        os.mkdir(folder)
        parent = qemu("vpc")(parent_raw, os.path.join(folder, "parent"))
        changed = os.path.join(self.tmp, "changed.img")
        shutil.copyfile(parent_raw, changed)
        mnt = os.path.join(self.tmp, "mnt")
        os.mkdir(mnt)
        subprocess.run(["ntfs-3g", changed, mnt], check=True)
        try:
            os.mkdir(os.path.join(mnt, "Child"))
            for name, size in (("kept.bin", 50000), ("gone.bin", 70000)):
                with open(os.path.join(mnt, "Child", name), "wb") as f:
                    f.write(os.urandom(size))
            os.remove(os.path.join(mnt, "Child", "gone.bin"))
        finally:
            subprocess.run(["umount", mnt], check=True)
        child = os.path.join(folder, "child.vhd")
        vhd_child(parent, parent_raw, changed, child)
        want = strip(json.loads(cs.run("scan", changed, "--format", "json").stdout))
        self.assertIn("\\Child\\gone.bin", [i["path"] for i in want])
        before = [cs.sha256(parent), cs.sha256(child)]
        r = cs.run("scan", child, "--format", "json")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(strip(json.loads(r.stdout)), want)
        out_raw, out_child = os.path.join(self.tmp, "from-raw"), os.path.join(folder, "from-child")
        cs.run("recover", changed, "--to", out_raw, "Child/gone.bin")
        r = cs.run("recover", child, "--to", out_child, "Child/gone.bin")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(recovered(out_child), recovered(out_raw))
        self.assertEqual([cs.sha256(parent), cs.sha256(child)], before)
        # Without its parent beside it, the child says which file it needs.
        os.rename(parent, parent + ".away")
        r = cs.run("scan", child)
        self.assertEqual(r.returncode, 1)
        self.assertIn('"child.vhd" is a VHD disk image that cannot be read: it is a differencing disk, and its parent '
                      '"parent.vpc" is not beside it', r.stderr)

    def test_a_rescue_map_marks_what_was_not_rescued(self):
        # An image with a stretch that ddrescue could not read inside the
        # data of a deleted file: the file reads up to it and is reported;
        # its share counts the stretch; every other file is as it was.
        raw = cs.image("ntfs-c4096")
        plain = os.path.join(self.tmp, "plain")
        cs.run("recover", raw, "--to", plain, "--all", "-q")
        with open(os.path.join(plain, "root-deleted.txt"), "rb") as f:
            head = f.read(4096)
        with open(raw, "rb") as f:
            image = f.read()
        at = image.find(head)
        self.assertGreater(at, 0)
        self.assertEqual(image.find(head, at + 1), -1)
        bad, size = at + 8192, len(image)
        mapfile = os.path.join(self.tmp, "rescue.map")
        with open(mapfile, "w") as f:
            f.write("# Mapfile. Created by GNU ddrescue\n# current_pos  current_status  current_pass\n"
                    "0x%08X     +               1\n#      pos        size  status\n" % size)
            f.write("0x%08X  0x%08X  +\n0x%08X  0x%08X  -\n0x%08X  0x%08X  +\n"
                    % (0, bad, bad, 4096, bad + 4096, size - bad - 4096))
        listed = {i["path"].split(":", 1)[1]: i for i in json.loads(cs.run("scan", raw, "--format", "json").stdout)}
        r = cs.run("scan", raw, "--map", mapfile, "--format", "json")
        self.assertEqual(r.returncode, 0, r.stderr)
        mapped = {i["path"].split(":", 1)[1]: i for i in json.loads(r.stdout)}
        self.assertEqual(mapped["\\root-deleted.txt"]["overwritten"], 12.5)
        del listed["\\root-deleted.txt"], mapped["\\root-deleted.txt"]
        self.assertEqual(mapped, listed)
        out = os.path.join(self.tmp, "mapped")
        r = cs.run("recover", raw, "--map", mapfile, "--to", out, "root-deleted.txt")
        self.assertEqual(r.returncode, 1)
        self.assertIn("root-deleted.txt could not be read from byte 8192", r.stdout + r.stderr)
        self.assertFalse(os.path.exists(os.path.join(out, "root-deleted.txt")))
        # Maps that are not ddrescue's say where they go wrong.
        for text, why in (("0x0 +\n0x0 0x1000 +\n0x2000 0x1000 -\n", "line 3: the block does not begin where"),
                          ("0x0 +\n0x0 0x1000 X\n", "line 2: 'X' is not a status of a block"),
                          ("# nothing\n", "it holds no rescue status")):
            with open(mapfile, "w") as f:
                f.write(text)
            r = cs.run("scan", raw, "--map", mapfile)
            self.assertEqual(r.returncode, 1)
            self.assertIn('is not a ddrescue map file (%s' % why, r.stderr)

    def test_damaged_and_incomplete_images_say_what_is_wrong(self):
        raw = cs.image("ntfs-c4096")
        folder = os.path.join(self.tmp, "broken")
        os.mkdir(folder)
        ewf(raw, os.path.join(folder, "set"))
        os.remove(os.path.join(folder, "set.E02"))
        ewf2 = os.path.join(folder, "new.Ex01")
        with open(ewf2, "wb") as f:
            f.write(b"EVF2\r\n\x81\x00" + bytes(100000))
        vhdx = os.path.join(folder, "bad.vhdx")
        with open(vhdx, "wb") as f:
            f.write(b"vhdxfile" + os.urandom(300000))
        vhd = os.path.join(folder, "cut.vhd")
        qemu("vpc")(raw, os.path.join(folder, "cut"))
        os.rename(os.path.join(folder, "cut.vpc"), vhd)
        with open(vhd, "r+b") as f:
            f.truncate(os.path.getsize(vhd) - 4096)
        qcow = os.path.join(folder, "bad.qcow2")
        with open(qcow, "wb") as f:
            f.write(b"QFI\xfb" + bytes(1000))
        encrypted = os.path.join(folder, "locked.qcow2")
        # (a short key derivation: qemu-img times it, and a loaded machine
        # can make its default of two seconds fail)
        subprocess.run(["qemu-img", "convert", "-q", "-f", "raw", "-O", "qcow2", "--object", "secret,id=s,data=abc123",
                        "-o", "encrypt.format=luks,encrypt.key-secret=s,encrypt.iter-time=10", raw, encrypted],
                       check=True)
        cases = [
            (os.path.join(folder, "set.E01"), 'is an EWF (E01) disk image that cannot be read: the segment file after '
                                              '"set.E01" is missing or damaged'),
            (ewf2, "is an EWF2 (Ex01) disk image that cannot be read: the EWF2 format (Ex01) is not one this system's "
                   "libewf reads"),
            (vhdx, "is a VHDX disk image that cannot be read"),
            (vhd, "is a VHD disk image that cannot be read: its footer is missing (the file is cut short)"),
            (qcow, "is a QCOW disk image that cannot be read"),
            (encrypted, "is a QCOW disk image that cannot be read: it is encrypted"),
        ]
        for image, message in cases:
            with self.subTest(os.path.basename(image)):
                for command in (["scan", image], ["recover", image, "--to", os.path.join(self.tmp, "o"), "--all"]):
                    r = cs.run(*command)
                    self.assertEqual(r.returncode, 1, r.stderr)
                    self.assertIn('"%s" %s' % (os.path.basename(image), message), r.stderr)


if __name__ == "__main__":
    cs.setup(sys.argv)
    unittest.main(argv=[sys.argv[0], "-v"])
