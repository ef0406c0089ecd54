"""The server removes the agent: agent.uninstall, or the hello answer's
uninstall flag, then the removal at exit.

Always on a signed COPY of the program in the test's own temporary
directory, with a private HOME, never on the build output: the agent
deletes its own program file. strace records every unlink and rmdir the
agent makes, and each one must stay inside the test's directory.
"""
import os
import pathlib
import re
import shutil
import subprocess
import threading
import time

import pytest

from agent_runner import build_trusts_test_key, private_home, signed_copy
from devserver_fixture import devserver, device_key  # noqa: F401

STRACE = shutil.which("strace")
REMOVAL = re.compile(r'^\d+\s+(unlink|unlinkat|rmdir)\((?:AT_FDCWD|\d+)?,?\s*"([^"]*)".*=\s*(-?\d+)')


@pytest.fixture(autouse=True)
def _needs(agent_bin):
    if not build_trusts_test_key(agent_bin):
        pytest.skip("the build does not trust the test marker key")
    if STRACE is None:
        pytest.skip("strace is not installed")


class TracedAgent:
    """The copy under strace, its standard error collected as it comes."""

    def __init__(self, program: str, env: dict, trace: pathlib.Path, args=()):
        self.proc = subprocess.Popen(
            [STRACE, "-f", "-qq", "-e", "trace=unlink,unlinkat,rmdir", "-o", str(trace), program, *args],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.trace = trace
        self.err = bytearray()
        self.out = bytearray()
        for pipe, buf in ((self.proc.stderr, self.err), (self.proc.stdout, self.out)):
            threading.Thread(target=self._read, args=(pipe, buf), daemon=True).start()

    @staticmethod
    def _read(pipe, buf):
        while chunk := os.read(pipe.fileno(), 65536):
            buf.extend(chunk)

    @property
    def stderr(self) -> str:
        return bytes(self.err).decode(errors="replace")

    def wait(self, timeout=60.0) -> int:
        return self.proc.wait(timeout=timeout)

    def removals(self) -> list[tuple[str, str, int]]:
        found = []
        for line in self.trace.read_text(errors="replace").splitlines():
            m = REMOVAL.match(line)
            if m:
                found.append((m.group(1), m.group(2), int(m.group(3))))
        return found

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)


def wait_text(agent: TracedAgent, text: str, timeout=30.0):
    deadline = time.monotonic() + timeout
    while text not in agent.stderr:
        if time.monotonic() > deadline:
            raise AssertionError(f"{text!r} not on stderr:\n{agent.stderr}")
        time.sleep(0.05)


def prepare(agent_bin, tmp_path, devserver, device_key):  # noqa: F811
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    program = signed_copy(agent_bin, f"ws://127.0.0.1:{devserver.port}", bin_dir)
    os.chmod(program, 0o755)
    home = private_home(tmp_path)
    (home / ".config").mkdir()
    (home / ".config" / "keep-me").write_text("not the agent's")
    env = {k: v for k, v in os.environ.items() if not k.startswith("TOLVEX_")}
    env.update(HOME=str(home), TOLVEX_AGENT_KEY=device_key, TERM="dumb")
    env.pop("XDG_CONFIG_HOME", None)
    # A state directory that is not private puts the single-instance lock and
    # socket in the runtime directory: one of the test's own.
    runtime = tmp_path / "run"
    runtime.mkdir(mode=0o700)
    env["XDG_RUNTIME_DIR"] = str(runtime)
    # The leak checker cannot run under ptrace; strace is the point here.
    env["ASAN_OPTIONS"] = "detect_leaks=0"
    return pathlib.Path(program), home, env


def assert_confined(agent: TracedAgent, root: pathlib.Path):
    for call, path, result in agent.removals():
        if result == 0 and path.startswith("/"):
            assert path.startswith(str(root) + "/"), f"{call}({path}) outside the test directory"


def test_uninstall_by_method_removes_key_state_directory_and_program(agent_bin, tmp_path, devserver,  # noqa: F811
                                                                     device_key):  # noqa: F811
    program, home, env = prepare(agent_bin, tmp_path, devserver, device_key)
    agent = TracedAgent(str(program), env, tmp_path / "trace.txt")
    try:
        conn = devserver.wait_for_agent(timeout=60)
        state_dir = home / ".config" / "tolvex"
        assert (state_dir / "agent.json").exists()
        reply = conn.call("agent.uninstall", {"by": "T1"})
        assert reply.ok and reply.result == {"ok": True}
        wait_text(agent, "服务器要求从这台电脑上卸载被控端（操作人 T1）：断开后删除本机的密钥、配置和程序文件，然后退出")
        refused = conn.call("fs.list", {"path": str(home)})
        assert refused.error == {"code": 503, "message": "this device is uninstalling itself"}
        again = conn.call("agent.uninstall", {})
        assert again.ok and again.result == {"ok": True}
        conn.close_with(1000)
        assert agent.wait() == 0, agent.stderr
    finally:
        agent.kill()
    err = agent.stderr
    state = str(home / ".config" / "tolvex" / "agent.json")
    expected = ["开始卸载：停止运行，删除本机的密钥、配置和程序文件", f"已删除状态文件 {state}",
                f"已删除程序文件 {program}", "卸载完成，退出"]
    positions = [err.find(line + "\n") for line in expected]
    assert all(p >= 0 for p in positions) and positions == sorted(positions), err
    assert "-state 指定的状态文件" not in err
    assert not program.exists()
    assert not (home / ".config" / "tolvex").exists()
    assert (home / ".config" / "keep-me").read_text() == "not the agent's"
    removed = {(call, path) for call, path, result in agent.removals() if result == 0}
    assert ("unlink", state) in removed or ("unlinkat", state) in removed, removed
    assert ("rmdir", str(home / ".config" / "tolvex")) in removed, removed
    assert any(path == str(program) for _, path in removed), removed
    assert_confined(agent, tmp_path)


def test_uninstall_by_hello_keeps_a_shared_state_directory(agent_bin, tmp_path, devserver,  # noqa: F811
                                                           device_key):  # noqa: F811
    program, home, env = prepare(agent_bin, tmp_path, devserver, device_key)
    shared = tmp_path / "shared"
    shared.mkdir()
    (shared / "other.json").write_text("{}")
    state = shared / "mine.json"
    devserver.set_hello_answer({"server_version": "devserver", "uninstall": True})
    agent = TracedAgent(str(program), env, tmp_path / "trace.txt", args=["-state", str(state)])
    try:
        conn = devserver.wait_for_agent(timeout=60)
        wait_text(agent, "服务器说这台电脑上的被控端要卸载，等它发卸载指令")
        refused = conn.call("sys.info", {})
        assert refused.error == {"code": 503, "message": "this device is uninstalling itself"}
        conn.close_with(1000)
        assert agent.wait() == 0, agent.stderr
    finally:
        agent.kill()
    err = agent.stderr
    note = (f"这个被控端用的是 -state 指定的状态文件 {state}：只删它，共用的诊断日志和 Tolvex 目录留给"
            "这台电脑上的其他被控端")
    assert err.find(note) >= 0 and err.find(note) < err.find(f"已删除状态文件 {state}"), err
    assert "卸载完成，退出" in err
    assert not state.exists() and not program.exists()
    assert (shared / "other.json").exists()
    assert list((tmp_path / "run" / "tolvex").iterdir()) == [], "the single-instance lock or socket stayed"
    assert_confined(agent, tmp_path)
