"""The console title in a real terminal: the agent in a tmux pane, its raw
output recorded with pipe-pane, the title read back as #{pane_title}.

The terminal's own title is saved exactly once, before the first title,
and restored exactly once, as the last bytes the agent writes.
"""
import os
import pathlib
import secrets
import shutil
import signal
import subprocess
import time

import pytest

from agent_runner import build_trusts_test_key, private_home, signed_copy
from devserver_fixture import devserver, device_key  # noqa: F401

PUSH = b"\x1b[22;0t"
POP = b"\x1b[23;0t"
OSC = b"\x1b]0;"


@pytest.fixture(autouse=True)
def _needs(agent_bin):
    if not shutil.which("tmux"):
        pytest.skip("tmux is not installed")
    if not build_trusts_test_key(agent_bin):
        pytest.skip("the build does not trust the test marker key")


class Pane:
    """One tmux server of the test's own (its own socket), one pane."""

    def __init__(self, tmp: pathlib.Path, command: str, env: dict):
        self.socket = f"title-{os.getpid()}-{secrets.token_hex(4)}"
        conf = tmp / "tmux.conf"
        conf.write_text("set -g status off\nset -g remain-on-exit on\nset -g allow-rename off\n")
        self.env = env
        self.base = ["tmux", "-L", self.socket, "-f", str(conf)]
        subprocess.run(self.base + ["new-session", "-d", "-x", "120", "-y", "30", command],
                       check=True, env=env, timeout=30)

    def run(self, *args) -> str:
        return subprocess.run(self.base + list(args), check=True, capture_output=True, env=self.env,
                              timeout=30).stdout.decode()

    def value(self, fmt: str) -> str:
        return self.run("display-message", "-p", fmt).rstrip("\n")

    def wait_value(self, fmt: str, want: str, timeout=60.0):
        deadline = time.monotonic() + timeout
        while (got := self.value(fmt)) != want:
            if time.monotonic() > deadline:
                raise AssertionError(f"{fmt} is {got!r}, not {want!r}")
            time.sleep(0.1)

    def kill(self):
        subprocess.run(self.base + ["kill-server"], env=self.env, timeout=30)


def test_title_pushes_once_and_pops_last(agent_bin, devserver, device_key, tmp_path):  # noqa: F811
    program = signed_copy(agent_bin, f"ws://127.0.0.1:{devserver.port}", tmp_path)
    os.chmod(program, 0o755)
    home = private_home(tmp_path)
    go = tmp_path / "go"
    os.mkfifo(go)
    record = tmp_path / "pane.bytes"
    env = {k: v for k, v in os.environ.items() if not k.startswith("TOLVEX_") and not k.startswith("TMUX")}
    env.update(HOME=str(home), TOLVEX_AGENT_KEY=device_key)
    env.setdefault("ASAN_OPTIONS", "detect_leaks=1")
    # The agent starts once the recording runs: it waits for a line on the
    # fifo. The shell writes the agent's exit status to a file rather than
    # on the pane (tmux does not always learn a dead pane's status).
    status_file = tmp_path / "status"
    pane = Pane(tmp_path, f"read _ < {go}; {program}; echo $? > {status_file}", env)
    try:
        pane.run("pipe-pane", "-o", f"cat > {record}")
        with open(go, "w") as f:
            f.write("go\n")
        devserver.wait_for_agent(timeout=60)
        pane.wait_value("#{pane_title}", "Tolvex·已连接服务器")
        shell = int(pane.value("#{pane_pid}"))
        children = subprocess.run(["pgrep", "-P", str(shell)], capture_output=True, text=True).stdout.split()
        assert len(children) == 1, children
        os.kill(int(children[0]), signal.SIGTERM)
        pane.wait_value("#{pane_dead}", "1")
    finally:
        pane.kill()
    data = record.read_bytes()
    status = status_file.read_text().strip() if status_file.exists() else "none"
    assert status == "0", data[-2000:]
    assert data.count(PUSH) == 1, data
    assert data.index(PUSH) < data.index(OSC), data
    assert OSC not in data[:data.index(PUSH)]
    assert "Tolvex·连接中".encode() in data and "Tolvex·已连接服务器".encode() in data
    assert data.count(POP) == 1, data
    assert data.endswith(POP), data[-400:]


def test_no_escape_bytes_on_a_dumb_terminal(agent_bin, devserver, device_key, tmp_path):  # noqa: F811
    program = signed_copy(agent_bin, f"ws://127.0.0.1:{devserver.port}", tmp_path)
    os.chmod(program, 0o755)
    home = private_home(tmp_path)
    go = tmp_path / "go"
    os.mkfifo(go)
    record = tmp_path / "pane.bytes"
    env = {k: v for k, v in os.environ.items() if not k.startswith("TOLVEX_") and not k.startswith("TMUX")}
    env.update(HOME=str(home), TOLVEX_AGENT_KEY=device_key)
    env.setdefault("ASAN_OPTIONS", "detect_leaks=1")
    pane = Pane(tmp_path, f"read _ < {go}; TERM=dumb exec {program}", env)
    try:
        pane.run("pipe-pane", "-o", f"cat > {record}")
        with open(go, "w") as f:
            f.write("go\n")
        devserver.wait_for_agent(timeout=60)
        deadline = time.monotonic() + 60
        while "已连接服务器" not in pane.run("capture-pane", "-p"):
            assert time.monotonic() < deadline, pane.run("capture-pane", "-p")
            time.sleep(0.1)
        pid = int(pane.value("#{pane_pid}"))
        os.kill(pid, signal.SIGTERM)
        pane.wait_value("#{pane_dead}", "1")
    finally:
        pane.kill()
    data = record.read_bytes()
    assert "已连接服务器".encode() in data, data
    assert PUSH not in data and POP not in data and OSC not in data, data
