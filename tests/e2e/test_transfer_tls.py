"""Object-storage transfers over https and through signed URLs, with the
real agent against Debian's nginx: the agent runs in a private mount
namespace where a test CA bundle, /etc/hosts and nsswitch.conf are bound
over the system's, so it trusts the test CA and resolves the test name
without any switch in the product. Covers https downloads and uploads
checked with sha256sum, nginx's secure_link signed URLs that answer 403
once expired, an https download cut by a killed server and resumed, and
the pacing of progress and a cancel while nginx sends slowly."""
import base64
import hashlib
import os
import shutil
import subprocess
import time

import pytest

import netfixtures as nf
from agent_runner import (TerminalAgent, agent_environment, build_trusts_test_key, newest_seq, signed_copy,
                          wait_for_connection)
from devserver_fixture import devserver, device_key  # noqa: F401

pytestmark = pytest.mark.skipif(os.geteuid() != 0 or not nf.namespaces_available() or shutil.which("nginx") is None
                                or shutil.which("sha256sum") is None,
                                reason="needs root for private mount namespaces, nginx and sha256sum")

HOST = "objects.tolvex.test"
TASK = "5e6f7a8b-tls"
SECRET = "not-so-secret"
SLOW_RATE = 262144


class Nginx:
    """One nginx process (killing it cuts every transfer) on a plain and a
    TLS port: files under www/, PUT under /upload/, /slow/ sent at 256 KiB/s,
    and /signed/ behind secure_link (GET and PUT) that answers 403 to a
    missing, wrong or expired signature."""

    def __init__(self, directory, chain, key):
        self.dir = directory
        self.www = directory / "www"
        for d in ("www/upload", "www/slow", "www/signed", "tmp", "logs"):
            (directory / d).mkdir(parents=True, exist_ok=True)
        self.plain, self.tls = nf.free_port(), nf.free_port()
        (directory / "nginx.conf").write_text(f"""daemon off;
user root;
master_process off;
pid {directory}/nginx.pid;
error_log {directory}/logs/error.log;
events {{ worker_connections 64; }}
http {{
  access_log {directory}/logs/access.log;
  client_body_temp_path {directory}/tmp/body;
  proxy_temp_path {directory}/tmp/proxy;
  fastcgi_temp_path {directory}/tmp/fastcgi;
  uwsgi_temp_path {directory}/tmp/uwsgi;
  scgi_temp_path {directory}/tmp/scgi;
  default_type application/octet-stream;
  server {{
    listen 127.0.0.1:{self.plain};
    listen 127.0.0.1:{self.tls} ssl;
    ssl_certificate {chain};
    ssl_certificate_key {key};
    server_name {HOST};
    root {self.www};
    location /upload/ {{ dav_methods PUT; create_full_put_path on; client_max_body_size 1g; }}
    location /slow/ {{ limit_rate {SLOW_RATE}; }}
    location /signed/ {{
      secure_link $arg_md5,$arg_expires;
      secure_link_md5 "$secure_link_expires$uri {SECRET}";
      if ($secure_link != "1") {{ return 403; }}
      dav_methods PUT;
      create_full_put_path on;
      client_max_body_size 1g;
    }}
  }}
}}
""")
        self.proc = None
        self.start()

    def start(self):
        self.proc = nf.start_nginx(self.dir, [self.plain, self.tls])

    def stop(self):
        nf.stop_process(self.proc)

    def url(self, path, tls=True):
        return f"{'https' if tls else 'http'}://{HOST}:{self.tls if tls else self.plain}{path}"

    def signed_url(self, path, expires, tls=True):
        """The URL signed the way secure_link_md5 above checks it."""
        digest = hashlib.md5(f"{expires}{path} {SECRET}".encode()).digest()
        md5 = base64.urlsafe_b64encode(digest).decode().rstrip("=")
        return self.url(f"{path}?md5={md5}&expires={expires}", tls)

    def clear_log(self):
        (self.dir / "logs" / "access.log").write_text("")

    def log(self):
        return (self.dir / "logs" / "access.log").read_text()


@pytest.fixture
def nginx(tmp_path):
    pki = nf.Pki(tmp_path / "pki")
    chain, key = pki.write_server_files(pki.server(dns=[HOST]), "nginx")
    server = Nginx(tmp_path / "nginx", chain, key)
    server.bundle = pki.write_bundle()
    yield server
    server.stop()


@pytest.fixture
def agent(agent_bin, devserver, nginx, tmp_path):  # noqa: F811
    if not build_trusts_test_key(agent_bin):
        pytest.skip("the build does not trust the test marker key")
    directory = tmp_path / "program"
    directory.mkdir()
    program = signed_copy(agent_bin, devserver.url, directory)
    home = tmp_path / "home"
    home.mkdir()
    sandbox = tmp_path / "sandbox"
    sandbox.mkdir()
    env = agent_environment(os.environ, home, devserver.device_key)
    for name in ("https_proxy", "http_proxy", "no_proxy", "HTTPS_PROXY", "HTTP_PROXY", "NO_PROXY"):
        env.pop(name, None)
    cmd = nf.namespace_cmd([program, "-mode", "full"], bundle=nginx.bundle, hosts=nf.write_hosts(sandbox, [HOST]),
                           nsswitch=nf.write_files_only_nsswitch(sandbox))
    floor = newest_seq(devserver)
    running = TerminalAgent(cmd[0], cmd[1:], env, 50, 240, str(home), tmp_path / "terminal.log")
    conn = wait_for_connection(devserver, running, floor)
    yield running, conn, home
    problems = running.stop()
    if problems:
        pytest.fail("\n".join(problems))


def sha256sum(path):
    out = subprocess.run(["sha256sum", str(path)], check=True, capture_output=True, text=True).stdout
    return out.split()[0]


def random_file(path, size):
    path.write_bytes(os.urandom(size))
    return path


def progress_of(conn, task):
    seen = []
    while True:
        try:
            params = conn.wait_notification("oss.progress", timeout=0.5).obj["params"]
        except TimeoutError:
            return seen
        if params["task_id"] == task:
            seen.append(params)


def wait_for_part(part, at_least, timeout=20):
    deadline = time.monotonic() + timeout
    while not (part.exists() and part.stat().st_size >= at_least):
        assert time.monotonic() < deadline, f"the download did not reach {at_least} bytes"
        time.sleep(0.05)


def test_https_download_and_upload_match_sha256sum(agent, nginx):
    running, conn, home = agent
    source = random_file(nginx.www / "object.bin", 5 * 1024 * 1024 + 3)
    size = source.stat().st_size
    target = home / "Downloads" / "object.bin"
    reply = conn.call("oss.get", {"task_id": TASK, "url": nginx.url("/object.bin"), "path": str(target),
                                  "expected_size": size}, timeout=90)
    running.pump(0.05)
    assert reply.ok, reply.error
    assert reply.result == {"path": str(target), "bytes": size, "size": size, "status": 200, "error": ""}
    assert sha256sum(target) == sha256sum(source)
    seen = progress_of(conn, TASK)
    assert seen and seen[-1] == {"task_id": TASK, "transferred": size, "total": size}

    upload = random_file(home / "report.bin", 3 * 1024 * 1024 + 11)
    reply = conn.call("oss.put", {"task_id": "tls-up", "path": str(upload), "url": nginx.url("/upload/report.bin"),
                                  "content_type": "application/octet-stream"}, timeout=90)
    assert reply.ok, reply.error
    assert reply.result["status"] in (201, 204), reply.result
    assert reply.result["bytes"] == upload.stat().st_size
    assert sha256sum(nginx.www / "upload" / "report.bin") == sha256sum(upload)
    running.wait_for(f"[OSS下载完成] {target}")


@pytest.mark.parametrize("tls", [False, True], ids=["http", "https"])
def test_signed_urls_work_until_they_expire(agent, nginx, tls):
    running, conn, home = agent
    source = random_file(nginx.www / "signed" / "object.bin", 700_000)
    upload = random_file(home / "up.bin", 400_000)
    later, earlier = int(time.time()) + 3600, int(time.time()) - 60

    def url(path, expires):
        return nginx.signed_url(path, expires, tls) if expires else nginx.url(path, tls)

    for what, expires, good in [("valid", later, True), ("expired", earlier, False), ("unsigned", None, False)]:
        target = home / f"{what}.bin"
        stored = nginx.www / "signed" / f"{what}-up.bin"
        got = conn.call("oss.get", {"task_id": TASK, "url": url("/signed/object.bin", expires), "path": str(target)},
                        timeout=60)
        put = conn.call("oss.put", {"task_id": TASK, "url": url(f"/signed/{what}-up.bin", expires),
                                    "path": str(upload)}, timeout=60)
        running.pump(0.05)
        if good:
            assert got.ok, (what, got.error)
            assert got.result["status"] == 200
            assert sha256sum(target) == sha256sum(source)
            assert put.ok and put.result["status"] in (201, 204), (what, put.result, put.error)
            assert sha256sum(stored) == sha256sum(upload)
        else:
            assert not got.ok, (what, got.result)
            assert got.error["code"] == 500 and got.error["message"].startswith("HTTP 403"), (what, got.error)
            assert not target.exists()
            # The part made before the request stays (only a 416 removes it),
            # but nothing of the refusal's body went into it.
            assert all(part.stat().st_size == 0 for part in home.glob(f".{what}.bin.*.tolvex-part"))
            # An upload's answer carries the server's status as it came.
            assert put.ok and put.result["status"] == 403, (what, put.result, put.error)
            assert not stored.exists()


def test_an_https_download_cut_by_the_server_resumes_with_the_right_digest(agent, nginx):
    running, conn, home = agent
    source = random_file(nginx.www / "slow" / "resume.bin", 2 * 1024 * 1024 + 1)
    size = source.stat().st_size
    target = home / "resume.bin"
    part = home / ".resume.bin.5e6f7a8b.tolvex-part"
    call_id = conn.start_call("oss.get", {"task_id": TASK, "url": nginx.url("/slow/resume.bin"), "path": str(target),
                                          "expected_size": size})
    wait_for_part(part, 512 * 1024)
    nginx.proc.kill()
    nginx.proc.wait()
    cut = conn.wait_reply(call_id, timeout=30)
    assert not cut.ok and cut.error["code"] == 500, cut.error
    kept = part.stat().st_size
    assert 0 < kept < size
    assert not target.exists()

    nginx.start()
    nginx.clear_log()
    reply = conn.call("oss.get", {"task_id": TASK, "url": nginx.url("/slow/resume.bin"), "path": str(target),
                                  "expected_size": size, "resume": True}, timeout=90)
    running.pump(0.05)
    assert reply.ok, reply.error
    assert reply.result["status"] == 206
    assert reply.result["size"] == size
    assert sha256sum(target) == sha256sum(source)
    assert not part.exists()
    assert '" 206 ' in nginx.log()
    # Only the rest came again.
    sent = [int(line.split('" 206 ')[1].split()[0]) for line in nginx.log().splitlines() if '" 206 ' in line]
    assert sent and sent[-1] <= size - kept + 1024


def test_slow_https_progress_is_paced_and_a_cancel_stops_it(agent, nginx):
    running, conn, home = agent
    size = 8 * 1024 * 1024
    random_file(nginx.www / "slow" / "big.bin", size)
    target = home / "big.bin"
    part = home / ".big.bin.5e6f7a8b.tolvex-part"
    started = time.monotonic()
    call_id = conn.start_call("oss.get", {"task_id": TASK, "url": nginx.url("/slow/big.bin"), "path": str(target)})
    first = conn.wait_notification("oss.progress", timeout=10).obj["params"]
    assert time.monotonic() - started < 5, "the first report did not come at once"
    assert first["task_id"] == TASK and first["total"] == size
    window_start = time.monotonic()
    seen = [first]
    while time.monotonic() - window_start < 3.0:
        try:
            seen.append(conn.wait_notification("oss.progress", timeout=0.2).obj["params"])
        except TimeoutError:
            pass
    window = time.monotonic() - window_start
    # About 750 KiB came in the window in many small reads; reports stay at
    # one per half second (one more for the edges of the window).
    assert 2 <= len(seen) <= int(window / 0.5) + 2, (len(seen), window)
    done = [p["transferred"] for p in seen]
    assert done == sorted(done) and done[-1] < size
    assert part.exists() and (part.stat().st_mode & 0o777) == 0o600

    cancel = conn.call("oss.cancel", {"task_id": TASK})
    assert cancel.ok and cancel.result == {"canceled": True}
    reply = conn.wait_reply(call_id, timeout=15)
    running.pump(0.05)
    assert not reply.ok
    assert reply.error == {"code": 499, "message": "oss.get canceled"}
    assert not part.exists()
    assert not target.exists()
