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
import struct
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
        photo = cs.manifest(DEMO)["/Photos/a.jpg"]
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
            ("ranges that overlap", ["--record", "%d,%d-%d,%d" % (photo["record"], photo["record"], photo["record"],
                                                                  notes["record"])],
             ["Docs/2024/q1/notes.txt", "Photos/a.jpg"]),
            ("--name=value and combined flags", ["--record=%d" % notes["record"], "-qy"], ["Docs/2024/q1/notes.txt"]),
            ("a mask with --all", ["--all", "--mask=*.jpg"], ["Photos/Trip/c.jpg", "Photos/a.jpg", "Photos/b.jpg"]),
            ("letters in another case", ["DOCS/2024/Q1/Notes.TXT", "c:\\photos\\TRIP"],
             ["Docs/2024/q1/notes.txt", "Photos/Trip/c.jpg", "Photos/Trip/small.txt"]),
        ]
        for n, (label, args, expected) in enumerate(cases):
            with self.subTest(label):
                out = self.out("in%d" % n)
                r = cs.run("recover", self.image, "--to=" + out, *args)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(self.written(out), expected)

    def test_names_that_differ_only_in_case(self):
        image = patched_demo(self.out("cases.img"), (("b.jpg", "A.jpg"),))
        r = cs.run("recover", image, "--to", self.out("ambiguous"), "photos/a.JPG")
        self.assertEqual(r.returncode, 2)
        self.assertTrue(r.stderr.startswith("velmoran: \"photos/a.JPG\" matches deleted files that differ only in "
                                            "case: C:\\Photos\\A.jpg, C:\\Photos\\a.jpg. Give the exact spelling")
                        or r.stderr.startswith("velmoran: \"photos/a.JPG\" matches deleted files that differ only "
                                               "in case: C:\\Photos\\a.jpg, C:\\Photos\\A.jpg. Give the exact "
                                               "spelling"), r.stderr)
        self.assertFalse(os.path.exists(self.out("ambiguous")))
        for spelling in ("a.jpg", "A.jpg"):
            with self.subTest(spelling):
                out = self.out("exact-" + spelling)
                r = cs.run("recover", image, "--to", out, "Photos/" + spelling)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(self.written(out), ["Photos/" + spelling])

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
            ("a folder that holds no files", ["recover", self.image, "--to", "/proc/velmoran-x", "--all"], 2,
             "velmoran: cannot write into /proc/velmoran-x: "),
            ("an option of another command", ["scan", self.image, "--to", self.out("x")], 2,
             "velmoran: --to is not an option of 'scan'; it is one of 'velmoran recover'"),
            ("a short option of another command", ["drives", "-m", "*.txt"], 2,
             "velmoran: -m is not an option of 'drives'; it is one of 'velmoran scan'"),
        ]
        for label, args, status, first in cases:
            with self.subTest(label):
                r = cs.run(*args)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertTrue(r.stderr.splitlines()[0].startswith(first), r.stderr)
                if label == "a folder that holds no files":
                    self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)  # one message, before any work
        self.assertFalse(os.path.exists(self.out("x")))

    def test_help_of_each_command(self):
        whole = cs.run("--help").stdout
        for command, own, other in (("scan", "--partition N", "--on-conflict"), ("recover", "--on-conflict", "--good"
                                     "-only x"), ("drives", "--all", "--keep-times")):
            with self.subTest(command):
                for args in ([command, "--help"], ["help", command], [command, self.image, "-h"]):
                    r = cs.run(*args)
                    self.assertEqual(r.returncode, 0)
                    self.assertIn("velmoran --help' describes every command", r.stdout)
                    self.assertIn(own, r.stdout)
                    self.assertLess(len(r.stdout), len(whole))
                    if command != "recover":
                        self.assertNotIn(other, r.stdout)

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


class Filters(unittest.TestCase):
    """--kind, sizes, dates and --good-only narrow the listing like the mask
    does (folders stay as they hold what passes) and what recover --all
    writes."""

    def test_each_filter_lets_through_what_it_names(self):
        image = cs.image(DEMO)
        every = [i for i in json.loads(cs.run("scan", image, "--format", "json").stdout) if not i["directory"]]
        kinds = {"jpg": "pictures", "txt": "documents", "bin": "other"}
        kind = lambda i: kinds.get(i["name"].rsplit(".", 1)[-1].lower(), "other")
        cases = [
            (["--kind", "pictures"], lambda i: kind(i) == "pictures"),
            (["--kind", "other"], lambda i: kind(i) == "other"),
            (["--min-size", "40000"], lambda i: i["size"] >= 40000),
            (["--max-size", "9K"], lambda i: i["size"] <= 9216),
            (["--min-size", "1K", "--max-size", "30000", "--kind", "documents"],
             lambda i: 1024 <= i["size"] <= 30000 and kind(i) == "documents"),
            (["--good-only"], lambda i: i["overwritten"] < 5),
            (["--modified-before", "2000-01-01"], lambda i: False),
            (["--modified-after", "2000-01-01"], lambda i: True),
        ]
        for options, passes in cases:
            with self.subTest(" ".join(options)):
                r = cs.run("scan", image, "--format", "json", *options)
                listed = [i["path"] for i in json.loads(r.stdout) if not i["directory"]]
                self.assertEqual(listed, [i["path"] for i in every if passes(i)])
                if not listed:
                    self.assertIn("that pass the filters given", r.stderr)
        out = tempfile.mkdtemp(prefix="velmoran-filters-")
        try:
            cs.run("recover", image, "--to", out, "--all", "--kind", "pictures", "-q")
            written = sorted(os.path.relpath(os.path.join(d, f), out) for d, _, fs in os.walk(out) for f in fs)
            self.assertEqual(written, sorted(i["path"].split(":\\", 1)[1].replace("\\", "/")
                                             for i in every if kind(i) == "pictures"))
        finally:
            shutil.rmtree(out)
        for options in (["--kind", "films"], ["--min-size", "5Q"], ["--modified-after", "2026-02-30x"]):
            self.assertEqual(cs.run("scan", image, *options).returncode, 2, options)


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

    def test_times_the_target_cannot_hold(self):
        # A record whose times are all 0x7fff...: the file is written and its
        # times are left alone, with a warning, not set to an overflowed date.
        with open(self.image, "rb") as f:
            data = bytearray(f.read())
        bps, spc = struct.unpack_from("<HB", data, 11)
        record = cs.manifest(DEMO)["/Docs/2024/q1/notes.txt"]["record"]
        at = struct.unpack_from("<Q", data, 0x30)[0] * bps * spc + record * 1024
        a = struct.unpack_from("<H", data, at + 20)[0]
        while struct.unpack_from("<I", data, at + a)[0] != 0x10:
            a += struct.unpack_from("<I", data, at + a + 4)[0]
        value = at + a + struct.unpack_from("<H", data, at + a + 20)[0]
        data[value:value + 32] = struct.pack("<4Q", *[0x7FFFFFFFFFFFFFFF] * 4)
        image = os.path.join(self.tmp, "late.img")
        with open(image, "wb") as f:
            f.write(data)
        out = os.path.join(self.tmp, "late")
        r = cs.run("recover", image, "--to", out, "-r", str(record), "--keep-times")
        self.assertEqual(r.returncode, 0, r.stderr)
        written = os.path.join(out, "Docs/2024/q1/notes.txt")
        self.assertIn("Warning: The times recorded for %s lie outside what the target can hold; its times were left "
                      "as they are." % written, r.stdout)
        self.assertLess(abs(os.stat(written).st_mtime - datetime.datetime.now().timestamp()), 600)

    def test_keep_times(self):
        # Kept by default, files and their folders; --no-keep-times writes
        # contents only.
        items = json.loads(cs.run("scan", self.image, "--format", "json").stdout)
        item = next(i for i in items if i["path"].endswith("\\notes.txt"))
        folder = next(i for i in items if i["path"].endswith("\\Docs\\2024\\q1"))
        for args, keep in ((["--keep-times"], True), ([], True), (["--no-keep-times"], False)):
            with self.subTest(args=args):
                out = os.path.join(self.tmp, "times%d" % len(os.listdir(self.tmp)))
                r = cs.run("recover", self.image, "--to", out, "--record", str(item["record"]), *args)
                self.assertEqual(r.returncode, 0, r.stderr)
                for path, what in (("Docs/2024/q1/notes.txt", item), ("Docs/2024/q1", folder)):
                    mtime = os.stat(os.path.join(out, path)).st_mtime
                    modified = datetime.datetime.fromisoformat(what["modified"]).timestamp()
                    if keep:
                        self.assertLess(abs(mtime - modified), 1.0, path)
                    else:
                        self.assertGreater(abs(mtime - modified), 1.0, path)
        r = cs.run("recover", self.image, "--to", out, "--all", "--keep-times", "--no-keep-times")
        self.assertEqual(r.returncode, 2)

    def test_output_that_cannot_be_written(self):
        for args in (["scan", self.image], ["--help"], ["--version"], ["scan", "--help"]):
            with self.subTest(args=args), open("/dev/full", "w") as full:
                r = subprocess.run([cs.VELMORAN, *args], stdout=full, stderr=subprocess.PIPE, text=True)
                self.assertEqual(r.returncode, 1)
                self.assertIn("velmoran: the output could not be written: No space left on device.", r.stderr)
        # A reader that goes away early chose to: velmoran ends quietly.
        p = subprocess.Popen([cs.VELMORAN, "scan", cs.image("ntfs-c512"), "--format", "json"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        p.stdout.read(10)
        p.stdout.close()
        err = p.stderr.read().decode()
        p.stderr.close()
        self.assertEqual(p.wait(), 0)
        self.assertEqual(err, "")

    @unittest.skipUnless(shutil.which("script"), "needs script (bsdutils) for a terminal")
    def test_the_bar_fits_the_terminal_and_quiet_is_quiet(self):
        import unicodedata

        def columns(text):
            return sum(2 if unicodedata.east_asian_width(c) in "WF" else 0 if unicodedata.combining(c) else 1
                       for c in text)

        # A long target path makes every file's title longer than the line.
        deep = os.path.join(self.tmp, "a-rather-long-folder-name-for-the-recovered-files" * 3)
        for cols in (80, 120):
            with self.subTest(cols=cols):
                out = os.path.join(deep, str(cols))
                r = subprocess.run(["script", "-q", "-e", "-c", "stty cols %d rows 30; %s recover %s --to %s --all"
                                    % (cols, cs.VELMORAN, self.image, out), "/dev/null"], capture_output=True)
                raw = r.stdout.decode("utf-8")
                # A bar is drawn after a clear and cleared again; a log line ends with a new line.
                bars = [b for b in re.findall(r"\r\x1b\[K([^\r\n]*)(?=\r\x1b\[K|$)", raw) if b]
                self.assertTrue(any("elapsed" in b or "%" in b for b in bars), raw[-1000:])
                for b in bars:
                    self.assertLessEqual(columns(b), cols - 1, b)
        r = subprocess.run(["script", "-q", "-e", "-c", "%s recover %s --to %s --all -q"
                            % (cs.VELMORAN, self.image, os.path.join(self.tmp, "quiet")), "/dev/null"],
                           capture_output=True)
        lines, last = screen(r.stdout.decode("utf-8"))
        self.assertEqual(last, "")
        self.assertEqual(len(lines), 2, lines)  # the one error and the summary
        self.assertTrue(lines[0].startswith("Error: The compressed data of"), lines)
        self.assertTrue(lines[1].startswith("Recovered "), lines)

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


def patched_demo(path, renames):
    """A copy of the demo volume at path with names patched on disk. Each new
    name has the length of the old one, so nothing else moves: the name's
    code units are replaced where the MFT and the indexes hold them."""
    with open(cs.image(DEMO), "rb") as f:
        data = bytearray(f.read())
    for old, new in renames:
        a = old.encode("utf-16-le")
        b = new.encode("utf-16-le", "surrogatepass")
        assert len(a) == len(b), old
        count = 0
        for m in re.finditer(re.escape(a), data):
            if m.start() % 512 < 510 and m.end() % 512 not in (511,):
                data[m.start():m.end()] = b
                count += 1
        assert count, old
    with open(path, "wb") as f:
        f.write(data)
    return path


class HostileNames(unittest.TestCase):
    """A copy of the demo volume whose names were patched on disk: one with a
    control character, one that is not valid UTF-16."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="velmoran-names-")
        self.image = patched_demo(os.path.join(self.tmp, "hostile.img"),
                                  (("notes.txt", "no\x01es.txt"), ("b.jpg", "\ud800.jpg"),
                                   ("tiny.txt", "t\x9bn\u202e.txt")))

    def test_names_cannot_act_on_the_terminal(self):
        # C0 and C1 controls and bidirectional overrides print escaped in
        # every command and form, and the printed path selects the file.
        raw = ("\x01", "\x9b", "\u202e")
        listed = cs.run("scan", self.image, "--format", "list").stdout
        tree = cs.run("scan", self.image).stdout
        printed = next(l for l in listed.splitlines() if l.endswith("t\\u009bn\\u202e.txt"))
        out = os.path.join(self.tmp, "out")
        r = cs.run("recover", self.image, "--to", out, printed, "-v")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(os.listdir(os.path.join(out, "Docs/2024/q1")), ["t\x9bn\u202e.txt"])
        for text in (listed, tree, r.stdout, r.stderr):
            for c in raw:
                self.assertNotIn(c, text)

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


class NothingIsLost(unittest.TestCase):
    """No recovery replaces the volume it reads, nor a file it wrote itself;
    a run that ends early leaves no half-written file; a small target takes
    what fits."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="velmoran-lost-")
        self.manifest = cs.manifest(DEMO)

    def tearDown(self):
        subprocess.run(["umount", "-q", os.path.join(self.tmp, "small")], capture_output=True)
        shutil.rmtree(self.tmp)

    def files(self, root):
        return sorted(os.path.relpath(os.path.join(d, f), root) for d, _, fs in os.walk(root) for f in fs)

    def test_the_source_is_never_replaced(self):
        record = self.manifest["/root-deleted.txt"]["record"]
        cases = [
            # label, where the image sits below the target, selection, conflict mode, the recovered file's name
            ("one record, overwrite", "root-deleted.txt", ["-r", str(record)], "overwrite", "root-deleted[1].txt"),
            ("one record, rename", "root-deleted.txt", ["-r", str(record)], "rename", "root-deleted[1].txt"),
            ("everything, overwrite", "Photos/a.jpg", ["--all"], "overwrite", "Photos/a[1].jpg"),
        ]
        for label, where, selection, mode, name in cases:
            with self.subTest(label):
                target = os.path.join(self.tmp, label)
                image = os.path.join(target, where)
                os.makedirs(os.path.dirname(image))
                shutil.copyfile(cs.image(DEMO), image)
                before = cs.sha256(image)
                r = cs.run("recover", image, "--to", target, "--on-conflict", mode, *selection)
                self.assertIn(r.returncode, (0, 1), r.stderr)
                self.assertEqual(cs.sha256(image), before)
                original = "/" + os.path.splitext(name)[0].replace("[1]", "") + os.path.splitext(name)[1]
                self.assertEqual(cs.sha256(os.path.join(target, name)), self.manifest[original]["sha"])
                if mode == "overwrite":
                    self.assertIn("%s is the volume being read; it was not overwritten. The recovered file is written "
                                  "as %s." % (image, os.path.join(target, name)), r.stdout)

    def test_namesakes_of_one_run_are_all_kept(self):
        cases = [
            # label, renames on the volume, arguments, files expected with the manifest path of each
            ("same name in two folders, flat", (("a.jpg", "c.jpg"),), ["--flat"],
             {"c.jpg": "/Photos/Trip/c.jpg", "c[1].jpg": "/Photos/a.jpg"}),
            ("two names made the same for the target", (("a.jpg", "c/jpg"), ("b.jpg", "c\x00jpg")), [],
             {"Photos/c_jpg": "/Photos/a.jpg", "Photos/c_jpg[1]": "/Photos/b.jpg"}),
        ]
        for label, renames, args, expected in cases:
            with self.subTest(label):
                image = patched_demo(os.path.join(self.tmp, "namesakes.img"), renames)
                out = os.path.join(self.tmp, label)
                r = cs.run("recover", image, "--to", out, "--all", "--on-conflict", "overwrite", *args)
                on_disk = self.files(out)
                count = int(re.search(r"^Recovered (\d+) files", r.stdout, re.M).group(1))
                self.assertEqual(count, len(on_disk), r.stdout)
                # Which namesake comes first follows the tree; each one's bytes are there.
                hashes = sorted(cs.sha256(os.path.join(out, f)) for f in expected)
                self.assertEqual(hashes, sorted(self.manifest[p]["sha"] for p in expected.values()))
                self.assertIn("is a file this recovery has written; it was not overwritten.", r.stdout)

    def test_a_signal_removes_the_unfinished_file(self):
        import fcntl
        import signal
        import time
        record = self.manifest["/Photos/a.jpg"]["record"]
        for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
            with self.subTest(sig.name):
                out = os.path.join(self.tmp, sig.name)
                os.makedirs(os.path.join(out, "Photos"))
                open(os.path.join(out, "Photos", "a.jpg"), "w").close()
                # Standard output is a pipe that is nearly full: velmoran blocks
                # on the line that names the file, while its hidden file exists.
                rd, wr = os.pipe()
                fcntl.fcntl(wr, 1031, 4096)  # F_SETPIPE_SZ
                first = "Recovering... (5 objects)\n"
                os.write(wr, b"." * (4096 - len(first) - 8))
                err = open(os.path.join(self.tmp, sig.name + ".err"), "w+")
                p = subprocess.Popen([cs.VELMORAN, "recover", cs.image(DEMO), "--to", out, "-r", str(record),
                                      "--on-conflict", "overwrite"], stdout=wr, stderr=err)
                os.close(wr)
                part = []
                for _ in range(500):
                    part = [f for f in os.listdir(os.path.join(out, "Photos")) if f.endswith(".part")]
                    if part:
                        break
                    time.sleep(0.01)
                self.assertTrue(part, "no hidden file appeared")
                p.send_signal(sig)
                with os.fdopen(rd, "rb") as pipe:
                    log = pipe.read().decode()
                self.assertEqual(p.wait(timeout=30), 128 + sig)
                err.seek(0)
                said = log + err.read()
                err.close()
                # Said once, at the end; not as errors of every level.
                self.assertNotIn("Error: canceled", said)
                self.assertIn("velmoran: recovery cancelled;", said)
                self.assertEqual(self.files(out), ["Photos/a.jpg"])
                self.assertEqual(os.path.getsize(os.path.join(out, "Photos", "a.jpg")), 0)

    @unittest.skipUnless(is_root(), "needs root to mount a small file system")
    def test_yes_writes_what_fits_on_a_small_target(self):
        small = os.path.join(self.tmp, "small")
        os.mkdir(small)
        spacer = self.manifest["/spacer3.txt"]
        a, later = self.manifest["/Photos/a.jpg"], self.manifest["/later-victim.bin"]
        cases = [
            # label, file system size, records, files expected, files reported as not fitting
            ("64 KiB, a 100-byte file", "64k", [spacer], ["spacer3.txt"], []),
            ("1 MiB, 80,000 bytes", "1m", [a], ["Photos/a.jpg"], []),
            ("96 KiB, one fits", "96k", [a, later], ["Photos/a.jpg"], ["later-victim.bin"]),
        ]
        for label, size, items, expected, refused in cases:
            with self.subTest(label):
                subprocess.run(["mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", small], check=True)
                try:
                    out = os.path.join(small, "out")
                    records = ",".join(str(i["record"]) for i in items)
                    r = cs.run("recover", cs.image(DEMO), "--to", out, "-r", records, "--yes")
                    self.assertEqual(self.files(out), expected, r.stdout + r.stderr)
                    self.assertRegex(r.stderr, r"The files need [\d,]+ bytes and a margin of 1,000,000; [\d,]+ bytes "
                                               r"are free\.")
                    for name in refused:
                        self.assertRegex(r.stdout, r"%s needs [\d,]+ bytes, [\d,]+ are free; it was not written\."
                                         % re.escape(name))
                    self.assertEqual(r.returncode, 1 if refused else 0, r.stdout + r.stderr)
                finally:
                    subprocess.run(["umount", small], check=True)



class DamagedVolumes(unittest.TestCase):
    """A damaged boot sector or $MFT record 0 is read from its copy: the
    scan and the recovered files are those of the intact volume, the
    warning says which copy stood in, and the image is never written."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="velmoran-damaged-")
        self.intact = cs.image("ntfs-reuse")

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def damaged(self, boot, record0):
        path = os.path.join(self.tmp, "damaged.img")
        shutil.copyfile(self.intact, path)
        with open(path, "r+b") as f:
            sector = f.read(512)
            cluster = struct.unpack_from("<H", sector, 0x0B)[0] * sector[0x0D]
            mft = struct.unpack_from("<q", sector, 0x30)[0] * cluster
            if boot:
                f.seek(0)
                f.write(bytes(512))
            if record0:
                f.seek(mft)
                f.write(bytes(1024))
        return path

    def test_the_copies_stand_in(self):
        scan = cs.run("scan", self.intact, "--format", "json").stdout
        reference = os.path.join(self.tmp, "reference")
        cs.run("recover", self.intact, "--to", reference, "--all", "-q")
        for boot, record0, warnings in [
                (True, False, ["boot sector is damaged; its copy in the volume's last sector was used"]),
                (False, True, ["first record of the volume's MFT is damaged; its copy in $MFTMirr was used"]),
                (True, True, ["boot sector is damaged", "copy in $MFTMirr was used"])]:
            with self.subTest(boot=boot, record0=record0):
                image = self.damaged(boot, record0)
                before = cs.sha256(image)
                r = cs.run("scan", image, "--format", "json")
                self.assertEqual(r.stdout, scan)
                for w in warnings:
                    self.assertIn(w, r.stderr)
                self.assertEqual(r.returncode, 1)  # the volume is damaged, though nothing is missing
                out = os.path.join(self.tmp, "out")
                shutil.rmtree(out, ignore_errors=True)
                cs.run("recover", image, "--to", out, "--all", "-q")
                self.assertEqual(subprocess.run(["diff", "-r", reference, out]).returncode, 0)
                self.assertEqual(cs.sha256(image), before)

    def test_without_both_boot_sectors_the_deep_scan_reads_the_mft(self):
        scan = cs.run("scan", self.intact, "--format", "json").stdout
        reference = os.path.join(self.tmp, "reference")
        cs.run("recover", self.intact, "--to", reference, "--all", "-q")
        image = self.damaged(True, False)
        with open(image, "r+b") as f:
            f.seek(-512, os.SEEK_END)
            f.write(bytes(512))
        before = cs.sha256(image)
        r = cs.run("scan", image, "--format", "json")
        self.assertEqual(r.returncode, 1)
        self.assertIn("is not a readable NTFS volume", r.stderr)
        r = cs.run("scan", image, "--deep", "--format", "json")
        self.assertEqual(r.stdout, scan)
        self.assertIn("Neither the volume's boot sector nor its copy could be read; its clusters of 4096 bytes", r.stderr)
        out = os.path.join(self.tmp, "out")
        cs.run("recover", image, "--deep", "--to", out, "--all", "-q")
        self.assertEqual(subprocess.run(["diff", "-r", reference, out]).returncode, 0)
        self.assertEqual(cs.sha256(image), before)


if __name__ == "__main__":
    cs.setup(sys.argv)
    unittest.main(argv=[sys.argv[0], "-v"])
