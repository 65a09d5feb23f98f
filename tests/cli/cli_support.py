"""Shared helpers of the command-line tests: the fixture manifests, running
velmoran, hashing files."""
import hashlib
import os
import subprocess

VELMORAN = None
FIXTURES = None


def setup(argv):
    global VELMORAN, FIXTURES
    VELMORAN, FIXTURES = argv[1], argv[2]


def manifest(name):
    """path -> entry of a fixture's manifest."""
    entries = {}
    with open(os.path.join(FIXTURES, name + ".manifest"), encoding="utf-8") as f:
        for line in f:
            if line.startswith("#"):
                continue
            c = line.rstrip("\n").split("\t")
            entries[c[8]] = dict(state=c[0], record=int(c[1]), size=int(c[2]), sha=c[3],
                                 flags=set(c[4].split(",")) - {"-"},
                                 reused=None if c[6] == "-" else int(c[6]),
                                 takenby=[] if c[7] == "-" else [int(r) for r in c[7].split(",")],
                                 # clusters whose bytes changed (newer manifests)
                                 changed=None if len(c) < 10 or c[9] == "-" else int(c[9]),
                                 clusters=int(c[5]))
    return entries


def fixture_names():
    return sorted(f[:-len(".manifest")] for f in os.listdir(FIXTURES) if f.endswith(".manifest"))


def image(name):
    return os.path.join(FIXTURES, name + ".img")


def run(*args):
    return subprocess.run([VELMORAN, *args], capture_output=True, text=True)


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def restored_paths(image_path):
    """Where a recovery writes each deleted file, by its path on the volume
    ("/dir/name"): the same path, but a file the Recycle Bin held takes its
    original name."""
    import json
    res = run("scan", image_path, "--format", "json")
    where = {}
    for i in json.loads(res.stdout):
        if i.get("original_path"):
            path = "/" + i["path"].split("\\", 1)[1].replace("\\", "/")
            where[path] = path.rsplit("/", 1)[0] + "/" + i["original_path"].rsplit("\\", 1)[-1]
    return where
