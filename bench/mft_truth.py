"""A small reader of an NTFS image's MFT for the benchmark manifests: the
state, names and data runs of a record, read without the engine under test
so that its answers can be checked against the bytes on disk."""
import struct


class Image:
    def __init__(self, path, mft_runs=None):
        """mft_runs: (vcn, lcn, length) of the $MFT to read records through,
        instead of the image's own (a former $MFT, before a format)."""
        self.f = open(path, "rb")
        boot = self.read(0, 512)
        sector = struct.unpack_from("<H", boot, 0x0B)[0]
        self.cluster = sector * boot[0x0D]
        mft_lcn = struct.unpack_from("<q", boot, 0x30)[0]
        c = struct.unpack_from("<b", boot, 0x40)[0]
        self.record_size = c * self.cluster if c > 0 else 1 << -c
        rec0 = self.fixup(self.read(mft_lcn * self.cluster, self.record_size))
        self.mft_runs = mft_runs or [r for r in self.attributes(rec0) if r["type"] == 0x80 and not r["name"]][0]["runs"]

    def close(self):
        self.f.close()

    def read(self, offset, size):
        self.f.seek(offset)
        return self.f.read(size)

    def fixup(self, rec):
        rec = bytearray(rec)
        usa_off, usa_count = struct.unpack_from("<HH", rec, 4)
        for i in range(1, usa_count):
            end = i * 512 - 2
            if end + 2 <= len(rec) and usa_off + 2 * i + 2 <= len(rec):
                rec[end:end + 2] = rec[usa_off + 2 * i:usa_off + 2 * i + 2]
        return bytes(rec)

    def record(self, number):
        """(in_use, sequence, attributes) of an MFT record, or None."""
        offset = number * self.record_size
        vcn, within = divmod(offset, self.cluster)
        for start, lcn, length in self.mft_runs:
            if start <= vcn < start + length:
                rec = self.read((lcn + vcn - start) * self.cluster + within, self.record_size)
                if rec[:4] != b"FILE":
                    return None
                rec = self.fixup(rec)
                flags = struct.unpack_from("<H", rec, 22)[0]
                base = struct.unpack_from("<Q", rec, 32)[0]
                if base:
                    return None
                return bool(flags & 1), struct.unpack_from("<H", rec, 16)[0], self.attributes(rec)
        return None

    @staticmethod
    def attributes(rec):
        out = []
        off = struct.unpack_from("<H", rec, 20)[0]
        while off + 16 <= len(rec):
            typ, length = struct.unpack_from("<II", rec, off)
            if typ == 0xFFFFFFFF or length < 16 or off + length > len(rec):
                break
            nonres, name_len, name_off = rec[off + 8], rec[off + 9], struct.unpack_from("<H", rec, off + 10)[0]
            name = rec[off + name_off:off + name_off + 2 * name_len].decode("utf-16-le", "replace")
            a = dict(type=typ, name=name, resident=not nonres)
            if nonres:
                low, runs_off = struct.unpack_from("<q", rec, off + 16)[0], struct.unpack_from("<H", rec, off + 32)[0]
                a["low_vcn"] = low
                a["size"] = struct.unpack_from("<q", rec, off + 48)[0]
                a["runs"] = decode_runs(rec[off + runs_off:off + length], low)
            else:
                vlen, voff = struct.unpack_from("<IH", rec, off + 16)
                a["value"] = rec[off + voff:off + voff + vlen]
            out.append(a)
            off += length
        return out


def decode_runs(data, vcn=0):
    """[(vcn, lcn or None for sparse, length)]"""
    runs, pos, lcn = [], 0, 0
    while pos < len(data) and data[pos]:
        h = data[pos]
        ln, lo = h & 15, h >> 4
        pos += 1
        length = int.from_bytes(data[pos:pos + ln], "little")
        pos += ln
        if lo:
            lcn += int.from_bytes(data[pos:pos + lo], "little", signed=True)
            runs.append((vcn, lcn, length))
        else:
            runs.append((vcn, None, length))
        pos += lo
        vcn += length
    return runs


def file_name(attrs):
    """The Win32 (or POSIX) name of a record, else its last name."""
    best = None
    for a in attrs:
        if a["type"] == 0x30 and a["resident"] and len(a["value"]) >= 66:
            v = a["value"]
            name = v[66:66 + 2 * v[64]].decode("utf-16-le", "replace")
            if v[65] & 1 or v[65] == 0:
                return name
            best = name
    return best


def data_runs(attrs):
    """The unnamed $DATA's runs, or None when resident, absent or continued
    in extension records (an attribute list)."""
    if any(a["type"] == 0x20 for a in attrs):
        return None
    for a in attrs:
        if a["type"] == 0x80 and not a["name"]:
            return None if a["resident"] else a["runs"]
    return None
