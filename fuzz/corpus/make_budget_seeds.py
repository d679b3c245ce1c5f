#!/usr/bin/env python3
"""Writes the decode-budget seeds of the NUSP fuzz targets: inputs that are
small on the wire but would build hundreds of MiB to GiB of decoded
elements. Run from the top of the tree: python3 fuzz/corpus/make_budget_seeds.py"""
import os

MIB16 = 16 * 1024 * 1024


def uvarint(v):
    out = bytearray()
    while v >= 0x80:
        out.append((v & 0x7F) | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def lz4_length(n):
    # Extension bytes of a token nibble that reached 15.
    out = bytearray()
    while n >= 255:
        out.append(255)
        n -= 255
    out.append(n)
    return bytes(out)


def null_list_record(path):
    """A compressed record whose 16 MiB body is one field holding a list of
    nulls: one sequence (the head and a zero as literals, then a match at
    offset 1 repeating the zero to the end of the body)."""
    head = bytes([1, 0]) + uvarint(len(path)) + path + bytes([14])
    count = MIB16 - len(head) - 4
    head += uvarint(count)
    assert len(head) + count == MIB16
    literals = head + b"\0"
    match = MIB16 - len(literals)
    lit_nib = min(len(literals), 15)
    ml = match - 4
    token = bytes([(lit_nib << 4) | min(ml, 15)])
    block = token
    if len(literals) >= 15:
        block += lz4_length(len(literals) - 15)
    block += literals + bytes([1, 0])
    if ml >= 15:
        block += lz4_length(ml - 15)
    return b"NU\x01\0\0\x01\0\0" + MIB16.to_bytes(4, "little") + block


def frame_header(kind, method, flags):
    return bytes([1, kind, method, flags]) + (9).to_bytes(8, "little")


def write(target, name, data):
    d = os.path.join("fuzz", "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


rec = null_list_record(b"Device.DeviceInfo.HostName")
write("nusp_record_fuzz", "budget-null-list", rec)
write("nusp_request_frame_fuzz", "budget-set-null-list",
      frame_header(1, 2, 0x01) + b"\0" + uvarint(len(rec)) + rec)
get = frame_header(1, 1, 0)
get += uvarint(MIB16 - len(get) - 4)
write("nusp_request_frame_fuzz", "budget-empty-paths", get + bytes(MIB16 - len(get)))
resp = frame_header(2, 1, 0x04) + b"\0"
resp += uvarint(MIB16 - len(resp) - 4)
write("nusp_response_frame_fuzz", "budget-empty-paths", resp + bytes(MIB16 - len(resp)))
