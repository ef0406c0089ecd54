"""Runs the real agent in a pseudo-terminal against the dev server.

The agent finds its server the way a handed-out program does: through a signed
marker at the end of its program file. `signed_copy` appends one naming the
dev server, signed with the TEST marker key (tests/data/marker-test-key.pem);
the build under test must trust that key (`cmake -C
tools/sign-marker-test-key.cmake ...`).

`TerminalAgent` drives the copy through pexpect in a terminal of a chosen
size, as a person would: it reads what the agent shows (standard output and
standard error share the terminal), types lines, presses Ctrl-D and resizes
the window. What was shown is kept as `screen`: the terminal's output with
carriage returns and terminal control sequences (title changes) removed, so
texts can be searched as the agent wrote them (`raw` keeps every byte). A cursor makes `wait_for` find
things in the order they appear.

Threads: one test thread drives an agent; the dev server has its own.
"""
from __future__ import annotations

import os
import pathlib
import re
import shutil
import signal
import subprocess
import time
import types
from typing import Optional, Union

import pexpect

ROOT = pathlib.Path(__file__).resolve().parents[2]
SIGN_MARKER = ROOT / "tools" / "sign-marker"
TEST_MARKER_KEY = ROOT / "tests" / "data" / "marker-test-key.pem"
PYTHON = "/usr/bin/python3"
TEST_MARKER_PUBKEY = ("04b906e07bf7345c13fa92a847547ceebad26e2321495a217f25b8637217f58b02993e8fa1a5532613"
                      "0569a01a4843b13738e5fa0acef6ef04b14ff1833ff664ba")

# Terminal control sequences: OSC (title) and CSI (title stack, cursor).
_CONTROL = re.compile(r"\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\x1b\[[0-9;?]*[ -/]*[@-~]")
_SANITIZER = re.compile(r"ERROR: (?:Address|Leak|Thread)Sanitizer|runtime error:|"
                        r"SUMMARY: UndefinedBehaviorSanitizer")

Pattern = Union[str, "re.Pattern[str]"]


def build_trusts_test_key(agent_bin: str) -> bool:
    """Whether the build that made agent_bin trusts the TEST marker key."""
    cache = pathlib.Path(agent_bin).parent / "CMakeCache.txt"
    if not cache.exists():
        return False
    for line in cache.read_text().splitlines():
        if line.startswith("TOLVEX_MARKER_PUBKEY:"):
            return line.split("=", 1)[1] == TEST_MARKER_PUBKEY
    return False


def signed_copy(agent_bin: str, server_url: str, directory: pathlib.Path) -> str:
    """A copy of the program whose signed marker names server_url."""
    out = directory / "tolvex-agent"
    subprocess.run([PYTHON, str(SIGN_MARKER), "sign", "--key", str(TEST_MARKER_KEY),
                    "--server", server_url, agent_bin, str(out)], check=True, timeout=60)
    return str(out)


def folded(text: str) -> "re.Pattern[str]":
    """Matches text also when the console folded it for a narrow terminal:
    a line feed, optionally followed by the continuation prefix, may stand
    between any two characters."""
    fold = r"(?:\n(?:   \.\.\| )?)?"
    return re.compile(fold.join(re.escape(c) for c in text))


def _default_signals() -> None:
    """In the child before exec: a start from a plain shell, whatever the
    test runner had (ignored or blocked signals survive exec)."""
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGPIPE, signal.SIGCHLD):
        signal.signal(sig, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_SETMASK, [])


class AgentEnded(AssertionError):
    """The agent process ended while the test waited for something."""


class TerminalAgent:
    def __init__(self, program: str, args: list[str], env: dict, rows: int, cols: int,
                 cwd: str, log_path: pathlib.Path, stdin_null: bool = False):
        self.log = open(log_path, "w", encoding="utf-8")
        if stdin_null:
            # Output still goes to the terminal; input is closed from the start.
            args = ["-c", 'exec "$0" "$@" </dev/null', program, *args]
            program = "/bin/sh"
        self.child = pexpect.spawn(program, args, env=env, cwd=cwd, dimensions=(rows, cols),
                                   encoding="utf-8", codec_errors="replace",
                                   preexec_fn=_default_signals)
        self.raw = ""
        self.screen = ""
        self.cursor = 0
        self.ended = False
        self.exit_status: Optional[int] = None

    @property
    def pid(self) -> int:
        return self.child.pid

    # ------------------------------------------------------------ reading

    def pump(self, timeout: float = 0.05) -> None:
        """Reads what the agent wrote within timeout seconds."""
        if self.ended:
            return
        deadline = time.monotonic() + timeout
        while True:
            left = max(0.0, deadline - time.monotonic())
            try:
                chunk = self.child.read_nonblocking(65536, timeout=left)
            except pexpect.TIMEOUT:
                return
            except pexpect.EOF:
                self.ended = True
                return
            self.log.write(chunk)
            self.log.flush()
            self.raw += chunk
            self.screen = _CONTROL.sub("", self.raw.replace("\r", ""))
            if time.monotonic() >= deadline:
                return

    def wait_for(self, what: Pattern, timeout: float = 15.0) -> "re.Match[str]":
        """Waits until what appears after the cursor; the cursor moves past it."""
        regex = re.compile(re.escape(what)) if isinstance(what, str) else what
        deadline = time.monotonic() + timeout
        while True:
            found = regex.search(self.screen, self.cursor)
            if found:
                self.cursor = found.end()
                return found
            if self.ended:
                raise AgentEnded(f"the agent ended before showing {regex.pattern!r}; "
                                 f"it showed:\n{self.screen[self.cursor:]}")
            if time.monotonic() >= deadline:
                raise AssertionError(f"not shown within {timeout}s: {regex.pattern!r}; "
                                     f"after the cursor:\n{self.screen[self.cursor:]}")
            self.pump(0.05)

    def wait_until_shown(self, what: Pattern, start: int = 0, timeout: float = 15.0) -> None:
        """Waits until what appears anywhere after start; the cursor stays."""
        regex = re.compile(re.escape(what)) if isinstance(what, str) else what
        deadline = time.monotonic() + timeout
        while not regex.search(self.screen, start):
            if self.ended or time.monotonic() >= deadline:
                raise AssertionError(f"not shown within {timeout}s: {regex.pattern!r}; "
                                     f"the agent showed:\n{self.screen[start:]}")
            self.pump(0.05)

    def wait_for_folded(self, text: str, timeout: float = 15.0) -> "re.Match[str]":
        return self.wait_for(folded(text), timeout)

    def settle(self, seconds: float) -> None:
        """Keeps reading for a while (output shown meanwhile is kept)."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.pump(min(0.05, max(0.0, deadline - time.monotonic())))

    def count(self, what: Pattern, start: int = 0) -> int:
        regex = re.compile(re.escape(what)) if isinstance(what, str) else what
        return len(regex.findall(self.screen, start))

    # ------------------------------------------------------------ typing

    def type_line(self, line: str) -> None:
        self.child.sendline(line)

    def press_ctrl_d(self) -> None:
        self.child.sendeof()

    def resize(self, rows: int, cols: int) -> None:
        self.child.setwinsize(rows, cols)

    # ------------------------------------------------------------ ending

    def stop(self, timeout: float = 15.0) -> list[str]:
        """Asks the agent to stop (SIGTERM) and collects the rest of its
        output. Returns problems found: sanitizer reports, or an agent that
        did not end within timeout (it is then killed)."""
        problems = []
        if not self.ended and self.child.isalive():
            self.child.kill(signal.SIGTERM)
        deadline = time.monotonic() + timeout
        while not self.ended and time.monotonic() < deadline:
            self.pump(0.1)
        if not self.ended:
            problems.append(f"the agent did not stop within {timeout}s of SIGTERM")
            self.child.kill(signal.SIGKILL)
            self.settle(1.0)
        self.child.close(force=True)
        self.exit_status = self.child.exitstatus
        self.log.close()
        for found in _SANITIZER.finditer(self.screen):
            start = self.screen.rfind("\n", 0, found.start()) + 1
            problems.append(self.screen[start:start + 2000])
            break
        return problems


def wait_for_connection(server, agent: TerminalAgent, floor: int, timeout: float = 30.0):
    """The agent's connection to the dev server once its hello was answered:
    the newest with a sequence number above floor."""
    after = types.SimpleNamespace(seq=floor)
    deadline = time.monotonic() + timeout
    while True:
        try:
            return server.wait_for_agent(timeout=0.2, after=after)
        except TimeoutError:
            pass
        agent.pump(0.05)
        if agent.ended:
            raise AgentEnded(f"the agent ended before connecting; it showed:\n{agent.screen}")
        if time.monotonic() >= deadline:
            raise AssertionError(f"the agent did not connect within {timeout}s; it showed:\n"
                                 f"{agent.screen}")


def newest_seq(server) -> int:
    return max((c.seq for c in server.agents()), default=0)


def private_home(base: pathlib.Path) -> pathlib.Path:
    home = base / "home"
    home.mkdir(exist_ok=True)
    return home


def agent_environment(base_env: dict, home: pathlib.Path, key: str) -> dict:
    """The environment of a person's terminal with the device key given the
    usual way (TOLVEX_AGENT_KEY), a private HOME and no proxies."""
    env = {k: v for k, v in base_env.items()
           if not k.startswith("TOLVEX_") and k.lower() not in ("https_proxy", "http_proxy", "no_proxy")}
    env["HOME"] = str(home)
    env.pop("XDG_CONFIG_HOME", None)
    env["TOLVEX_AGENT_KEY"] = key
    env.setdefault("TERM", "xterm")
    env.setdefault("ASAN_OPTIONS", "detect_leaks=1")
    return env


def which(name: str) -> Optional[str]:
    return shutil.which(name)


def process_running(pid: int) -> bool:
    """Whether pid names a process that has not ended (zombies count as ended)."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as f:
            stat = f.read()
    except FileNotFoundError:
        return False
    return stat[stat.rfind(")") + 2] not in "ZX"


def blocked_signals(pid: int, tid: Optional[int] = None) -> set[int]:
    """The signals a process (or one of its threads) has blocked."""
    path = f"/proc/{pid}/task/{tid}/status" if tid else f"/proc/{pid}/status"
    with open(path, encoding="ascii") as f:
        for line in f:
            if line.startswith("SigBlk:"):
                mask = int(line.split()[1], 16)
                return {n + 1 for n in range(64) if mask >> n & 1}
    return set()


def kill_quietly(pid: int) -> None:
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


class AgentStarter:
    """Starts agents in real terminals against a dev server, each with its
    own HOME under base, and stops them all at the end:

        starter = AgentStarter(program, server, tmp_path)
        agent, conn = starter.start("confirm")
        ...
        starter.finish()   # stops every agent; fails on a sanitizer report
                           # or a message that broke the wire format
    """

    def __init__(self, program: str, server, base: pathlib.Path, rows: int = 60, cols: int = 240):
        self.program, self.server, self.base = program, server, base
        self.rows, self.cols = rows, cols
        self.started: list = []

    def start(self, mode: str = "full", args: Optional[list[str]] = None, env_extra: Optional[dict] = None):
        base = self.base / f"agent{len(self.started)}"
        home = base / "home"
        home.mkdir(parents=True, exist_ok=True)  # an earlier agent's HOME may be given again
        env = agent_environment(os.environ, home, self.server.device_key)
        env.update(env_extra or {})
        floor = newest_seq(self.server)
        agent = TerminalAgent(self.program, ["-mode", mode] + (args or []), env, self.rows, self.cols,
                              str(home), base / "terminal.log")
        agent.home = str(home)
        self.started.append([agent, None])
        self.started[-1][1] = wait_for_connection(self.server, agent, floor)
        return agent, self.started[-1][1]

    def finish(self) -> None:
        import pytest
        problems = []
        for agent, conn in self.started:
            problems += agent.stop()
            if conn is not None and conn.violations:
                problems.append(f"the agent broke the wire format: {conn.violations}")
        if problems:
            pytest.fail("\n".join(problems))
