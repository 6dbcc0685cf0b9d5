#!/usr/bin/python3
"""Backend simulator: the device-access, HTTP DNS, IP-region and event-report services on loopback.

Written apart from the client on purpose (its own HTTP server, JSON, AES and HMAC from Python's
standard library and python3-cryptography), so that a mistake in the client's encoding is not
mirrored here.

Start:  backend_sim.py --cert server.pem --key server.key --answer-key <Base64 of 16 bytes>
                       --sign-key <text> [--listeners 2]
It serves HTTPS on 127.0.0.1, one free port per listener (the same services on each, so a test can
give the domestic and the overseas endpoint set a port each), and prints one JSON line on stdout:
    {"ports": [p0, p1, ...]}
Then it reads commands from stdin, one JSON object a line, and answers each with one JSON line:
    {"cmd": "script", "endpoint": "/resolve", "answers": [answer, ...]}   queue answers
    {"cmd": "requests"}        every request so far, in arrival order
    {"cmd": "clear"}           forget requests and queued answers
    {"cmd": "stats"}           {"handshake_failures": n}
    {"cmd": "rsa"}             {"modulus": decimal text, "der_hex": SubjectPublicKeyInfo} of this run's key
    {"cmd": "file", "path": "/downloads/x.tar.xz", "source": "/abs/file"}
                               serve that file's bytes (read now) at that path on GET, as a
                               download host does (application/octet-stream, with its length)
With --store-cert/--store-key/--store-endpoint it also runs the object store of object_store.py
and its proxy (HTTP CONNECT or SOCKS5); the first line then carries "store_port", "proxy_port"
and "store_endpoint" (the endpoint host with the store's port), and the commands "store_script",
"store_requests", "store_clear", "store_release", "store_mode", "store_object" and "store_info"
drive it (see object_store.py).
With --ingest-key it is also a crash-report ingest: POST /api/<project id>/envelope/ takes an
envelope of the service's public format (checked strictly by parse_envelope below, written from the
format's documentation, not from the client): the auth header must carry sentry_version 7 and
that public key. Its record has "ingest": {"project", "problems", "header", "item", "event"}; an
envelope with problems is answered 400 with them, a good one 200 {"id": event_id}. Answers for it
are queued under the endpoint name "/api/envelope" (status, body, delay_ms, drop).
End of stdin stops it.

An answer (every member optional):
    status      HTTP status (200)
    delay_ms    wait before answering
    body        the body, sent as given
    json        an object sent as the JSON body
  device access only (the envelope {"code", "msg", "data"} is built here):
    code, msg   envelope members (0, "success"); "msg": null leaves it out
    payload     an object or a string, PKCS#7 padded, AES-128-ECB encrypted with the answer key
    plain_hex   bytes encrypted as they are (whole blocks, no padding added)
    data        the "data" member as given (no encryption); null leaves it out
  backend API ("/api/..."): body_hex (raw bytes), content_type, pad_to (spaces appended up to that
    many bytes, before compressing: JSON stays JSON), gzip / deflate (compress the body),
    drop (close without answering; with delay_ms a held connection), announce (the Content-Length
    sent, when it differs from the body's: the connection closes after the body, short of it);
    credential: credential (the payload object), key (encrypt under this key), plain (answer
    "envelope" unencrypted). Every credential request is checked: "envelope_problems" in its record.
    One without a non-empty "X-Client-Version" is refused ({"code": 400}) whatever was queued
    (short of a "body" or "json" sent as given).
Without a queued answer each endpoint gives its default answer.
"""

import argparse
import base64
import gzip
import zlib
import hashlib
import hmac
import http.server
import json
import re
import socket
import ssl
import sys
import threading
import time
import urllib.parse

import object_store
from cryptography.hazmat.primitives import padding, serialization
from cryptography.hazmat.primitives.asymmetric import padding as rsa_padding
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

ACCESS = "/sdk/v1/auth/access"
RESOLVE = "/resolve"
IP_REGION = "/api/rest/sys/ip/region"
EVENT = "/client/sdk_log_trace"
FILE_CHECK = "/api/en/dor/user/file/check"
FILE_UPLOAD = "/api/en/dor/user/file/upload"
VERSION_JSON = "/api/en/sys/version-json"
CREDENTIAL = "/api/tw/storage/getCredential"
API_ENDPOINTS = (FILE_CHECK, FILE_UPLOAD, VERSION_JSON, CREDENTIAL)
INGEST = "/api/envelope"  # the queue of the ingest's answers; its paths name the project
INGEST_PATH = re.compile(r"^/api/([0-9]+)/envelope/$")
ENDPOINTS = (ACCESS, RESOLVE, IP_REGION, EVENT, INGEST) + API_ENDPOINTS
ALPHANUMERIC = set("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789")
MAX_CLOCK_SKEW_MS = 300000


class State:
    def __init__(self, answer_key, sign_key, ingest_key=None):
        self.ingest_key = ingest_key
        self.answer_key = answer_key
        self.sign_key = sign_key
        self.lock = threading.Lock()
        self.requests = []
        self.scripts = {e: [] for e in ENDPOINTS}
        self.files = {}
        self.handshake_failures = 0
        # The envelope's server key, made anew each run; the client is given its modulus.
        self.rsa_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)

    def next_answer(self, endpoint):
        with self.lock:
            queue = self.scripts.get(endpoint)
            return queue.pop(0) if queue else None


def encrypt(key, plain, pad=True):
    if pad:
        padder = padding.PKCS7(128).padder()
        plain = padder.update(plain) + padder.finalize()
    encryptor = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    return encryptor.update(plain) + encryptor.finalize()


def expected_signature(sign_key, name, timestamp):
    text = "POST\n/resolve?name=" + name + "&timestamp=" + timestamp
    digest = hmac.new(sign_key.encode(), text.encode(), hashlib.sha256).digest()
    return base64.b64encode(digest).decode()


def access_body(state, answer):
    envelope = {"code": answer.get("code", 0), "msg": answer.get("msg", "success")}
    if envelope["msg"] is None:
        del envelope["msg"]
    if "data" in answer:
        if answer["data"] is not None:
            envelope["data"] = answer["data"]
    elif "plain_hex" in answer:
        cipher = encrypt(state.answer_key, bytes.fromhex(answer["plain_hex"]), pad=False)
        envelope["data"] = base64.b64encode(cipher).decode()
    else:
        payload = answer.get("payload", {"publicIp": "203.0.113.7", "accessPort": 7000})
        plain = payload if isinstance(payload, str) else json.dumps(payload)
        envelope["data"] = base64.b64encode(encrypt(state.answer_key, plain.encode())).decode()
    return json.dumps(envelope)


def aes_cbc(key_text, data, decrypt):
    key = key_text.encode()
    cipher = Cipher(algorithms.AES(key), modes.CBC(key[:16]))
    if decrypt:
        worker = cipher.decryptor()
        padded = worker.update(data) + worker.finalize()
        unpadder = padding.PKCS7(128).unpadder()
        return unpadder.update(padded) + unpadder.finalize()
    padder = padding.PKCS7(128).padder()
    padded = padder.update(data) + padder.finalize()
    worker = cipher.encryptor()
    return worker.update(padded) + worker.finalize()


def check_envelope(state, headers, raw, record):
    """Checks every part of an encrypted request; the AES key when it could be opened at all."""
    problems = []
    record["envelope_problems"] = problems
    if headers.get("X-Client-Type") != "MACOS":
        problems.append("X-Client-Type")
    if headers.get("X-Encrypt-Version") != "orrinpro2":
        problems.append("X-Encrypt-Version")
    if not headers.get("X-Client-Version", "").strip():
        problems.append("X-Client-Version")
    aes_key = None
    try:
        wrapped = base64.b64decode(headers.get("X-Encrypt-Key", ""), validate=True)
        if len(wrapped) != 256:
            raise ValueError("wrapped key length")
        aes_key = state.rsa_key.decrypt(wrapped, rsa_padding.PKCS1v15()).decode()
        if len(aes_key) != 32 or not set(aes_key) <= ALPHANUMERIC:
            raise ValueError("key text")
    except (ValueError, UnicodeDecodeError):
        problems.append("X-Encrypt-Key")
        aes_key = None
    record["aes_key"] = aes_key
    timestamp = headers.get("X-Timestamp", "")
    nonce = headers.get("X-Nonce", "")
    if not (timestamp.isdigit() and len(timestamp) == 13):
        problems.append("X-Timestamp")
    else:
        record["clock_skew_ms"] = int(time.time() * 1000) - int(timestamp)
    if len(nonce) != 16 or not set(nonce) <= ALPHANUMERIC:
        problems.append("X-Nonce")
    expected = hashlib.md5(raw + timestamp.encode() + nonce.encode()).hexdigest()
    if headers.get("X-Signature") != expected:
        problems.append("X-Signature")
    try:
        body = json.loads(raw)
        text = body["encryptData"]
        if list(body.keys()) != ["encryptData"] or not isinstance(text, str):
            raise ValueError("body members")
        # The client's JSON writer escapes every slash; the body must show exactly that.
        if raw.decode() != '{"encryptData":"' + text.replace("/", "\\/") + '"}':
            raise ValueError("body text")
        if aes_key is not None:
            record["payload"] = json.loads(aes_cbc(aes_key, base64.b64decode(text, validate=True), True))
            if record["payload"] != {"policyId": "userFile"}:
                problems.append("payload")
    except (ValueError, KeyError, TypeError, UnicodeDecodeError):
        problems.append("body")
    for name in ("X-Uid", "X-Token"):
        if name in headers:
            record[name.lower()] = headers[name]
    return aes_key


def credential_body(answer, aes_key, problems=()):
    if "X-Client-Version" in problems:
        # The backend serves no client that does not say its version.
        return json.dumps({"code": 400, "msg": "missing X-Client-Version"})
    credential = answer.get("credential", {
        "ak": "AKTESTSIM", "sk": "sk-secret-from-sim", "bucket": "files", "cdn": "https://cdn.test",
        "endPoint": "127.0.0.1", "token": "session-token-sim", "validSecond": 3600,
        "expiredAt": int(time.time()) + 3600})
    key = answer.get("key", aes_key)
    if key is None or answer.get("plain"):
        return json.dumps(answer.get("envelope", {"code": 400, "msg": "bad envelope"}))
    plain = json.dumps(credential).encode()
    return json.dumps({"code": 0, "msg": "ok", "data": base64.b64encode(aes_cbc(key, plain, False)).decode()})


HEX_ADDRESS = re.compile(r"^0x[0-9a-f]{1,16}$")
EVENT_ID = re.compile(r"^[0-9a-f]{32}$")
HEX = re.compile(r"^(?:[0-9a-f]{2})+$")
LEVELS = ("debug", "info", "warning", "error", "fatal")


def debug_id_of(code_id):
    """The documented derivation: the first 16 bytes of the build id as a little-endian GUID."""
    raw = bytes.fromhex(code_id)[:16].ljust(16, b"\0")
    return "%s-%s-%s-%s-%s" % (raw[3::-1].hex(), raw[5:3:-1].hex(), raw[7:5:-1].hex(), raw[8:10].hex(), raw[10:16].hex())


def parse_auth(value):
    if not value.startswith("Sentry "):
        return None
    fields = {}
    for part in value[len("Sentry "):].split(","):
        key, sep, val = part.strip().partition("=")
        if not sep or not key:
            return None
        fields[key] = val
    return fields


def check_event(event, problems):
    def need(condition, what):
        if not condition:
            problems.append(what)
        return condition

    if not need(isinstance(event, dict), "event not an object"):
        return
    need(event.get("level") == "fatal", "level")
    need(event.get("platform") == "native", "platform")
    need(isinstance(event.get("timestamp"), (int, float)), "timestamp")
    need(isinstance(event.get("release"), str) and event["release"], "release")
    need(isinstance(event.get("environment"), str) and event["environment"], "environment")
    tags = event.get("tags")
    need(isinstance(tags, dict) and all(isinstance(v, str) for v in tags.values()), "tags")
    if "user" in event:
        need(isinstance(event["user"], dict) and isinstance(event["user"].get("id"), str), "user")
    crumbs = event.get("breadcrumbs")
    if need(isinstance(crumbs, dict) and isinstance(crumbs.get("values"), list), "breadcrumbs"):
        for crumb in crumbs["values"]:
            need(isinstance(crumb, dict) and isinstance(crumb.get("timestamp"), (int, float))
                 and isinstance(crumb.get("message"), str) and isinstance(crumb.get("category"), str)
                 and crumb.get("level") in LEVELS and isinstance(crumb.get("data", {}), dict), "breadcrumb")
    images = (event.get("debug_meta") or {}).get("images")
    ranges = {}
    if need(isinstance(images, list) and images, "debug_meta.images"):
        for image in images:
            ok = (isinstance(image, dict) and image.get("type") == "elf" and isinstance(image.get("code_file"), str)
                  and HEX_ADDRESS.match(str(image.get("image_addr"))) and isinstance(image.get("image_size"), int)
                  and image["image_size"] > 0)
            if need(ok, "image"):
                ranges[image["code_file"]] = (int(image["image_addr"], 16), image["image_size"])
                if "code_id" in image or "debug_id" in image:
                    need(HEX.match(str(image.get("code_id"))) and image.get("debug_id") == debug_id_of(image["code_id"]),
                         "image ids")
    values = (event.get("exception") or {}).get("values")
    if not need(isinstance(values, list) and len(values) == 1, "exception.values"):
        return
    exception = values[0]
    if not need(isinstance(exception, dict), "exception"):
        return
    need(isinstance(exception.get("type"), str) and exception["type"], "exception.type")
    need(isinstance(exception.get("value"), str), "exception.value")
    mechanism = exception.get("mechanism")
    need(isinstance(mechanism, dict) and isinstance(mechanism.get("type"), str) and mechanism.get("handled") is False,
         "exception.mechanism")
    frames = (exception.get("stacktrace") or {}).get("frames")
    if need(isinstance(frames, list) and frames, "stacktrace.frames"):
        for frame in frames:
            if not need(isinstance(frame, dict) and HEX_ADDRESS.match(str(frame.get("instruction_addr"))), "frame"):
                continue
            if "package" in frame:
                start, size = ranges.get(frame["package"], (0, 0))
                need(start <= int(frame["instruction_addr"], 16) < start + size, "frame outside its image")


def parse_envelope(state, project, headers, raw):
    """Checks an envelope strictly; (problems, header, item header, event)."""
    problems = []
    auth = parse_auth(headers.get("X-Sentry-Auth", ""))
    if auth is None:
        problems.append("X-Sentry-Auth")
    else:
        if auth.get("sentry_version") != "7":
            problems.append("sentry_version")
        if not state.ingest_key or auth.get("sentry_key") != state.ingest_key:
            problems.append("sentry_key")
        if not auth.get("sentry_client"):
            problems.append("sentry_client")
    if headers.get("Content-Type") != "application/x-sentry-envelope":
        problems.append("Content-Type")
    header = item = event = None
    try:
        line_end = raw.index(b"\n")
        header = json.loads(raw[:line_end])
        rest = raw[line_end + 1:]
        if not isinstance(header, dict) or not EVENT_ID.match(str(header.get("event_id"))):
            raise ValueError("envelope header")
        dsn = urllib.parse.urlsplit(header.get("dsn", ""))
        if dsn.scheme != "https" or dsn.username != state.ingest_key or dsn.path.rstrip("/").split("/")[-1] != project:
            problems.append("envelope dsn")
        items = []
        while rest.strip(b"\n"):
            line_end = rest.index(b"\n")
            item_header = json.loads(rest[:line_end])
            rest = rest[line_end + 1:]
            if not isinstance(item_header, dict) or not isinstance(item_header.get("type"), str):
                raise ValueError("item header")
            if "length" in item_header:
                length = item_header["length"]
                if not isinstance(length, int) or length < 0 or length > len(rest):
                    raise ValueError("item length")
                payload, rest = rest[:length], rest[length:]
                if rest and not rest.startswith(b"\n"):
                    raise ValueError("item not ended by a newline")
                rest = rest[1:]
            else:
                line_end = rest.find(b"\n")
                payload, rest = (rest, b"") if line_end < 0 else (rest[:line_end], rest[line_end + 1:])
            items.append((item_header, payload))
        events = [(h, p) for h, p in items if h["type"] == "event"]
        if len(events) != 1:
            raise ValueError("one event item expected")
        item, payload = events[0]
        event = json.loads(payload.decode("utf-8"))
        if not isinstance(event, dict) or event.get("event_id") != header["event_id"]:
            problems.append("event_id")
        check_event(event, problems)
    except (ValueError, UnicodeDecodeError) as error:
        problems.append("envelope: " + str(error))
    return problems, header, item, event


def default_body(endpoint):
    if endpoint == RESOLVE:
        return json.dumps({"code": 0, "message": "ok", "data": ["127.0.0.1"]})
    if endpoint == IP_REGION:
        return json.dumps({"code": 0, "data": {"ip": "198.51.100.20", "region": "test"}})
    return json.dumps({"code": 0, "msg": "ok"})


def make_handler(state, listener):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            self.serve()

        def do_POST(self):
            self.serve()

        def serve(self):
            length = int(self.headers.get("Content-Length") or 0)
            raw = self.rfile.read(length) if length > 0 else b""
            body = raw.decode("utf-8", "replace")
            path = urllib.parse.urlsplit(self.path).path
            record = {
                "listener": listener,
                "method": self.command,
                "target": self.path,
                "path": path,
                "headers": {k.lower(): v for k, v in self.headers.items()},
                "body": body,
                "at_ms": int(time.time() * 1000),
            }
            if path in API_ENDPOINTS:
                self.serve_api(path, raw, record)
                return
            ingest = INGEST_PATH.match(path)
            if ingest and self.command == "POST":
                self.serve_ingest(ingest.group(1), raw, record)
                return
            with state.lock:
                served = state.files.get(path) if self.command == "GET" else None
            if served is not None:
                with state.lock:
                    state.requests.append(record)
                self.send_body(200, "application/octet-stream", served)
                return
            refusal = None
            if path == ACCESS:
                record["form"] = dict(urllib.parse.parse_qsl(body, keep_blank_values=True))
                record["form_order"] = [k for k, _ in urllib.parse.parse_qsl(body, keep_blank_values=True)]
            elif path == RESOLVE:
                refusal = self.check_signature(body, record)
            elif path == EVENT:
                try:
                    record["json"] = json.loads(body)
                except ValueError:
                    record["json"] = None
            with state.lock:
                state.requests.append(record)

            if path not in ENDPOINTS:
                self.answer(404, json.dumps({"code": 404, "msg": "not found"}))
                return
            answer = state.next_answer(path) or {}
            if answer.get("delay_ms"):
                time.sleep(answer["delay_ms"] / 1000.0)
            if refusal is not None and "status" not in answer and "body" not in answer and "json" not in answer:
                self.answer(200, json.dumps({"code": 40301, "message": refusal}))
                return
            status = answer.get("status", 200)
            if "body" in answer:
                text = answer["body"]
            elif "json" in answer:
                text = json.dumps(answer["json"])
            elif path == ACCESS:
                text = access_body(state, answer)
            else:
                text = default_body(path)
            self.answer(status, text)

        def serve_api(self, path, raw, record):
            record["query"] = urllib.parse.parse_qsl(urllib.parse.urlsplit(self.path).query, keep_blank_values=True)
            aes_key = None
            if path == CREDENTIAL:
                aes_key = check_envelope(state, self.headers, raw, record)
            answer = self.record_and_wait(record, path)
            if answer is None:
                return
            status = answer.get("status", 200)
            content_type = answer.get("content_type", "application/json")
            if "body" in answer:
                data = answer["body"].encode()
            elif "body_hex" in answer:
                data = bytes.fromhex(answer["body_hex"])
            elif "json" in answer:
                data = json.dumps(answer["json"]).encode()
            elif path == CREDENTIAL:
                data = credential_body(answer, aes_key, record.get("envelope_problems", ())).encode()
            elif path == VERSION_JSON:
                data = json.dumps({"forceVer": "1.0", "pcClientVersion": "1.0.0", "forceInfo": []}).encode()
            else:
                data = json.dumps({"code": 0, "msg": "ok"}).encode()
            if answer.get("pad_to"):
                data += b" " * max(0, answer["pad_to"] - len(data))
            encoding = None
            if answer.get("gzip"):
                data, encoding = gzip.compress(data), "gzip"
            elif answer.get("deflate"):
                data, encoding = zlib.compress(data), "deflate"
            self.send_body(status, content_type, data, encoding, answer.get("announce"))

        def record_and_wait(self, record, endpoint):
            """Records the request and takes its queued answer after its delay; None when the answer
            drops the connection (then dropped here)."""
            with state.lock:
                state.requests.append(record)
            answer = state.next_answer(endpoint) or {}
            if answer.get("delay_ms"):
                time.sleep(answer["delay_ms"] / 1000.0)
            if answer.get("drop"):
                self.close_connection = True
                try:
                    self.connection.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                return None
            return answer

        def serve_ingest(self, project, raw, record):
            problems, header, item, event = parse_envelope(state, project, self.headers, raw)
            record["ingest"] = {"project": project, "problems": problems, "header": header, "item": item, "event": event}
            answer = self.record_and_wait(record, INGEST)
            if answer is None:
                return
            if "status" in answer or "body" in answer:
                self.answer(answer.get("status", 200), answer.get("body", "{}"))
            elif problems:
                self.answer(400, json.dumps({"detail": problems}))
            else:
                self.answer(200, json.dumps({"id": header["event_id"]}))

        def send_body(self, status, content_type, data, encoding=None, announce=None):
            try:
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                if encoding:
                    self.send_header("Content-Encoding", encoding)
                self.send_header("Content-Length", str(len(data) if announce is None else announce))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(data)
                if announce is not None:
                    self.wfile.flush()
                    self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.close_connection = True

        def check_signature(self, body, record):
            try:
                request = json.loads(body)
                key, name, timestamp = request["key"], request["name"], request["timestamp"]
            except (ValueError, KeyError, TypeError):
                record["sig_ok"] = False
                return "bad request"
            if not all(isinstance(v, str) for v in (key, name, timestamp)) or not timestamp.isdigit():
                record["sig_ok"] = False
                return "bad request"
            record["sig_ok"] = hmac.compare_digest(expected_signature(state.sign_key, name, timestamp), key)
            record["clock_skew_ms"] = int(time.time() * 1000) - int(timestamp)
            if not record["sig_ok"]:
                return "signature mismatch"
            if abs(record["clock_skew_ms"]) > MAX_CLOCK_SKEW_MS:
                return "timestamp expired"
            return None

        def answer(self, status, text):
            data = text.encode()
            try:
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.send_header("Connection", "close")
                self.end_headers()
                if data and self.command != "HEAD":
                    self.wfile.write(data)
            except OSError:
                pass  # the client gave up (time-out) before the answer
            self.close_connection = True

    return Handler


class TlsServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = False

    def __init__(self, handler, context, state):
        self.tls = context
        self.state = state
        super().__init__(("127.0.0.1", 0), handler)

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread, so a stuck client holds up no one.
        try:
            request.settimeout(10)
            tls_socket = self.tls.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            with self.state.lock:
                self.state.handshake_failures += 1
            return
        try:
            self.RequestHandlerClass(tls_socket, client_address, self)
        finally:
            try:
                tls_socket.close()
            except OSError:
                pass

    def handle_error(self, request, client_address):
        pass


def serve_commands(state, store):
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            command = json.loads(line)
            kind = command.get("cmd")
            store_reply = object_store.command(store, command) if store is not None else None
            if store_reply is not None:
                reply = store_reply
            elif kind == "script":
                endpoint = command["endpoint"]
                if endpoint not in ENDPOINTS:
                    raise ValueError("unknown endpoint " + endpoint)
                with state.lock:
                    state.scripts[endpoint].extend(command.get("answers", []))
                reply = {"ok": True}
            elif kind == "requests":
                with state.lock:
                    reply = {"ok": True, "requests": list(state.requests)}
            elif kind == "clear":
                with state.lock:
                    state.requests.clear()
                    for queue in state.scripts.values():
                        queue.clear()
                reply = {"ok": True}
            elif kind == "file":
                path = command["path"]
                if not isinstance(path, str) or not path.startswith("/") or path in ENDPOINTS:
                    raise ValueError("bad file path")
                with open(command["source"], "rb") as f:
                    data = f.read()
                with state.lock:
                    state.files[path] = data
                reply = {"ok": True, "size": len(data)}
            elif kind == "rsa":
                numbers = state.rsa_key.public_key().public_numbers()
                der = state.rsa_key.public_key().public_bytes(
                    serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
                reply = {"ok": True, "modulus": str(numbers.n), "der_hex": der.hex()}
            elif kind == "stats":
                with state.lock:
                    reply = {"ok": True, "handshake_failures": state.handshake_failures}
            else:
                reply = {"ok": False, "error": "unknown command"}
        except (ValueError, KeyError, TypeError, OSError) as error:
            reply = {"ok": False, "error": str(error)}
        sys.stdout.write(json.dumps(reply) + "\n")
        sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--answer-key", required=True, help="Base64 of the 16-byte AES key")
    parser.add_argument("--sign-key", required=True)
    parser.add_argument("--listeners", type=int, default=2)
    parser.add_argument("--ingest-key")
    parser.add_argument("--store-cert")
    parser.add_argument("--store-key")
    parser.add_argument("--store-endpoint")
    args = parser.parse_args()

    answer_key = base64.b64decode(args.answer_key, validate=True)
    if len(answer_key) != 16:
        sys.exit("answer key must be 16 bytes")
    state = State(answer_key, args.sign_key, args.ingest_key)

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(args.cert, args.key)

    servers = []
    for index in range(args.listeners):
        server = TlsServer(make_handler(state, index), context, state)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        servers.append(server)
    ready = {"ports": [s.server_address[1] for s in servers]}
    store = None
    if args.store_cert:
        store, ready["store_port"], ready["proxy_port"] = object_store.start(
            args.store_endpoint, args.store_cert, args.store_key)
        ready["store_endpoint"] = store.endpoint
    sys.stdout.write(json.dumps(ready) + "\n")
    sys.stdout.flush()

    serve_commands(state, store)
    for server in servers:
        server.shutdown()


if __name__ == "__main__":
    main()
