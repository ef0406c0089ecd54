"""Pairing through Debian's nginx as a reverse proxy in front of the dev
server, the way a real deployment puts the pairing API and the WebSocket
behind one front end: plain and TLS (a throw-away CA bound over the system
bundle in a private mount namespace). With the dev server stopped, nginx
answers a real 502, which the agent must treat as a temporary failure and
get over once the server is back.
"""
import os
import pathlib
import re
import shutil
import subprocess

import pytest

import netfixtures as nf
from agent_runner import TerminalAgent, agent_environment, build_trusts_test_key, newest_seq, signed_copy, \
    wait_for_connection
from devserver_fixture import devserver, device_key  # noqa: F401
from module_fixtures import stamped
from tolvexdev.server import DevServer

pytestmark = pytest.mark.skipif(shutil.which("nginx") is None, reason="needs nginx")

WIDE = (50, 240)
OWN_CODE = re.compile(r"\n  这台电脑的协助码:  (\d{3}) (\d{3}) (\d{3})   （")
TYPE_PROMPT = "  或者在这里输入技术人员给你的协助码，按回车:\n"
QUESTION = "\n技术员 {} 请求协助这台电脑，是否同意？（输入 y 同意，直接回车拒绝）\n"
TEMPORARY_502 = "服务器暂时出了问题（HTTP 502），稍后会自动重试"


class ReverseProxy:
    """nginx on two free loopback ports (plain and TLS) handing every request,
    WebSocket upgrades included, to 127.0.0.1:upstream. The access log has
    one "METHOD PATH STATUS" line per request."""

    def __init__(self, directory, upstream, chain, key):
        self.dir = pathlib.Path(directory)
        for d in ("tmp", "logs"):
            (self.dir / d).mkdir(parents=True, exist_ok=True)
        self.plain, self.tls = nf.free_port(), nf.free_port()
        conf = f"""daemon off;
user root;
worker_processes 1;
pid {self.dir}/nginx.pid;
error_log {self.dir}/logs/error.log;
events {{ worker_connections 64; }}
http {{
  log_format brief '$request_method $uri $status';
  access_log {self.dir}/logs/access.log brief;
  client_body_temp_path {self.dir}/tmp/body;
  proxy_temp_path {self.dir}/tmp/proxy;
  fastcgi_temp_path {self.dir}/tmp/fastcgi;
  uwsgi_temp_path {self.dir}/tmp/uwsgi;
  scgi_temp_path {self.dir}/tmp/scgi;
  map $http_upgrade $connection_upgrade {{ default upgrade; '' close; }}
  server {{
    listen 127.0.0.1:{self.plain};
    listen 127.0.0.1:{self.tls} ssl;
    ssl_certificate {chain};
    ssl_certificate_key {key};
    location / {{
      proxy_pass http://127.0.0.1:{upstream};
      proxy_http_version 1.1;
      proxy_set_header Host $host;
      proxy_set_header Upgrade $http_upgrade;
      proxy_set_header Connection $connection_upgrade;
      proxy_buffering off;
      proxy_read_timeout 120s;
    }}
  }}
}}
"""
        (self.dir / "nginx.conf").write_text(conf)
        self.log = open(self.dir / "logs" / "stdout.log", "wb")
        self.proc = nf.start_nginx(self.dir, [self.plain, self.tls], self.log)

    def access(self):
        """(method, path, status) of every request nginx has logged."""
        path = self.dir / "logs" / "access.log"
        text = path.read_text() if path.exists() else ""
        return [tuple(line.split(" ")) for line in text.splitlines() if line.count(" ") == 2]

    def close(self):
        nf.stop_process(self.proc)
        self.log.close()


@pytest.fixture
def pki(tmp_path):
    return nf.Pki(tmp_path / "pki")


def make_proxy(pki, directory, upstream):
    chain, key = pki.write_server_files(pki.server(ips=["127.0.0.1"]), "proxy")
    return ReverseProxy(directory, upstream, chain, key)


@pytest.fixture
def start(agent_bin, tmp_path):
    """start(server_url, bundle=None) -> a TerminalAgent with no key whose
    program names server_url; with a bundle it runs in a private mount
    namespace that trusts only that bundle."""
    if not build_trusts_test_key(agent_bin):
        pytest.skip("the build does not trust the test marker key")
    started = []

    def run(server_url, bundle=None):
        base = tmp_path / f"agent{len(started)}"
        home = base / "home"
        home.mkdir(parents=True)
        program = signed_copy(agent_bin, server_url, base)
        env = agent_environment(os.environ, home, "")
        env.pop("TOLVEX_AGENT_KEY")
        argv = [program]
        if bundle:
            if os.geteuid() != 0 or not nf.namespaces_available():
                pytest.skip("needs root for a private mount namespace")
            argv = nf.namespace_cmd([program], bundle=bundle)
        agent = TerminalAgent(argv[0], argv[1:], env, WIDE[0], WIDE[1], str(home), base / "terminal.log")
        started.append(agent)
        return agent

    yield run
    problems = []
    for agent in started:
        problems += agent.stop()
    if problems:
        pytest.fail("\n".join(problems))


def own_code(agent, timeout=15.0):
    return "".join(agent.wait_for(OWN_CODE, timeout=timeout).groups())


def pair_by_own_code(agent, server, tech):
    """The technician enters the code the agent shows; the person agrees."""
    code = own_code(agent, timeout=60.0)
    floor = newest_seq(server)
    server.pairing.accept(code, tech=tech)
    agent.wait_for(QUESTION.format(tech))
    agent.type_line("y")
    agent.wait_for(f"配对成功，技术员：{tech}\n")
    return wait_for_connection(server, agent, floor)


@pytest.mark.parametrize("tls", [False, True], ids=["plain", "tls"])
def test_pairing_and_session_through_the_proxy(start, devserver, pki, tmp_path, tls):  # noqa: F811
    proxy = make_proxy(pki, tmp_path / "nginx", devserver.port)
    try:
        url = (f"wss://127.0.0.1:{proxy.tls}" if tls else f"ws://127.0.0.1:{proxy.plain}") + devserver.path
        agent = start(url, bundle=pki.write_bundle() if tls else None)
        conn = pair_by_own_code(agent, devserver, "Proxy Tech")
        assert conn.is_open
        seen = proxy.access()
        assert ("POST", "/api/pair/offers", "201") in seen
        assert any(m == "GET" and p.startswith("/api/pair/offers/") and s == "200" for m, p, s in seen)
        # The session's WebSocket went through the same front end.
        conn.drop()
        wait_for_connection(devserver, agent, conn.seq)
        assert ("GET", devserver.path, "101") in proxy.access()
    finally:
        proxy.close()


def test_stopped_server_gives_502_and_pairing_resumes(start, pki, tmp_path, device_key):  # noqa: F811
    first = DevServer([device_key], host="127.0.0.1", port=0).start()
    port = first.port
    proxy = make_proxy(pki, tmp_path / "nginx", port)
    again = None
    try:
        agent = start(f"ws://127.0.0.1:{proxy.plain}{first.path}")
        own_code(agent)
        agent.wait_for(TYPE_PROMPT)
        first.stop()
        # The open offer's poll now meets nginx's own 502: a temporary failure.
        agent.wait_for(stamped(f"等技术人员输入协助码时出了问题: 连不上服务器，正在重试（{TEMPORARY_502}）"),
                       timeout=30.0)
        # A typed code is retried within its window, then given up.
        typed_at = len(agent.screen)
        agent.type_line("123456789")
        # The claim's notice and the console's answer may come in either order.
        agent.wait_until_shown("正在验证协助码……\n", start=typed_at)
        agent.wait_until_shown(stamped(f"连不上服务器（{TEMPORARY_502}），稍后自动重试"), start=typed_at)
        agent.wait_for("连不上服务器，请检查网络后再试一次。\n", timeout=40.0)
        statuses = [(m, p.split("/")[3] if p.count("/") >= 3 else p, s) for m, p, s in proxy.access()]
        assert ("POST", "claim", "502") in statuses
        assert ("GET", "offers", "502") in statuses
        assert "connect() failed" in (proxy.dir / "logs" / "error.log").read_text()
        # The server is back (it knows no old offer): a new code is made and pairing goes on.
        again = DevServer([device_key], host="127.0.0.1", port=port).start()
        conn = pair_by_own_code(agent, again, "Back Tech")
        assert conn.is_open
    finally:
        first.stop()
        if again is not None:
            again.stop()
        proxy.close()
