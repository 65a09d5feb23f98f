#!/usr/bin/env python3
"""Cuts the fuzz seed corpora out of the decompressed fixture images.

    tests/fuzz/make-seeds.py build/fixtures

volume/: the boot sector and the first 16 MFT records of each image.
record/: four consecutive raw records (a file and what follows it).
runlist/: the mapping pairs of the $DATA attributes in those records.
lznt1/: the stored clusters of the first compression unit of compressed files.
"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def geometry(img):
    boot = img[:0x48]
    sector = struct.unpack_from("<H", boot, 0x0B)[0]
    cluster = sector * boot[0x0D]
    mft_lcn = struct.unpack_from("<q", boot, 0x30)[0]
    v = struct.unpack_from("<I", boot, 0x40)[0]
    record = v * cluster if v < 128 else 1 << ((256 - v) % 32)
    return cluster, mft_lcn, record


def fixed_up(rec):
    rec = bytearray(rec)
    usa = struct.unpack_from("<H", rec, 4)[0]
    for i in range(1, len(rec) // 512 + 1):
        rec[i * 512 - 2:i * 512] = rec[usa + 2 * i:usa + 2 * i + 2]
    return bytes(rec)


def decode_runs(pairs):
    """(lcn, length) of the runs of mapping pairs; lcn None for sparse."""
    runs, pos, base = [], 0, 0
    while pos < len(pairs) and pairs[pos]:
        h = pairs[pos]
        lsize, fsize = h & 15, h >> 4
        length = int.from_bytes(pairs[pos + 1:pos + 1 + lsize], "little")
        pos += 1 + lsize
        lcn = None
        if fsize:
            base += int.from_bytes(pairs[pos:pos + fsize], "little", signed=True)
            lcn = base
            pos += fsize
        runs.append((lcn, length))
    return runs


def data_attributes(rec):
    """(attribute flags, mapping pairs) of each non-resident $DATA of a record."""
    rec = fixed_up(rec)
    off = struct.unpack_from("<H", rec, 20)[0]
    while off + 8 <= len(rec):
        typ, length = struct.unpack_from("<II", rec, off)
        if typ == 0xFFFFFFFF or length == 0:
            break
        if typ == 0x80 and rec[off + 8]:
            runs = struct.unpack_from("<H", rec, off + 32)[0]
            yield struct.unpack_from("<H", rec, off + 12)[0], rec[off + runs:off + length]
        off += length


def compressed_data(rec):
    for flags, pairs in data_attributes(rec):
        if flags & 1:
            return decode_runs(pairs)
    return None


def data_runs(rec):
    return (pairs for _, pairs in data_attributes(rec))


def write(kind, name, data):
    d = os.path.join(HERE, "corpus", kind)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def main():
    fixtures = sys.argv[1]
    picks = {"ntfs-c4096": [85, 87, 89], "ntfs-c512": [64], "ntfs-s4096": [64]}
    for name, records in picks.items():
        img = open(os.path.join(fixtures, name + ".img"), "rb").read()
        cluster, mft_lcn, size = geometry(img)
        start = mft_lcn * cluster
        write("volume", name, img[:start + 16 * size])
        for n in records:
            recs = img[start + n * size:start + (n + 4) * size]
            # The record target uses 1024-byte records: take the first 4 KiB.
            write("record", "%s-%d" % (name, n), recs[:4096])
            for i, runs in enumerate(data_runs(recs[:size])):
                write("runlist", "%s-%d-%d" % (name, n, i), runs)
    img = open(os.path.join(fixtures, "ntfs-c4096.img"), "rb").read()
    cluster, mft_lcn, size = geometry(img)
    for n in range(64, 128):
        runs = compressed_data(img[mft_lcn * cluster + n * size:mft_lcn * cluster + (n + 1) * size])
        if runs and runs[0][0] is not None and runs[0][1] < 16:
            lcn, length = runs[0]
            write("lznt1", "ntfs-c4096-%d" % n, img[lcn * cluster:(lcn + length) * cluster])


if __name__ == "__main__":
    main()
