#!/usr/bin/python3
"""A device endpoint of the WebSocket link written apart from the library and the simulator:
Python's websockets server, envelopes read and written by hand from the protobuf wire rules.

Prints "listening port=<P>" once it serves 127.0.0.1:P. Then reads commands from stdin, one a
line, each answered by one "ok ..." or "err ..." line; "event ..." lines report what it saw:
  event open path=<p> host=<h> protocol=<subprotocol> origin=<o or ->
  event msg seq=<n> type=<n> sub_type=<n> len=<payload length>
  event closed code=<n>
Commands (to the latest connection):
  hold <n>                           keep the next n requests, then answer them in reverse order
  notify <sub_type> <hex payload>    one notification
  pair <sub_type> <hex head> <hex frame>   a media head notification, then the raw frame
  fragments <n> <sub_type> <hex payload>   one notification sent as n WebSocket fragments
  text <sub_type> <ascii payload>    one notification sent as a text message
  close <code> [<hex reason>]        close the connection with that status
  quit
Requests are answered with a response of the same seq and sub_type carrying the request's
payload back.
"""
import asyncio
import sys

import websockets


def varint(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def read_varint(data, pos):
    shift = 0
    value = 0
    while True:
        if pos >= len(data):
            raise ValueError("truncated varint")
        byte = data[pos]
        pos += 1
        value |= (byte & 0x7F) << shift
        if not byte & 0x80:
            return value, pos
        shift += 7


def envelope(seq, kind, sub_type, payload):
    """CommonMessage: seq = 1, type = 2, sub_type = 3 (varints), payload = 5 (bytes)."""
    out = b""
    if seq:
        out += b"\x08" + varint(seq)
    if kind:
        out += b"\x10" + varint(kind)
    if sub_type:
        out += b"\x18" + varint(sub_type)
    if payload:
        out += b"\x2a" + varint(len(payload)) + payload
    return out


def parse_envelope(data):
    fields = {1: 0, 2: 0, 3: 0, 5: b""}
    pos = 0
    while pos < len(data):
        key, pos = read_varint(data, pos)
        number, wire = key >> 3, key & 7
        if wire == 0:
            value, pos = read_varint(data, pos)
        elif wire == 2:
            length, pos = read_varint(data, pos)
            value = data[pos:pos + length]
            pos += length
        else:
            raise ValueError("wire type %d" % wire)
        fields[number] = value
    return fields[1], fields[2], fields[3], fields[5]


class Peer:
    def __init__(self):
        self.latest = None
        self.hold = 0
        self.held = []

    def emit(self, line):
        sys.stdout.write(line + "\n")
        sys.stdout.flush()

    async def serve(self, ws, path=None):
        self.latest = ws
        headers = ws.request_headers
        self.emit("event open path=%s host=%s protocol=%s origin=%s" % (
            ws.path, headers.get("Host", ""), ws.subprotocol or "", headers.get("Origin", "-")))
        try:
            async for message in ws:
                data = message.encode() if isinstance(message, str) else message
                try:
                    seq, kind, sub_type, payload = parse_envelope(data)
                except ValueError:
                    self.emit("event garbled len=%d" % len(data))
                    continue
                self.emit("event msg seq=%d type=%d sub_type=%d len=%d" % (seq, kind, sub_type, len(payload)))
                if kind != 0:
                    continue
                answer = envelope(seq, 1, sub_type, payload)
                if self.hold:
                    self.held.append(answer)
                    self.hold -= 1
                    if not self.hold:
                        for held in reversed(self.held):
                            await ws.send(held)
                        self.held = []
                else:
                    await ws.send(answer)
        except websockets.ConnectionClosed:
            pass
        self.emit("event closed code=%s" % (ws.close_code,))

    async def command(self, line):
        args = line.split()
        if not args:
            return "err empty"
        name = args[0]
        ws = self.latest
        if name == "quit":
            return "ok quit"
        if name == "hold" and len(args) == 2:
            self.hold = int(args[1])
            return "ok hold"
        if ws is None:
            return "err no connection"
        if name == "notify" and len(args) in (2, 3):
            await ws.send(envelope(0, 2, int(args[1]), bytes.fromhex(args[2]) if len(args) == 3 else b""))
            return "ok notify"
        if name == "pair" and len(args) == 4:
            await ws.send(envelope(0, 2, int(args[1]), bytes.fromhex(args[2])))
            await ws.send(bytes.fromhex(args[3]))
            return "ok pair"
        if name == "fragments" and len(args) == 4:
            whole = envelope(0, 2, int(args[2]), bytes.fromhex(args[3]))
            n = int(args[1])
            step = (len(whole) + n - 1) // n
            await ws.send([whole[i:i + step] for i in range(0, len(whole), step)])
            return "ok fragments"
        if name == "text" and len(args) == 3:
            await ws.send(envelope(0, 2, int(args[1]), args[2].encode()).decode())
            return "ok text"
        if name == "close" and len(args) in (2, 3):
            reason = bytes.fromhex(args[2]).decode() if len(args) == 3 else ""
            await ws.close(int(args[1]), reason)
            return "ok close"
        return "err unknown " + line


async def main():
    peer = Peer()
    # No pings of its own (the client's are answered): what keeps the link alive is the client.
    server = await websockets.serve(peer.serve, "127.0.0.1", 0, subprotocols=["dumb-increment-protocol"],
                                    ping_interval=None, max_size=None)
    port = server.sockets[0].getsockname()[1]
    peer.emit("listening port=%d" % port)
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            break
        reply = await peer.command(line.decode().strip())
        peer.emit(reply)
        if reply == "ok quit":
            break
    server.close()


if __name__ == "__main__":
    asyncio.run(main())
