"""The agent's connection to the server end to end: the real binary against
the dev server (tools/devserver) on loopback.

The agent finds the dev server through a signed marker appended to a copy of
the program file (tools/sign-marker with the TEST key in tests/data), so the
build under test must trust that key (cmake -C tools/sign-marker-test-key.cmake,
as scripts/run.sh does). Every agent gets a private HOME, so its state file
is HOME/.config/tolvex/agent.json.
"""
import fcntl
import hashlib
import json
import os
import pathlib
import pwd
import re
import secrets
import shutil
import signal
import socket
import subprocess
import threading
import time

import pytest

from devserver_fixture import devserver, device_key  # noqa: F401
from tolvexdev import protocol

ROOT = pathlib.Path(__file__).resolve().parents[2]
SIGN_MARKER = ROOT / "tools" / "sign-marker"
TEST_KEY = ROOT / "tests" / "data" / "marker-test-key.pem"
TEST_PUBKEY = ("04b906e07bf7345c13fa92a847547ceebad26e2321495a217f25b8637217f58b02993e8fa1a55326130569a01"
               "a4843b13738e5fa0acef6ef04b14ff1833ff664ba")
VERSION = "0.2.118"
CAPS = ["screen_push", "fs_sha256", "oss_xfer", "oss_stream", "official_admin_bypass",
        "official_admin_bypass_all", "official_admin_pqc"]
KEY_REFUSED = "服务器拒绝了连接：接入密钥不正确"
F_SETPIPE_SZ = 1031


def build_dir() -> pathlib.Path:
    return pathlib.Path(os.environ.get("TOLVEX_BUILD_DIR", ROOT / "build"))


def build_setting(name: str) -> str:
    cache = build_dir() / "CMakeCache.txt"
    if cache.exists():
        for line in cache.read_text().splitlines():
            if line.startswith(name + ":"):
                return line.split("=", 1)[1]
    return ""


@pytest.fixture(autouse=True)
def _needs_test_marker_key():
    if build_setting("TOLVEX_MARKER_PUBKEY") != TEST_PUBKEY:
        pytest.skip("the build does not trust the test marker key: configure it with "
                    "-C tools/sign-marker-test-key.cmake (scripts/run.sh does)")


@pytest.fixture
def signed_agent(agent_bin, devserver, tmp_path):  # noqa: F811
    """A copy of the program file whose signed marker names the dev server."""
    out = tmp_path / "tolvex-agent"
    subprocess.run(["/usr/bin/python3", str(SIGN_MARKER), "sign", "--key", str(TEST_KEY),
                    "--server", f"ws://127.0.0.1:{devserver.port}", agent_bin, str(out)],
                   check=True, capture_output=True)
    out.chmod(0o755)
    return str(out)


def state_path(env) -> pathlib.Path:
    return pathlib.Path(env["HOME"]) / ".config" / "tolvex" / "agent.json"


def read_state(env) -> dict:
    return json.loads(state_path(env).read_text())


def write_state(env, key=None, device_id="123456789"):
    record = {"id": device_id, "secret": secrets.token_hex(24)}
    if key is not None:
        record["key"] = key
        record["key_user"] = "Tech One"
    path = state_path(env)
    path.parent.mkdir(parents=True, mode=0o700, exist_ok=True)
    path.write_text(json.dumps(record, indent=2))
    path.chmod(0o600)
    return record


# The own code on standard output when the agent pairs.
OWN_CODE = r"\n  这台电脑的协助码:  \d{3} \d{3} \d{3}   （10 分钟内有效，把它告诉帮你的技术人员）\n"


class Agent:
    """The agent as a child process with its output collected as it comes.

    With hold_stderr its standard error pipe is shrunk to one page and not
    read until release_stderr(): a writer of notices then blocks in write().
    """

    def __init__(self, program, env, args=(), hold_stderr=False, cwd=None):
        self.proc = subprocess.Popen([program, *args], env=env, stdin=subprocess.DEVNULL, cwd=cwd,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self._out = bytearray()
        self._err = bytearray()
        self._cond = threading.Condition()
        self._threads = [self._reader(self.proc.stdout, self._out)]
        if hold_stderr:
            fcntl.fcntl(self.proc.stderr.fileno(), F_SETPIPE_SZ, 4096)
        else:
            self.release_stderr()

    def _reader(self, pipe, buf):
        def run():
            while True:
                chunk = os.read(pipe.fileno(), 65536)
                with self._cond:
                    if not chunk:
                        self._cond.notify_all()
                        return
                    buf.extend(chunk)
                    self._cond.notify_all()
        t = threading.Thread(target=run, daemon=True)
        t.start()
        return t

    def release_stderr(self):
        self._threads.append(self._reader(self.proc.stderr, self._err))

    @property
    def stdout(self) -> str:
        with self._cond:
            return self._out.decode(errors="replace")

    @property
    def stderr(self) -> str:
        with self._cond:
            return self._err.decode(errors="replace")

    def wait_stderr(self, pattern, timeout=30.0) -> re.Match:
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = re.search(pattern, self._err.decode(errors="replace"))
                if found:
                    return found
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no {pattern!r} on stderr within {timeout}s:\n{self.stderr}")
                self._cond.wait(left)

    def wait_stdout(self, pattern, timeout=30.0) -> re.Match:
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = re.search(pattern, self._out.decode(errors="replace"))
                if found:
                    return found
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no {pattern!r} on stdout within {timeout}s:\n{self.stdout}")
                self._cond.wait(left)

    def wait(self, timeout=60.0) -> int:
        rc = self.proc.wait(timeout)
        for t in self._threads:
            t.join(10)
        return rc

    def stop(self, timeout=30.0) -> int:
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        return self.wait(timeout)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(10)


SANITIZER = re.compile(r"(?:ERROR|WARNING): (?:Address|Leak|Thread|UndefinedBehavior)Sanitizer|runtime error:")


@pytest.fixture
def agents():
    """Every agent a test started; at the end each is killed and its
    standard error must hold no sanitizer report."""
    started = []
    yield started
    for agent in started:
        agent.kill()
    for agent in started:
        for t in agent._threads:
            t.join(10)
        assert not SANITIZER.search(agent.stderr), agent.stderr


@pytest.fixture
def start(signed_agent, agent_env, agents):
    def run(*args, hold_stderr=False, env=None):
        agent = Agent(signed_agent, env or agent_env, args, hold_stderr)
        agents.append(agent)
        return agent
    return run


# --- hello ---------------------------------------------------------------------

def expected_hello_head(env, state, mode="full"):
    """The params text up to and including the caps list."""
    user = pwd.getpwuid(os.geteuid()).pw_name
    host = socket.gethostname()
    shell = "bash" if shutil.which("bash", path=env.get("PATH")) else "sh"

    def s(value):
        return json.dumps(value, ensure_ascii=False)

    return ('{"id":' + s(state["id"]) + ',"name":' + s(host) + ',"hostname":' + s(host) +
            ',"os":"linux","arch":"amd64","username":' + s(user) + ',"home":' + s(env["HOME"]) +
            ',"shell":' + s(shell) + ',"mode":' + s(mode) + ',"version":"0.2.118","displays":0,"caps":')


def hello_params_text(conn) -> str:
    raw = conn.hello.raw.decode()
    prefix = '{"id":1,"method":"hello","params":'
    assert raw.startswith(prefix) and raw.endswith("}"), raw
    return raw[len(prefix):-1]


def program_sha256(program: str) -> str:
    return hashlib.sha256(pathlib.Path(program).read_bytes()).hexdigest()


def check_hello(conn, env, caps, program, mode="full"):
    text = hello_params_text(conn)
    state = read_state(env)
    head = expected_hello_head(env, state, mode) + json.dumps(caps, separators=(",", ":"))
    assert text.startswith(head), text
    # The self-update announces what it would download and the running
    # program's hash.
    tail = ',"run_as":"user","build":' + json.dumps(build_setting("TOLVEX_BUILD_COMMIT")) + \
        ',"asset":"tolvex-agent-linux-amd64","sha256":"' + program_sha256(program) + \
        '","secret":' + json.dumps(state["secret"]) + "}"
    assert text.endswith(tail), text
    # Between them: the system description, its members in their fixed order.
    middle = text[len(head):-len(tail)]
    described = json.loads("{" + middle[1:] + "}") if middle else {}
    order = ["os_name", "os_version", "os_build", "cpu_model", "cpu_cores", "mem_mb"]
    assert list(described) == [k for k in order if k in described], middle
    assert middle == "".join("," + json.dumps(k) + ":" + json.dumps(described[k], ensure_ascii=False)
                             for k in described)
    assert described["os_build"] == os.uname().release
    assert "h264" not in text and "pad_probe" not in text


def test_hello_with_command_line_key(devserver, start, agent_env, signed_agent):  # noqa: F811
    agent = start("-key", devserver.device_key)
    conn = devserver.wait_for_agent()
    check_hello(conn, agent_env, CAPS, signed_agent)
    assert conn.path == "/ws/agent"
    agent.wait_stderr(r"\d\d:\d\d:\d\d 已连接服务器（服务器版本 devserver），等待远程操作\n")
    state = read_state(agent_env)
    assert "key" not in state  # a -key key is never stored
    assert "tag" in state      # the marker copy, for a program file without one
    banner = agent.stdout
    group = f"{state['id'][:3]} {state['id'][3:6]} {state['id'][6:]}"
    commit = build_setting("TOLVEX_BUILD_COMMIT")
    # A build without a commit id leaves the commit part out.
    assert banner.startswith(f"Tolvex 被控端 v{VERSION} 发布版" + (f"（提交 {commit}）" if commit else "") + "\n")
    assert f"\n  设备号    {group}\n  设备名    {socket.gethostname()}\n  权限模式  完全控制\n" in banner
    assert (f"\n  服务器    ws://127.0.0.1:{devserver.port}（从内嵌标记读出，签名有效）\n"
            "这台电脑现在可以被远程协助。所有远程操作都会显示在下面，按 Ctrl+C 随时断开。\n\n") in banner
    assert agent.stop() == 0
    assert agent.stdout.endswith("已断开，再见。\n")


def test_hello_with_stored_key_offers_key_rotation(devserver, start, agent_env, signed_agent):  # noqa: F811
    write_state(agent_env, key=devserver.device_key)
    agent = start("-mode", "readonly")
    conn = devserver.wait_for_agent()
    check_hello(conn, agent_env, CAPS + ["key_rotate"], signed_agent, mode="readonly")
    assert "使用上次配对保存的密钥连接（上次的技术员：Tech One）。\n" in agent.stdout
    assert "  权限模式  只读（只能看文件和屏幕，不能执行命令、不能写文件）\n" in agent.stdout
    assert agent.stop() == 0


def test_stored_marker_finds_the_server(devserver, start, agents, agent_bin, agent_env):  # noqa: F811
    """A program file without a marker (an updated copy, say) finds the server
    through the marker copy an earlier start stored in the state file."""
    first = start("-key", devserver.device_key)
    conn = devserver.wait_for_agent()
    assert first.stop() == 0
    plain = Agent(agent_bin, agent_env, ["-key", devserver.device_key])
    agents.append(plain)
    devserver.wait_for_agent(after=conn)
    assert f"\n  服务器    ws://127.0.0.1:{devserver.port}（从上次保存的内嵌标记读出，签名有效）\n" in plain.stdout
    assert plain.stop() == 0


@pytest.mark.parametrize("args, mode, banner", [
    ((), "readonly", "只读（只能看文件和屏幕，不能执行命令、不能写文件）"),
    (("-mode", "full"), "full", "完全控制"),
])
def test_long_term_device_keeps_its_stored_mode(devserver, start, agent_env, args, mode, banner):  # noqa: F811
    """The stored long-term mode applies unless -mode was given, even as full."""
    record = write_state(agent_env, key=devserver.device_key)
    record.update(kept=True, mode="readonly")
    state_path(agent_env).write_text(json.dumps(record))
    agent = start(*args)
    conn = devserver.wait_for_agent()
    assert conn.hello_params["mode"] == mode
    assert f"\n  权限模式  {banner}\n" in agent.stdout


def test_stored_key_comes_before_a_code_in_the_file(devserver, start, signed_agent, agent_env):  # noqa: F811
    subprocess.run(["/usr/bin/python3", str(SIGN_MARKER), "sign", "--key", str(TEST_KEY), "--code", "123456789",
                    "--server", f"ws://127.0.0.1:{devserver.port}", build_dir() / "tolvex-agent", signed_agent],
                   check=True, capture_output=True)
    write_state(agent_env, key=devserver.device_key)
    agent = start()
    devserver.wait_for_agent()
    assert agent.stdout.startswith(
        "文件名里带了协助码，但这台电脑上次配对存下了密钥，先用存下的密钥；它失效后会改用文件名里的码。\n"
        "使用上次配对保存的密钥连接（上次的技术员：Tech One）。\n"), agent.stdout


def test_state_handed_to_a_system_service(devserver, start, agent_env):  # noqa: F811
    record = write_state(agent_env)
    record["moved_to_service"] = "tolvex-svc"
    state_path(agent_env).write_text(json.dumps(record))
    agent = start("-key", devserver.device_key)
    assert agent.wait() == 0
    assert agent.stdout == "这台电脑已经由系统服务（Tolvex 远程协助）管理，不需要再运行这个程序。\n"
    assert devserver.attempts() == []


def test_own_marker_is_read_from_the_running_program(devserver, agents, signed_agent, agent_bin, agent_env,
                                                    tmp_path):  # noqa: F811
    """Started through PATH, argv[0] names no directory: a file of that name
    in the current directory is not the program and its marker is not used."""
    here = tmp_path / "cwd"
    here.mkdir()
    subprocess.run(["/usr/bin/python3", str(SIGN_MARKER), "sign", "--key", str(TEST_KEY),
                    "--server", "ws://127.0.0.1:1", agent_bin, str(here / "tolvex-agent")],
                   check=True, capture_output=True)
    env = dict(agent_env, PATH=str(pathlib.Path(signed_agent).parent) + os.pathsep + agent_env.get("PATH", ""))
    agent = Agent("tolvex-agent", env, ["-key", devserver.device_key], cwd=str(here))
    agents.append(agent)
    devserver.wait_for_agent()
    assert f"\n  服务器    ws://127.0.0.1:{devserver.port}（从内嵌标记读出，签名有效）\n" in agent.stdout
    assert agent.stop() == 0


def test_unacceptable_state_file_is_kept_and_named(devserver, start, agent_env):  # noqa: F811
    """A state file the agent cannot use is replaced by a new identity, but
    the old one (here with a stored key) stays beside it, owner-only."""
    record = write_state(agent_env, key="an-old-stored-key-0123", device_id="12345678")
    path = state_path(agent_env)
    old_text = path.read_bytes()
    path.chmod(0o644)
    agent = start("-key", devserver.device_key)
    devserver.wait_for_agent()
    copies = sorted(path.parent.glob("agent.json.bad-*"))
    assert len(copies) == 1, copies
    copy = copies[0]
    assert re.fullmatch(r"agent\.json\.bad-\d{8}T\d{6}Z", copy.name), copy.name
    assert copy.read_bytes() == old_text
    assert copy.stat().st_mode & 0o7777 == 0o600
    assert read_state(agent_env)["id"] != record["id"]
    agent.wait_stderr(r"\d\d:\d\d:\d\d 保存设备号和密钥的文件 " + re.escape(str(path)) +
                      r" 内容不能用，已经换成新的设备身份；原来的文件留在 " + re.escape(str(copy)) + "\n")
    assert agent.stop() == 0


def test_hello_with_environment_key(devserver, start, agent_env, signed_agent):  # noqa: F811
    env = dict(agent_env, TOLVEX_AGENT_KEY=devserver.device_key)
    start(env=env)
    conn = devserver.wait_for_agent()
    check_hello(conn, env, CAPS, signed_agent)


# --- methods -------------------------------------------------------------------

def test_statistics_shapes(devserver, start):  # noqa: F811
    start("-key", devserver.device_key)
    devserver.wait_for_agent()
    stats = devserver.call("sys.stats", timeout=30)
    assert stats.ok, stats.error
    assert stats.result["v"] == 1 and isinstance(stats.result["t_ms"], int)
    assert set(stats.result["cpu"]) >= {"idle", "total"}
    assert set(stats.result["mem"]) == {"total", "avail"}
    assert all({"name", "total", "free"} <= set(d) for d in stats.result["disks"])
    nics = devserver.call("sys.nics", timeout=30)
    assert nics.ok, nics.error
    assert list(nics.result) == ["v", "t_ms", "nics"]
    for nic in nics.result["nics"]:
        assert isinstance(nic["name"], str) and isinstance(nic["up"], bool)
        assert nic["name"] != "lo"


@pytest.mark.parametrize("method, params, code, message", [
    ("no.such", None, 404, "unknown method: no.such"),
    ("service.pause", None, 404, "unknown method: service.pause"),
    ("agent.rotate_key", "k",
     400, "bad params: json: cannot unmarshal string into Go value of type proto.AgentRotateKeyParams"),
    ("agent.rotate_key", {"key": 7},
     400, "bad params: json: cannot unmarshal number into Go struct field AgentRotateKeyParams.key of type string"),
    ("agent.rotate_key", {"key": "k" * 15}, 400, "新密钥长度非法（须为 16..128 字节）"),
    ("agent.rotate_key", {"key": "0123456789abcdef"},
     409, "当前设备由命令行参数指定密钥，无法通过远程自动换新覆写"),
])
def test_error_answers(devserver, start, method, params, code, message):  # noqa: F811
    start("-key", devserver.device_key)
    devserver.wait_for_agent()
    reply = devserver.call(method, params)
    assert (reply.ok, reply.error) == (False, {"code": code, "message": message})


def test_rotate_key_reconnects_with_the_new_key(devserver, start, agent_env):  # noqa: F811
    write_state(agent_env, key=devserver.device_key)
    start()
    first = devserver.wait_for_agent()
    new_key = "rotated-" + secrets.token_hex(8)
    devserver.add_key(new_key)
    reply = devserver.call("agent.rotate_key", {"key": new_key})
    assert reply.ok and reply.result == {"ok": True, "hint": new_key[-4:]}, reply.error
    second = devserver.wait_for_agent(after=first)
    assert second.key_hint == protocol.key_hint(new_key)
    assert read_state(agent_env)["key"] == new_key


def answer_within(conn, call_id, timeout):
    """The answer to a call if it comes within timeout; the call stays
    pending either way (wait_reply would give it up on a time-out)."""
    deadline = time.monotonic() + timeout
    while True:
        for msg in list(conn.messages):
            if msg.kind == "answer" and msg.id == call_id:
                return msg
        if time.monotonic() >= deadline:
            return None
        time.sleep(0.02)


def test_concurrent_request_limit_and_cancel(devserver, start):  # noqa: F811
    """Each recording.state change writes a notice to standard error. With
    that pipe full and unread, every such request stays in write(): after 16
    of them the next request is refused at once, and reading the pipe lets
    all of them finish."""
    agent = start("-key", devserver.device_key, hold_stderr=True)
    conn = devserver.wait_for_agent()
    held = []
    n = 0
    while len(held) < 16:
        n += 1
        assert n < 2000, "standard error never filled up"
        call_id = conn.start_call("recording.state", {"params": {"recording": n % 2 == 1, "by": f"T{n}"}})
        answer = answer_within(conn, call_id, 0.5)
        if answer is None:
            held.append(call_id)
        else:
            assert answer.obj == {"id": call_id, "result": {}}, answer.raw
    refused = conn.call("sys.stats", timeout=10)
    assert refused.error == {"code": 500, "message": "too many concurrent requests"}
    conn.cancel(held[0])          # running: it still answers
    conn.cancel(987654)           # not running: nothing happens
    agent.release_stderr()
    for call_id in held:
        reply = conn.wait_reply(call_id, timeout=30)
        assert reply.ok and reply.result == {}, reply.error
    assert devserver.call("sys.stats").ok
    assert conn.is_open
    assert not conn.stray_answers


def test_cancel_ends_a_running_command(devserver, start):  # noqa: F811
    agent = start("-key", devserver.device_key)
    conn = devserver.wait_for_agent()
    began = time.monotonic()
    call_id = conn.start_call("exec", {"command": "sleep 30"})
    time.sleep(1.0)
    conn.cancel(call_id)
    reply = conn.wait_reply(call_id, timeout=20)
    assert reply.ok, reply.error
    assert reply.result["timed_out"] is False and reply.result["exit_code"] != 0
    assert time.monotonic() - began < 15
    agent.wait_stderr(r"\[已中止\] sleep 30（还没运行完，对方就撤回了请求，或者连接断开了；已经把它终止）\n")
    assert conn.is_open


# --- the end of a connection ---------------------------------------------------

def test_lost_connection_ends_a_running_command(devserver, start):  # noqa: F811
    agent = start("-key", devserver.device_key)
    conn = devserver.wait_for_agent()
    conn.start_call("exec", {"command": "sleep 30"})
    time.sleep(1.0)
    conn.drop()
    agent.wait_stderr(r"\[已中止\] sleep 30（还没运行完，对方就撤回了请求，或者连接断开了；已经把它终止）\n",
                      timeout=20)
    devserver.wait_for_agent(after=conn)


def test_binary_frame_with_empty_header_ends_the_connection(devserver, start):  # noqa: F811
    agent = start("-key", devserver.device_key)
    conn = devserver.wait_for_agent()
    conn.send_raw_binary(b"\x00\x00\x00\x00{}")
    conn.wait_closed()
    agent.wait_stderr(r"连接已断开: bad binary frame: header length out of range；1(\.[0-9])?s 后重连\n")
    devserver.wait_for_agent(after=conn)


def sanitized(program: str) -> bool:
    data = pathlib.Path(program).read_bytes()
    return b"__asan_init" in data or b"__tsan_init" in data


def vm_data_bytes(pid: int) -> int:
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmData:"):
            return int(line.split()[1]) * 1024
    raise AssertionError("no VmData")


def test_reader_out_of_memory_drops_the_connection_and_the_agent_still_stops(
        devserver, start, agent_bin):  # noqa: F811
    if sanitized(agent_bin):
        pytest.skip("needs a build without sanitizers: their allocators do not call the "
                    "new-handler, and their shadow memory counts against a data limit")
    agent = start("-key", devserver.device_key)
    first = devserver.wait_for_agent()
    # What the agent holds now and 1 MiB more: the read buffer cannot grow to
    # the 4 MiB a 3 MiB frame needs.
    limit = vm_data_bytes(agent.proc.pid) + (1 << 20)
    subprocess.run(["prlimit", f"--pid={agent.proc.pid}", f"--data={limit}:{limit}"], check=True)
    first.send_raw_text('{"method":"x","params":"' + "a" * (3 << 20) + '"}')
    agent.wait_stderr(r"连接已断开: websocket: out of memory for the read buffer")
    devserver.wait_for_agent(after=first, timeout=30)
    assert agent.stop() == 0


@pytest.mark.slow
def test_silent_server_times_out_after_40s(devserver, start):  # noqa: F811
    agent = start("-key", devserver.device_key)
    conn = devserver.wait_for_agent()
    conn.pause_reading()
    began = time.monotonic()
    agent.wait_stderr(r"连接已断开: read tcp: i/o timeout；", timeout=70)
    assert 39.5 <= time.monotonic() - began <= 55
    devserver.wait_for_agent(after=conn, timeout=30)


def test_reconnect_delays(devserver, start):  # noqa: F811
    """After a working connection the wait is 1000-1250 ms; failed dials then
    wait 2000-2500 and 4000-5000 ms (measured by the server, with room for
    the dial itself)."""
    start("-key", devserver.device_key)
    conn = devserver.wait_for_agent()
    devserver.set_raw_handshake(b"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n")
    dropped = time.monotonic()
    conn.drop()
    devserver.wait_for_attempts(3, timeout=30)
    devserver.set_raw_handshake(None)
    later = devserver.wait_for_agent(after=conn, timeout=30)
    attempts = devserver.attempts()
    assert [a.outcome for a in attempts] == ["accepted", "raw", "raw", "accepted"], attempts
    times = [dropped] + [a.time for a in attempts[1:]]
    gaps = [b - a for a, b in zip(times, times[1:])]
    slack = 0.5
    assert 1.0 <= gaps[0] <= 1.25 + slack, gaps
    assert 2.0 <= gaps[1] <= 2.5 + slack, gaps
    assert 4.0 <= gaps[2] <= 5.0 + slack, gaps
    assert later.hello_answered


def test_uninstall_in_hello_answer_ends_without_reconnecting(devserver, start):  # noqa: F811
    devserver.set_hello_answer(result={"server_version": "x", "uninstall": True})
    agent = start("-key", devserver.device_key)
    conn = devserver.wait_for_agent()
    agent.wait_stderr(r"服务器说这台电脑上的被控端要卸载，等它发卸载指令\n")
    conn.drop()
    assert agent.wait() == 0
    assert len(devserver.attempts()) == 1


# --- key refusals ----------------------------------------------------------------

def test_refused_command_line_key_exits_1(devserver, start, agent_env):  # noqa: F811
    agent = start("-key", "not-the-" + devserver.device_key)
    assert agent.wait() == 1
    assert agent.stderr.endswith(f"已退出: {KEY_REFUSED}\n"), agent.stderr
    assert len(devserver.attempts()) == 1
    assert "key" not in read_state(agent_env)


def test_hello_refused_with_403_exits_1(devserver, start):  # noqa: F811
    devserver.set_hello_answer(error=(403, "device disabled"))
    agent = start("-key", devserver.device_key)
    assert agent.wait() == 1
    assert agent.stderr.endswith("已退出: 服务器拒绝了这台设备：device disabled\n"), agent.stderr


def test_hello_error_reconnects(devserver, start):  # noqa: F811
    devserver.set_hello_answer(error=(500, "busy"))
    agent = start("-key", devserver.device_key)
    agent.wait_stderr(r"连接已断开: 握手失败: busy；1(\.[0-9])?s 后重连\n")
    devserver.wait_for_attempts(2)


def test_close_4010_with_stored_key_resets_identity(devserver, start, agent_env):  # noqa: F811
    """The server deleted the device: a new device number, the stored key gone,
    back to pairing with a code of the new device."""
    old = write_state(agent_env, key=devserver.device_key)
    agent = start()
    devserver.wait_for_agent()
    devserver.close_with(protocol.CLOSE_DEVICE_DELETED)
    offer = devserver.pairing.wait_offer()
    agent.wait_stdout(OWN_CODE)
    state = read_state(agent_env)
    assert offer.device_id == state["id"]
    assert agent.stop() == 0
    assert agent.stdout.endswith("已取消。\n")
    assert state["id"] != old["id"] and re.fullmatch(r"[1-9][0-9]{8}", state["id"])
    assert state["secret"] != old["secret"]
    assert "key" not in state and "key_user" not in state
    assert f"[身份重置] 设备已被移除，已回收旧设备号 {old['id']} 并生成新设备号 {state['id']}" in agent.stderr
    assert "协助已经结束（服务器不再接受这把密钥）。重新配对后可以继续。\n\n" in agent.stdout


def test_close_4010_before_the_hello_answer_resets_identity(devserver, start, agent_env):  # noqa: F811
    """A device deleted while the agent says hello is as deleted as one
    deleted later."""
    old = write_state(agent_env, key=devserver.device_key)
    devserver.set_hello_answer(silent=True)
    agent = start()
    conn = devserver.wait_for_agent(hello=False)
    conn.wait_agent_call("hello")
    conn.close_with(protocol.CLOSE_DEVICE_DELETED)
    devserver.pairing.wait_offer()
    assert agent.stop() == 0
    state = read_state(agent_env)
    assert state["id"] != old["id"] and "key" not in state
    assert f"[身份重置] 设备已被移除，已回收旧设备号 {old['id']} 并生成新设备号 {state['id']}" in agent.stderr


def test_close_4010_with_command_line_key_keeps_unrelated_state(devserver, start, agent_env):  # noqa: F811
    old = write_state(agent_env, key="another-devices-key-0123")
    agent = start("-key", devserver.device_key)
    devserver.wait_for_agent()
    before = state_path(agent_env).read_bytes()  # with the marker copy start-up stored
    assert json.loads(before)["key"] == "another-devices-key-0123"
    devserver.close_with(protocol.CLOSE_DEVICE_DELETED)
    assert agent.wait() == 1
    assert state_path(agent_env).read_bytes() == before
    assert old["id"] in agent.stdout.replace(" ", "")
    assert "[身份重置] 显式 -key 密钥已被删除，本地状态文件存有无关设备密钥，跳过覆写以保护本地凭据与自启" in agent.stderr


def test_stored_key_refused_goes_back_to_pairing(devserver, start, agent_env):  # noqa: F811
    old = write_state(agent_env, key="stale-key-0123456789")
    agent = start()
    agent.wait_stdout(OWN_CODE)
    state = read_state(agent_env)
    assert "key" not in state and state["id"] != old["id"]
    assert "协助已经结束（服务器不再接受这把密钥）。重新配对后可以继续。\n\n" in agent.stdout
    assert agent.stop() == 0


def test_no_key_at_all_shows_the_own_code(devserver, start):  # noqa: F811
    """Without a key the agent pairs: it shows its own code; with no terminal
    to type in there is no prompt for a technician's code."""
    agent = start()
    offer = devserver.pairing.wait_offer()
    agent.wait_stdout(re.escape(f"这台电脑的协助码:  {offer.code[:3]} {offer.code[3:6]} {offer.code[6:]}"))
    assert agent.stop() == 0
    assert "或者在这里输入" not in agent.stdout
    assert agent.stdout.endswith("已取消。\n")
    assert devserver.pairing.requests("DELETE", "/api/pair/offers/" + offer.token)
