"""The self-update downloading from Debian's nginx: nginx serves /download/
itself (slowly, with limit_rate; 503 for one name; 404 for what it does
not have) and hands everything else, the agent's WebSocket included, to
the dev server. The agent's server origin is nginx's, so its downloads go
there like they would on a real deployment behind a web server."""
import hashlib
import json
import os
import pathlib
import re
import shutil
import subprocess
import time

import pytest

import netfixtures as nf
from agent_runner import TerminalAgent, agent_environment, build_trusts_test_key, signed_copy, wait_for_connection
from devserver_fixture import devserver, device_key  # noqa: F401
from test_update import ASSET, new_version, offer

pytestmark = pytest.mark.skipif(shutil.which("nginx") is None, reason="needs nginx")

DOWNLOAD_SECONDS = 6  # how long limit_rate makes the new version's download take


class DownloadNginx:
    """nginx on a free loopback port in front of the dev server."""

    def __init__(self, directory: pathlib.Path, upstream_port: int, rate: int):
        self.dir = directory
        self.www = directory / "www"
        for d in ("www/download", "tmp", "logs"):
            (directory / d).mkdir(parents=True, exist_ok=True)
        self.port = nf.free_port()
        temp = "".join(f"  {kind}_temp_path {directory}/tmp/{kind};\n"
                       for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        conf = f"""daemon off;
user root;
worker_processes 1;
pid {directory}/nginx.pid;
error_log {directory}/logs/error.log;
events {{ worker_connections 64; }}
http {{
  access_log {directory}/logs/access.log;
{temp}  default_type application/octet-stream;
  map $http_upgrade $connection_upgrade {{ default upgrade; '' close; }}
  server {{
    listen 127.0.0.1:{self.port};
    location /download/ {{ root {self.www}; limit_rate {rate}; }}
    location = /download/busy {{ return 503; }}
    location / {{
      proxy_pass http://127.0.0.1:{upstream_port};
      proxy_http_version 1.1;
      proxy_set_header Upgrade $http_upgrade;
      proxy_set_header Connection $connection_upgrade;
      proxy_set_header Host $http_host;
      proxy_buffering off;
      proxy_read_timeout 1h;
    }}
  }}
}}
"""
        (directory / "nginx.conf").write_text(conf)
        self.log = open(directory / "logs" / "stdout.log", "wb")
        self.proc = nf.start_nginx(directory, [self.port], self.log)

    @property
    def url(self) -> str:
        return f"ws://127.0.0.1:{self.port}/ws/agent"

    def requests(self, name: str) -> list[int]:
        """The statuses nginx answered GET /download/<name> with, in order."""
        log = (self.dir / "logs" / "access.log").read_text()
        return [int(m.group(1)) for m in re.finditer(rf'"GET /download/{re.escape(name)} HTTP/1\.1" (\d+)', log)]

    def close(self):
        nf.stop_process(self.proc)
        self.log.close()


@pytest.fixture
def new(tmp_path):
    return new_version(tmp_path)


@pytest.fixture
def nginx(devserver, new, tmp_path):  # noqa: F811
    server = DownloadNginx(tmp_path / "nginx", devserver.port, max(65536, len(new) // DOWNLOAD_SECONDS))
    yield server
    server.close()


@pytest.fixture
def agent(agent_bin, devserver, nginx, tmp_path):  # noqa: F811
    if not build_trusts_test_key(agent_bin):
        pytest.skip("the build does not trust the test marker key")
    directory = tmp_path / "program"
    directory.mkdir(mode=0o700)
    program = signed_copy(agent_bin, nginx.url, directory)
    home = tmp_path / "home"
    home.mkdir()
    env = agent_environment(os.environ, home, devserver.device_key)
    started = TerminalAgent(program, [], env, 50, 240, str(home), tmp_path / "terminal.log")
    started.program = program
    started.home = home
    yield started
    problems = started.stop()
    if problems:
        pytest.fail("\n".join(problems))


def exe_sha(pid: int) -> str:
    with open(f"/proc/{pid}/exe", "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def test_open_terminal_holds_the_switch_until_it_is_closed(devserver, nginx, new, agent):  # noqa: F811
    (nginx.www / "download" / ASSET).write_bytes(new)
    offer(devserver, new)
    old_sha = exe_sha(agent.pid)
    conn = wait_for_connection(devserver, agent, 0)
    agent.wait_for("发现新版本，正在后台下载……", timeout=30)
    opened = conn.call("pty.open", {"shell": "sh", "cwd": "", "cols": 80, "rows": 24})
    assert opened.ok, opened.error
    # The premise: the terminal was open before the download was verified.
    assert "新版本下载完成" not in agent.screen
    agent.wait_for("新版本下载完成并校验通过，等没有人在操作时再替换", timeout=DOWNLOAD_SECONDS * 10)
    agent.settle(3.0)
    assert "正在换成新版本" not in agent.screen
    assert exe_sha(agent.pid) == old_sha

    closed = conn.call("pty.close", {"id": opened.result["id"]})
    closed_at = time.monotonic()
    assert closed.ok and closed.result["closed"] is True
    agent.wait_for("正在换成新版本……", timeout=10)
    waited = time.monotonic() - closed_at
    print(f"switch {waited:.2f} s after the terminal closed")
    assert waited < 2.5, waited  # checked once a second
    wait_for_connection(devserver, agent, conn.seq, timeout=60)
    agent.wait_for("已更新到新版本 v0.2.118", timeout=30)
    assert exe_sha(agent.pid) == hashlib.sha256(new).hexdigest()
    assert nginx.requests(ASSET) == [200]


def test_busy_and_missing_downloads(devserver, nginx, agent):  # noqa: F811
    # 503: temporary, retried after 24 to 36 s (80 % to 120 % of 30 s).
    devserver.set_hello_answer(result={"server_version": "test", "update": {
        "file": "busy", "sha256": "b" * 64, "size": 10}})
    conn = wait_for_connection(devserver, agent, 0)
    found = agent.wait_for(re.compile(r"自动更新没有成功（临时的，第 1 次）：下载失败: 服务器回答 503；"
                                      r"大约 (\d+) 秒后再试，接着用当前版本"), timeout=30)
    assert 24 <= int(found.group(1)) <= 36, found.group(0)
    agent.settle(2.0)
    assert nginx.requests("busy") == [503]

    # 404: given up for this process, not remembered: the same offer after
    # the next reconnection is tried again.
    devserver.set_hello_answer(result={"server_version": "test", "update": {
        "file": "missing", "sha256": "c" * 64, "size": 10}})
    for attempt in (1, 2):
        floor = conn.seq
        conn.drop()
        conn = wait_for_connection(devserver, agent, floor)
        agent.wait_for("自动更新没有成功：下载失败: 服务器回答 404；下次连上服务器还给这一版再试，接着用当前版本",
                       timeout=30)
        assert nginx.requests("missing") == [404] * attempt
    state = json.loads((agent.home / ".config" / "tolvex" / "agent.json").read_text())
    assert not {"b" * 64, "c" * 64} & set(state.get("failed_updates", []))
