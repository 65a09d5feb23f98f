#!/usr/bin/env python3
"""VelmoranLauncher end to end: a local HTTPS server with certificates of a
test CA made here, the settings archive made with `zip -P`, a stand-in
VelmoranApp and stand-in setups (scripts that leave a marker file), and the
update question answered through VELMORAN_LAUNCHER_ANSWER.

    test_launcher.py BUILD/bin/VelmoranLauncher
"""
import base64
import http.server
import os
import shutil
import ssl
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

LAUNCHER = None
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PASSWORD = "plover_MantiX"


def run(*cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, **kw)


def make_ca(d, name):
    key, cert = os.path.join(d, name + "-ca.key"), os.path.join(d, name + "-ca.pem")
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=Velmoran test CA " + name)
    return key, cert


def make_server_cert(d, name, ca_key, ca_cert):
    key, csr, cert = (os.path.join(d, name + ext) for ext in (".key", ".csr", ".pem"))
    ext = os.path.join(d, name + ".ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key,
        "-out", csr, "-subj", "/CN=127.0.0.1")
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key, "-CAcreateserial", "-out", cert,
        "-days", "2", "-extfile", ext)
    return key, cert


class Server:
    """An HTTPS server on 127.0.0.1 serving the files of a folder."""

    def __init__(self, folder, key, cert):
        handler = lambda *a, **kw: Quiet(*a, directory=folder, **kw)
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def stop(self):
        self.httpd.shutdown()


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class Launcher(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.base = tempfile.mkdtemp(prefix="velmoran-launcher-")
        ca_key, cls.ca = make_ca(cls.base, "trusted")
        other_key, other_ca = make_ca(cls.base, "untrusted")
        cls.www = os.path.join(cls.base, "www")
        cls.other_www = os.path.join(cls.base, "other-www")
        os.makedirs(os.path.join(cls.www, "download"))
        os.makedirs(os.path.join(cls.other_www, "download"))
        cls.server = Server(cls.www, *make_server_cert(cls.base, "server", ca_key, cls.ca))
        cls.untrusted = Server(cls.other_www, *make_server_cert(cls.base, "other", other_key, other_ca))
        cls.vendor_key = os.path.join(cls.base, "vendor.pem")
        cls.public_key = run(os.path.join(ROOT, "scripts", "sign-setup"), "new-key", cls.vendor_key,
                             text=True).stdout.strip()
        cls.foreign_key = os.path.join(cls.base, "foreign.pem")
        run(os.path.join(ROOT, "scripts", "sign-setup"), "new-key", cls.foreign_key)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.untrusted.stop()
        shutil.rmtree(cls.base)

    def setUp(self):
        self.work = tempfile.mkdtemp(dir=self.base)
        self.install = os.path.join(self.work, "install")
        self.marks = os.path.join(self.work, "marks")
        os.makedirs(self.install)
        os.makedirs(self.marks)
        shutil.copy(LAUNCHER, self.install)
        for folder in (self.www, self.other_www):
            shutil.rmtree(os.path.join(folder, "download"))
            os.makedirs(os.path.join(folder, "download"))

    # --- what a case sets up ---------------------------------------------

    def settings(self, host=None, key=True):
        host = self.host() if host is None else host
        with open(os.path.join(self.install, "launcher.ini"), "w") as f:
            f.write("[Update]\nHost=%s\nArchivePassword=%s\nPublicKey=%s\nCABundle=%s\n"
                    % (host, PASSWORD, self.public_key if key else "", self.ca))

    def host(self, server=None):
        return "127.0.0.1:%d" % (server or self.server).port

    def program(self, version="2.5.0.0"):
        """A stand-in that carries its version the way the built programs do
        (the record ends in a NUL byte)."""
        path = os.path.join(self.install, "VelmoranApp")
        with open(path, "wb") as f:
            f.write(b"#!/bin/sh\ntouch \"$MARKS/app\"\nexit 0\n# VELMORAN-FILEVERSION=%s\0\n" % version.encode())
        os.chmod(path, 0o755)

    def archive(self, xml, where, entry="settings.xml", password=PASSWORD):
        src = os.path.join(self.work, "src")
        os.makedirs(src, exist_ok=True)
        with open(os.path.join(src, entry), "w") as f:
            f.write(xml)
        if os.path.exists(where):
            os.remove(where)
        run("zip", "-q", "-X", "-P", password, os.path.abspath(where), entry, cwd=src)

    def entry(self, version="2.6.0.0", url=None, name="setup-2.6.run", signature=None):
        url = "https://%s/download/%s" % (self.host(), name) if url is None else url
        sig = "" if signature is None else ' Signature="%s"' % signature
        return '<Products><Product Name="Other" Version="9.9"/><Product Name="velmoran" Version="%s" SetupURL="%s"%s/></Products>' % (
            version, url, sig)

    def setup_file(self, body=None, name="setup-2.6.run"):
        body = body if body is not None else b"#!/bin/sh\ntouch \"$MARKS/setup\"\n"
        path = os.path.join(self.www, "download", name)
        with open(path, "wb") as f:
            f.write(body)
        return path

    @staticmethod
    def append(path, data):
        with open(path, "ab") as f:
            f.write(data)

    def sign(self, path, key=None):
        return run(os.path.join(ROOT, "scripts", "sign-setup"), "sign", key or self.vendor_key, path,
                   text=True).stdout.strip()

    def launch(self, answer="no", args=()):
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen", XDG_DATA_HOME=os.path.join(self.work, "data"),
                   XDG_CONFIG_HOME=os.path.join(self.work, "config"), VELMORAN_LAUNCHER_ANSWER=answer,
                   MARKS=self.marks)
        r = subprocess.run([os.path.join(self.install, "VelmoranLauncher"), *args], env=env, capture_output=True,
                           text=True, timeout=60, cwd=self.work)
        self.assertEqual(r.returncode, 0, r.stderr)
        time.sleep(0.3)  # the started program is not waited for
        return r

    def started(self):
        deadline = time.time() + 2
        while time.time() < deadline and not os.listdir(self.marks):
            time.sleep(0.05)
        time.sleep(0.2)
        return sorted(os.listdir(self.marks))

    def log(self, name="Err.log", folder=None):
        path = os.path.join(folder or os.path.join(self.work, "data", "Velmoran"), name)
        if not os.path.exists(path):
            return ""
        with open(path, encoding="utf-8") as f:
            return f.read()

    # --- the cases -------------------------------------------------------

    def test_newer_version_yes_runs_the_verified_setup(self):
        self.settings()
        self.program()
        setup = self.setup_file()
        self.archive(self.entry(signature=self.sign(setup)), os.path.join(self.www, "download", "settings.bin"))
        self.launch("yes")
        self.assertEqual(self.started(), ["setup"])
        saved = os.path.join(self.work, "data", "Velmoran", "setup-2.6.run")
        self.assertEqual(stat.S_IMODE(os.stat(saved).st_mode), 0o700)
        # The fetched archive is kept for the runs without a network.
        self.assertTrue(os.path.exists(os.path.join(self.work, "data", "Velmoran", "settings.bin")))

    def test_no_starts_the_program(self):
        self.settings()
        self.program()
        setup = self.setup_file()
        self.archive(self.entry(signature=self.sign(setup)), os.path.join(self.www, "download", "settings.bin"))
        self.launch("no")
        self.assertEqual(self.started(), ["app"])

    def test_what_fails_before_the_question_starts_the_program(self):
        """Each row: the archive cannot be had or read; the program starts, no
        question is asked (a Yes would run the setup), and the log says what
        the failure table says."""
        newer = lambda: self.entry(signature=self.sign(self.setup_file()))
        shipped = lambda: os.path.join(self.install, "settings.bin")
        served = os.path.join(self.www, "download", "settings.bin")
        rows = [
            ("HTTP 404, the shipped copy newer", lambda: self.archive(newer(), shipped()), None,
             ":0001 [MainForm Error]: Exception : https://"),
            ("server down", lambda: self.archive(newer(), shipped()), "127.0.0.1:1",
             ":0001 [MainForm Error]: Exception : https://127.0.0.1:1/download/settings.bin"),
            ("certificate of an untrusted CA", lambda: (self.archive(newer(), shipped()),
                                                        self.archive(newer(), os.path.join(self.other_www, "download", "settings.bin"))),
             self.host(self.untrusted), ":0001 [MainForm Error]: Exception : https://"),
            ("corrupt archive", lambda: self.append(served, b"PK\x03\x04 not really"), None,
             "holds no readable settings.xml"),
            ("no settings.xml", lambda: self.archive(newer(), served, entry="other.xml"), None, "holds no readable settings.xml"),
            ("malformed XML", lambda: self.archive("<Products><Product Name='Velmoran'", served), None, ":0001 [MainForm Error]: EXmlError"),
            ("no Velmoran entry", lambda: self.archive('<P><Product Name="Other" Version="9"/></P>', served), None, ""),
            ("neither copy", lambda: None, None, ":0002 Both settings files"),
        ]
        for what, prepare, host, logged in rows:
            with self.subTest(what):
                self.setUp()
                self.settings(host=host)
                self.program()
                prepare()
                self.launch("yes")
                self.assertEqual(self.started(), ["app"], what)
                log = self.log()
                if logged:
                    self.assertIn(logged, log)
                else:
                    self.assertEqual(log, "")

    def test_a_rejected_setup_says_why_and_starts_the_program(self):
        rows = [
            ("tampered", lambda p: self.sign(p), lambda p: self.append(p, b"# more\n"), None),
            ("no signature", lambda p: None, lambda p: None, None),
            ("a foreign key", lambda p: self.sign(p, self.foreign_key), lambda p: None, None),
            ("an http address", lambda p: self.sign(p), lambda p: None, "http://127.0.0.1:%d/download/setup-2.6.run"),
            ("a hostile file name", lambda p: self.sign(p), lambda p: None, "https://%s/download/.."),
        ]
        for what, sign, tamper, url in rows:
            with self.subTest(what):
                self.setUp()
                self.settings()
                self.program()
                setup = self.setup_file()
                signature = sign(setup)
                tamper(setup)
                if url:
                    url = url % (self.server.port if "%d" in url else self.host())
                self.archive(self.entry(url=url, signature=signature), os.path.join(self.www, "download", "settings.bin"))
                r = self.launch("yes")
                # Nothing of the setup runs; the user is told, and the program
                # starts as after a No.
                self.assertEqual(self.started(), ["app"], what)
                self.assertIn("The update could not be installed: ", r.stderr, what)
                self.assertIn(" Velmoran starts as it is.", r.stderr, what)
                self.assertIn(":0005 ", self.log())
                data = os.path.join(self.work, "data", "Velmoran")
                self.assertEqual(sorted(os.listdir(data)), ["Err.log", "settings.bin"], what)

    def test_a_program_without_a_version_is_offered_any_update(self):
        """Its version unknown, a fresh archive without a Velmoran entry still
        asks; the Yes then has no address to fetch: said and logged, and the
        program starts."""
        self.settings()
        self.program(version="")
        self.archive('<P><Product Name="Other" Version="9"/></P>', os.path.join(self.www, "download", "settings.bin"))
        self.launch("yes")
        self.assertEqual(self.started(), ["app"])
        self.assertIn(":0005 ", self.log())

    def test_without_a_shipped_key_no_setup_runs(self):
        self.settings(key=False)
        self.program()
        setup = self.setup_file()
        self.archive(self.entry(signature=self.sign(setup)), os.path.join(self.www, "download", "settings.bin"))
        self.launch("yes")
        self.assertEqual(self.started(), ["app"])
        self.assertIn("No public key", self.log())

    def test_a_setup_that_cannot_start(self):
        self.settings()
        self.program()
        setup = self.setup_file(body=b"\x00\x01 not a program")
        self.archive(self.entry(signature=self.sign(setup)), os.path.join(self.www, "download", "settings.bin"))
        r = self.launch("yes")
        self.assertEqual(self.started(), ["app"])
        self.assertIn(":0003 Could not create setup process. ", self.log())
        self.assertIn('FileName = "', r.stderr)

    def test_a_missing_program(self):
        self.settings(host="127.0.0.1:1")
        self.launch("no")
        self.assertIn(":0004 Could not create Velmoran process. No such file or directory FileName = \"", self.log())

    def test_service_mode_logs_into_the_chosen_folder(self):
        self.settings(host="127.0.0.1:1")
        self.program()
        job = os.path.join(self.work, "jobs")
        self.launch("no", ["-service", "-filename", os.path.join(job, "task.dat")])
        self.assertIn(":0002 Both settings files", self.log("service.log", os.path.join(job, "logs")))
        self.assertEqual(self.started(), ["app"])

    def test_the_shipped_settings_start_the_program(self):
        """The launcher as built: no update server, the shipped archive."""
        for name in ("launcher.ini", "settings.bin"):
            shutil.copy(os.path.join(os.path.dirname(LAUNCHER), name), self.install)
        self.program()
        self.launch("yes")
        self.assertEqual(self.started(), ["app"])
        self.assertEqual(self.log(), "")


if __name__ == "__main__":
    LAUNCHER = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
