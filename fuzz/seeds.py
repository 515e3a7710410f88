#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into fuzz/corpus/<target>/.

The seeds are small, valid inputs that reach each surface's main paths; the fuzzer
mutates from there. Run it again after changing a seed; the files are kept in the
repository so that CI starts from the same corpus. Other files in the corpus are
inputs that once found a fault; they stay as they are."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
TOKEN = "fuzz-token"  # fuzz/agent.h: kAdminToken
IMAGE = "/ovirt-engine/api/images/t1"
PATCH = '{"op":"zero","offset":0,"size":4096,"x":1}'
DESCRIPTOR = ('{"transfer_id":"t1","direction":"upload","nbd_uri":"nbd+unix:///?socket=/x",'
              '"size":1048576,"source_format":"raw","extents":[{"start":0,"length":4096,"zero":false},null]}')


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def http1_seeds():
    reg = (f"POST /internal/agent/transfers/t1/descriptor HTTP/1.1\r\nHost: a\r\n"
           f"X-Vexlin-Admin-Token: {TOKEN}\r\nContent-Length: {len(DESCRIPTOR)}\r\n\r\n{DESCRIPTOR}")
    seeds = {
        "get_range": f"GET {IMAGE} HTTP/1.1\r\nHost: a\r\nRange: bytes=0-511\r\n\r\n",
        "register_then_put": reg + f"PUT {IMAGE} HTTP/1.1\r\nHost: a\r\nContent-Range: bytes 512-515/1024\r\n"
                                   "Content-Length: 4\r\n\r\nabcd",
        "chunked_put_expect": reg + f"PUT {IMAGE} HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n"
                                    "Transfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n",
        "patch": reg + f"PATCH {IMAGE} HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n"
                       f"Content-Length: {len(PATCH)}\r\n\r\n{PATCH}",
        "pipelined": f"HEAD {IMAGE} HTTP/1.1\r\nHost: a\r\n\r\nOPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n"
                     f"GET /internal/agent/health?admin_token={TOKEN} HTTP/1.1\r\nHost: a\r\n\r\n"
                     f"GET {IMAGE}/extents HTTP/1.0\r\n\r\n",
        "close_transfer": f"POST /internal/agent/transfers/t1/close HTTP/1.1\r\nHost: a\r\n"
                          f"X-Vexlin-Admin-Token: {TOKEN}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
        "lease": f"POST /internal/agent/lease HTTP/1.1\r\nHost: a\r\nX-Vexlin-Admin-Token: {TOKEN}\r\n"
                 "Content-Length: 2\r\n\r\n{}",
    }
    for i, (name, text) in enumerate(seeds.items()):
        write("http1_fuzz", name, bytes([i * 37 % 256]) + text.encode())


def hpack_int(value, prefix_bits, first):
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first | value])
    out = [first | limit]
    value -= limit
    while value >= 128:
        out.append(value % 128 + 128)
        value //= 128
    out.append(value)
    return bytes(out)


def hpack(headers):
    """Literal header fields without indexing, new names, no Huffman coding."""
    out = b""
    for name, value in headers:
        out += b"\x00" + hpack_int(len(name), 7, 0) + name.encode() + hpack_int(len(value), 7, 0) + value.encode()
    return out


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def http2_seeds():
    settings = frame(0x4, 0, 0, struct.pack(">HI", 0x4, 65535))
    def req(method, path, stream, extra=(), end=True):
        fields = [(":method", method), (":scheme", "https"), (":authority", "a"), (":path", path)]
        return frame(0x1, 0x4 | (0x1 if end else 0), stream, hpack(fields + list(extra)))
    seeds = {
        "get_range": settings + req("GET", IMAGE, 1, [("range", "bytes=0-99")]),
        "register": settings + req("POST", "/internal/agent/transfers/t1/descriptor", 1,
                                   [("x-vexlin-admin-token", TOKEN)], end=False)
                    + frame(0x0, 0x1, 1, DESCRIPTOR.encode()),
        "put_body": settings + req("PUT", IMAGE, 1, [("content-range", "bytes 0-3/4"), ("content-length", "4")],
                                   end=False) + frame(0x0, 0x0, 1, b"ab") + frame(0x0, 0x1, 1, b"cd"),
        "many_streams": settings + b"".join(req("GET", "/internal/agent/health", s,
                                                [("x-vexlin-admin-token", TOKEN)]) for s in (1, 3, 5))
                        + frame(0x3, 0, 3, struct.pack(">I", 8)) + frame(0x6, 0, 0, b"12345678")
                        + frame(0x8, 0, 0, struct.pack(">I", 1 << 20)),
        "patch_then_goaway": settings + req("PATCH", IMAGE, 1, [], end=False)
                             + frame(0x0, 0x1, 1, b'{"op":"flush"}') + frame(0x7, 0, 0, struct.pack(">II", 0, 0)),
    }
    for i, (name, data) in enumerate(seeds.items()):
        write("http2_fuzz", name, bytes([i * 53 % 256]) + data)


def json_seeds():
    seeds = {
        "descriptor": DESCRIPTOR,
        "patch": '{"op":"zero","offset":512,"length":1024}',
        "patch_synonyms": '{"action":"DISCARD","start":1,"size":2}  trailing',
        "null": "null",
        "escapes": '{"transfer_id":"a\\u00e9\\ud83d\\ude00\\n\\"","Direction":"Download","SIZE":-9223372036854775808}',
        "nested": '{"x":[[[{"y":[1.5e300,-0,true,false,null]}]]],"extents":[]}',
        "type_fault": '{"size":"12","op":5}',
        "dirty_bitmap": '{"dirty_bitmap":"b0","Dirty_Bitmap":[1,{"a":null}],"dirty_bitmap":"a\\u0001"}',
    }
    for i, (name, text) in enumerate(seeds.items()):
        write("json_fuzz", name, bytes([i * 29 % 256]) + text.encode())


def ranges_seeds():
    seeds = {
        "open_range": (100, "bytes=10-"),
        "closed_range": (1 << 20, "bytes= 0 - 511 "),
        "content_range": (4096, "bytes 1048576-2097151/4194304"),
        "target_query": (7, "/ovirt-engine/api/images/a%20b?admin_token=x&y=%2B+1&&z"),
        "absolute": (0, "http://host:1/a/b?c=d"),
        "authority": (3, "host:443"),
    }
    for name, (size, text) in seeds.items():
        write("ranges_fuzz", name, struct.pack("<q", size) + text.encode())


def settings_seeds():
    unset = "\x01"
    seeds = {
        "flags_only": [unset] * 7 + ["-listen=127.0.0.1:1", "--max-read-bytes", "65536", "-plain-http=false"],
        "env_only": [":1", "T", "/c", "/k", "uuid", "123", "false"],
        "help": [unset, "T"] + [unset] * 5 + ["-help"],
        "bad_flag": [unset] * 7 + ["-plain-http", "yes", "-nope"],
        "stop_at_dashes": ["", "", "", "", "", "x", "1"] + ["--", "-listen=:2"],
    }
    for name, fields in seeds.items():
        write("settings_fuzz", name, "\0".join(fields))


if __name__ == "__main__":
    http1_seeds()
    http2_seeds()
    json_seeds()
    ranges_seeds()
    settings_seeds()
