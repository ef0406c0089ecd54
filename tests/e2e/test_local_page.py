"""The local pairing page end to end: the real agent, started with no key in
a terminal of a graphical session, serves its page on 127.6.6.6 and hands
xdg-open (a recorder here) a private redirect file; a real headless Chromium
loads the page, reads the assist code inside the panel frame, submits the
technician's code and the consent, and follows the 303s; a page of another
origin cannot drive it; curl and raw sockets check Host, Origin, method,
token, slow clients and the ninth connection; and no process's arguments
ever show the secret token.
"""
import http.server
import json
import os
import re
import socket
import subprocess
import threading
import time

import pytest

from agent_runner import TerminalAgent, agent_environment, build_trusts_test_key, signed_copy, wait_for_connection, newest_seq
from cdp_browser import Browser, chromium_path
from devserver_fixture import devserver, device_key  # noqa: F401

WIDE = (50, 240)
URL_LINE = re.compile(r"请在浏览器里打开下面的地址，按页面上的提示操作（只有这台电脑能访问）:\n"
                      r"  (http://127\.6\.6\.6:(\d+)/([0-9a-f]{32})/)\n")
XDG_OPEN = """#!/bin/sh
# Records what a browser opener would get; starts no browser.
out="{out}"
printf '%s\\n' "$@" > "$out/argv"
stat -c '%a' "$1" "$(dirname "$1")" > "$out/modes"
cp "$1" "$out/redirect.html"
env > "$out/env"
"""


class ArgsWatcher:
    """Samples every process's arguments (as `ps -eo args` shows them)
    until stopped, and remembers any line holding a secret."""

    def __init__(self):
        self.secret = None
        self.seen_with_secret = []
        self.samples = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            lines = subprocess.run(["ps", "-eo", "args"], capture_output=True, text=True,
                                   timeout=10).stdout.splitlines()
            self.samples += 1
            if self.secret:
                self.seen_with_secret += [line for line in lines if self.secret in line]
            self._stop.wait(0.05)

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=15)


@pytest.fixture
def program(agent_bin, devserver, tmp_path):  # noqa: F811
    if not build_trusts_test_key(agent_bin):
        pytest.skip("the build does not trust the test marker key")
    target = tmp_path / "program"
    target.mkdir()
    return signed_copy(agent_bin, devserver.url, target)


@pytest.fixture
def start(program, tmp_path):
    """start(*args) -> a TerminalAgent with no key in a graphical session
    whose xdg-open records what it was given into agent.opened."""
    started = []

    def run(*args):
        base = tmp_path / f"agent{len(started)}"
        home = base / "home"
        home.mkdir(parents=True)
        bin_dir = base / "bin"
        bin_dir.mkdir()
        opened = base / "opened"
        opened.mkdir()
        opener = bin_dir / "xdg-open"
        opener.write_text(XDG_OPEN.format(out=opened))
        opener.chmod(0o755)
        env = agent_environment(os.environ, home, "")
        env.pop("TOLVEX_AGENT_KEY")
        env["DISPLAY"] = ":73"
        env["PATH"] = f"{bin_dir}:{env.get('PATH', '/usr/bin:/bin')}"
        env["XDG_RUNTIME_DIR"] = str(base)
        agent = TerminalAgent(program, list(args), env, WIDE[0], WIDE[1], str(home), base / "terminal.log")
        agent.home = home
        agent.opened = opened
        started.append(agent)
        return agent

    yield run
    problems = []
    for agent in started:
        problems += agent.stop()
    if problems:
        pytest.fail("\n".join(problems))


@pytest.fixture
def browser(tmp_path):
    if not chromium_path():
        pytest.skip("chromium is not installed")
    with Browser(str(tmp_path / "profile")) as b:
        yield b


def state_of(agent):
    return json.loads((agent.home / ".config" / "tolvex" / "agent.json").read_text())


def page_of(agent):
    found = agent.wait_for(URL_LINE)
    return found.group(1), int(found.group(2)), found.group(3)


def wait_file(path, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not path.exists():
        assert time.monotonic() < deadline, f"{path} never appeared"
        time.sleep(0.05)
    time.sleep(0.1)  # the recorder writes its last file right after
    return path


def curl(*args):
    """(status, headers, body) of one curl request."""
    done = subprocess.run(["curl", "-s", "-i", "--max-time", "10", *args], capture_output=True, timeout=20)
    head, _, body = done.stdout.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    status = int(lines[0].split()[1]) if lines and lines[0] else 0
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return status, headers, body.decode("utf-8", "replace")


def raw_exchange(port, data, timeout=10.0):
    with socket.create_connection(("127.6.6.6", port), timeout=timeout) as s:
        s.sendall(data)
        return read_until_closed(s)


def read_until_closed(s):
    out = b""
    while True:
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            return out
        if not chunk:
            return out
        out += chunk


def test_browser_pairs_through_the_page_and_the_token_stays_off_command_lines(
        start, devserver, browser):  # noqa: F811
    watcher = ArgsWatcher()
    try:
        code = devserver.pairing.new_code("Bob")
        agent = start()
        url, port, token = page_of(agent)
        watcher.secret = token
        # xdg-open got a private file, not the URL.
        argv = wait_file(agent.opened / "argv").read_text().splitlines()
        assert len(argv) == 1 and token not in argv[0] and argv[0].startswith(str(agent.home.parent))
        assert wait_file(agent.opened / "modes").read_text().split() == ["600", "700"]
        redirect = (agent.opened / "redirect.html").read_text()
        assert url in redirect
        opener_env = (agent.opened / "env").read_text()
        assert "DISPLAY=:73" in opener_env and "TOLVEX_AGENT_KEY=" not in opener_env

        # The browser follows the redirect file to the page.
        browser.open((agent.opened / "redirect.html").as_uri())
        browser.wait_for(f"location.href === {url!r}")
        own = devserver.pairing.wait_offer().code
        shown = browser.wait_for("(() => { const f = document.querySelector('iframe');"
                                 " const d = f && f.contentDocument; const c = d && d.querySelector('.code');"
                                 " return c && c.textContent; })()")
        assert shown == f"{own[:3]} {own[3:6]} {own[6:]}"
        # Loaded once: the redirect file is gone.
        deadline = time.monotonic() + 10
        while os.path.exists(argv[0]):
            assert time.monotonic() < deadline, "the redirect file stayed"
            time.sleep(0.05)

        typed = f"{code[:3]} {code[3:6]} {code[6:]}"
        browser.evaluate(f"document.querySelector('input[name=code]').value = {typed!r};"
                         " document.querySelector('form[action=claim] input[type=submit]').click(); true")
        browser.wait_for("document.body && document.body.innerText.includes('技术员 Bob 请求协助这台电脑。')")
        claimed = [r for r in browser.responses() if r["url"].endswith("/claim")]
        assert [r["status"] for r in claimed] == [303]
        assert devserver.pairing.requests("POST", "/api/pair/claim")[0].body["code"] == code

        floor = newest_seq(devserver)
        browser.evaluate("document.querySelector('input[value=readonly]').checked = true;"
                         " document.querySelector('input[name=accept]').click(); true")
        agent.wait_for("配对成功，技术员：Bob\n")
        wait_for_connection(devserver, agent, floor)
        browser.wait_for("document.body && document.body.innerText.includes('正在协助')", timeout=30)
        assert [r["status"] for r in browser.responses() if r["url"].endswith("/decide")] == [303]
        assert state_of(agent).get("temp_mode") == "readonly"

        # Eight seconds into the assistance the page ends by itself.
        deadline = time.monotonic() + 20
        while True:
            try:
                socket.create_connection(("127.6.6.6", port), timeout=2).close()
            except OSError:
                break
            assert time.monotonic() < deadline, "the page server outlived the assistance's start"
            time.sleep(0.2)
    finally:
        watcher.stop()
    assert watcher.samples > 10
    assert watcher.seen_with_secret == []


class _Attacker(http.server.BaseHTTPRequestHandler):
    target = ""

    def do_GET(self):  # noqa: N802 - the handler's name
        body = (f"<html><body><form id=f method=post action='{self.target}claim'>"
                "<input name=code value='123456789'></form>"
                "<script>document.getElementById('f').submit()</script></body></html>").encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def test_a_page_of_another_origin_cannot_post_to_it(start, devserver, browser):  # noqa: F811
    agent = start()
    url, _, _ = page_of(agent)
    handler = type("Attacker", (_Attacker,), {"target": url})
    site = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=site.serve_forever, daemon=True).start()
    try:
        browser.open(f"http://127.0.0.1:{site.server_address[1]}/")
        browser.wait_for("document.body && document.body.innerText.includes('请求不合法')")
        assert [r["status"] for r in browser.responses() if r["url"].endswith("/claim")] == [400]
        assert devserver.pairing.requests("POST", "/api/pair/claim") == []
    finally:
        site.shutdown()


def test_host_origin_method_and_token_checks(start, devserver):  # noqa: F811
    agent = start()
    url, port, token = page_of(agent)
    own_host = f"127.6.6.6:{port}"
    form = ["-H", "Content-Type: application/x-www-form-urlencoded"]

    status, headers, body = curl(url)
    assert status == 200 and "<iframe src=\"panel\"" in body
    assert headers["x-frame-options"] == "DENY" and headers["cache-control"] == "no-store"
    assert headers["content-security-policy"].endswith("; frame-ancestors 'none'")
    status, headers, _ = curl(url + "panel")
    assert status == 200 and headers["x-frame-options"] == "SAMEORIGIN"

    cases = [
        ("Host localhost", [url, "-H", f"Host: localhost:{port}"], 400),
        ("Host of another port", [url, "-H", f"Host: 127.6.6.6:{port + 1}"], 400),
        ("wrong token", [f"http://{own_host}/{'0' * 32}/"], 404),
        ("no token", [f"http://{own_host}/"], 404),
        ("PUT", ["-X", "PUT", url], 405),
        ("lower-case get", ["-X", "get", url], 400),
        ("GET of a form", [url + "claim"], 405),
        ("POST of the page", ["-X", "POST", url, *form, "--data", "x=1"], 405),
        ("foreign Origin", [url + "manage", *form, "-H", "Origin: http://127.0.0.1:8080",
                            "--data", "action=x"], 400),
        ("foreign Referer", [url + "manage", *form, "-H", "Referer: http://evil.test/",
                             "--data", "action=x"], 400),
        ("wrong form type", [url + "manage", "-H", "Content-Type: text/plain", "--data", "action=x"], 400),
        ("bad percent", [url + "claim", *form, "--data", "code=%zz"], 400),
        ("decide with both", [url + "decide", *form, "--data", "accept=1&reject=1"], 400),
        ("no Origin nor Referer", [url + "manage", *form, "--data", "action=x"], 303),
        ("own Origin", [url + "manage", *form, "-H", f"Origin: http://{own_host}", "--data", "action=x"], 303),
    ]
    for name, args, expected in cases:
        status, headers, body = curl(*args)
        assert status == expected, f"{name}: {status}\n{body}"
        if expected == 303:
            assert headers["location"] == f"/{token}/", name
    twice = raw_exchange(port, f"GET /{token}/ HTTP/1.1\r\nHost: {own_host}\r\nHost: {own_host}\r\n\r\n".encode())
    assert twice.startswith(b"HTTP/1.1 400 Bad Request\r\n")
    assert "请求不合法".encode() in twice


def test_ninth_connection_is_closed_and_slow_requests_get_400_after_five_seconds(start, devserver):  # noqa: F811
    agent = start()
    _, port, _ = page_of(agent)
    slow = []
    for _ in range(8):
        s = socket.create_connection(("127.6.6.6", port), timeout=15)
        s.sendall(b"GET /")
        slow.append(s)
    began = time.monotonic()
    # Queued behind the eight, so it is taken when all eight hold workers.
    try:
        ninth = raw_exchange(port, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
    except (BrokenPipeError, ConnectionResetError):
        ninth = b""
    assert ninth == b""
    answers = []
    for s in slow:
        answers.append(read_until_closed(s))
        s.close()
    elapsed = time.monotonic() - began
    assert all(a.startswith(b"HTTP/1.1 400 Bad Request\r\n") for a in answers), answers
    assert 4.0 <= elapsed <= 9.0, elapsed
    # Workers freed: the page answers again.
    assert raw_exchange(port, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n").startswith(b"HTTP/1.1 400")


def test_no_browser_flag_keeps_pairing_in_the_terminal(start, devserver):  # noqa: F811
    agent = start("-no-browser")
    agent.wait_for("这台电脑的协助码")
    agent.settle(1.0)
    assert "127.6.6.6" not in agent.screen
    assert not (agent.opened / "argv").exists()
