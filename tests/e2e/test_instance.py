"""One agent per state file: a second start talks to the running one over
its private socket instead of running a second agent. Real agents in real
terminals against the dev server; the lock is probed with util-linux
`flock`, a foreign user with `setpriv`, and the socket with crafted frames.
"""
import hashlib
import os
import pathlib
import re
import shutil
import signal
import socket
import stat
import struct
import subprocess
import tempfile

import pexpect
import pytest

import devserver_fixture  # noqa: F401  (puts the dev server's package on the path)
from agent_runner import TerminalAgent, agent_environment, newest_seq, wait_for_connection
from module_fixtures import program, server  # noqa: F401
from tolvexdev import protocol

UPDATED = "已更新运行中 Tolvex 的参数\n"
RUNNING = "Tolvex 已在运行\n"
BUSY = "Tolvex 当前正在协助或验证中，无法应用该参数；请先断开当前协助后再试\n"
INVALID = "参数无效，未修改运行中的 Tolvex\n"


@pytest.fixture
def first(program, server, tmp_path):
    """The running agent, connected, with its state in HOME/.config/tolvex."""
    started = []

    def start(args=(), env_extra=None):
        home = tmp_path / f"home{len(started)}"
        home.mkdir(exist_ok=True)
        env = agent_environment(os.environ, home, server.device_key)
        env.update(env_extra or {})
        floor = newest_seq(server)
        agent = TerminalAgent(program, list(args), env, 40, 200, str(home),
                              tmp_path / f"first{len(started)}.log")
        agent.env = env
        agent.home = home
        started.append(agent)
        agent.conn = wait_for_connection(server, agent, floor)
        return agent

    yield start
    problems = []
    for agent in started:
        problems += agent.stop()
    if problems:
        pytest.fail("\n".join(problems))


def second(program, env, args, tmp_path, timeout=20):
    """A second start in a terminal of its own; (exit status, what it showed)."""
    log = tmp_path / f"second-{len(list(tmp_path.glob('second-*')))}.log"
    # The running agent's key came from the environment; a second start
    # with -code must not carry one.
    env = {k: v for k, v in env.items() if k != "TOLVEX_AGENT_KEY"}
    agent = TerminalAgent(program, args, env, 40, 200, env["HOME"], log)
    agent.child.expect(pexpect.EOF, timeout=timeout)
    agent.raw += agent.child.before or ""
    agent.screen = agent.raw.replace("\r", "")
    agent.child.close()
    return agent.child.exitstatus, agent.screen


def instance_files(home: pathlib.Path):
    state_dir = home / ".config" / "tolvex"
    return state_dir / "agent.lock", state_dir / "agent.sock"


def frame(flags, *strings):
    body = b"TVXU" + struct.pack("<HH", 1, flags)
    for s in strings:
        body += struct.pack("<H", len(s)) + s
    return body


def ask(sock_path, payload, length=None):
    """Sends one framed request on the socket; the answer code, or None when
    the agent closed the connection without one."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(10)
        s.connect(str(sock_path))
        answer = b""
        try:
            s.sendall(struct.pack("=I", len(payload) if length is None else length) + payload)
            while len(answer) < 4:
                chunk = s.recv(4 - len(answer))
                if not chunk:
                    return None
                answer += chunk
        except (ConnectionResetError, BrokenPipeError):  # closed with our bytes unread
            return None
        return struct.unpack("=I", answer)[0]


def test_second_start_without_arguments_and_with_a_name(first, program, tmp_path):
    agent = first()
    status, shown = second(program, agent.env, [], tmp_path)
    assert (status, shown) == (0, RUNNING)
    status, shown = second(program, agent.env, ["-name", "Werkbank 7"], tmp_path)
    assert (status, shown) == (0, UPDATED)
    agent.wait_for("已通过命令行热更新参数：设备名=Werkbank 7，权限模式=full\n")
    # The name is kept in the state file, and the server hears it anew.
    state = (agent.home / ".config" / "tolvex" / "agent.json").read_text()
    assert '"Werkbank 7"' in state


def test_code_while_connected_is_refused(first, program, tmp_path):
    agent = first()
    status, shown = second(program, agent.env, ["-code", "123 456 789"], tmp_path)
    assert (status, shown) == (1, BUSY)
    assert "已通过命令行热更新参数" not in agent.screen


@pytest.mark.parametrize("args, shown", [
    # Unknown to the command line itself: refused before any hand-over.
    (["-bogus"], re.compile(r"^flag provided but not defined: -bogus\nUsage of ")),
    (["-key", "ab cd"], "-key 设备密钥格式不正确\n"),
    (["-mode", "readonly", "-name", "a\tb"], "-name 设备名过长或包含非法控制字符\n"),
    (["-su-ack", "x"], "不支持的参数：-su-ack\n"),
], ids=["unknown", "key-space", "name-control", "internal-flag"])
def test_invalid_command_line_changes_nothing(first, program, tmp_path, args, shown):
    agent = first()
    status, text = second(program, agent.env, args, tmp_path)
    assert status == 2
    if isinstance(shown, str):
        assert text == shown
    else:
        assert shown.search(text), text
    agent.settle(0.3)
    assert "已通过命令行热更新参数" not in agent.screen


def test_lock_is_held_with_flock(first):
    agent = first()
    lock, sock = instance_files(agent.home)
    assert stat.S_IMODE(lock.stat().st_mode) == 0o600
    assert stat.S_ISSOCK(sock.stat().st_mode) and stat.S_IMODE(sock.stat().st_mode) == 0o600
    busy = subprocess.run(["flock", "-n", str(lock), "true"], timeout=10)
    assert busy.returncode == 1
    # Reading the lock file (a descriptor opened and closed) keeps the lock.
    lock.read_bytes()
    assert subprocess.run(["flock", "-n", str(lock), "true"], timeout=10).returncode == 1


@pytest.fixture
def open_dir():
    """A directory of this test's own under /tmp whose parents other users
    can pass through (pytest's own are private to root)."""
    path = pathlib.Path(tempfile.mkdtemp(prefix="tvx-instance-"))
    yield path
    shutil.rmtree(path, ignore_errors=True)


def test_foreign_user_is_refused_by_peer_credentials(first, open_dir):
    state_dir = open_dir / "state"
    agent = first(["-state", str(state_dir / "agent.json")])
    sock = state_dir / "agent.sock"
    assert stat.S_ISSOCK(sock.stat().st_mode)
    # Open the way to the socket (only inside this test's own directory) so
    # that the peer-credential check alone stands between user 65534 and
    # the agent.
    for d in (open_dir, state_dir):
        os.chmod(d, 0o711)
    os.chmod(sock, 0o666)
    script = ("import socket,struct,sys\n"
              "s=socket.socket(socket.AF_UNIX); s.settimeout(10); s.connect(sys.argv[1])\n"
              "p=b'TVXU'+struct.pack('<HHH',1,1,3)+b'bad'\n"
              "try:\n"
              "  s.sendall(struct.pack('=I',len(p))+p); print(len(s.recv(4)))\n"
              "except (ConnectionResetError, BrokenPipeError):\n"
              "  print(0)\n")
    out = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                          "/usr/bin/python3", "-c", script, str(sock)],
                         capture_output=True, text=True, timeout=20)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "0"  # closed without an answer
    agent.settle(0.3)
    assert "已通过命令行热更新参数" not in agent.screen


def test_restart_after_kill_recovers_lock_and_socket(first, program, tmp_path):
    agent = first()
    lock, sock = instance_files(agent.home)
    os.kill(agent.pid, signal.SIGKILL)
    agent.settle(0.5)
    assert sock.exists()  # left behind by the killed agent
    env = agent.env
    restarted = TerminalAgent(program, [], env, 40, 200, str(agent.home), tmp_path / "restarted.log")
    try:
        restarted.wait_for("这台电脑现在可以被远程协助", timeout=30)
        status, shown = second(program, env, ["-name", "nach Neustart"], tmp_path)
        assert (status, shown) == (0, UPDATED)
        restarted.wait_for("设备名=nach Neustart")
    finally:
        assert restarted.stop() == []
    assert not sock.exists()


@pytest.mark.parametrize("payload, length, answer", [
    (frame(0x001, b"Tisch"), None, 257),
    (frame(0x000), None, 258),
    (frame(0x001, b"Tisch") + b"x", None, 260),                 # bytes after the strings
    (frame(0x001, b"Tisch")[:-1], None, 260),                   # string cut short
    (b"TVXV" + frame(0x001, b"T")[4:], None, 260),              # magic
    (b"TVXU" + struct.pack("<HH", 2, 0), None, 260),           # version
    (b"TVXU" + struct.pack("<HH", 1, 0x800), None, 260),       # unknown flag
    (frame(0x002, b"admin"), None, 260),                        # unknown mode
    (frame(0x004 | 0x080 | 0x200, b"123456789"), None, 260),    # link code with auto consent
    (frame(0x001, b"a\x00b"), None, 260),                       # NUL in a string
    (frame(0x004, b"123-456-789"), None, 260),                  # code not normalised
], ids=["name", "empty", "trailing", "short", "magic", "version", "flags", "mode",
        "link-auto", "nul", "code-form"])
def test_crafted_frames(first, payload, length, answer):
    agent = first()
    _, sock = instance_files(agent.home)
    assert ask(sock, payload, length) == answer


@pytest.mark.parametrize("length", [7, 1025, 0xFFFFFFFF])
def test_bad_lengths_get_no_answer(first, length):
    agent = first()
    _, sock = instance_files(agent.home)
    assert ask(sock, frame(0), length) is None
    # The listener still serves the next one.
    assert ask(sock, frame(0)) == 258


def test_new_key_reconnects_the_running_agent(first, program, server, tmp_path):
    agent = first()
    assert agent.conn.key_hint == protocol.key_hint(server.device_key)
    new_key = "devkey-live-" + os.urandom(6).hex()
    server.add_key(new_key)
    floor = newest_seq(server)
    status, shown = second(program, agent.env, ["-key", f"  {new_key} ", "-mode", "readonly"], tmp_path)
    assert (status, shown) == (0, UPDATED)
    conn = wait_for_connection(server, agent, floor)
    assert conn.key_hint == protocol.key_hint(new_key)
    agent.wait_for("权限模式  只读")
    # The stored key of the state file is not replaced by a live key.
    assert new_key not in (agent.home / ".config" / "tolvex" / "agent.json").read_text()


def hashed_name(state_path: str) -> str:
    """tolvex-<8><4><4> from SHA-256 over the fixed prefix (with its NUL)
    and the lowered, backslash-separated absolute state path."""
    normal = re.sub(r"[/\\]+", "\\\\", state_path.lower().translate(
        str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz"))).rstrip("\\")
    d = hashlib.sha256(b"Tolvex.TrayIcon.v1\0" + normal.encode()).digest()
    third = 0x5000 | ((d[6] & 0x0F) << 8) | d[7]
    return f"tolvex-{int.from_bytes(d[0:4], 'big'):08x}{int.from_bytes(d[4:6], 'big'):04x}{third:04x}"


@pytest.fixture
def request_cleanup():
    """Directories outside tmp_path that a test made; removed after it."""
    made = []
    yield made
    for path in made:
        shutil.rmtree(path, ignore_errors=True)


def test_shared_state_directory_uses_the_runtime_directory(first, program, tmp_path, request_cleanup):
    shared = tmp_path / "Shared"
    shared.mkdir(mode=0o770)
    os.chmod(shared, 0o770)
    # Short, as runtime directories are: a socket path has room for 107
    # bytes, which pytest's temporary directories under xdist can pass.
    runtime = pathlib.Path(tempfile.mkdtemp(prefix="tvx-run-"))
    request_cleanup.append(runtime)
    state = str(shared / "agent.json")
    agent = first(["-state", state], env_extra={"XDG_RUNTIME_DIR": str(runtime)})
    name = hashed_name(state)
    lock, sock = runtime / "tolvex" / f"{name}.lock", runtime / "tolvex" / f"{name}.sock"
    assert stat.S_ISREG(lock.stat().st_mode) and stat.S_ISSOCK(sock.stat().st_mode)
    assert not (shared / "agent.lock").exists()
    assert subprocess.run(["flock", "-n", str(lock), "true"], timeout=10).returncode == 1
    assert ask(sock, frame(0x001, b"Regal")) == 257
    agent.wait_for("设备名=Regal")
