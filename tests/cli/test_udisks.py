#!/usr/bin/env python3
"""A device the user may not open is read through UDisks2: a stand-in of the
service on a private bus opens it and hands over a descriptor; a refused
authorization gives one clear message.

    test_udisks.py VELMORAN_BINARY FIXTURE_DIR
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import cli_support as cs

HERE = os.path.dirname(os.path.abspath(__file__))

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>custom</type>
  <listen>unix:path=%s</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
"""


def usable():
    if os.geteuid() != 0 or not shutil.which("losetup") or not shutil.which("dbus-daemon"):
        return False
    if not shutil.which("runuser"):
        return False
    return subprocess.run(["/usr/bin/python3", "-c", "import dbus, gi"], capture_output=True).returncode == 0


@unittest.skipUnless(usable(), "needs root, losetup, runuser, dbus-daemon and the system's python3 with dbus and gi")
class ThroughUDisks(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="velmoran-udisks-")
        os.chmod(self.tmp, 0o755)
        self.procs = []
        r = subprocess.run(["losetup", "-r", "-f", "--show", cs.image("ntfs-c4096")], capture_output=True, text=True)
        if r.returncode != 0:
            self.skipTest("no loop device: " + r.stderr.strip())
        self.loop = r.stdout.strip()
        socket = os.path.join(self.tmp, "bus")
        config = os.path.join(self.tmp, "bus.conf")
        with open(config, "w") as f:
            f.write(BUS_CONFIG % socket)
        daemon = subprocess.Popen(["dbus-daemon", "--config-file=" + config, "--nofork", "--print-address"],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.procs.append(daemon)
        self.address = daemon.stdout.readline().strip()
        os.chmod(socket, 0o777)

    def tearDown(self):
        for p in reversed(self.procs):
            p.terminate()
            p.wait()
            if p.stdout:
                p.stdout.close()
        subprocess.run(["losetup", "-d", self.loop], capture_output=True)
        shutil.rmtree(self.tmp)

    def standin(self, mode):
        p = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "udisks_standin.py"), self.address, mode],
                             stdout=subprocess.PIPE, text=True)
        self.procs.append(p)
        self.assertEqual(p.stdout.readline().strip(), "ready")

    def as_nobody(self, *args):
        home = os.path.join(self.tmp, "home")
        os.makedirs(home, exist_ok=True)
        os.chmod(home, 0o777)
        return subprocess.run(["runuser", "-u", "nobody", "--", "env", "HOME=" + home,
                               "DBUS_SYSTEM_BUS_ADDRESS=" + self.address, cs.VELMORAN, *args],
                              capture_output=True, text=True)

    def test_a_device_read_through_the_descriptor(self):
        self.standin("allow")
        r = self.as_nobody("scan", self.loop, "--format", "list")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("\\Docs\\2024\\q1\\notes.txt", r.stdout)

    def test_a_refused_authorization_is_one_clear_message(self):
        self.standin("refuse")
        r = self.as_nobody("scan", self.loop)
        self.assertEqual(r.returncode, 1)
        self.assertIn("\"%s\" cannot be opened for reading: Permission denied; reading it was not authorized." % self.loop,
                      r.stderr)
        self.assertIn("run velmoran with sudo, or join the group that owns the device", r.stderr)


if __name__ == "__main__":
    cs.setup(sys.argv)
    unittest.main(argv=[sys.argv[0], "-v"])
