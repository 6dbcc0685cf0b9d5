#!/usr/bin/python3
"""Writes the seed corpora of the device library's fuzz targets (tlv, kcp_handle, common_message,
ws_message, service_answer). Protobuf and KCP bytes are written out by hand from the wire formats,
not through the library, so the seeds are also an outside view of what the links read.

    tests/fuzz/make_velmo_seeds.py      (run from anywhere; rewrites the files it owns)
"""
import base64
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def varint(v):
    out = bytearray()
    while v >= 0x80:
        out.append((v & 0x7F) | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def field(n, data):
    return varint(n << 3 | 2) + varint(len(data)) + data


def num(n, v):
    return varint(n << 3) + varint(v)


def zigzag(n, v):
    return num(n, (v << 1) ^ (v >> 63))


def message(seq, kind, sub_type, payload=b""):
    out = b""
    if seq:
        out += num(1, seq)
    if kind:
        out += num(2, kind)
    out += num(3, sub_type)
    if payload:
        out += field(5, payload)
    return out


def tlv(kind, payload):
    return struct.pack("<HI", kind, len(payload)) + payload


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


common_ok = field(1, num(1, 0) + field(2, b"ok"))
screen = field(1, field(2, b"fine")) + field(2, num(1, 1080) + num(2, 2400))
ime_status = field(1, b"hi") + num(2, 1) + num(3, 2) + num(4, 3) + field(5, b"pkg") + num(6, 1)
stream_info = field(1, num(1, 640) + num(2, 360)) + field(2, num(1, 2) + num(2, 48000))
video_head = zigzag(1, 123456) + zigzag(2, 16) + num(3, 1) + zigzag(5, 8)
audio_head = zigzag(1, 123470) + zigzag(2, 20) + zigzag(5, 3)
messages = {
    "answer_seq1_screen": message(1, 1, 40015, screen),
    "answer_seq2_common": message(2, 1, 40003, common_ok),
    "answer_seq3_ime": message(3, 1, 10008, field(2, ime_status)),
    "answer_unknown_seq": message(99, 1, 40015, screen),
    "notify_kickout": message(0, 2, 1, num(1, 2)),
    "notify_ime": message(0, 2, 10002, ime_status),
    "notify_clip": message(0, 2, 10001, field(1, b"copied") + zigzag(2, 5)),
    "notify_stream_info": message(0, 2, 20001, stream_info),
    "notify_video_head": message(0, 2, 20002, video_head),
    "notify_active_package": message(0, 2, 40016, field(1, b"com.game.x")),
    "notify_push": message(0, 2, 40015, num(1, 6) + field(2, b"text")),
    "golden_bytes_payload": bytes.fromhex("2a01ff"),
    "garbled": b"\xff\xff\xff\xff\x0f",
}
for name, data in messages.items():
    write("common_message", name, data)

# The stream of a link: a login answer, a video head and its frame, a notification; split 7 bytes
# at a time, and whole.
stream = (tlv(0xFFFF, message(1, 1, 1, common_ok)) + tlv(0xFFFF, message(0, 2, 20002, video_head)) +
          tlv(1046, b"\x00\x00\x00\x01\x65\xff\x00\x7f") + tlv(0xFFFD, struct.pack("<IQ", 7, 99)))
write("tlv", "stream_step7", bytes([6]) + stream)
write("tlv", "stream_whole", bytes([255]) + stream)
write("tlv", "huge_length", bytes([0]) + struct.pack("<HI", 0xFFFF, 0xFFFFFFF0) + b"abc")
write("tlv", "partial_tail", bytes([2]) + stream[:-3])


# KCP segments: conv, cmd, frg, wnd, ts, sn, una, len, data (little endian).
def segment(conv, cmd, sn, una, data=b"", frg=0, wnd=256, ts=1000):
    return struct.pack("<IBBHIIII", conv, cmd, frg, wnd, ts, sn, una, len(data)) + data


def datagrams(*items):
    out = b""
    for d in items:
        out += struct.pack("<H", len(d)) + d
    return out


conv = 0x01020304
push0 = segment(conv, 81, 0, 0, tlv(0xFFFF, message(1, 1, 1, common_ok)))
push1 = segment(conv, 81, 1, 0, tlv(1046, b"\x00\x00\x00\x01\x65"))
write("kcp_handle", "in_order", datagrams(push0, push1))
write("kcp_handle", "reordered", datagrams(push1, push0))
write("kcp_handle", "ack_and_wask", datagrams(segment(conv, 82, 0, 1), segment(conv, 83, 0, 0), push0))
write("kcp_handle", "send_then_ack", struct.pack("<H", 0x8000 | 0x0520) + datagrams(segment(conv, 82, 0, 1)))
write("kcp_handle", "fragments", datagrams(segment(conv, 81, 0, 0, b"ab", frg=1), segment(conv, 81, 1, 0, b"cd")))
write("kcp_handle", "length_past_end", datagrams(segment(conv, 81, 0, 0, b"abcd")[:-2]))

# Datagrams to a session: kind 0 system messages (conv, then a frame header), kind 1 KCP, kind 3
# an MTU echo, kind 2 and unknown kinds.
def system(kind_type, payload):
    return b"\x00" + struct.pack("<I", conv) + tlv(kind_type, payload)


kcp = lambda seg: b"\x01" + seg  # noqa: E731
write("kcp_session", "system_messages",
      datagrams(system(1, struct.pack("<I", 40)), system(2, struct.pack("<f", 0.25)), system(3, b""),
                system(4, struct.pack("<II", 100, 50)), system(4, struct.pack("<II", 150, 50))))
write("kcp_session", "stream", datagrams(kcp(push0), kcp(push1), kcp(segment(conv, 82, 0, 2))))
write("kcp_session", "heart_and_mtu",
      datagrams(kcp(segment(conv, 81, 0, 0, tlv(0xFFFD, struct.pack("<IQ", 1, 5)))), b"\x03" + b"\x00" * 767))
write("kcp_session", "frame_too_long", datagrams(kcp(segment(conv, 81, 0, 0, struct.pack("<HI", 0xFFFF, 0x7FFFFFFF)))))
write("kcp_session", "odd_kinds", datagrams(b"\x02abc", b"\x09", b"", b"\x00\x01\x02"))

# WebSocket chunks: [flags][remaining][length][bytes]; flags 1 first, 2 final, 4 large hint.
def chunk(first, final, data, remaining=0, large=False):
    flags = (1 if first else 0) | (2 if final else 0) | (4 if large else 0)
    return bytes([flags, remaining, len(data)]) + data


head = message(0, 2, 20002, video_head)
frame = b"\x00\x00\x00\x01\x65\xff\x00\x7f"
write("ws_message", "head_then_frame", chunk(True, True, head) + chunk(True, True, frame))
write("ws_message", "fragments",
      chunk(True, False, head[:5], len(head) - 5) + chunk(False, True, head[5:]) + chunk(True, True, frame))
write("ws_message", "too_large_hint", chunk(True, False, b"abc", 200, large=True) + chunk(True, True, head))
write("ws_message", "audio_pair", chunk(True, True, message(0, 2, 20003, audio_head)) + chunk(True, True, b"\xf8\x01\x02"))

# Service answers: [mode][piece][bytes].
def http(body, status="200 OK", chunked=False):
    if chunked:
        mid = len(body) // 2
        framed = b"%x\r\n%s\r\n%x\r\n%s\r\n0\r\n\r\n" % (mid, body[:mid], len(body) - mid, body[mid:])
        return b"HTTP/1.1 " + status.encode() + b"\r\nTransfer-Encoding: chunked\r\n\r\n" + framed
    return b"HTTP/1.1 " + status.encode() + b"\r\nContent-Length: %d\r\n\r\n" % len(body) + body


dns = b'{"code":0,"data":["10.1.2.3","not-an-ip","192.0.2.7"]}'
region = b'{"code":0,"data":{"ip":"198.51.100.20","region":"x"}}'
address_plain = b'{"publicIp":"203.0.113.9","accessPort":9000}'
write("service_answer", "http_dns", bytes([0, 9]) + http(dns))
write("service_answer", "http_dns_chunked", bytes([0, 3]) + http(dns, chunked=True))
write("service_answer", "http_error", bytes([0, 16]) + http(b"busy", status="503 Service Unavailable"))
write("service_answer", "ip_region_body", bytes([1, 0]) + region)
write("service_answer", "dns_refused_body", bytes([1, 0]) + b'{"code":7,"message":"no"}')
write("service_answer", "address_plain", bytes([2, 0]) + address_plain)
write("service_answer", "address_plain_lower", bytes([2, 0]) + b'{"PublicIp":"203.0.113.9","AccessPort":70000}')
write("service_answer", "address_bad_base64", bytes([1, 0]) + b'{"code":0,"msg":"ok","data":"Zg=="}')
