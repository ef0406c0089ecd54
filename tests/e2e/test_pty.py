"""Interactive terminals of the real agent, driven over pty.* by the dev
server, against the same programs run directly in tmux.

A small client (TermClient) opens a session, sends keystrokes with
pty.write, long-polls pty.read on a thread of its own and renders what
arrives with pyte, as a technician's console would. The reference is the
same program in a tmux pane of the same size; the two screens must come to
show the same text. The rest checks what the shell sees: Ctrl-C through
pty.signal, the exit code, the ring's oldest offset after 3 MiB, and that
nothing of the shell's session survives pty.close.
"""
import os
import re
import secrets
import shutil
import subprocess
import threading
import time

import pyte
import pytest

import devserver_fixture  # noqa: F401  (puts the dev server's package on the path)
from agent_runner import (TerminalAgent, agent_environment, build_trusts_test_key, newest_seq, signed_copy,
                          wait_for_connection)
from module_fixtures import server, stamped  # noqa: F401
from tolvexdev.server import AgentGone

RING = 1048576
PATIENCE = 20.0


@pytest.fixture(scope="module")
def workdir(tmp_path_factory):
    return tmp_path_factory.mktemp("pty")


@pytest.fixture(scope="module")
def agent(agent_bin, server, workdir):
    """One agent in full mode for the module, with a private HOME."""
    if not build_trusts_test_key(agent_bin):
        pytest.skip("the build does not trust the test marker key: configure it with "
                    "-C tools/sign-marker-test-key.cmake (scripts/run.sh does)")
    program = signed_copy(agent_bin, server.url, workdir)
    home = workdir / "home"
    home.mkdir()
    env = agent_environment(os.environ, home, server.device_key)
    floor = newest_seq(server)
    running = TerminalAgent(program, ["-mode", "full"], env, 50, 240, str(home), workdir / "terminal.log")
    running.home = str(home)
    running.conn = wait_for_connection(server, running, floor)
    yield running
    problems = running.stop()
    if running.conn.violations:
        problems.append(f"the agent broke the wire format: {running.conn.violations}")
    if problems:
        pytest.fail("\n".join(problems))


class Screen(pyte.Screen):
    """pyte's screen, also taking the private SGR forms (CSI > ... m) that
    vim sends to set key modes, which change nothing on screen."""

    def select_graphic_rendition(self, *attrs, private=False):
        if not private:
            super().select_graphic_rendition(*attrs)


class TermClient:
    """One terminal session as a technician's console sees it."""

    def __init__(self, conn, cols=80, rows=24, shell="bash", cwd=""):
        self.conn = conn
        reply = conn.call("pty.open", {"shell": shell, "cwd": cwd, "cols": cols, "rows": rows})
        assert reply.ok, reply.error
        self.opened = reply.result
        self.id = reply.result["id"]
        self.screen = Screen(cols, rows)
        self.stream = pyte.ByteStream(self.screen)
        self.output = b""
        self.next = 0
        self.exited = None
        self.lock = threading.Lock()
        self.stop = False
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while not self.stop:
            try:
                reply = self.conn.call("pty.read", {"id": self.id, "offset": self.next, "wait_ms": 1000})
            except AgentGone:
                return
            if not reply.ok:
                return
            with self.lock:
                data = reply.payload or b""
                self.output += data
                self.stream.feed(data)
                self.next = reply.result["next"]
                if reply.result["exited"]:
                    self.exited = reply.result["exit_code"]
                    return

    def write(self, data):
        data = data.encode() if isinstance(data, str) else data
        reply = self.conn.call("pty.write", {"id": self.id}, payload=data)
        assert reply.ok, reply.error
        assert reply.result == {"written": len(data)}

    def resize(self, cols, rows):
        reply = self.conn.call("pty.resize", {"id": self.id, "cols": cols, "rows": rows})
        assert reply.ok, reply.error
        with self.lock:
            self.screen.resize(rows, cols)
        return reply.result

    def lines(self):
        with self.lock:
            return [line.rstrip() for line in self.screen.display]

    def wait_output(self, pattern, start=0):
        regex = re.compile(pattern.encode() if isinstance(pattern, str) else pattern)
        deadline = time.monotonic() + PATIENCE
        while time.monotonic() < deadline:
            with self.lock:
                found = regex.search(self.output, start)
            if found:
                return found
            time.sleep(0.02)
        raise AssertionError(f"not shown: {pattern!r}; output ends with {self.output[-500:]!r}")

    def wait_exit(self):
        deadline = time.monotonic() + PATIENCE
        while self.exited is None and time.monotonic() < deadline:
            time.sleep(0.02)
        return self.exited

    def close(self):
        self.stop = True
        reply = self.conn.call("pty.close", {"id": self.id})
        self.reader.join(timeout=5)
        return reply.result


class Tmux:
    """A program run directly in a tmux pane of a given size."""

    def __init__(self, workdir, cols, rows, command, cwd, env):
        self.socket = f"pty-{os.getpid()}-{secrets.token_hex(4)}"
        conf = workdir / f"{self.socket}.conf"
        conf.write_text("set -g status off\n")
        self.env = env
        self.base = ["tmux", "-L", self.socket, "-f", str(conf)]
        subprocess.run(self.base + ["new-session", "-d", "-x", str(cols), "-y", str(rows), "-c", cwd, command],
                       check=True, env=env, timeout=30)

    def lines(self, rows):
        out = subprocess.run(self.base + ["capture-pane", "-p"], check=True, capture_output=True,
                             env=self.env, timeout=30).stdout.decode()
        lines = [line.rstrip() for line in out.split("\n")]
        return (lines + [""] * rows)[:rows]

    def resize(self, cols, rows):
        subprocess.run(self.base + ["resize-window", "-x", str(cols), "-y", str(rows)], check=True,
                       env=self.env, timeout=30)

    def kill(self):
        subprocess.run(self.base + ["kill-server"], env=self.env, timeout=30)


def same_screens(term, tmux, rows, normalise=lambda lines: lines, ready=lambda lines: any(lines)):
    """Waits until both screens show the same text, once the program has
    drawn it (ready); returns the last two."""
    deadline = time.monotonic() + PATIENCE
    while True:
        ours, theirs = normalise(term.lines()), normalise(tmux.lines(rows))
        if (ours == theirs and ready(ours)) or time.monotonic() > deadline:
            return ours, theirs
        time.sleep(0.1)


def program_env(agent):
    env = {k: v for k, v in os.environ.items() if not k.startswith("TOLVEX_")}
    env["HOME"] = agent.home
    env.pop("TMUX", None)
    return env


needs_tmux = pytest.mark.skipif(not shutil.which("tmux"), reason="tmux is not installed")


@needs_tmux
@pytest.mark.parametrize("program", ["vim", "less", "top"])
def test_full_screen_program_shows_what_it_shows_in_tmux(agent, workdir, program):
    text = workdir / "text.txt"
    text.write_text("".join(f"line {n:03d} of a file shown by a full-screen program\n" for n in range(1, 201)))
    cols, rows = 100, 30
    command = {
        "vim": f"vim.tiny -u NONE -i NONE -N -n {text}",  # -n: no swap file, two can show it
        "less": f"less {text}",
        # One refresh only: the reference and ours must show the same moment's layout.
        "top": "top -d 100",
    }[program]
    if program == "vim" and not shutil.which("vim.tiny"):
        pytest.skip("vim.tiny is not installed")
    normalise = (lambda lines: lines)
    if program == "top":
        # Times, loads and the process list differ between two runs; the
        # layout of the summary and the column heads does not.
        def normalise(lines):
            # A figure may fill its field ("%Cpu(s):100.0 us") or leave padding
            # before it, so figures and the blanks around them count as one gap.
            return [re.sub(r"[\s0-9.:,]+", " ", line).strip() for line in lines[:7]]
    term = TermClient(agent.conn, cols, rows, cwd=str(workdir))
    tmux = Tmux(workdir, cols, rows, command, str(workdir), program_env(agent))
    try:
        term.wait_output(r"[$#] $")
        term.write(f"clear; {command}\r")
        ready = {"vim": lambda lines: "200L, 10000B" in lines[-1],
                 "less": lambda lines: lines[0].startswith("line 001") and lines[-1] != "",
                 "top": lambda lines: lines[0].startswith("top - ")}[program]
        ours, theirs = same_screens(term, tmux, rows, normalise, ready)
        assert ours == theirs, "\n".join(f"{a!r:104} | {b!r}" for a, b in zip(ours, theirs))
        assert ready(ours)
    finally:
        tmux.kill()
        term.close()


@needs_tmux
def test_window_size_after_resize(agent, workdir):
    term = TermClient(agent.conn, 80, 24)
    assert term.opened["cols"] == 80 and term.opened["rows"] == 24
    assert term.resize(132, 43) == {"cols": 132, "rows": 43}
    tmux = Tmux(workdir, 132, 43, "sh -c 'stty size; sleep 100'", str(workdir), program_env(agent))
    try:
        term.wait_output(r"[$#] $")
        term.write("clear; stty size\r")
        term.wait_output(rb"[^0-9]43 132\r\n")
        ours, theirs = same_screens(term, tmux, 43, lambda lines: [l for l in lines if re.fullmatch(r"\d+ \d+", l)])
        assert ours == theirs == ["43 132"]
        # A full-screen program follows a resize while it runs.
        term.write("top -d 100\r")
        term.wait_output(rb"PID")
        term.resize(90, 20)
        deadline = time.monotonic() + PATIENCE
        while not any(line.startswith("top - ") for line in term.lines()) or len(term.lines()) != 20:
            assert time.monotonic() < deadline, term.lines()
            time.sleep(0.1)
        term.write("q")
    finally:
        tmux.kill()
        term.close()


def test_interrupt_gives_status_130(agent):
    term = TermClient(agent.conn)
    try:
        term.wait_output(r"[$#] $")
        term.write("echo shell=$$.\r")
        shell = int(term.wait_output(rb"shell=(\d+)\.").group(1))
        term.write("sleep 100\r")
        deadline = time.monotonic() + PATIENCE
        while subprocess.run(["pgrep", "-s", str(shell), "-x", "sleep"], capture_output=True).returncode != 0:
            assert time.monotonic() < deadline, "sleep did not start"
            time.sleep(0.02)
        reply = agent.conn.call("pty.signal", {"id": term.id, "sig": "int"})
        assert reply.ok and reply.result == {"ok": True}
        mark = len(term.output)
        term.write("echo status=$?.\r")
        term.wait_output(rb"status=130\.", mark)
    finally:
        term.close()


def test_exit_code_and_the_exit_notice(agent):
    term = TermClient(agent.conn)
    term.wait_output(r"[$#] $")
    term.write("exit 3\r")
    assert term.wait_exit() == 3
    agent.wait_until_shown(stamped(f"[终端] 会话 {term.id[:8]}（bash）里的进程已退出，退出码 3"))
    reply = agent.conn.call("pty.write", {"id": term.id}, payload=b"x")
    assert reply.error == {"code": 400, "message": "pty: session has exited"}
    assert term.close() == {"closed": True}


def test_a_read_at_offset_zero_after_3_mib_starts_at_total_minus_1_mib(agent):
    term = TermClient(agent.conn)
    term.wait_output(r"[$#] $")
    term.write("head -c 3145728 /dev/zero | tr '\\0' x; exit\r")
    assert term.wait_exit() == 0
    total = term.next
    assert total > 3 * RING
    reply = agent.conn.call("pty.read", {"id": term.id, "offset": 0})
    assert reply.result == {"offset": total - RING, "next": total - RING + 262144, "exited": False,
                            "exit_code": -1}
    # The bytes there are the middle of the 3 MiB of x: the client itself
    # fell behind by more than the ring and skipped to its oldest offset.
    assert reply.payload == b"x" * 262144
    beyond = agent.conn.call("pty.read", {"id": term.id, "offset": total + 1})
    assert beyond.error == {"code": 400, "message": "pty: bad offset"}
    term.close()


@pytest.mark.parametrize("exit_first", [False, True], ids=["shell running", "shell exited"])
def test_nothing_of_the_session_survives_close(agent, exit_first):
    term = TermClient(agent.conn)
    term.wait_output(r"[$#] $")
    term.write("echo shell=$$.; sleep 300 & disown; echo job=$!.\r")
    shell = int(term.wait_output(rb"shell=(\d+)\.").group(1))
    job = int(term.wait_output(rb"job=(\d+)\.").group(1))
    assert os.getsid(job) == shell and os.getpgid(job) != shell
    if exit_first:
        term.write("exit\r")
        assert term.wait_exit() == 0  # reported 3 s after the exit: the job holds the terminal
        assert subprocess.run(["pgrep", "-s", str(shell)], capture_output=True).returncode == 0
    assert term.close() == {"closed": True}
    agent.wait_until_shown(stamped(f"[终端] 已关闭会话 {term.id[:8]}（bash）"))
    deadline = time.monotonic() + PATIENCE
    while True:
        found = subprocess.run(["pgrep", "-s", str(shell)], capture_output=True, text=True)
        if found.returncode == 1 and found.stdout == "":
            break
        assert time.monotonic() < deadline, f"left in the session: {found.stdout}"
        time.sleep(0.05)


def test_exit_ends_every_session_with_one_notice(agent_bin, server, workdir):
    """An agent of its own: its exit ends its two terminals and says so."""
    base = workdir / "exiting"
    base.mkdir()
    program = signed_copy(agent_bin, server.url, base)
    home = base / "home"
    home.mkdir()
    floor = newest_seq(server)
    exiting = TerminalAgent(program, ["-mode", "full"], agent_environment(os.environ, home, server.device_key),
                            50, 240, str(home), base / "terminal.log")
    conn = wait_for_connection(server, exiting, floor)
    shells = []
    for _ in range(2):
        term = TermClient(conn, shell="sh")
        term.write("echo shell=$$.\n")
        shells.append(int(term.wait_output(rb"shell=(\d+)\.").group(1)))
        term.stop = True
    problems = exiting.stop()
    assert not problems, problems
    assert exiting.count(stamped("[终端] 被控端退出，已经结束了 2 个终端会话")) == 1, exiting.screen
    for shell in shells:
        assert subprocess.run(["pgrep", "-s", str(shell)], capture_output=True).returncode == 1
