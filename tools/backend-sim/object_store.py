"""S3-compatible object store of the backend simulator, with its tunnelling proxy in front of it.

The store serves virtual-host buckets over HTTPS: a request for "<bucket>.<endpoint>" reaches it
through the proxy, so the client's Host header and SNI stay the real names while every byte goes
to 127.0.0.1. It records each request as it came (raw target, headers in order, body), checks its
authorisation in two independent ways and keeps the objects it accepted for GET.

Checks of a PUT (each failure named in "problems"; any failure answers 403 XML):
  Signature Version 4 ("AWS4-HMAC-SHA256 ..."): canonicalised here from the raw request target and
    the headers as received ("sigv4_own"), and again by botocore's S3SigV4Auth fed only the signed
    headers with the time of "x-amz-date" ("sigv4_botocore"); payload hash against the body, the
    session token, clock skew, the credential scope's region and service.
  header signature ("OBS ak:signature"): HMAC-SHA1 with Python's hmac over the method, Content-MD5,
    content type, "Date" and "/<bucket><path>" - with "x-obs-acl" canonicalised when the mode
    "obs_acl_signed" is on; "Date" skew.
  both: "Content-MD5" against the body, the Host against the endpoint, the access key.
"""

import base64
import datetime
import hashlib
import hmac
import http.server
import select
import socket
import ssl
import struct
import threading
import time
import urllib.parse

from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

MAX_SKEW_S = 900
SMALL_BUFFER = 64 * 1024


class StoreState:
    def __init__(self, endpoint):
        self.endpoint = endpoint  # "host:port" as the client's credential names it
        self.lock = threading.Lock()
        self.requests = []
        self.connects = []
        self.answers = []
        self.objects = {}
        self.credential = {"ak": "AKTESTSIM", "sk": "sk-secret-from-sim", "token": "session-token-sim"}
        self.obs_acl_signed = False
        # A body held part-way ("hold_at") waits for "store_release", so that a test sees the
        # upload in the middle however fast or slow the machine is.
        self.released = threading.Event()

    def next_answer(self):
        with self.lock:
            return self.answers.pop(0) if self.answers else None


def error_xml(code, message):
    return ('<?xml version="1.0" encoding="UTF-8"?><Error><Code>%s</Code><Message>%s</Message></Error>'
            % (code, message)).encode()


def canonical_uri(path):
    """What S3 signs for a path: each segment decoded, then encoded again leaving only A-Za-z0-9-_.~
    bare - so a key sent with "$" or "(" bare must have been signed as "%24" or "%28"."""
    return "/".join(urllib.parse.quote(urllib.parse.unquote(segment), safe="-_.~") for segment in path.split("/"))


def canonical_sigv4(method, target, headers, signed, payload_hash):
    raw_path, _, query = target.partition("?")
    path = canonical_uri(raw_path)
    pairs = sorted(urllib.parse.parse_qsl(query, keep_blank_values=True))
    canonical_query = "&".join(urllib.parse.quote(k, safe="-_.~") + "=" + urllib.parse.quote(v, safe="-_.~")
                               for k, v in pairs)
    lines = ""
    for name in signed:
        values = [" ".join(v.split()) for k, v in headers if k.lower() == name]
        lines += name + ":" + ",".join(values) + "\n"
    return "\n".join([method, path, canonical_query, lines, ";".join(signed), payload_hash])


def signing_key(secret, date, region, service):
    key = ("AWS4" + secret).encode()
    for part in (date, region, service, "aws4_request"):
        key = hmac.new(key, part.encode(), hashlib.sha256).digest()
    return key


def check_sigv4(state, method, target, headers, body, authorization, problems, record):
    fields = {}
    for part in authorization[len("AWS4-HMAC-SHA256 "):].split(","):
        name, _, value = part.strip().partition("=")
        fields[name] = value
    try:
        ak, date, region, service, terminal = fields["Credential"].split("/")
        signed = fields["SignedHeaders"].split(";")
        signature = fields["Signature"]
    except (KeyError, ValueError):
        problems.append("authorization")
        return
    lower = {k.lower(): v for k, v in headers}
    record["region"] = region
    if ak != state.credential["ak"]:
        problems.append("access key")
    if service != "s3" or terminal != "aws4_request":
        problems.append("scope")
    for required in ("host", "x-amz-date", "x-amz-content-sha256"):
        if required not in signed:
            problems.append("unsigned " + required)
    if signed != sorted(signed):
        problems.append("signed header order")
    amz_date = lower.get("x-amz-date", "")
    if not amz_date.startswith(date):
        problems.append("scope date")
    try:
        when = datetime.datetime.strptime(amz_date, "%Y%m%dT%H%M%SZ").replace(tzinfo=datetime.timezone.utc)
        record["skew_s"] = time.time() - when.timestamp()
        if abs(record["skew_s"]) > MAX_SKEW_S:
            problems.append("skew")
    except ValueError:
        problems.append("x-amz-date")
    if lower.get("x-amz-content-sha256") != hashlib.sha256(body).hexdigest():
        problems.append("payload hash")
    if lower.get("x-amz-security-token") != state.credential["token"]:
        problems.append("token")
    if "date" in lower:
        problems.append("date header with sigv4")

    canonical = canonical_sigv4(method, target, headers, signed, lower.get("x-amz-content-sha256", ""))
    scope = "/".join([date, region, service, "aws4_request"])
    to_sign = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope, hashlib.sha256(canonical.encode()).hexdigest()])
    own = hmac.new(signing_key(state.credential["sk"], date, region, service), to_sign.encode(),
                   hashlib.sha256).hexdigest()
    record["sigv4_own"] = hmac.compare_digest(own, signature)
    record["canonical_request"] = canonical

    # botocore, fed nothing but the signed headers as received and the request's own time.
    try:
        request = AWSRequest(method=method, url="https://" + lower.get("host", "") + target,
                             headers={k: v for k, v in headers if k.lower() in signed}, data=body)
        request.context["timestamp"] = amz_date
        signer = S3SigV4Auth(Credentials(state.credential["ak"], state.credential["sk"], state.credential["token"]),
                             "s3", region)
        theirs = signer.signature(signer.string_to_sign(request, signer.canonical_request(request)), request)
        record["sigv4_botocore"] = hmac.compare_digest(theirs, signature)
    except Exception as error:  # noqa: BLE001 - any botocore failure is a failed check
        record["sigv4_botocore"] = False
        record["botocore_error"] = str(error)
    if not record["sigv4_own"]:
        problems.append("signature")
    if not record["sigv4_botocore"]:
        problems.append("botocore signature")


def check_header_signature(state, bucket, target, headers, authorization, problems, record):
    lower = {k.lower(): v for k, v in headers}
    ak, _, signature = authorization[len("OBS "):].partition(":")
    if ak != state.credential["ak"]:
        problems.append("access key")
    extension = "x-obs-acl:" + lower.get("x-obs-acl", "") + "\n" if state.obs_acl_signed else ""
    path = target.partition("?")[0]
    to_sign = "\n".join(["PUT", lower.get("content-md5", ""), lower.get("content-type", ""),
                         lower.get("date", "")]) + "\n" + extension + "/" + bucket + path
    expected = base64.b64encode(hmac.new(state.credential["sk"].encode(), to_sign.encode(), hashlib.sha1).digest())
    record["header_signature_ok"] = hmac.compare_digest(expected.decode(), signature)
    if not record["header_signature_ok"]:
        problems.append("signature")
    try:
        when = datetime.datetime.strptime(lower.get("date", ""), "%a, %d %b %Y %H:%M:%S GMT")
        record["skew_s"] = time.time() - when.replace(tzinfo=datetime.timezone.utc).timestamp()
        if abs(record["skew_s"]) > MAX_SKEW_S:
            problems.append("skew")
    except ValueError:
        problems.append("date")


def make_store_handler(state, sni):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def bucket(self, host):
            suffix = "." + state.endpoint
            return host[:-len(suffix)] if host.endswith(suffix) and len(host) > len(suffix) else None

        def read_body(self, answer):
            length = int(self.headers.get("Content-Length") or 0)
            rate = answer.get("read_rate")
            hold_at = answer.get("hold_at")
            if not rate and hold_at is None:
                return self.rfile.read(length)
            chunk = max(1, rate // 20) if rate else SMALL_BUFFER
            data = b""
            while len(data) < length:
                if hold_at is not None and len(data) >= hold_at:
                    # Bounded, so that a test that never releases cannot hang the store.
                    state.released.wait(timeout=answer.get("hold_s", 120))
                    hold_at = None
                want = min(chunk, length - len(data))
                if hold_at is not None:
                    want = min(want, hold_at - len(data))
                piece = self.rfile.read(want)
                if not piece:
                    break
                data += piece
                if rate:
                    time.sleep(0.05)
            return data

        def do_GET(self):
            host = self.headers.get("Host", "")
            key = (self.bucket(host), self.path.partition("?")[0])
            with state.lock:
                state.requests.append({"method": "GET", "target": self.path, "host": host, "sni": sni.name})
                data = state.objects.get(key)
            if data is None:
                self.reply(404, error_xml("NoSuchKey", "The specified key does not exist."), "application/xml")
            else:
                self.reply(200, data, "application/octet-stream")

        def do_PUT(self):
            answer = state.next_answer() or {}
            headers = list(self.headers.items())
            host = self.headers.get("Host", "")
            record = {"method": "PUT", "target": self.path, "headers": headers, "host": host, "sni": sni.name}
            if answer.get("reset"):
                with state.lock:
                    state.requests.append(record)
                # A zero linger turns the close into a reset in the middle of the body.
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                self.close_connection = True
                return
            body = self.read_body(answer)
            record["body_size"] = len(body)
            record["body_sha256"] = hashlib.sha256(body).hexdigest()
            problems = []
            record["problems"] = problems
            bucket = self.bucket(host)
            if bucket is None:
                problems.append("host")
            if sni.name is None or sni.name != host.rpartition(":")[0]:
                problems.append("sni")
            lower = {k.lower(): v for k, v in headers}
            if lower.get("content-md5") != base64.b64encode(hashlib.md5(body).digest()).decode():
                problems.append("content-md5")
            if sum(1 for k, _ in headers if k.lower() == "host") != 1:
                problems.append("host count")
            authorization = lower.get("authorization", "")
            if authorization.startswith("AWS4-HMAC-SHA256 "):
                record["scheme"] = "sigv4"
                check_sigv4(state, "PUT", self.path, headers, body, authorization, problems, record)
            elif authorization.startswith("OBS "):
                record["scheme"] = "header"
                check_header_signature(state, bucket or "", self.path, headers, authorization, problems, record)
            else:
                record["scheme"] = "none"
                problems.append("authorization")
            with state.lock:
                state.requests.append(record)
            if answer.get("delay_ms"):
                time.sleep(answer["delay_ms"] / 1000.0)
            if "status" in answer or "body" in answer or "body_hex" in answer:
                data = bytes.fromhex(answer["body_hex"]) if "body_hex" in answer else answer.get("body", "").encode()
                self.reply(answer.get("status", 200), data, "application/xml")
                return
            if problems:
                self.reply(403, error_xml("SignatureDoesNotMatch", ", ".join(problems)), "application/xml")
                return
            with state.lock:
                state.objects[(bucket, self.path.partition("?")[0])] = body
            self.reply(200, b"", None, {"ETag": '"' + hashlib.md5(body).hexdigest() + '"'})

        def reply(self, status, data, content_type, extra=None):
            try:
                self.send_response(status)
                if content_type:
                    self.send_header("Content-Type", content_type)
                for name, value in (extra or {}).items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(data)))
                self.send_header("Connection", "close")
                self.end_headers()
                if data and self.command != "HEAD":
                    self.wfile.write(data)
            except OSError:
                pass
            self.close_connection = True

    return Handler


class StoreServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def server_bind(self):
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, SMALL_BUFFER)
        super().server_bind()

    def __init__(self, state, cert, key):
        self.sni = threading.local()
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.minimum_version = ssl.TLSVersion.TLSv1_2
        self.context.load_cert_chain(cert, key)

        def remember(_sock, name, _context):
            self.sni.name = name

        self.context.sni_callback = remember
        super().__init__(("127.0.0.1", 0), make_store_handler(state, self.sni))

    def finish_request(self, request, client_address):
        self.sni.name = None
        try:
            request.settimeout(10)
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        try:
            self.RequestHandlerClass(tls, client_address, self)
        finally:
            try:
                tls.close()
            except OSError:
                pass

    def handle_error(self, request, client_address):
        pass


class ConnectProxy(threading.Thread):
    """Tunnels "<name>.<endpoint host>:<store port>", asked for with HTTP CONNECT or SOCKS5, to the store on
    127.0.0.1 and nothing else."""

    def __init__(self, state, store_port):
        super().__init__(daemon=True)
        self.state = state
        self.store_port = store_port
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        # Small windows keep the bytes in flight few, so the client's progress follows what the
        # store has read (a slow store must look slow to the uploader).
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, SMALL_BUFFER)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]

    def run(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.tunnel, args=(client,), daemon=True).start()

    def recv_exactly(self, client, count, head):
        """head extended by what the client sends until it holds count bytes; None when it closes."""
        while len(head) < count:
            piece = client.recv(4096)
            if not piece:
                return None
            head += piece
        return head

    def socks5_handshake(self, client, head):
        """(target "name:port", bytes after the request) of a SOCKS5 CONNECT without authentication;
        None when the client sends anything else (it is then answered and dropped)."""
        head = self.recv_exactly(client, 2, head)
        if head is None or head[1] == 0:
            return None
        head = self.recv_exactly(client, 2 + head[1], head)
        if head is None or 0 not in head[2:2 + head[1]]:
            client.sendall(b"\x05\xff")
            return None
        client.sendall(b"\x05\x00")
        request = self.recv_exactly(client, 5, head[2 + head[1]:])
        if request is None or request[:3] != b"\x05\x01\x00":
            return None
        if request[3] == 3:
            end = 5 + request[4]
        elif request[3] == 1:
            end = 8
        else:
            client.sendall(b"\x05\x08\x00\x01\x00\x00\x00\x00\x00\x00")
            return None
        request = self.recv_exactly(client, end + 2, request)
        if request is None:
            return None
        host = request[5:end].decode("latin-1") if request[3] == 3 else socket.inet_ntoa(request[4:8])
        port = struct.unpack("!H", request[end:end + 2])[0]
        return host + ":" + str(port), request[end + 2:]

    def tunnel(self, client):
        # HTTP CONNECT or SOCKS5, told apart by the first byte. A client's HTTP tunnel may take its
        # whole body into memory at once (Qt's does), so an uploader's progress over it says nothing
        # of what the store has read; over SOCKS5 it follows the store.
        try:
            first = client.recv(4096)
            if not first:
                return
            socks = first[0] == 5
            if socks:
                handshake = self.socks5_handshake(client, first)
                if handshake is None:
                    return
                target, rest = handshake
            else:
                head = first
                while b"\r\n\r\n" not in head and len(head) < 16384:
                    piece = client.recv(4096)
                    if not piece:
                        return
                    head += piece
                line = head.split(b"\r\n", 1)[0].decode("latin-1")
                method, target, _ = (line.split(" ") + ["", "", ""])[:3]
                rest = head.partition(b"\r\n\r\n")[2]
            host, _, port = target.rpartition(":")
            with self.state.lock:
                self.state.connects.append(target)
            endpoint_host = self.state.endpoint.rpartition(":")[0]
            if (not socks and method != "CONNECT") or not host.endswith("." + endpoint_host) \
                    or port != str(self.store_port):
                client.sendall(b"\x05\x02\x00\x01\x00\x00\x00\x00\x00\x00" if socks
                               else b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
                return
            upstream = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            upstream.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, SMALL_BUFFER)
            upstream.connect(("127.0.0.1", self.store_port))
            client.sendall(b"\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00" if socks
                           else b"HTTP/1.1 200 Connection established\r\n\r\n")
            if rest:
                upstream.sendall(rest)
            pair = {client: upstream, upstream: client}
            while True:
                readable, _, _ = select.select(list(pair), [], [], 30)
                if not readable:
                    return
                for sock in readable:
                    data = sock.recv(65536)
                    if not data:
                        return
                    pair[sock].sendall(data)
        except OSError:
            pass
        finally:
            client.close()


def start(endpoint_host, cert, key):
    """Starts the store and its proxy; (state, store port, proxy port). The endpoint gets the port."""
    state = StoreState(endpoint_host)
    server = StoreServer(state, cert, key)
    state.endpoint = endpoint_host + ":" + str(server.server_address[1])
    threading.Thread(target=server.serve_forever, daemon=True).start()
    proxy = ConnectProxy(state, server.server_address[1])
    proxy.start()
    return state, server.server_address[1], proxy.port


def command(state, command_object):
    """One control command of the store; the reply object, or None when it is not a store command."""
    kind = command_object.get("cmd")
    with state.lock:
        if kind == "store_script":
            state.answers.extend(command_object.get("answers", []))
            return {"ok": True}
        if kind == "store_requests":
            return {"ok": True, "requests": list(state.requests), "connects": list(state.connects)}
        if kind == "store_clear":
            state.requests.clear()
            state.connects.clear()
            state.answers.clear()
            state.objects.clear()
            state.obs_acl_signed = False
            state.released.clear()
            return {"ok": True}
        if kind == "store_release":
            state.released.set()
            return {"ok": True}
        if kind == "store_mode":
            state.obs_acl_signed = bool(command_object.get("obs_acl_signed", False))
            if "credential" in command_object:
                state.credential = dict(command_object["credential"])
            return {"ok": True}
        if kind == "store_object":
            # What a stored object holds, by bucket and key ("/apk/a.apk"); absent: found false.
            data = state.objects.get((command_object.get("bucket"), command_object.get("key")))
            if data is None:
                return {"ok": True, "found": False}
            return {"ok": True, "found": True, "size": len(data), "sha256": hashlib.sha256(data).hexdigest()}
        if kind == "store_info":
            return {"ok": True, "endpoint": state.endpoint}
    return None

