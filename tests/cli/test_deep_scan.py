#!/usr/bin/env python3
"""The deep scan of quick-formatted volumes, against the manifest of the
volume before the format: every file whose record survived is listed at its
path under the deep scan's folder, every file that reads back at 0 % has
the bytes it had, and the image is never written.

    test_deep_scan.py VELMORAN_BINARY FIXTURE_DIR
"""
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

import cli_support as cs


def geometry(image):
    with open(image, "rb") as f:
        boot = f.read(512)
    cluster = struct.unpack_from("<H", boot, 0x0B)[0] * boot[0x0D]
    return cluster, struct.unpack_from("<q", boot, 0x30)[0] * cluster


def whole_records(image):
    """Number -> the places of the FILE records that lie whole at one place
    (with clusters smaller than a record, one may lie in two)."""
    with open(image, "rb") as f:
        data = f.read()
    places = {}
    for at in range(0, len(data) - 1023, 512):
        if data[at:at + 4] == b"FILE" and data[at + 0x1FE:at + 0x200] == data[at + 0x3FE:at + 0x400] \
                == data[at + 0x30:at + 0x32]:
            places.setdefault(struct.unpack_from("<I", data, at + 0x2C)[0], []).append(at)
    return places


@unittest.skipUnless(shutil.which("mkntfs"), "needs mkntfs (ntfs-3g) to quick-format a volume")
class QuickFormat(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="velmoran-deep-")

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def formatted(self, name):
        """A copy of a fixture, quick-formatted, and the records of the
        former $MFT whose bytes the format left as they were."""
        before = cs.image(name)
        after = os.path.join(self.tmp, name + "-formatted.img")
        shutil.copyfile(before, after)
        subprocess.run(["mkntfs", "-Q", "-F", "-q", after], check=True, capture_output=True)
        places = whole_records(before)
        survived = set()
        with open(before, "rb") as a, open(after, "rb") as b:
            for entry in cs.manifest(name).values():
                for at in places.get(entry["record"], []):
                    a.seek(at)
                    b.seek(at)
                    if a.read(1024) == b.read(1024):
                        survived.add(entry["record"])
        return after, survived

    def test_recycle_bin_names_among_the_found_records(self):
        # A $R file found by the deep scan takes its original name from its
        # $I partner among the found records too.
        image, survived = self.formatted("ntfs-preview")
        r = cs.run("scan", image, "--deep", "--format", "json")
        self.assertIn(r.returncode, (0, 1), r.stderr)
        found = {i["path"]: i for i in json.loads(r.stdout) if i.get("found")}
        item = found["Deep scan\\$Recycle.Bin\\S-1-5-21-1001\\$RAB12CD.jpg"]
        self.assertEqual(item["original_path"], "C:\\Users\\ann\\Pictures\\beach.jpg")
        self.assertEqual(found["Deep scan\\$Recycle.Bin\\S-1-5-21-1001\\$RCD34EF.txt"]["original_path"],
                         "D:\\Work\\minutes.txt")

    def test_the_files_before_the_format_come_back(self):
        for name in ("ntfs-c4096", "ntfs-reuse", "ntfs-c512"):
            with self.subTest(name):
                image, survived = self.formatted(name)
                self.assertTrue(survived)
                before = cs.sha256(image)
                entries = cs.manifest(name)

                # Without --deep the new, empty volume shows nothing found.
                plain = json.loads(cs.run("scan", image, "--format", "json").stdout)
                self.assertFalse([i for i in plain if i.get("found")])

                r = cs.run("scan", image, "--deep", "--format", "json")
                self.assertIn(r.returncode, (0, 1), r.stderr)
                items = json.loads(r.stdout)
                found = {(i["record"], i["path"]): i for i in items if i.get("found")}
                by_record = {}
                for (record, path), i in found.items():
                    by_record.setdefault(record, []).append(path)
                missing, elsewhere = [], []
                for path, e in entries.items():
                    if e["record"] not in survived or "recordreused" in e["flags"]:
                        continue
                    want = "Deep scan" + path.replace("/", "\\")
                    paths = by_record.get(e["record"], [])
                    if not paths:
                        missing.append(path)
                    elif want not in paths:
                        elsewhere.append((path, paths))
                self.assertEqual(missing, [])
                self.assertEqual(elsewhere, [])
                for (record, path), i in found.items():
                    e = entries.get(path[len("Deep scan"):].replace("\\", "/"))
                    if e and not i["directory"]:
                        self.assertEqual(i["deleted"], e["state"] != "live", path)

                # Every file is written; one at 0 % has the bytes it had.
                out = os.path.join(self.tmp, "out-" + name)
                r = cs.run("recover", image, "--deep", "--to", out, "--all", "--format", "json")
                self.assertIn(r.returncode, (0, 1), r.stderr)
                records = [json.loads(l) for l in r.stdout.splitlines()]
                share = {i["path"]: i["overwritten"] for i in items if i.get("found")}
                checked = 0
                for rec in records:
                    source = rec["source"]
                    e = entries.get(source[len("Deep scan"):].replace("\\", "/")) if source.startswith("Deep scan") else None
                    if not e or e["sha"] == "-" or rec["status"] != "written":
                        continue
                    same = cs.sha256(rec["path"]) == e["sha"]
                    if share[source] == 0:
                        self.assertTrue(same, source)
                        checked += 1
                    elif not same:
                        self.assertGreater(share[source], 0, source)
                self.assertGreater(checked, 0)

                # A found file is chosen like any other: by its path under
                # the deep scan's folder, or by its record number.
                pick = next(i for i in items if i.get("found") and not i["directory"] and i["overwritten"] == 0
                            and entries.get(i["path"][len("Deep scan"):].replace("\\", "/"), {}).get("sha", "-") != "-")
                e = entries[pick["path"][len("Deep scan"):].replace("\\", "/")]
                for how in (["--record", str(pick["record"])], [pick["path"]]):
                    one = os.path.join(self.tmp, "one-" + name + how[0])
                    r = cs.run("recover", image, "--deep", "--to", one, *how)
                    self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                    written = os.path.join(one, pick["path"].replace("\\", "/"))
                    self.assertEqual(cs.sha256(written), e["sha"], how)
                self.assertEqual(cs.sha256(image), before)


class LostMetadata(unittest.TestCase):
    """A volume whose boot sector and its copy are gone is read as the
    $MFT's own record places it, or that record's copy in $MFTMirr; with
    those gone too, with the cluster size the user gives."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="velmoran-deep-lost-")

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def damaged(self, name, what):
        image = os.path.join(self.tmp, name + "-" + what.replace(" ", "-") + ".img")
        shutil.copyfile(cs.image(name), image)
        with open(image, "rb") as f:
            boot = f.read(512)
        cluster, mft = geometry(image)
        mirror = struct.unpack_from("<q", boot, 0x38)[0] * cluster
        places = {"boot sectors": [(0, 512), (os.path.getsize(image) - 512, 512)]}
        places["record 0"] = places["boot sectors"] + [(mft, 1024)]
        places["its mirror"] = places["record 0"] + [(mirror, 1024)]
        with open(image, "r+b") as f:
            for at, size in places[what]:
                f.seek(at)
                f.write(bytes(size))
        return image, cluster

    def test_the_files_are_found_without_the_metadata(self):
        for name in ("ntfs-c4096", "ntfs-c512"):
            plain = cs.run("scan", cs.image(name), "--format", "list").stdout
            for what in ("boot sectors", "record 0", "its mirror"):
                with self.subTest(name=name, what=what):
                    image, cluster = self.damaged(name, what)
                    before = cs.sha256(image)
                    r = cs.run("scan", image, "--deep", "--format", "list")
                    if what != "its mirror":
                        # The volume itself is read again: the list is the
                        # undamaged volume's.
                        self.assertEqual(r.returncode, 1, r.stderr)
                        self.assertIn("taken from the MFT's first record", r.stderr)
                        self.assertEqual(r.stdout, plain)
                        self.assertEqual(cs.sha256(image), before)
                        continue
                    self.assertEqual(r.returncode, 1)
                    self.assertIn("--cluster-size BYTES", r.stderr)
                    r = cs.run("scan", image, "--deep", "--cluster-size", str(cluster), "--format", "json")
                    self.assertEqual(r.returncode, 1, r.stderr)
                    self.assertIn("clusters of %d bytes as given" % cluster, r.stderr)
                    listed = {i["path"]: i for i in json.loads(r.stdout)}
                    entries = cs.manifest(name)
                    # With clusters smaller than a record, a record may lie
                    # in two places: without the MFT its halves are lost.
                    whole = whole_records(cs.image(name))
                    missing = [p for p, e in entries.items() if "recordreused" not in e["flags"]
                               and e["record"] in whole
                               and "Deep scan" + p.replace("/", "\\") not in listed]
                    self.assertEqual(missing, [])
                    self.assertFalse([p for p in listed if "$" in p], "no system files")
                    # A file at 0 % comes back as it was.
                    out = os.path.join(self.tmp, "out-" + name)
                    r = cs.run("recover", image, "--deep", "--cluster-size", str(cluster), "--to", out,
                               "--good-only", "--format", "json")
                    self.assertIn(r.returncode, (0, 1), r.stderr)
                    checked = 0
                    for rec in map(json.loads, r.stdout.splitlines()):
                        e = entries.get(rec["source"][len("Deep scan"):].replace("\\", "/"))
                        if e and e["sha"] != "-" and listed[rec["source"]]["overwritten"] == 0:
                            self.assertEqual(cs.sha256(rec["path"]), e["sha"], rec["source"])
                            checked += 1
                    self.assertGreater(checked, 10)
                    self.assertEqual(cs.sha256(image), before)


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("mkntfs") and shutil.which("ntfs-3g") and
                     os.path.exists("/dev/fuse"), "needs root, mkntfs, ntfs-3g and /dev/fuse")
class ImageInsideAVolume(unittest.TestCase):
    """An NTFS image stored as a file on a volume holds FILE records of its
    own: after a quick format of the outer volume, its records must not
    join the outer tree; the image file itself comes back whole."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="velmoran-deep-inner-")

    def tearDown(self):
        subprocess.run(["umount", os.path.join(self.tmp, "mnt")], capture_output=True)
        shutil.rmtree(self.tmp)

    def test_the_inner_volume_stays_apart(self):
        outer = os.path.join(self.tmp, "outer.img")
        with open(outer, "wb") as f:
            f.truncate(48 << 20)
        subprocess.run(["mkntfs", "-Q", "-F", "-q", outer], check=True, capture_output=True)
        mnt = os.path.join(self.tmp, "mnt")
        os.mkdir(mnt)
        subprocess.run(["ntfs-3g", outer, mnt], check=True)
        try:
            os.mkdir(os.path.join(mnt, "Images"))
            shutil.copyfile(cs.image("ntfs-c512"), os.path.join(mnt, "Images", "inner.img"))
            with open(os.path.join(mnt, "Images", "note.txt"), "wb") as f:
                f.write(b"outer volume\n" * 100)
        finally:
            subprocess.run(["umount", mnt], check=True)
        subprocess.run(["mkntfs", "-Q", "-F", "-q", outer], check=True, capture_output=True)
        before = cs.sha256(outer)
        r = cs.run("scan", outer, "--deep", "--format", "json")
        self.assertIn(r.returncode, (0, 1), r.stderr)
        found = [i["path"] for i in json.loads(r.stdout) if i.get("found") and not i["directory"]]
        self.assertIn("Deep scan\\Images\\inner.img", found)
        self.assertIn("Deep scan\\Images\\note.txt", found)
        inner = {i["path"].rsplit("\\", 1)[-1] for i in json.loads(cs.run("scan", cs.image("ntfs-c512"),
                                                                            "--format", "json").stdout)}
        strays = [p for p in found if p.rsplit("\\", 1)[-1] in inner and not p.startswith("Deep scan\\Images\\")]
        self.assertEqual(strays, [])
        out = os.path.join(self.tmp, "out")
        r = cs.run("recover", outer, "--deep", "--to", out, "deep scan/images/inner.img")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(cs.sha256(os.path.join(out, "Deep scan", "Images", "inner.img")),
                         cs.sha256(cs.image("ntfs-c512")))
        self.assertEqual(cs.sha256(outer), before)


if __name__ == "__main__":
    cs.setup(sys.argv)
    unittest.main(argv=[sys.argv[0], "-v"])
