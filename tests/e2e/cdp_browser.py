"""Headless Chromium from Debian, driven over its DevTools pipe.

`--remote-debugging-pipe` makes the browser read commands on descriptor 3
and write answers and events on descriptor 4, each message a JSON text
ended by a NUL byte. That is all a test needs to load pages, run a line of
JavaScript in them (in any frame of the page's origin) and wait for what
they show, with no driver program or package beyond the browser.

Chromium runs as root here, which its sandbox refuses: `--no-sandbox` is
for these tests only. Threads: one test thread per Browser.
"""
from __future__ import annotations

import fcntl
import json
import os
import shutil
import subprocess
import time
from typing import Any, Optional


def chromium_path() -> Optional[str]:
    return shutil.which("chromium") or shutil.which("chromium-browser")


class Browser:
    def __init__(self, profile_dir: str, env: Optional[dict] = None):
        binary = chromium_path()
        assert binary, "chromium is not installed"
        to_browser_r, self._to_browser = os.pipe()
        self._from_browser, from_browser_w = os.pipe()
        args = [binary, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                "--no-default-browser-check", "--disable-dev-shm-usage", "--disable-extensions",
                "--remote-debugging-pipe", f"--user-data-dir={profile_dir}", "about:blank"]

        def wire_pipes():
            # Moved out of the way first: either end may itself be 3 or 4.
            high_r = fcntl.fcntl(to_browser_r, fcntl.F_DUPFD, 100)
            high_w = fcntl.fcntl(from_browser_w, fcntl.F_DUPFD, 100)
            os.dup2(high_r, 3)
            os.dup2(high_w, 4)

        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, pass_fds=(3, 4),
                                     preexec_fn=wire_pipes, env=env)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self._buffer = b""
        self._next_id = 0
        self._events: list[dict] = []
        self.session: Optional[str] = None

    def close(self) -> None:
        try:
            self.call("Browser.close", session=False, timeout=5)
        except Exception:  # noqa: BLE001 - the browser may be gone already
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=10)
        for fd in (self._to_browser, self._from_browser):
            try:
                os.close(fd)
            except OSError:
                pass

    def __enter__(self) -> "Browser":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    # -- the protocol ------------------------------------------------------

    def _read_message(self, deadline: float) -> dict:
        import select
        while b"\0" not in self._buffer:
            left = deadline - time.monotonic()
            assert left > 0, "the browser did not answer in time"
            ready, _, _ = select.select([self._from_browser], [], [], left)
            if ready:
                chunk = os.read(self._from_browser, 65536)
                assert chunk, "the browser closed its pipe"
                self._buffer += chunk
        text, self._buffer = self._buffer.split(b"\0", 1)
        return json.loads(text)

    def call(self, method: str, params: Optional[dict] = None, session: bool = True,
             timeout: float = 30.0) -> dict:
        self._next_id += 1
        message: dict[str, Any] = {"id": self._next_id, "method": method, "params": params or {}}
        if session and self.session:
            message["sessionId"] = self.session
        os.write(self._to_browser, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            answer = self._read_message(deadline)
            if answer.get("id") == self._next_id:
                assert "error" not in answer, f"{method}: {answer['error']}"
                return answer.get("result", {})
            self._events.append(answer)

    # -- what tests use ----------------------------------------------------

    def open(self, url: str) -> None:
        """A new tab on url, which later calls act in."""
        target = self.call("Target.createTarget", {"url": url}, session=False)["targetId"]
        self.session = self.call("Target.attachToTarget", {"targetId": target, "flatten": True},
                                 session=False)["sessionId"]
        self.call("Page.enable")
        self.call("Network.enable")

    def evaluate(self, expression: str) -> Any:
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True})
        if "exceptionDetails" in result:
            return None
        return result["result"].get("value")

    def wait_for(self, expression: str, timeout: float = 20.0) -> Any:
        """The first truthy value of expression, evaluated again and again."""
        deadline = time.monotonic() + timeout
        while True:
            value = self.evaluate(expression)
            if value:
                return value
            assert time.monotonic() < deadline, f"never true: {expression}"
            time.sleep(0.1)

    def responses(self) -> list[dict]:
        """Every response seen so far, url and status, redirects included
        (those arrive with the request they lead to)."""
        self.evaluate("0")  # a round trip takes in the events sent before it
        found = []
        for event in self._events:
            response = None
            if event.get("method") == "Network.responseReceived":
                response = event["params"]["response"]
            elif event.get("method") == "Network.requestWillBeSent":
                response = event["params"].get("redirectResponse")
            if response:
                found.append({"url": response["url"], "status": response["status"]})
        return found
