"""The self-update with the real agent in a real terminal: the dev server
offers a new program file in its hello answer and serves it under
/download/; the agent downloads and checks it, tries it with -version and
replaces its own process image with it (the same PID then runs the new
file). A stand-in "new version" records what it was started with before
it execs the real agent. Failures are remembered across a restart."""
import hashlib
import json
import os
import pathlib
import subprocess
import re
import signal
import stat
import time

import pytest

from agent_runner import (TerminalAgent, agent_environment, build_trusts_test_key, newest_seq,
                          signed_copy, wait_for_connection)
from devserver_fixture import devserver, device_key  # noqa: F401

ASSET = "tolvex-agent-linux-amd64"


@pytest.fixture
def program(agent_bin, devserver, tmp_path):  # noqa: F811
    if not build_trusts_test_key(agent_bin):
        pytest.skip("the build does not trust the test marker key")
    directory = tmp_path / "program"
    directory.mkdir(mode=0o700)
    return signed_copy(agent_bin, devserver.url, directory)


@pytest.fixture
def start_agent(program, devserver, tmp_path):  # noqa: F811
    started = []
    home = tmp_path / "home"
    home.mkdir()

    def start():
        env = agent_environment(os.environ, home, devserver.device_key)
        env["TOLVEX_SERVER"] = "ws://127.0.0.1:1"  # never passed on
        floor = newest_seq(devserver)
        agent = TerminalAgent(program, [], env, 50, 240, str(home), tmp_path / f"terminal{len(started)}.log")
        started.append(agent)
        return agent, wait_for_connection(devserver, agent, floor)

    start.home = home
    yield start
    problems = []
    for agent in started:
        problems += agent.stop()
    if problems:
        pytest.fail("\n".join(problems))


def offer(devserver, data: bytes, file: str = ASSET, sha: str = None):  # noqa: F811
    devserver.set_hello_answer(result={"server_version": "test", "update": {
        "file": file, "sha256": sha or hashlib.sha256(data).hexdigest(), "size": len(data)}})


def sha_of(path) -> str:
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def state_file(home: pathlib.Path) -> dict:
    return json.loads((home / ".config" / "tolvex" / "agent.json").read_text())


def new_version(directory: pathlib.Path) -> bytes:
    """A real agent to offer as the new version: the build without
    sanitizers (TOLVEX_PLAIN_BUILD_DIR; scripts/run.sh builds it first)
    without its debug information. A sanitizer build is larger than the
    64 MiB an offer may announce."""
    plain = os.environ.get("TOLVEX_PLAIN_BUILD_DIR")
    source = pathlib.Path(plain) / "tolvex-agent" if plain else None
    if source is None or not source.exists():
        pytest.skip("no agent built without sanitizers to offer: set TOLVEX_PLAIN_BUILD_DIR")
    out = directory / "tolvex-agent-new"
    subprocess.run(["objcopy", "--strip-debug", str(source), str(out)], check=True)
    return out.read_bytes()


def test_real_new_binary_takes_over_the_same_process(agent_bin, program, devserver, start_agent,  # noqa: F811
                                                     tmp_path):
    new = new_version(tmp_path)
    assert hashlib.sha256(new).hexdigest() != sha_of(program)
    devserver.downloads.put(ASSET, new)
    offer(devserver, new)
    agent, conn = start_agent()
    pid = agent.pid
    assert conn.hello_params["asset"] == ASSET
    assert conn.hello_params["sha256"] == sha_of(program)
    agent.wait_for("发现新版本，正在后台下载……", timeout=30)
    agent.wait_for("新版本下载完成并校验通过，等没有人在操作时再替换", timeout=60)
    agent.wait_for("正在换成新版本……", timeout=30)
    # The new process's connection comes after the one that made the offer
    # (it may already be there by the time the screen shows the switch).
    conn2 = wait_for_connection(devserver, agent, conn.seq, timeout=60)
    agent.wait_for("已更新到新版本 v0.2.118", timeout=30)
    assert agent.pid == pid and not agent.ended
    assert os.readlink(f"/proc/{pid}/exe") == program
    assert sha_of(f"/proc/{pid}/exe") == hashlib.sha256(new).hexdigest()
    assert conn2.hello_params["sha256"] == hashlib.sha256(new).hexdigest()
    args = pathlib.Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")[:-1]
    assert args[0].decode() == program
    assert b"-su-child" in args and b"-su-ack" not in args and b"-server" not in args
    assert args[args.index(b"-su-old") + 1].decode() == program + ".old"
    # The backup goes once the new version is connected; P.new is gone.
    deadline = time.monotonic() + 10
    while os.path.exists(program + ".old") and time.monotonic() < deadline:
        agent.pump(0.1)
    assert not os.path.exists(program + ".old")
    assert not os.path.exists(program + ".new")
    assert stat.S_IMODE(os.stat(program).st_mode) == 0o755
    assert devserver.downloads.requests() == [ASSET]


STAND_IN = """#!/bin/sh
if [ "$1" = "-version" ]; then echo 0.2.119; exit 0; fi
rec={rec}
printf '%s\\n' "$@" > "$rec/argv"
env > "$rec/env"
ls -l /proc/$$/fd > "$rec/fds"
grep -E '^Sig(Blk|Ign):' /proc/$$/status > "$rec/signals"
exec {real} "$@"
"""


def test_stand_in_new_version_sees_a_clean_start(agent_bin, program, devserver, start_agent,  # noqa: F811
                                                 tmp_path):
    rec = tmp_path / "rec"
    rec.mkdir()
    real_dir = tmp_path / "real"
    real_dir.mkdir()
    real = signed_copy(agent_bin, devserver.url, real_dir)
    script = STAND_IN.format(rec=rec, real=real).encode()
    devserver.downloads.put(ASSET, script)
    offer(devserver, script)
    agent, conn = start_agent()
    # The real agent behind the stand-in runs another file: no offer for it.
    devserver.set_hello_answer(result={"server_version": "test"})
    pid = agent.pid
    agent.wait_for("正在换成新版本……", timeout=60)
    wait_for_connection(devserver, agent, conn.seq, timeout=60)
    agent.wait_for("已更新到新版本 v0.2.118", timeout=30)
    assert agent.pid == pid
    assert os.readlink(f"/proc/{pid}/exe") == real
    argv = (rec / "argv").read_text().splitlines()
    state = str(start_agent.home / ".config" / "tolvex" / "agent.json")
    assert argv == ["-mode", "full", "-state", state, "-su-child", "-su-old", program + ".old"]
    env = dict(line.split("=", 1) for line in (rec / "env").read_text().splitlines() if "=" in line)
    assert env["TOLVEX_AGENT_KEY"] == devserver.device_key  # from the environment, not stored
    assert "TOLVEX_CODE" not in env and "TOLVEX_SERVER" not in env
    # Nothing of the agent's (sockets, pipes, files) crossed exec: beyond the
    # standard streams only the shell's own script, the file it writes and
    # its saved copies of the terminal.
    for line in (rec / "fds").read_text().splitlines()[1:]:
        fd, target = re.search(r" (\d+) -> (.*)$", line).groups()
        assert (int(fd) <= 2 or target in (program, str(rec / "fds")) or target.startswith("/dev/pts/")), line
    signals = dict(line.split(":") for line in (rec / "signals").read_text().splitlines())
    assert int(signals["SigBlk"], 16) == 0
    assert not int(signals["SigIgn"], 16) & (1 << 12)  # SIGPIPE back at its default


# A stand-in whose trial run waits for the test's go-ahead (the gate file),
# so that the question below is on screen before the download is ready, and
# says when it has run (the agent's notices wait while a question is shown).
GATED_STAND_IN = """#!/bin/sh
if [ "$1" = "-version" ]; then
  n=0
  while [ ! -e {gate} ] && [ $n -lt 80 ]; do sleep 0.1; n=$((n+1)); done
  touch {tried}
  echo 0.2.119; exit 0
fi
exec {real} "$@"
"""


def test_keep_question_waiting_for_the_person_holds_the_switch(agent_bin, program, devserver,  # noqa: F811
                                                                start_agent, tmp_path):
    real_dir = tmp_path / "real"
    real_dir.mkdir()
    real = signed_copy(agent_bin, devserver.url, real_dir)
    gate, tried = tmp_path / "gate", tmp_path / "tried"
    script = GATED_STAND_IN.format(gate=gate, tried=tried, real=real).encode()
    devserver.downloads.put(ASSET, script)
    offer(devserver, script)
    agent, conn = start_agent()
    devserver.set_hello_answer(result={"server_version": "test"})
    pid, old_sha = agent.pid, sha_of(program)
    call_id = conn.start_call("session.keep", {"by": "李工"})
    agent.wait_for("允许吗？[y/N] ")
    gate.touch()
    deadline = time.monotonic() + 30
    while not tried.exists() and time.monotonic() < deadline:
        agent.pump(0.1)
    assert tried.exists(), "the trial run did not happen"
    agent.settle(3.0)  # about three looks at is-idle
    assert "正在换成新版本" not in agent.screen
    assert exe_sha(pid) == old_sha
    agent.type_line("n")
    assert conn.wait_reply(call_id).ok
    agent.wait_for("新版本下载完成并校验通过，等没有人在操作时再替换", timeout=10)
    agent.wait_for("正在换成新版本……", timeout=10)
    wait_for_connection(devserver, agent, conn.seq, timeout=60)
    agent.wait_for("已更新到新版本 v0.2.118", timeout=30)
    assert agent.pid == pid
    assert os.readlink(f"/proc/{pid}/exe") == real


def test_failures_are_remembered_across_a_restart(program, devserver, start_agent):  # noqa: F811
    # A 404 is not retried by this process, and not remembered.
    devserver.set_hello_answer(result={"server_version": "test", "update": {
        "file": "gone", "sha256": "e" * 64, "size": 10}})
    agent, conn = start_agent()
    agent.wait_for("自动更新没有成功：下载失败: 服务器回答 404；下次连上服务器还给这一版再试，接着用当前版本",
                   timeout=30)
    # Three bad downloads of one version, one per connection.
    good = b"#!/bin/sh\necho 9\n"
    devserver.downloads.put(ASSET, b"#!/bin/sh\necho 6\n")
    offer(devserver, good)
    for attempt in range(3):
        floor = newest_seq(devserver)
        conn.drop()
        conn = wait_for_connection(devserver, agent, floor)
        if attempt < 2:
            agent.wait_for("自动更新没有成功（临时的，第 1 次）：下载到的文件校验不对；大约", timeout=30)
    agent.wait_for("自动更新没有成功：下载到的文件校验不对（连着 3 次下载到的文件不对，这一版不再试），接着用当前版本",
                   timeout=30)
    bad_hash = hashlib.sha256(good).hexdigest()
    assert bad_hash in state_file(start_agent.home)["failed_updates"]
    assert "e" * 64 not in state_file(start_agent.home).get("failed_updates", [])
    asked = len(devserver.downloads.requests())
    problems = agent.stop()
    assert not problems, problems

    agent, _ = start_agent()
    agent.settle(2.0)
    assert "发现新版本" not in agent.screen
    assert len(devserver.downloads.requests()) == asked
    assert bad_hash in state_file(start_agent.home)["failed_updates"]


def exe_sha(pid: int) -> str:
    try:
        return sha_of(f"/proc/{pid}/exe")
    except OSError:
        return ""


@pytest.mark.slow
def test_two_agents_from_one_program_file_both_update(agent_bin, program, devserver, tmp_path):  # noqa: F811
    new = new_version(tmp_path)
    new_sha = hashlib.sha256(new).hexdigest()
    devserver.downloads.put(ASSET, new)
    offer(devserver, new)
    agents = []
    try:
        for n in range(2):
            home = tmp_path / f"home{n}"
            home.mkdir()
            env = agent_environment(os.environ, home, devserver.device_key)
            floor = newest_seq(devserver)
            agent = TerminalAgent(program, [], env, 50, 240, str(home), tmp_path / f"two{n}.log")
            agents.append(agent)
            wait_for_connection(devserver, agent, floor)
        # One of them waits for the other's download (the program lock) and
        # retries after its back-off of 24 to 36 s.
        deadline = time.monotonic() + 90
        while time.monotonic() < deadline and not all(exe_sha(a.pid) == new_sha for a in agents):
            for a in agents:
                a.pump(0.2)
        for a in agents:
            assert not a.ended
            assert exe_sha(a.pid) == new_sha, a.screen
            a.wait_for("已更新到新版本 v0.2.118", timeout=30)
        assert "自动更新没有成功：" not in "".join(a.screen for a in agents)
    finally:
        problems = []
        for a in agents:
            problems += a.stop()
    assert not problems, problems


def test_files_reach_the_disk_before_the_switch_and_exec(agent_bin, program, devserver, tmp_path):  # noqa: F811
    real_dir = tmp_path / "real"
    real_dir.mkdir()
    real = signed_copy(agent_bin, devserver.url, real_dir)
    rec = tmp_path / "rec"
    rec.mkdir()
    script = STAND_IN.format(rec=rec, real=real).encode()
    devserver.downloads.put(ASSET, script)
    offer(devserver, script)
    home = tmp_path / "home"
    home.mkdir()
    env = agent_environment(os.environ, home, devserver.device_key)
    trace = tmp_path / "strace.log"
    floor = newest_seq(devserver)
    agent = TerminalAgent("/usr/bin/strace", [
        "-f", "-qq", "-y", "-o", str(trace),
        "-e", "trace=fsync,link,linkat,rename,renameat,renameat2,execve", program], env, 50, 240, str(home),
        tmp_path / "terminal.log")
    try:
        wait_for_connection(devserver, agent, floor, timeout=60)
        devserver.set_hello_answer(result={"server_version": "test"})
        agent.wait_for("已更新到新版本 v0.2.118", timeout=90)
    finally:
        # The traced agent is stopped itself: strace would only detach.
        children = pathlib.Path(f"/proc/{agent.pid}/task/{agent.pid}/children").read_text().split()
        for child in children:
            os.kill(int(child), signal.SIGTERM)
        problems = agent.stop()
    assert not problems, problems
    lines = trace.read_text().splitlines()
    fresh, old = program + ".new", program + ".old"

    def first(pred):
        return next(i for i, line in enumerate(lines) if pred(line))

    synced = first(lambda l: " fsync(" in l and f"<{fresh}>" in l)
    linked = first(lambda l: "link" in l and f'"{program}"' in l and f'"{old}"' in l)
    renamed = first(lambda l: "rename" in l and f'"{fresh}"' in l and f'"{program}"' in l)
    dir_synced = first(lambda l: " fsync(" in l and f"<{os.path.dirname(program)}>" in l)
    started = first(lambda l: "execve(" in l and f'"{program}"' in l and "-su-child" in l)
    assert synced < linked < renamed < dir_synced < started, "\n".join(lines[synced:started + 1])
