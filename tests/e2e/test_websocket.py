"""The WebSocket client end to end, driven through tests/tools/ws_probe.

Two kinds of peer on loopback: a real WebSocket server (python3-websockets)
for what a well-behaved server does, and a scripted raw-socket peer for the
bytes a well-behaved server never sends (oversized headers, bad accept
values, pings between fragments, refusals with slow bodies).
"""
import asyncio
import base64
import hashlib
import http
import json
import os
import pathlib
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time

import pytest
import websockets

ROOT = pathlib.Path(__file__).resolve().parents[2]
GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
TOKEN = "probe-token-1"


def probe_binary():
    path = pathlib.Path(os.environ.get("TOLVEX_BUILD_DIR", ROOT / "build")) / "ws_probe"
    if not path.exists():
        pytest.skip(f"ws_probe not built at {path}")
    return str(path)


def run_probe(url, *actions, token=TOKEN, timeout=60, prefix=()):
    out = subprocess.run([*prefix, probe_binary(), url, token, *actions], capture_output=True,
                         timeout=timeout, text=True)
    assert out.returncode == 0, out.stderr
    lines = [json.loads(line) for line in out.stdout.splitlines()]
    assert lines and lines[0]["op"] == "dial", out.stdout
    return lines


def pattern(n):
    return bytes((i * 7 + 3) % 251 for i in range(n))


def sha(data):
    return hashlib.sha256(data).hexdigest()


# --- a real WebSocket server ---------------------------------------------------

class WsServer:
    """websockets.serve on 127.0.0.1 in its own thread. `handler(ws, path)` runs
    per connection; `refuse(path, headers)` may answer instead of upgrading."""

    def __init__(self, handler, refuse=None, ssl_context=None):
        self.requests = []
        self.received = []
        self._handler, self._refuse, self._ssl = handler, refuse, ssl_context
        self._loop = asyncio.new_event_loop()
        self._started = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        assert self._started.wait(10)

    async def _process_request(self, path, headers):
        self.requests.append((path, headers))
        return await self._refuse(path, headers) if self._refuse else None

    async def _serve(self):
        self._stop = asyncio.Event()
        async with websockets.serve(self._handler, "127.0.0.1", 0, max_size=None,
                                    process_request=self._process_request, ssl=self._ssl,
                                    compression=None) as server:
            self.port = server.sockets[0].getsockname()[1]
            self._started.set()
            await self._stop.wait()

    def _run(self):
        self._loop.run_until_complete(self._serve())

    def close(self):
        self._loop.call_soon_threadsafe(self._stop.set)
        self._thread.join(10)


@pytest.fixture
def ws_server():
    servers = []

    def start(handler, refuse=None, ssl_context=None):
        servers.append(WsServer(handler, refuse, ssl_context))
        return servers[-1]
    yield start
    for s in servers:
        s.close()


async def echo_handler(ws, path):
    async for message in ws:
        await ws.send(message)


def test_echo_of_every_length_form(ws_server):
    server = ws_server(echo_handler)
    sizes = [0, 1, 125, 126, 65535, 65536, 1 << 20, 4 << 20]
    actions = [a for n in sizes for a in (f"binary:{n}", "read:20000")]
    lines = run_probe(f"ws://127.0.0.1:{server.port}/ws/agent?x=1", "text:héllo", "read:5000",
                      *actions)
    assert lines[0] == {"op": "dial", "outcome": 0, "elapsed_ms": lines[0]["elapsed_ms"]}
    reads = [line for line in lines if line["op"] == "read"]
    assert reads[0]["opcode"] == 1 and reads[0]["text"] == "héllo"
    for n, read in zip(sizes, reads[1:]):
        assert (read["result"], read["opcode"], read["length"]) == ("message", 2, n)
        assert read["sha256"] == sha(pattern(n))
    path, headers = server.requests[0]
    assert path == "/ws/agent?x=1"
    assert headers["Authorization"] == "Bearer " + TOKEN
    assert headers["Host"] == f"127.0.0.1:{server.port}"


@pytest.mark.parametrize("size", [3000, 70000])  # one write per frame, and several
def test_concurrent_writers_never_interleave_frames(ws_server, size):
    server = ws_server(echo_handler)
    threads, count = 4, 25
    lines = run_probe(f"ws://127.0.0.1:{server.port}", f"parallel:{threads}:{count}:{size}",
                      *["read:20000"] * (threads * count))
    assert lines[1] == {"op": "send", "what": "parallel"}
    reads = [line for line in lines if line["op"] == "read"]
    assert {(r["result"], r["length"], r["sha256"]) for r in reads} == {
        ("message", size, sha(pattern(size)))}
    assert len(reads) == threads * count


def test_spans_go_out_as_one_message(ws_server):
    got = []

    async def handler(ws, path):
        got.append(await ws.recv())
        await ws.send("ok")
    server = ws_server(handler)
    lines = run_probe(f"ws://127.0.0.1:{server.port}", "spans:ab|cd||efg", "read:5000")
    assert got == ["abcdefg"]
    assert lines[-2]["text"] == "ok"


def test_fragmented_message_from_server(ws_server):
    async def handler(ws, path):
        await ws.send(["Hel", "lo, ", "world"])
        await ws.send([b"\x00\x01", b"\x02"])
        await ws.wait_closed()
    server = ws_server(handler)
    lines = run_probe(f"ws://127.0.0.1:{server.port}", "read:5000", "read:5000")
    assert (lines[1]["opcode"], lines[1]["text"]) == (1, "Hello, world")
    assert (lines[2]["opcode"], lines[2]["length"]) == (2, 3)


@pytest.mark.parametrize("code,reason,message", [
    (1000, "bye", "websocket: close 1000 (normal): bye"),
    (4010, "", "websocket: close 4010 (device deleted)"),
    (1001, "", "websocket: close 1001 (going away)"),
    (4999, "custom", "websocket: close 4999: custom"),
])
def test_server_close_codes(ws_server, code, reason, message):
    async def handler(ws, path):
        await ws.close(code, reason)
    server = ws_server(handler)
    lines = run_probe(f"ws://127.0.0.1:{server.port}", "read:5000")
    assert lines[1]["result"] == "error"
    assert lines[1]["error"] == message
    assert lines[-1] == {"op": "end", "close_code": code}


def test_message_over_four_mib_is_refused(ws_server):
    async def handler(ws, path):
        await ws.send(b"x" * ((4 << 20) + 1))
        await ws.wait_closed()
    server = ws_server(handler)
    lines = run_probe(f"ws://127.0.0.1:{server.port}", "read:10000")
    assert lines[1]["error"] == "websocket: read limit exceeded"


def test_shutdown_wakes_a_blocked_reader_and_stops_sends(ws_server):
    async def handler(ws, path):
        await ws.wait_closed()
    server = ws_server(handler)
    start = time.monotonic()
    lines = run_probe(f"ws://127.0.0.1:{server.port}", "shutdown:300", "read:10000", "text:late")
    assert time.monotonic() - start < 5
    assert lines[1]["error"] == "use of closed network connection"
    assert lines[2] == {"op": "send", "what": "text", "error": "use of closed network connection"}


def test_read_times_out_without_a_message(ws_server):
    async def handler(ws, path):
        await ws.wait_closed()
    server = ws_server(handler)
    start = time.monotonic()
    lines = run_probe(f"ws://127.0.0.1:{server.port}", "ping", "read:400")
    assert lines[2] == {"op": "read", "result": "timeout"}
    assert 0.3 < time.monotonic() - start < 5


def refusal(status, headers, body=b""):
    from websockets.datastructures import Headers

    async def answer(path, request):
        return http.HTTPStatus(status), Headers(headers), body
    return answer


@pytest.mark.parametrize("status,headers,body,outcome,error", [
    (401, [("X-Tolvex-Key-Rejected", "1"), ("X-Tolvex-Key-Reason", "deleted")], b"", 3,
     "websocket: bad handshake (HTTP 401)"),
    (401, [("X-Tolvex-Key-Rejected", "1")], b"", 1, "websocket: bad handshake (HTTP 401)"),
    (403, [("Content-Type", "application/json")], b'{"error":"unknown device key"}', 1,
     "websocket: bad handshake (HTTP 403)"),
    (401, [("Content-Type", "text/html")], b"<html>401 Authorization Required</html>", 2,
     "websocket: bad handshake (HTTP 401，不是服务器判的密钥无效，多半是 CDN 或中间的机器回的)"),
    (500, [("X-Tolvex-Key-Rejected", "1")], b"", 2, "websocket: bad handshake (HTTP 500)"),
    (200, [], b"hello", 2, "websocket: bad handshake (HTTP 200)"),
])
def test_handshake_refusals(ws_server, status, headers, body, outcome, error):
    server = ws_server(echo_handler, refuse=refusal(status, headers, body))
    lines = run_probe(f"ws://127.0.0.1:{server.port}", "read:1000")
    assert len(lines) == 1
    assert (lines[0]["outcome"], lines[0]["error"]) == (outcome, error)


def test_refused_port_reports_the_dial_error():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    lines = run_probe(f"ws://127.0.0.1:{port}")
    assert lines[0]["outcome"] == 2
    assert lines[0]["error"] == f"dial tcp 127.0.0.1:{port}: connect: connection refused"


# --- TLS ------------------------------------------------------------------------

def test_echo_over_tls_with_a_test_ca(ws_server, tmp_path):
    if shutil.which("unshare") is None or os.geteuid() != 0:
        pytest.skip("needs root and unshare to trust a test CA in a private mount namespace")
    sys.path.insert(0, str(ROOT / "tools" / "devserver"))
    from tolvexdev.certs import make_test_pki
    pki = make_test_pki(str(tmp_path))
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(pki.cert, pki.key)
    server = ws_server(echo_handler, ssl_context=ctx)
    script = ('mount --bind "$0" /etc/ssl/certs/ca-certificates.crt && exec "$@"')
    prefix = ["unshare", "-m", "sh", "-c", script, pki.ca_cert]
    lines = run_probe(f"wss://localhost:{server.port}", "binary:70000", "read:10000", prefix=prefix)
    assert lines[0]["outcome"] == 0, lines[0]
    assert (lines[2]["length"], lines[2]["sha256"]) == (70000, sha(pattern(70000)))

    lines = run_probe(f"wss://localhost:{server.port}")  # system trust store only
    assert lines[0]["outcome"] == 2
    assert lines[0]["error"] == ("tls: failed to verify certificate: "
                                 "x509: certificate signed by unknown authority")


# --- a scripted raw peer -----------------------------------------------------------

def accept_for(key):
    return base64.b64encode(hashlib.sha1(key.encode() + GUID).digest()).decode()


def frame(first_byte, payload=b"", mask=None, length=None):
    n = len(payload) if length is None else length
    mask_bit = 0x80 if mask else 0
    if n < 126:
        head = bytes([first_byte, mask_bit | n])
    elif n < 65536:
        head = bytes([first_byte, mask_bit | 126]) + struct.pack(">H", n)
    else:
        head = bytes([first_byte, mask_bit | 127]) + struct.pack(">Q", n)
    if mask:
        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        head += mask
    return head + payload


class Conn:
    """The peer's side of one accepted connection."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def read_exact(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("client closed")
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def read_request(self):
        while b"\r\n\r\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("client closed before its request ended")
            self.buf += chunk
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode().split("\r\n")
        headers = {k.lower(): v.strip() for k, v in (line.split(":", 1) for line in lines[1:])}
        return lines[0], headers

    def upgrade(self, accept=None, extra=""):
        request_line, headers = self.read_request()
        if accept is None:
            accept = accept_for(headers["sec-websocket-key"])
        self.send(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                   "Connection: Upgrade\r\n" + (f"Sec-WebSocket-Accept: {accept}\r\n" if accept
                                                  else "") + extra + "\r\n").encode())
        return request_line, headers

    def send(self, data):
        self.sock.sendall(data)

    def read_frame(self):
        """(first byte, masked, length form, payload) of one client frame."""
        b0, b1 = self.read_exact(2)
        n = form = b1 & 0x7F
        if n == 126:
            n = struct.unpack(">H", self.read_exact(2))[0]
        elif n == 127:
            n = struct.unpack(">Q", self.read_exact(8))[0]
        mask = self.read_exact(4) if b1 & 0x80 else b"\0\0\0\0"
        data = bytes(b ^ mask[i % 4] for i, b in enumerate(self.read_exact(n)))
        return b0, bool(b1 & 0x80), form, data


class RawPeer:
    """Accepts one connection on 127.0.0.1 and runs script(conn) on it in a
    thread; join() re-raises what the script raised."""

    def __init__(self, script):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.url = f"ws://127.0.0.1:{self.port}"
        self.error = None
        self.thread = threading.Thread(target=self._run, args=(script,), daemon=True)
        self.thread.start()

    def _run(self, script):
        try:
            sock, _ = self.listener.accept()
            with sock:
                sock.settimeout(30)
                script(Conn(sock))
        except BaseException as e:  # noqa: BLE001 - handed to the test thread
            self.error = e

    def join(self):
        self.thread.join(30)
        self.listener.close()
        if self.error:
            raise self.error


@pytest.fixture
def raw_peer():
    peers = []

    def start(script):
        peers.append(RawPeer(script))
        return peers[-1]
    yield start
    for p in peers:
        p.listener.close()


@pytest.mark.parametrize("accept,extra", [
    ("", ""),
    ("dGhlIHNhbXBsZSBub25jZQ==", ""),
    (None, "X-Ignored: 1\r\n"),
])
def test_bad_or_missing_accept_value(raw_peer, accept, extra):
    def script(c):
        request_line, headers = c.read_request()
        value = accept if accept is not None else accept_for(headers["sec-websocket-key"])
        status = "HTTP/1.1 101 Switching Protocols\r\n"
        upgrade = "Upgrade: websocket\r\n" if accept is not None else ""
        c.send((status + upgrade + "Connection: Upgrade\r\n" +
                (f"Sec-WebSocket-Accept: {value}\r\n" if value else "") + extra + "\r\n").encode())
        time.sleep(0.5)
    peer = raw_peer(script)
    lines = run_probe(peer.url)
    peer.join()
    assert (lines[0]["outcome"], lines[0]["error"]) == (2, "websocket: bad handshake")


def test_request_carries_key_version_and_token(raw_peer):
    seen = {}

    def script(c):
        seen["line"], seen["headers"] = c.upgrade()
        c.read_frame()
    peer = raw_peer(script)
    run_probe(peer.url + "/custom?q=1#frag", "text:x", token="secret-key")
    peer.join()
    assert seen["line"] == "GET /custom?q=1 HTTP/1.1"
    h = seen["headers"]
    assert (h["upgrade"], h["connection"], h["sec-websocket-version"]) == ("websocket", "Upgrade", "13")
    assert h["authorization"] == "Bearer secret-key"
    assert len(base64.b64decode(h["sec-websocket-key"])) == 16


def test_ping_answered_with_masked_pong(raw_peer):
    got = {}

    def script(c):
        c.upgrade()
        c.send(frame(0x89, bytes(range(125))))
        got["pong"] = c.read_frame()
        c.send(frame(0x81, b"done"))
        time.sleep(0.3)
    peer = raw_peer(script)
    lines = run_probe(peer.url, "read:5000")
    peer.join()
    assert got["pong"] == (0x8A, True, 125, bytes(range(125)))
    assert lines[1]["text"] == "done"


def test_ping_between_fragments(raw_peer):
    got = {}

    def script(c):
        c.upgrade()
        c.send(frame(0x01, b"one ") + frame(0x89, b"hb"))
        got["pong"] = c.read_frame()
        c.send(frame(0x00, b"two ", mask=b"\x01\x02\x03\x04") + frame(0x80, b"three"))
        time.sleep(0.3)
    peer = raw_peer(script)
    lines = run_probe(peer.url, "read:5000")
    peer.join()
    assert got["pong"] == (0x8A, True, 2, b"hb")
    assert (lines[1]["opcode"], lines[1]["text"]) == (1, "one two three")


@pytest.mark.parametrize("data,error", [
    (frame(0x89, b"p" * 126), "websocket: bad control frame"),
    (frame(0x09, b"p"), "websocket: bad control frame"),
    (frame(0x83, b"x"), "websocket: unknown opcode"),
    (frame(0xA1, b"x"), "websocket: unexpected reserved bits"),
    (frame(0x80, b"x"), "websocket: bad fragmentation"),
    (frame(0x01, b"a") + frame(0x81, b"b"), "websocket: bad fragmentation"),
])
def test_protocol_errors(raw_peer, data, error):
    def script(c):
        c.upgrade()
        c.send(data)
        time.sleep(0.5)
    peer = raw_peer(script)
    lines = run_probe(peer.url, "read:5000")
    peer.join()
    assert lines[1]["error"] == error


def test_oversized_frame_fails_without_waiting_for_payload(raw_peer):
    # The payload never comes while the probe runs: an answer before the
    # peer gives up (or the probe's own read time-out) can only come from the
    # header. The margins leave room for a loaded machine.
    probe_done = threading.Event()

    def script(c):
        c.upgrade()
        c.send(struct.pack(">BBQ", 0x82, 127, 5 << 20))
        probe_done.wait(30)
    peer = raw_peer(script)
    start = time.monotonic()
    lines = run_probe(peer.url, "read:20000")
    elapsed = time.monotonic() - start
    probe_done.set()
    peer.join()
    assert elapsed < 15
    assert lines[1]["error"] == "websocket: read limit exceeded"


@pytest.mark.parametrize("payload,answer,message,code", [
    (b"\x03\xe8bye", b"\x03\xe8", "websocket: close 1000 (normal): bye", 1000),
    (b"\x0f\xaa", b"\x0f\xaa", "websocket: close 4010 (device deleted)", 4010),
    (b"", b"\x03\xe8", "websocket: close 1005 (no status)", 1005),
    # Codes that only stand for a local condition are never sent back.
    (b"\x03\xed", b"\x03\xe8", "websocket: close 1005 (no status)", 1005),
    (b"\x03\xeex", b"\x03\xe8", "websocket: close 1006 (abnormal closure): x", 1006),
    (b"\x03\xf7", b"\x03\xe8", "websocket: close 1015", 1015),
])
def test_close_frame_is_echoed(raw_peer, payload, answer, message, code):
    got = {}

    def script(c):
        c.upgrade()
        c.send(frame(0x88, payload))
        got["answer"] = c.read_frame()
    peer = raw_peer(script)
    lines = run_probe(peer.url, "read:5000")
    peer.join()
    assert got["answer"] == (0x88, True, len(answer), answer)
    assert lines[1]["error"] == message
    assert lines[-1]["close_code"] == code


def test_peer_disconnect_is_abnormal_closure(raw_peer):
    def script(c):
        c.upgrade()
        c.send(frame(0x81, b"partial")[:5])
    peer = raw_peer(script)
    lines = run_probe(peer.url, "read:5000")
    peer.join()
    assert lines[1]["error"] == "websocket: close 1006 (abnormal closure): unexpected EOF"
    assert lines[-1]["close_code"] == 0


def test_outgoing_length_forms(raw_peer):
    got = []

    def script(c):
        c.upgrade()
        for _ in range(4):
            got.append(c.read_frame())
    peer = raw_peer(script)
    run_probe(peer.url, "binary:125", "binary:65535", "binary:65536", "text:")
    peer.join()
    assert [(f[0], f[1], f[2], len(f[3])) for f in got] == [
        (0x82, True, 125, 125), (0x82, True, 126, 65535), (0x82, True, 127, 65536),
        (0x81, True, 0, 0)]
    assert got[2][3] == pattern(65536)


def rejection_script(status_line, headers, body_parts, hold=0.0):
    def script(c):
        c.read_request()
        c.send((status_line + "\r\n" + "".join(h + "\r\n" for h in headers) + "\r\n").encode())
        for delay, part in body_parts:
            time.sleep(delay)
            c.send(part)
        time.sleep(hold)
    return script


def test_key_refusal_in_a_slow_chunked_body(raw_peer):
    body = b'{"error":"device key revoked"}'
    peer = raw_peer(rejection_script(
        "HTTP/1.1 401 Unauthorized",
        ["Content-Type: application/json", "Transfer-Encoding: chunked"],
        [(0.3, b"%x\r\n" % len(body)), (0.5, body + b"\r\n0\r\n\r\n")], hold=3))
    lines = run_probe(peer.url)
    peer.join()
    assert (lines[0]["outcome"], lines[0]["error"]) == (1, "websocket: bad handshake (HTTP 401)")
    assert 700 <= lines[0]["elapsed_ms"] < 1900


def test_intermediary_401_waits_two_seconds_for_a_body(raw_peer):
    peer = raw_peer(rejection_script("HTTP/1.1 401 Unauthorized", ["Content-Type: text/html"],
                                     [(0, b"<html>nope</html>")], hold=4))
    lines = run_probe(peer.url)
    peer.join()
    assert lines[0]["outcome"] == 2
    assert "多半是 CDN 或中间的机器回的" in lines[0]["error"]
    assert 1900 <= lines[0]["elapsed_ms"] < 3500


def test_rejection_body_wait_ends_at_4096_bytes(raw_peer):
    peer = raw_peer(rejection_script("HTTP/1.1 403 Forbidden", ["Content-Type: application/json"],
                                     [(0, b" " * 5000)], hold=4))
    lines = run_probe(peer.url)
    peer.join()
    assert lines[0]["outcome"] == 2
    assert lines[0]["elapsed_ms"] < 1500


def test_silent_server_hits_the_handshake_timeout(raw_peer):
    peer = raw_peer(lambda c: (c.read_request(), time.sleep(17)))
    lines = run_probe(peer.url, timeout=40)
    assert (lines[0]["outcome"], lines[0]["error"]) == (2, "websocket: handshake timeout")
    assert 14500 <= lines[0]["elapsed_ms"] < 16500
    peer.listener.close()


def test_oversized_response_header(raw_peer):
    def script(c):
        c.read_request()
        c.send(b"HTTP/1.1 101 Switching Protocols\r\n" + b"X-Filler: " + b"a" * 70000)
        time.sleep(1)
    peer = raw_peer(script)
    lines = run_probe(peer.url)
    peer.join()
    assert lines[0]["error"] == "websocket: bad handshake (response header too large)"


def test_frames_right_after_the_upgrade_are_kept(raw_peer):
    def script(c):
        _, headers = c.read_request()
        # One write carries the 101 answer and the first message.
        c.send(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                "Connection: Upgrade\r\nSec-WebSocket-Accept: "
                f"{accept_for(headers['sec-websocket-key'])}\r\n\r\n").encode()
               + frame(0x81, b"early"))
        time.sleep(0.5)
    peer = raw_peer(script)
    lines = run_probe(peer.url, "read:3000")
    peer.join()
    assert lines[1]["text"] == "early"
