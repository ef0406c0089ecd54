"""The HTTP client end to end: the real client code (through tests/tools
http_probe) against Debian's nginx (plain and TLS with a test CA), Debian's
tinyproxy for CONNECT, and a scripted raw server for the answers nginx never
gives. curl, given the same requests, is the reference where both must agree.
The probe runs in a private mount namespace where the test CA bundle,
/etc/hosts and nsswitch.conf are bound over the system's.
"""
import hashlib
import os
import pathlib
import shutil
import socket
import ssl
import subprocess
import threading
import time

import pytest

import netfixtures as nf

ROOT = pathlib.Path(__file__).resolve().parents[2]
HOST = "files.tolvex.test"
BIG = 24 << 20

pytestmark = pytest.mark.skipif(os.geteuid() != 0 or not nf.namespaces_available() or shutil.which("nginx") is None,
                                reason="needs root for private mount namespaces, and nginx")


def probe_binary():
    path = pathlib.Path(os.environ.get("TOLVEX_BUILD_DIR", ROOT / "build")) / "http_probe"
    if not path.exists():
        pytest.skip(f"http_probe not built at {path}")
    return str(path)


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if k.lower() not in ("https_proxy", "http_proxy", "no_proxy")}
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "detect_leaks=1")
    env.update(extra)
    return env


def parse_lines(text):
    out = {}
    for line in text.splitlines():
        key, _, value = line.partition(": ")
        out.setdefault(key, value)
    return out


class Nginx:
    """nginx on two free loopback ports: plain and TLS, with a document root,
    a chunked location, redirect chains and a PUT location."""

    def __init__(self, directory, chain, key):
        self.dir = pathlib.Path(directory)
        self.www = self.dir / "www"
        for d in ("www/chunked", "www/upload", "tmp", "logs"):
            (self.dir / d).mkdir(parents=True, exist_ok=True)
        self.plain, self.tls = nf.free_port(), nf.free_port()
        hops = "".join(f"    location = /hop{n}/{i} {{ return 302 {'/hop%d/%d' % (n, i + 1) if i < n else '/small.txt'}; }}\n"
                       for n in (3, 4) for i in range(1, n + 1))
        conf = f"""daemon off;
user root;
worker_processes 1;
pid {self.dir}/nginx.pid;
error_log {self.dir}/logs/error.log;
events {{ worker_connections 64; }}
http {{
  access_log {self.dir}/logs/access.log;
  client_body_temp_path {self.dir}/tmp/body;
  proxy_temp_path {self.dir}/tmp/proxy;
  fastcgi_temp_path {self.dir}/tmp/fastcgi;
  uwsgi_temp_path {self.dir}/tmp/uwsgi;
  scgi_temp_path {self.dir}/tmp/scgi;
  default_type application/octet-stream;
  server {{
    listen 127.0.0.1:{self.plain};
    listen 127.0.0.1:{self.tls} ssl;
    ssl_certificate {chain};
    ssl_certificate_key {key};
    server_name {HOST};
    root {self.www};
    location /chunked/ {{ sub_filter 'needle' 'NEEDLE'; sub_filter_once off; sub_filter_types *; }}
    location /upload/ {{ dav_methods PUT; create_full_put_path on; client_max_body_size 1g; }}
    location = /down {{ return 302 http://{HOST}:{self.plain}/small.txt; }}
{hops}  }}
}}
"""
        (self.dir / "nginx.conf").write_text(conf)
        self.log = open(self.dir / "logs" / "stdout.log", "wb")
        self.proc = nf.start_nginx(self.dir, [self.plain, self.tls], self.log)

    def url(self, path, tls=False):
        return f"{'https' if tls else 'http'}://{HOST}:{self.tls if tls else self.plain}{path}"

    def close(self):
        nf.stop_process(self.proc)
        self.log.close()


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return nf.Pki(tmp_path_factory.mktemp("pki"))


@pytest.fixture(scope="module")
def sandbox(pki, tmp_path_factory):
    d = tmp_path_factory.mktemp("sandbox")
    return {"bundle": pki.write_bundle(), "hosts": nf.write_hosts(d, [HOST]),
            "nsswitch": nf.write_files_only_nsswitch(d), "dir": str(d)}


@pytest.fixture(scope="module")
def nginx(pki, tmp_path_factory):
    d = tmp_path_factory.mktemp("nginx")
    chain, key = pki.write_server_files(pki.server(dns=[HOST]), "nginx")
    server = Nginx(d, chain, key)
    (server.www / "big.bin").write_bytes(os.urandom(BIG))
    (server.www / "small.txt").write_bytes(b"small file\n")
    (server.www / "chunked" / "text.txt").write_bytes(b"hay needle hay " * 5000)
    yield server
    server.close()


def probe(sandbox, *args, env=None, timeout=120):
    cmd = nf.namespace_cmd([probe_binary(), *args], bundle=sandbox["bundle"], hosts=sandbox["hosts"],
                           nsswitch=sandbox["nsswitch"])
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, env=env or clean_env())
    assert out.returncode in (0, 1), out.stdout + out.stderr
    return parse_lines(out.stdout)


def curl(sandbox, nginx, url, *args):
    """curl with the same trust and name; returns (status, body bytes)."""
    cmd = ["curl", "-sS", "--cacert", sandbox["bundle"], "--resolve", f"{HOST}:{nginx.plain}:127.0.0.1",
           "--resolve", f"{HOST}:{nginx.tls}:127.0.0.1", "-o", "-", "-w", "\n%{http_code}", *args, url]
    out = subprocess.run(cmd, capture_output=True, timeout=120, env=clean_env())
    body, _, code = out.stdout.rpartition(b"\n")
    return int(code), body


def sha(data):
    return hashlib.sha256(data).hexdigest()


# --- nginx, compared with curl --------------------------------------------------

@pytest.mark.parametrize("tls", [False, True], ids=["http", "https"])
def test_large_download_matches_curl(sandbox, nginx, tmp_path, tls):
    out = tmp_path / "big.bin"
    r = probe(sandbox, "get", nginx.url("/big.bin", tls), "--out", str(out))
    code, body = curl(sandbox, nginx, nginx.url("/big.bin", tls))
    assert "error" not in r, r
    assert (int(r["status"]), code) == (200, 200)
    assert int(r["received"]) == int(r["content-length"]) == BIG
    assert sha(out.read_bytes()) == sha(body) == sha((nginx.www / "big.bin").read_bytes())
    assert r["etag"].startswith('"')


@pytest.mark.parametrize("tls", [False, True], ids=["http", "https"])
def test_range_gives_206_and_past_the_end_416(sandbox, nginx, tmp_path, tls):
    start = BIG - 1000
    out = tmp_path / "tail.bin"
    r = probe(sandbox, "get", nginx.url("/big.bin", tls), "--header", f"Range: bytes={start}-", "--out", str(out))
    code, body = curl(sandbox, nginx, nginx.url("/big.bin", tls), "-r", f"{start}-")
    assert (int(r["status"]), code) == (206, 206)
    assert r["content-range"] == f"bytes {start}-{BIG - 1}/{BIG}"
    assert out.read_bytes() == body == (nginx.www / "big.bin").read_bytes()[start:]

    r = probe(sandbox, "get", nginx.url("/big.bin", tls), "--header", f"Range: bytes={BIG}-", "--out", str(out))
    code, body = curl(sandbox, nginx, nginx.url("/big.bin", tls), "-r", f"{BIG}-")
    assert (int(r["status"]), code) == (416, 416)
    assert r["received"] == "0" and out.read_bytes() == b""  # an error answer never reaches the file
    assert "416 Requested Range Not Satisfiable" in r["excerpt"]
    assert r["content-range"] == f"bytes */{BIG}"


def test_chunked_answer_matches_curl(sandbox, nginx, tmp_path):
    out = tmp_path / "text.txt"
    r = probe(sandbox, "get", nginx.url("/chunked/text.txt", True), "--out", str(out))
    code, body = curl(sandbox, nginx, nginx.url("/chunked/text.txt", True))
    assert (int(r["status"]), code) == (200, 200)
    assert r["content-length"] == "-1"  # chunked: nginx could not know the length
    assert out.read_bytes() == body == b"hay NEEDLE hay " * 5000


def test_not_found_keeps_an_excerpt(sandbox, nginx, tmp_path):
    out = tmp_path / "none"
    r = probe(sandbox, "get", nginx.url("/missing"), "--out", str(out))
    assert r["status"] == "404" and r["received"] == "0"
    assert r["excerpt"].startswith("<html>")
    assert out.read_bytes() == b""


@pytest.mark.parametrize("tls", [False, True], ids=["http", "https"])
def test_redirects_three_followed_the_fourth_refused(sandbox, nginx, tmp_path, tls):
    out = tmp_path / "r"
    r = probe(sandbox, "get", nginx.url("/hop3/1", tls), "--out", str(out))
    code, body = curl(sandbox, nginx, nginx.url("/hop3/1", tls), "-L", "--max-redirs", "3")
    assert (int(r["status"]), code) == (200, 200)
    assert out.read_bytes() == body == b"small file\n"
    r = probe(sandbox, "get", nginx.url("/hop4/1", tls), "--out", str(out))
    assert r["error"] == "重定向次数超过上限"
    code, _ = curl(sandbox, nginx, nginx.url("/hop4/1", tls), "-L", "--max-redirs", "3")
    assert code == 302  # curl gives up at the same hop


def test_https_to_http_redirect_is_refused(sandbox, nginx, tmp_path):
    r = probe(sandbox, "get", nginx.url("/down", True), "--out", str(tmp_path / "d"))
    assert r["error"] == "禁止从 https 降级重定向到 http"
    r = probe(sandbox, "get", nginx.url("/down", False), "--out", str(tmp_path / "d"))
    assert r["status"] == "200"  # the same redirect from http is fine


@pytest.mark.parametrize("tls", [False, True], ids=["http", "https"])
def test_upload_then_download_the_same_bytes(sandbox, nginx, tmp_path, tls):
    size = 5 * 65536 + 123
    name = f"/upload/{'s' if tls else 'p'}/obj.bin"
    r = probe(sandbox, "put", nginx.url(name, tls), "--size", str(size), "--type", "application/octet-stream")
    assert "error" not in r, r
    assert r["status"] == "201"
    want = bytes((i * 31) & 0xFF for i in range(size))
    assert (nginx.www / name.lstrip("/")).read_bytes() == want
    out = tmp_path / "back"
    assert probe(sandbox, "get", nginx.url(name, tls), "--out", str(out))["status"] == "200"
    assert out.read_bytes() == want


def test_api_request_against_nginx(sandbox, nginx):
    r = probe(sandbox, "request", "--tls", HOST, str(nginx.tls), "GET", "/small.txt")
    assert r == {"status": "200", "body": "small file\\n"}
    r = probe(sandbox, "request", "--tls", HOST, str(nginx.tls), "GET", "/big.bin", "--limit", "1000")
    assert r == {"error": "服务器的回答太大"}


def test_download_through_tinyproxy(sandbox, nginx, tmp_path):
    prefix = nf.namespace_cmd([], hosts=sandbox["hosts"], nsswitch=sandbox["nsswitch"])
    with nf.Tinyproxy(sandbox["dir"], [nginx.tls, nginx.plain], prefix=prefix) as proxy:
        env = clean_env(HTTPS_PROXY=f"http://127.0.0.1:{proxy.port}", HTTP_PROXY=f"http://127.0.0.1:{proxy.port}")
        out = tmp_path / "via"
        r = probe(sandbox, "get", nginx.url("/big.bin", True), "--header", f"Range: bytes={BIG - 10}-",
                  "--out", str(out), env=env)
        r2 = probe(sandbox, "get", nginx.url("/small.txt", False), "--out", str(tmp_path / "s"), env=env)
        log = proxy.log.read_text(errors="replace")
    assert r["status"] == "206" and out.read_bytes() == (nginx.www / "big.bin").read_bytes()[-10:]
    assert r2["status"] == "200"
    assert f"CONNECT {HOST}:{nginx.tls}" in log
    assert f"CONNECT {HOST}:{nginx.plain}" in log


# --- a scripted raw server ------------------------------------------------------

class RawServer:
    """Answers each connection with script(conn), optionally over TLS."""

    def __init__(self, script, tls_files=None):
        self.script = script
        self.ctx = None
        if tls_files:
            self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.ctx.load_cert_chain(*tls_files)
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        try:
            conn, _ = self.sock.accept()
        except OSError:
            return
        conn.settimeout(10)
        try:
            if self.ctx:
                conn = self.ctx.wrap_socket(conn, server_side=True)
            head = b""
            while b"\r\n\r\n" not in head:
                part = conn.recv(4096)
                if not part:
                    return
                head += part
            self.script(conn)
        except (OSError, ssl.SSLError):
            pass
        finally:
            conn.close()

    def url(self, path="/"):
        return f"{'https' if self.ctx else 'http'}://{HOST}:{self.port}{path}"

    def close(self):
        self.sock.close()
        self.thread.join(10)


def answer(data):
    return lambda conn: conn.sendall(data)


RAW_CASES = [
    ("length and chunked", answer(b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
                                  b"3\r\nabc\r\n0\r\n\r\n"),
     {"error": "服务器的回答格式不对（Content-Length 和 chunked 同时出现）"}),
    ("100 then 206", answer(b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 206 Partial Content\r\n"
                            b"Content-Range: bytes 2-4/5\r\nContent-Length: 3\r\n\r\ncde"),
     {"status": "206", "received": "3", "content-range": "bytes 2-4/5"}),
    ("eight interim answers", answer(b"HTTP/1.1 102 Processing\r\n\r\n" * 8 + b"HTTP/1.1 200 OK\r\n"
                                     b"Content-Length: 1\r\n\r\nz"),
     {"status": "200", "received": "1"}),
    ("nine interim answers", answer(b"HTTP/1.1 102 Processing\r\n\r\n" * 9 + b"HTTP/1.1 200 OK\r\n"
                                    b"Content-Length: 1\r\n\r\nz"),
     {"error": "服务器的回答格式不对（状态码）"}),
    ("over-long header line", answer(b"HTTP/1.1 200 OK\r\nX-Long: " + b"a" * 9000 + b"\r\n\r\n"),
     {"error": "服务器的回答格式不对（一行太长）"}),
    ("19-digit length", answer(b"HTTP/1.1 200 OK\r\nContent-Length: 9999999999999999999\r\n\r\nabc"),
     {"error": "服务器的回答格式不对（Content-Length）"}),
    ("cut mid-body", answer(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this"),
     {"error": "服务器的回答不完整（连接提前断了）", "received": "9"}),
]


@pytest.mark.parametrize("name,script,want", RAW_CASES, ids=[c[0] for c in RAW_CASES])
def test_raw_answers(sandbox, tmp_path, name, script, want):
    server = RawServer(script)
    try:
        r = probe(sandbox, "get", server.url(), "--out", str(tmp_path / "o"))
    finally:
        server.close()
    assert {k: r.get(k) for k in want} == want, r


def test_raw_100_then_206_agrees_with_curl(sandbox):
    server = RawServer(RAW_CASES[1][1])
    try:
        out = subprocess.run(["curl", "-sS", "--resolve", f"{HOST}:{server.port}:127.0.0.1", "-o", "-", "-w",
                              "|%{http_code}", server.url()], capture_output=True, timeout=30)
    finally:
        server.close()
    assert out.stdout == b"cde|206"


@pytest.fixture(scope="module")
def raw_tls_files(pki):
    return pki.write_server_files(pki.server(dns=[HOST]), "raw")


def send_then_close(notify):
    def script(conn):
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nbody without a length")
        if notify:
            try:
                conn.unwrap()  # close_notify
            except (OSError, ssl.SSLError):
                pass
        # Without notify the socket is closed under the TLS session: a cut
        # that looks like a clean TCP end.
    return script


@pytest.mark.parametrize("notify", [True, False], ids=["close_notify", "cut"])
def test_tls_body_to_end_of_stream_needs_close_notify(sandbox, tmp_path, raw_tls_files, notify):
    server = RawServer(send_then_close(notify), tls_files=raw_tls_files)
    out = tmp_path / "o"
    try:
        r = probe(sandbox, "get", server.url(), "--out", str(out))
    finally:
        server.close()
    if notify:
        assert r.get("status") == "200" and "error" not in r, r
    else:
        assert r.get("error") == "服务器的回答不完整（连接提前断了）", r
    assert out.read_bytes() == b"body without a length"


@pytest.mark.parametrize("tls", [False, True], ids=["http", "https"])
def test_early_413_during_a_put(sandbox, raw_tls_files, tls):
    def refuse(conn):
        conn.sendall(b"HTTP/1.1 413 Payload Too Large\r\nContent-Length: 9\r\nConnection: close\r\n\r\ntoo large")
        time.sleep(0.2)
        # Closed with the body unread: the kernel resets the connection.
    server = RawServer(refuse, tls_files=raw_tls_files if tls else None)
    try:
        r = probe(sandbox, "put", server.url("/obj"), "--size", str(512 << 20))
    finally:
        server.close()
    assert r.get("status") == "413", r
    assert r["excerpt"] == "too large"
    assert int(r["sent"]) < 512 << 20
