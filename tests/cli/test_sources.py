"""Sources that are not whole, readable volumes: each gives one clear
message and a non-zero exit, never a list that looks complete or files
full of zeros under their real names."""
import os
import shutil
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


if __name__ == "__main__":
    cs.setup(sys.argv)
    unittest.main(argv=[sys.argv[0], "-v"])
