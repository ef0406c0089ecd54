"""Object-storage transfers with the real agent against Debian's nginx on
loopback: a download and an upload checked with sha256sum, progress
notifications, a download cancelled by oss.cancel while nginx sends slowly,
and a download cut by a stopped server then resumed with a range."""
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

pytestmark = pytest.mark.skipif(shutil.which("nginx") is None or shutil.which("sha256sum") is None,
                                reason="needs nginx and sha256sum")

TASK = "0a1b2c3d-e2e"


class Nginx:
    """nginx on a free loopback port, one process (so that killing it cuts
    every transfer): files under www/, PUT under /upload/, and /slow/ sent at
    256 KiB/s."""

    def __init__(self, directory):
        self.dir = directory
        self.www = directory / "www"
        for d in ("www/upload", "www/slow", "tmp", "logs"):
            (directory / d).mkdir(parents=True, exist_ok=True)
        self.port = nf.free_port()
        user = "user root;" if os.geteuid() == 0 else ""
        (directory / "nginx.conf").write_text(f"""daemon off;
{user}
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
    listen 127.0.0.1:{self.port};
    root {self.www};
    location /upload/ {{ dav_methods PUT; create_full_put_path on; client_max_body_size 1g; }}
    location /slow/ {{ limit_rate 262144; }}
    location = /moved/object.bin {{ return 302 /object.bin; }}
    location = /moved/relative.bin {{ return 301 ../object.bin; }}
    location = /loop/1 {{ return 302 /loop/2; }}
    location = /loop/2 {{ return 302 /loop/3; }}
    location = /loop/3 {{ return 302 /loop/4; }}
    location = /loop/4 {{ return 302 /object.bin; }}
  }}
}}
""")
        self.proc = None
        self.start()

    def start(self):
        self.proc = subprocess.Popen(["nginx", "-p", str(self.dir), "-c", str(self.dir / "nginx.conf")],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not nf.wait_port(self.port):
            self.stop()
            raise RuntimeError("nginx did not start: " + (self.dir / "logs" / "error.log").read_text())

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"


@pytest.fixture
def nginx(tmp_path):
    server = Nginx(tmp_path / "nginx")
    yield server
    server.stop()


@pytest.fixture
def agent(agent_bin, devserver, tmp_path):  # noqa: F811
    if not build_trusts_test_key(agent_bin):
        pytest.skip("the build does not trust the test marker key")
    directory = tmp_path / "program"
    directory.mkdir()
    program = signed_copy(agent_bin, devserver.url, directory)
    home = tmp_path / "home"
    home.mkdir()
    env = agent_environment(os.environ, home, devserver.device_key)
    floor = newest_seq(devserver)
    running = TerminalAgent(program, ["-mode", "full"], env, 50, 240, str(home), tmp_path / "terminal.log")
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


def progress_of(conn):
    seen = []
    while True:
        try:
            seen.append(conn.wait_notification("oss.progress", timeout=0.5).obj["params"])
        except TimeoutError:
            return seen


def test_download_matches_sha256sum_and_reports_progress(agent, nginx, tmp_path):
    running, conn, home = agent
    source = random_file(nginx.www / "object.bin", 3 * 1024 * 1024 + 17)
    target = home / "Downloads" / "object.bin"
    reply = conn.call("oss.get", {"task_id": TASK, "url": nginx.url("/object.bin"), "path": str(target),
                                  "expected_size": source.stat().st_size}, timeout=60)
    running.pump(0.05)
    assert reply.ok, reply.error
    size = source.stat().st_size
    assert reply.result == {"path": str(target), "bytes": size, "size": size, "status": 200, "error": ""}
    assert sha256sum(target) == sha256sum(source)
    assert not (home / "Downloads" / ".object.bin.0a1b2c3d.tolvex-part").exists()
    seen = progress_of(conn)
    assert seen, "no oss.progress notification"
    assert seen[-1] == {"task_id": TASK, "transferred": size, "total": size}
    assert all(p["total"] == size for p in seen)
    running.wait_for(f"[OSS下载完成] {target}")


def test_upload_matches_sha256sum(agent, nginx, tmp_path):
    running, conn, home = agent
    source = random_file(home / "report.bin", 2 * 1024 * 1024 + 5)
    reply = conn.call("oss.put", {"task_id": "up-1", "path": str(source), "url": nginx.url("/upload/report.bin"),
                                  "content_type": "application/octet-stream"}, timeout=60)
    running.pump(0.05)
    assert reply.ok, reply.error
    assert reply.result["status"] in (201, 204)
    assert reply.result["bytes"] == source.stat().st_size
    assert sha256sum(nginx.www / "upload" / "report.bin") == sha256sum(source)
    seen = progress_of(conn)
    assert seen[-1] == {"task_id": "up-1", "transferred": source.stat().st_size, "total": source.stat().st_size}

    # Only a part of the file, the way a multipart upload sends its pieces.
    part = conn.call("oss.put", {"task_id": "up-2", "path": str(source), "offset": 1000, "length": 5000,
                                 "url": nginx.url("/upload/piece.bin")}, timeout=60)
    assert part.ok, part.error
    assert (nginx.www / "upload" / "piece.bin").read_bytes() == source.read_bytes()[1000:6000]


def test_a_cancelled_download_answers_499_and_leaves_no_part(agent, nginx, tmp_path):
    running, conn, home = agent
    random_file(nginx.www / "slow" / "big.bin", 8 * 1024 * 1024)
    target = home / "big.bin"
    part = home / ".big.bin.0a1b2c3d.tolvex-part"
    call_id = conn.start_call("oss.get", {"task_id": TASK, "url": nginx.url("/slow/big.bin"), "path": str(target)})
    deadline = time.monotonic() + 15
    while not (part.exists() and part.stat().st_size > 0):
        assert time.monotonic() < deadline, "the download did not start"
        time.sleep(0.05)
    assert (part.stat().st_mode & 0o777) == 0o600
    cancel = conn.call("oss.cancel", {"task_id": TASK})
    assert cancel.ok and cancel.result == {"canceled": True}
    reply = conn.wait_reply(call_id, timeout=15)
    running.pump(0.05)
    assert not reply.ok
    assert reply.error == {"code": 499, "message": "oss.get canceled"}
    assert not part.exists()
    assert not target.exists()


def test_a_download_cut_by_the_server_resumes_with_a_range(agent, nginx, tmp_path):
    running, conn, home = agent
    source = random_file(nginx.www / "slow" / "resume.bin", 2 * 1024 * 1024)
    target = home / "resume.bin"
    part = home / ".resume.bin.0a1b2c3d.tolvex-part"
    call_id = conn.start_call("oss.get", {"task_id": TASK, "url": nginx.url("/slow/resume.bin"), "path": str(target),
                                          "expected_size": source.stat().st_size})
    deadline = time.monotonic() + 15
    while not (part.exists() and part.stat().st_size >= 512 * 1024):
        assert time.monotonic() < deadline, "the download did not get far enough"
        time.sleep(0.05)
    nginx.proc.kill()
    nginx.proc.wait()
    cut = conn.wait_reply(call_id, timeout=30)
    assert not cut.ok and cut.error["code"] == 500
    kept = part.stat().st_size
    assert 0 < kept < source.stat().st_size

    nginx.start()
    (nginx.dir / "logs" / "access.log").write_text("")
    reply = conn.call("oss.get", {"task_id": TASK, "url": nginx.url("/slow/resume.bin"), "path": str(target),
                                  "expected_size": source.stat().st_size, "resume": True}, timeout=60)
    running.pump(0.05)
    assert reply.ok, reply.error
    assert reply.result["status"] == 206
    assert reply.result["size"] == source.stat().st_size
    assert sha256sum(target) == sha256sum(source)
    assert not part.exists()
    assert '" 206 ' in (nginx.dir / "logs" / "access.log").read_text()


def test_a_lost_connection_aborts_and_keeps_the_part(agent, nginx, devserver, tmp_path):  # noqa: F811
    running, conn, home = agent
    random_file(nginx.www / "slow" / "drop.bin", 8 * 1024 * 1024)
    part = home / ".drop.bin.0a1b2c3d.tolvex-part"
    conn.start_call("oss.get", {"task_id": TASK, "url": nginx.url("/slow/drop.bin"), "path": str(home / "drop.bin")})
    deadline = time.monotonic() + 15
    while not (part.exists() and part.stat().st_size > 0):
        assert time.monotonic() < deadline, "the download did not start"
        time.sleep(0.05)
    floor = newest_seq(devserver)
    conn.drop()
    wait_for_connection(devserver, running, floor)
    # The worker ends within a read slice; its part stays for a resume.
    time.sleep(1.0)
    size = part.stat().st_size
    time.sleep(0.6)
    assert part.stat().st_size == size
    assert size > 0


def test_a_resume_of_a_changed_object_starts_again_from_zero(agent, nginx, tmp_path):
    running, conn, home = agent
    source = random_file(nginx.www / "slow" / "changing.bin", 2 * 1024 * 1024)
    target = home / "changing.bin"
    part = home / ".changing.bin.0a1b2c3d.tolvex-part"
    call_id = conn.start_call("oss.get", {"task_id": TASK, "url": nginx.url("/slow/changing.bin"),
                                          "path": str(target)})
    deadline = time.monotonic() + 15
    while not (part.exists() and part.stat().st_size >= 256 * 1024):
        assert time.monotonic() < deadline, "the download did not get far enough"
        time.sleep(0.05)
    nginx.proc.kill()
    nginx.proc.wait()
    cut = conn.wait_reply(call_id, timeout=30)
    assert not cut.ok
    assert 0 < part.stat().st_size < source.stat().st_size

    # The object changes meanwhile: its ETag (mtime and size) is another one.
    changed = random_file(nginx.www / "slow" / "changing.bin", 1024 * 1024 + 3)
    old = time.time() - 100
    os.utime(changed, (old, old))
    nginx.start()
    (nginx.dir / "logs" / "access.log").write_text("")
    reply = conn.call("oss.get", {"task_id": TASK, "url": nginx.url("/slow/changing.bin"), "path": str(target),
                                  "resume": True}, timeout=60)
    running.pump(0.05)
    assert reply.ok, reply.error
    assert reply.result["status"] == 200, reply.result
    assert reply.result["size"] == changed.stat().st_size
    assert sha256sum(target) == sha256sum(changed), "old and new bytes were spliced"
    assert not part.exists()
    assert '" 200 ' in (nginx.dir / "logs" / "access.log").read_text()


def test_redirects_are_followed_up_to_three(agent, nginx, tmp_path):
    running, conn, home = agent
    source = random_file(nginx.www / "object.bin", 300_000)
    for name, path in [("moved.bin", "/moved/object.bin"), ("relative.bin", "/moved/relative.bin")]:
        target = home / name
        reply = conn.call("oss.get", {"task_id": TASK, "url": nginx.url(path), "path": str(target)}, timeout=60)
        assert reply.ok, (path, reply.error)
        assert reply.result["status"] == 200
        assert sha256sum(target) == sha256sum(source)
    too_far = home / "loop.bin"
    reply = conn.call("oss.get", {"task_id": TASK, "url": nginx.url("/loop/1"), "path": str(too_far)}, timeout=60)
    running.pump(0.05)
    assert not reply.ok, reply.result
    assert "重定向次数超过上限" in reply.error["message"], reply.error
    assert not too_far.exists()
    # Three hops are still followed.
    reply = conn.call("oss.get", {"task_id": TASK, "url": nginx.url("/loop/2"), "path": str(too_far)}, timeout=60)
    assert reply.ok, reply.error
    assert sha256sum(too_far) == sha256sum(source)
