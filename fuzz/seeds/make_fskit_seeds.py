#!/usr/bin/env python3
"""Writes the seed inputs of the frame and request fuzz targets of the volume protocol.

frame seeds: one byte that picks how many bytes each read brings (that byte plus one), then frames
as they cross the socket: a u32 little-endian header length, a u32 little-endian payload length,
the JSON header and the payload. request seeds: one request header's JSON text.
Run from anywhere; the seeds go next to this script:  python3 fuzz/seeds/make_fskit_seeds.py
"""
import json
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def header(seq, op, **fields):
    return json.dumps({"seq": seq, "op": op, **fields}, separators=(",", ":")).encode()


def frame(head, payload=b""):
    return struct.pack("<II", len(head), len(payload)) + head + payload


# Requests whose fields cover every kind the reader takes: ids, names, optional numbers given and
# null, a policy as a name and as a one-key map, a list of ids, a secret, and the refused forms.
REQUESTS = {
    "hello": header(1, "hello"),
    "getattr_index": b'{"seq":2,"op":2,"id":2}',
    "lookup": header(3, "lookup", dir=2, name="a \"quoted\" name"),
    "rename": header(4, "rename", from_dir=2, from_name="a", to_dir=3, to_name="b"),
    "read": header(5, "read", id=5, offset=4096, len=65536),
    "write": header(6, "write", id=5, offset=0),
    "set_times": header(7, "set_times", id=5, modified_ms=None, created_ms=1700000000000),
    "setxattr": header(8, "setxattr", id=5, name="user.a", policy="must_create"),
    "setxattr_map": b'{"seq":9,"op":"setxattr","id":5,"name":"a","policy":{"must_replace":null}}',
    "item_states": header(10, "item_states", ids=[2, 3, 4, 18446744073709551615]),
    "set_token": header(11, "set_token", token="t"),
    "resolve": header(12, "resolve", path="a//./b/c/"),
    "set_mode": header(13, "set_mode", id=5, mode=0o100644),
    "authenticate": header(14, "authenticate", nonce="00" * 32),
    "dup_seq": b'{"seq":1,"seq":2,"op":"hello"}',
    "array_seq": b"[9]",
    "negative_offset": header(15, "read", id=5, offset=-1, len=1),
}

FRAMES = {
    # Whole frames read one byte at a time.
    "hello": b"\x00" + frame(REQUESTS["hello"]),
    # A header and a payload, three bytes per read.
    "write": b"\x02" + frame(REQUESTS["write"], b"payload bytes"),
    # Three frames back to back in large reads, as a client that pipelines sends them.
    "pipelined": b"\xff" + frame(REQUESTS["hello"]) + frame(REQUESTS["lookup"]) + frame(REQUESTS["read"]),
    # A frame whose header announces one byte more than the limit.
    "too_large": b"\x07" + struct.pack("<II", 64 * 1024 * 1024 + 1, 0) + b"{}",
    # An end inside the second frame's header.
    "cut_short": b"\x04" + frame(REQUESTS["hello"]) + frame(REQUESTS["lookup"])[:12],
    # An empty header and an empty payload.
    "empty": b"\x00" + frame(b""),
}


def write(folder, seeds):
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


def main():
    write(os.path.join(HERE, "frame"), FRAMES)
    write(os.path.join(HERE, "request"), REQUESTS)


if __name__ == "__main__":
    main()
