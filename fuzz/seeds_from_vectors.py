#!/usr/bin/env python3
"""Writes the fuzz seeds that come from the golden vectors: run it after
vectors are added (python3 fuzz/seeds_from_vectors.py [VECTORS_DIR]) and
commit the vec-* files it writes.

  fuzz/codec/corpus/vec-NAME   flavour byte (0 value, 1 attribute, 2 ACS,
                               3 none, from the message's "objflag") and the
                               root attribute's payload, the harness's input
  fuzz/blob/corpus/vec-NAME    the root attribute as it is
  fuzz/ubusd/corpus/vec-NAME   the add/lookup/invoke/reply session of the
                               add-lookup-invoke-reply seed, with the
                               vector's payload as the invoke's and the
                               reply's DATA
  fuzz/polld/corpus/vec-NAME   selector byte 0 (the record's SubOper 0x4) and
                               the root attribute's payload, the polling
                               decoder harness's input
  fuzz/web/corpus/notify/vec-NAME,
  fuzz/web/corpus/flat/vec-NAME,
  fuzz/web/corpus/wsd/vec-NAME  the root attribute's payload (the harnesses
                               put their own table root around it); the
                               notify, flat and wsd decoders read any
                               message's top level, so every vector serves
                               each of them

Only vectors up to MAX_SEED bytes are used: larger ones are made of the same
objects as their reply parts, which are vectors of their own. A seed longer
than its target's MAX_LEN (MAX_LEN below, as in the target's CMakeLists.txt;
cmake refuses a stored input over it) is not written, and an old copy of it
is removed.
"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
MAX_SEED = 24 * 1024
UBUS_ATTR_DATA = 7
MAX_LEN = {
    "codec": 24576,
    "blob": 8192,
    "ubusd": 8192,
    "polld": 24576,
    os.path.join("web", "corpus", "notify"): 8192,
    os.path.join("web", "corpus", "flat"): 8192,
    os.path.join("web", "corpus", "wsd"): 24576,
}


def flavour_byte(payload):
    """The harness's flavour selector for the first INT32 at the top level."""
    pos = 0
    while pos + 4 <= len(payload):
        word = struct.unpack(">I", payload[pos:pos + 4])[0]
        length = word & 0xFFFFFF
        if length < 4:
            break
        attr_type = (word >> 24) & 0x7F
        if attr_type == 5:  # INT32: value after the name header
            name_len = struct.unpack(">H", payload[pos + 4:pos + 6])[0]
            hdr = (2 + name_len + 1 + 3) & ~3
            value = struct.unpack(">I", payload[pos + 4 + hdr:pos + 8 + hdr])[0]
            if value & 0x147:
                return 0
            if value & 0x8:
                return 1
            if value & 0x10:
                return 2
            return 3
        pos += (length + 3) & ~3
    return 0


def pad(n):
    return (n + 3) & ~3


def attr(attr_id, payload):
    raw = 4 + len(payload)
    return struct.pack(">I", (attr_id << 24) | raw) + payload + b"\0" * (pad(raw) - raw)


def split_attrs(data):
    out = []
    pos = 0
    while pos + 4 <= len(data):
        word = struct.unpack(">I", data[pos:pos + 4])[0]
        raw = word & 0xFFFFFF
        out.append(((word >> 24) & 0x7F, data[pos + 4:pos + raw]))
        pos += pad(raw)
    return out


def with_data(chunk, new_data):
    """A ubus message (8-byte header, root attribute) with its DATA replaced."""
    hdr, root = chunk[:8], chunk[8:]
    attrs = split_attrs(root[4:])
    if not any(a == UBUS_ATTR_DATA for a, _ in attrs):
        return chunk
    body = b"".join(attr(a, new_data if a == UBUS_ATTR_DATA else p) for a, p in attrs)
    return hdr + attr(0, body)


def ubusd_seed(template, payload):
    out = b""
    pos = 0
    while pos < len(template):
        op = template[pos]
        pos += 1
        if (op & 0xC0) == 0xC0:
            out += bytes([op])
            continue
        n = template[pos] | template[pos + 1] << 8
        chunk = template[pos + 2:pos + 2 + n]
        pos += 2 + n
        chunk = with_data(chunk, payload)
        out += bytes([op]) + struct.pack("<H", len(chunk)) + chunk
    return out


def main():
    vectors = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "tests", "data", "vectors")
    with open(os.path.join(HERE, "ubusd", "corpus", "add-lookup-invoke-reply"), "rb") as f:
        template = f.read()
    for name in sorted(os.listdir(vectors)):
        if not name.endswith(".blob"):
            continue
        with open(os.path.join(vectors, name), "rb") as f:
            blob = f.read()
        if len(blob) < 4 or len(blob) > MAX_SEED:
            continue
        payload = blob[4:]
        seed = "vec-" + name[:-5]
        targets = {
            "codec": bytes([flavour_byte(payload)]) + payload,
            "blob": blob,
            "ubusd": ubusd_seed(template, payload),
            "polld": bytes([0]) + payload,
            os.path.join("web", "corpus", "notify"): payload,
            os.path.join("web", "corpus", "flat"): payload,
            os.path.join("web", "corpus", "wsd"): payload,
        }
        for target, data in targets.items():
            folder = target if os.sep in target else os.path.join(target, "corpus")
            path = os.path.join(HERE, folder, seed)
            if len(data) > MAX_LEN[target]:
                if os.path.exists(path):
                    os.remove(path)
                continue
            with open(path, "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
