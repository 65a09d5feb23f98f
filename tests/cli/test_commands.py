#!/usr/bin/env python3
"""The command line as its users meet it: the ways of naming files and
options, targets that cannot be used, output that stays readable on a
terminal and valid for scripts, times kept on request.

    test_commands.py VELMORAN_BINARY FIXTURE_DIR
"""
import datetime
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import cli_support as cs

DEMO = "ntfs-c4096"


def is_root():
    return os.geteuid() == 0


def screen(raw):
    """What a terminal shows after the bytes: carriage returns, erase to the
    end of the line and new lines, the only controls velmoran writes."""
    lines, line, col = [], [], 0
    i = 0
    while i < len(raw):
        if raw.startswith("\x1b[K", i):
            del line[col:]
            i += 3
            continue
        c = raw[i]
        i += 1
        if c == "\r":
            col = 0
        elif c == "\n":
            lines.append("".join(line))
            line, col = [], 0
        else:
            if col < len(line):
                line[col] = c
            else:
                line.append(c)
            col += 1
    return lines, "".join(line)


class Selection(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="velmoran-commands-")
        self.image = cs.image(DEMO)

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def out(self, name):
        return os.path.join(self.tmp, name)

    def written(self, out):
        found = []
        for root, _, files in os.walk(out):
            found += [os.path.relpath(os.path.join(root, f), out) for f in files]
        return sorted(found)

    def test_input_forms(self):
        notes = cs.manifest(DEMO)["/Docs/2024/q1/notes.txt"]
        cases = [
            # label, arguments after SOURCE, files expected below the target
            ("listing form", ["C:\\Docs\\2024\\q1\\notes.txt"], ["Docs/2024/q1/notes.txt"]),
            ("another drive letter", ["Q:\\Docs\\2024\\q1\\notes.txt"], ["Docs/2024/q1/notes.txt"]),
            ("slashes from the root", ["Docs/2024/q1/notes.txt"], ["Docs/2024/q1/notes.txt"]),
            ("leading slash", ["/Docs/2024/q1/notes.txt"], ["Docs/2024/q1/notes.txt"]),
            ("a folder", ["/Photos/Trip"], ["Photos/Trip/c.jpg", "Photos/Trip/small.txt"]),
            ("a record", ["--record", str(notes["record"])], ["Docs/2024/q1/notes.txt"]),
            ("records and a path", ["-r%d" % notes["record"], "--", "/Photos/a.jpg"],
             ["Docs/2024/q1/notes.txt", "Photos/a.jpg"]),
            ("--name=value and combined flags", ["--record=%d" % notes["record"], "-qy"], ["Docs/2024/q1/notes.txt"]),
            ("a mask with --all", ["--all", "--mask=*.jpg"], ["Photos/Trip/c.jpg", "Photos/a.jpg", "Photos/b.jpg"]),
        ]
        for n, (label, args, expected) in enumerate(cases):
            with self.subTest(label):
                out = self.out("in%d" % n)
                r = cs.run("recover", self.image, "--to=" + out, *args)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(self.written(out), expected)

    def test_every_printed_path_is_accepted_back(self):
        listed = cs.run("scan", self.image, "--format", "list").stdout.splitlines()
        items = json.loads(cs.run("scan", self.image, "--format", "json").stdout)
        files = [i["path"] for i in items if not i["directory"]]
        self.assertEqual(set(files) - set(listed), set())
        r = cs.run("recover", self.image, "--to", self.out("all"), "-q", *files)
        self.assertIn(r.returncode, (0, 1), r.stderr)  # one compressed file is damaged on purpose
        self.assertEqual(len(self.written(self.out("all"))), len(files))

    def test_bad_input(self):
        target_file = self.out("a-file")
        open(target_file, "w").close()
        cases = [
            # label, arguments, exit status, first line of standard error
            ("unknown option", ["recover", self.image, "--to", self.out("x"), "--al"], 2,
             "velmoran: unknown option --al"),
            ("flag with a value", ["recover", self.image, "--to", self.out("x"), "--all=yes"], 2,
             "velmoran: --all takes no value"),
            ("bad records", ["recover", self.image, "--to", self.out("x"), "--record", "12-3x"], 2,
             "velmoran: \"12-3x\" is not a list of record numbers (such as 12,40-45)"),
            ("record not found", ["recover", self.image, "--to", self.out("x"), "--record", "999999"], 2,
             "velmoran: record 999999 is not among the deleted files and folders of the scan."),
            ("path not found", ["recover", self.image, "--to", self.out("x"), "/no/such.txt"], 2,
             "velmoran: \"/no/such.txt\" is not among the deleted files and folders of the scan."),
            ("target is a file", ["recover", self.image, "--to", target_file, "--all"], 2,
             "velmoran: cannot write into %s: \"%s\" is a file, not a folder." % (target_file, target_file)),
            ("parent is a file", ["recover", self.image, "--to", target_file + "/sub", "--all"], 2,
             "velmoran: cannot write into %s/sub: \"%s/sub\" cannot be made: \"%s\" is a file, not a folder."
             % (target_file, target_file, target_file)),
            ("not NTFS", ["scan", target_file], 1, "velmoran: \"%s\" is empty" % target_file),
        ]
        for label, args, status, first in cases:
            with self.subTest(label):
                r = cs.run(*args)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertTrue(r.stderr.splitlines()[0].startswith(first), r.stderr)
        self.assertFalse(os.path.exists(self.out("x")))

    @unittest.skipUnless(is_root(), "needs root to mount small and read-only file systems")
    def test_targets_on_small_and_read_only_file_systems(self):
        ro, small = self.out("ro"), self.out("small")
        os.mkdir(ro)
        os.mkdir(small)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "ro,size=1m", "tmpfs", ro], check=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=512k", "tmpfs", small], check=True)
        try:
            r = cs.run("recover", self.image, "--to", ro + "/out", "--all")
            self.assertEqual(r.returncode, 2)
            self.assertEqual(r.stderr.splitlines()[0],
                             "velmoran: cannot write into %s/out: \"%s\" is on a read-only file system. "
                             "Choose another folder with --to." % (ro, ro))
            # The free space is too small and nobody said yes.
            r = cs.run("recover", self.image, "--to", small + "/out", "--all")
            self.assertEqual(r.returncode, 1, r.stderr)
            self.assertIn("Insufficient free space on target drive.", r.stderr)
            self.assertIn("No (give --yes to go on).", r.stderr)
            self.assertEqual(r.stderr.splitlines()[-1], "velmoran: nothing was written.")
            self.assertFalse(os.path.exists(small + "/out"))
        finally:
            subprocess.run(["umount", ro])
            subprocess.run(["umount", small])


class Output(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="velmoran-output-")
        self.image = cs.image(DEMO)

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def test_summary_json_records_and_quiet(self):
        out = os.path.join(self.tmp, "a")
        r = cs.run("recover", self.image, "--to", out, "--all")
        last = r.stdout.splitlines()[-1]
        self.assertRegex(last, r"^Recovered \d+ files \([\d,]+ bytes\); 1 error; 0 skipped$")
        # The damaged compressed file's error also reaches standard error.
        self.assertIn("Error: The compressed data of", r.stderr)

        out = os.path.join(self.tmp, "b")
        r = cs.run("recover", self.image, "--to", out, "--all", "--format", "json")
        records = [json.loads(l) for l in r.stdout.splitlines()]
        self.assertTrue(records)
        statuses = {rec["status"] for rec in records}
        self.assertLessEqual(statuses, {"written", "damaged"})
        damaged = [rec for rec in records if rec["status"] == "damaged"]
        self.assertEqual(len(damaged), 1)
        self.assertIn("are damaged from byte", damaged[0]["message"])
        for rec in records:
            if rec["status"] == "written":
                self.assertEqual(os.path.getsize(rec["path"]), rec["bytes"])
        self.assertRegex(r.stderr.splitlines()[-1], r"^Recovered \d+ files")

        out = os.path.join(self.tmp, "c")
        r = cs.run("recover", self.image, "--to", out, "--all", "-q")
        self.assertEqual(len(r.stdout.splitlines()), 2)  # the one error and the summary
        self.assertTrue(r.stdout.startswith("Error: "))

    def test_scan_json_times_and_attributes(self):
        items = json.loads(cs.run("scan", self.image, "--format", "json").stdout)
        for i in items:
            for field in ("created", "modified"):
                if i[field] is not None:
                    self.assertRegex(i[field], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d$")
            self.assertEqual(i["attributes"], i["attributes"].strip())

    def test_keep_times(self):
        items = json.loads(cs.run("scan", self.image, "--format", "json").stdout)
        item = next(i for i in items if i["path"].endswith("\\notes.txt"))
        for keep, label in ((True, "kept"), (False, "not kept")):
            with self.subTest(label):
                out = os.path.join(self.tmp, label)
                args = ["--keep-times"] if keep else []
                r = cs.run("recover", self.image, "--to", out, "--record", str(item["record"]), *args)
                self.assertEqual(r.returncode, 0, r.stderr)
                mtime = os.stat(os.path.join(out, "Docs/2024/q1/notes.txt")).st_mtime
                modified = datetime.datetime.fromisoformat(item["modified"]).timestamp()
                if keep:
                    self.assertLess(abs(mtime - modified), 1.0)
                else:
                    self.assertGreater(abs(mtime - modified), 1.0)

    def test_output_that_cannot_be_written(self):
        with open("/dev/full", "w") as full:
            r = subprocess.run([cs.VELMORAN, "scan", self.image], stdout=full, stderr=subprocess.PIPE, text=True)
        self.assertEqual(r.returncode, 1)
        self.assertIn("velmoran: the output could not be written: No space left on device.", r.stderr)
        # A reader that goes away early.
        p = subprocess.Popen([cs.VELMORAN, "scan", cs.image("ntfs-c512"), "--format", "json"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        p.stdout.read(10)
        p.stdout.close()
        err = p.stderr.read().decode()
        p.stderr.close()
        self.assertEqual(p.wait(), 1)
        self.assertIn("velmoran: the output could not be written: Broken pipe.", err)

    @unittest.skipUnless(shutil.which("script"), "needs script (bsdutils) for a terminal")
    def test_the_bar_never_shares_a_line_with_the_log(self):
        out = os.path.join(self.tmp, "tty")
        r = subprocess.run(["script", "-q", "-e", "-c", "%s recover %s --to %s --all" % (cs.VELMORAN, cs.image("ntfs-c512"), out),
                            "/dev/null"], capture_output=True)
        raw = r.stdout.decode("utf-8")  # bytes as the terminal got them, \r included
        self.assertEqual(r.returncode, 0, raw[-2000:])
        lines, last = screen(raw)
        self.assertEqual(last, "")  # the bar is gone at the end
        for line in lines:
            self.assertNotIn("elapsed,", line)
        self.assertTrue(lines[-1].startswith("Recovered "), lines[-3:])
        self.assertIn("Recovering completed.", lines)
        # Redirected, there is neither bar nor escape code.
        r = cs.run("recover", cs.image("ntfs-c512"), "--to", out + "2", "--all")
        self.assertNotIn("\x1b", r.stdout + r.stderr)
        self.assertNotIn("\r", r.stdout + r.stderr)


class HostileNames(unittest.TestCase):
    """A copy of the demo volume whose names were patched on disk: one with a
    control character, one that is not valid UTF-16."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="velmoran-names-")
        self.image = os.path.join(self.tmp, "hostile.img")
        with open(cs.image(DEMO), "rb") as f:
            data = bytearray(f.read())
        # Same length as the originals, so nothing else moves: the name's
        # code units are replaced where the MFT and the indexes hold them.
        for old, new in (("notes.txt", "no\x01es.txt"), ("b.jpg", "\ud800.jpg")):
            a = old.encode("utf-16-le")
            b = new.encode("utf-16-le", "surrogatepass")
            count = 0
            for m in re.finditer(re.escape(a), data):
                if m.start() % 512 < 510 and m.end() % 512 not in (511,):
                    data[m.start():m.end()] = b
                    count += 1
            assert count, old
        with open(self.image, "wb") as f:
            f.write(data)

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def test_json_stays_valid_and_names_come_back(self):
        raw = subprocess.run([cs.VELMORAN, "scan", self.image, "--format", "json"], capture_output=True).stdout
        items = json.loads(raw.decode("utf-8"))  # strict UTF-8
        if shutil.which("jq"):
            self.assertEqual(subprocess.run(["jq", "length"], input=raw, capture_output=True).returncode, 0)
        lossy = [i for i in items if i.get("name_lossy")]
        self.assertEqual([i["name"] for i in lossy], ["\ufffd.jpg"])
        ctrl = next(i for i in items if i["name"] == "no\x01es.txt")
        listed = cs.run("scan", self.image, "--format", "list").stdout.splitlines()
        printed = next(l for l in listed if l.endswith("no\\x01es.txt"))
        out = os.path.join(self.tmp, "out")
        r = cs.run("recover", self.image, "--to", out, printed, "--record", str(lossy[0]["record"]))
        self.assertEqual(r.returncode, 0, r.stderr)
        written = sorted(os.listdir(os.path.join(out, "Docs/2024/q1"))) + sorted(os.listdir(os.path.join(out, "Photos")))
        self.assertEqual(written, ["no_es.txt", "\ufffd.jpg"])
        self.assertEqual(ctrl["record"], cs.manifest(DEMO)["/Docs/2024/q1/notes.txt"]["record"])


if __name__ == "__main__":
    cs.setup(sys.argv)
    unittest.main(argv=[sys.argv[0], "-v"])
