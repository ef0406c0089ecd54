"""Background jobs with the real agent in a real terminal, driven by the dev
server: a job's output read by offsets after its end, a kill that also ends
what the job moved out of its process group, the question in confirm mode,
and the kill of running jobs when the agent exits."""
import os
import re
import subprocess
import time

import pytest

from agent_runner import AgentStarter, build_trusts_test_key, kill_quietly, process_running, signed_copy
from devserver_fixture import devserver, device_key  # noqa: F401

READING_TIME = 1.2  # an answer typed sooner is not taken


@pytest.fixture
def program(agent_bin, devserver, tmp_path):  # noqa: F811
    if not build_trusts_test_key(agent_bin):
        pytest.skip("the build does not trust the test marker key")
    directory = tmp_path / "program"
    directory.mkdir()
    return signed_copy(agent_bin, devserver.url, directory)


@pytest.fixture
def start_agent(program, devserver, tmp_path):  # noqa: F811
    """start_agent(mode) -> (TerminalAgent, connection)."""
    starter = AgentStarter(program, devserver, tmp_path, rows=50)
    yield starter.start
    starter.finish()


def call(agent, conn, method, params=None):
    """Calls method, then reads what the agent's terminal showed meanwhile
    (a few notices: far less than the terminal buffers)."""
    reply = conn.call(method, params or {}, timeout=15.0)
    agent.pump(0.02)
    return reply


def read_to_end(agent, conn, job_id, timeout=15.0):
    deadline = time.monotonic() + timeout
    while True:
        reply = call(agent, conn, "job.output", {"job_id": job_id, "since": 0, "max_bytes": 262144})
        assert reply.ok, reply.error
        if reply.result.get("eof"):
            return reply
        assert time.monotonic() < deadline, f"job {job_id} did not end: {reply.result}"
        time.sleep(0.05)


def test_a_job_runs_on_after_the_answer_and_is_read_by_offsets(start_agent):
    agent, conn = start_agent("full")
    started = call(agent, conn, "job.start", {"command": "sleep 0.3; printf 'one\\ntwo\\n'; exit 3",
                                               "shell": "bash", "timeout_sec": 60})
    assert started.ok, started.error
    info = started.result
    job_id = info["job_id"]
    assert re.fullmatch(r"[0-9a-f]{16}", job_id)
    assert info["status"] == "running" and info["shell"] == "bash" and info["exit_code"] == 0
    assert "ended_at" not in info
    agent.wait_for(f"[后台任务] 启动 {job_id[:8]}（bash）: sleep 0.3; printf 'one\\ntwo\\n'; exit 3")

    ended = read_to_end(agent, conn, job_id)
    assert ended.payload == b"one\ntwo\n"
    assert ended.result["status"] == "exited" and ended.result["exit_code"] == 3
    assert (ended.result["offset"], ended.result["next_offset"], ended.result["total_bytes"]) == (0, 8, 8)
    agent.wait_for(f"[后台任务] {job_id[:8]} 已结束（退出码 3）")

    middle = call(agent, conn, "job.output", {"job_id": job_id, "since": 4})
    assert middle.payload == b"two\n" and middle.result["offset"] == 4
    listed = call(agent, conn, "job.list")
    assert [j["job_id"] for j in listed.result["jobs"]] == [job_id]
    assert listed.result["jobs"][0]["ended_at"] >= listed.result["jobs"][0]["started_at"]

    for params, expected in [({"job_id": job_id, "since": 9}, (400, "job: bad offset")),
                             ({"job_id": "0" * 16}, (404, "job: no such job")),
                             ({"job_id": job_id.upper()}, (404, "job: no such job"))]:
        reply = call(agent, conn, "job.output", params)
        assert (reply.error["code"], reply.error["message"]) == expected


def test_kill_ends_the_job_and_what_left_its_process_group(start_agent, tmp_path):
    agent, conn = start_agent("full")
    pid_file = tmp_path / "escaped.pid"
    # Job control gives the background sleep a process group of its own.
    started = call(agent, conn, "job.start", {
        "command": f"set -m; sleep 300 >/dev/null 2>&1 & echo $! > {pid_file}; wait", "shell": "bash"})
    assert started.ok, started.error
    job_id = started.result["job_id"]
    deadline = time.monotonic() + 15
    while not (pid_file.exists() and pid_file.read_text().strip()):
        assert time.monotonic() < deadline
        agent.pump(0.05)
    escaped = int(pid_file.read_text())
    try:
        assert os.getpgid(escaped) == escaped, "the sleep did not get a process group of its own"
        killed = call(agent, conn, "job.kill", {"job_id": job_id})
        assert killed.result == {"job_id": job_id, "status": "killed", "killed": True, "exit_code": -1}
        agent.wait_for(f"[后台任务] 已终止 {job_id[:8]}")
        deadline = time.monotonic() + 5
        while process_running(escaped) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert not process_running(escaped), "the sleep that left the job's process group survived"
        again = call(agent, conn, "job.kill", {"job_id": job_id})
        assert again.result == {"job_id": job_id, "status": "killed", "killed": False, "exit_code": -1}
    finally:
        kill_quietly(escaped)


def test_confirm_mode_asks_as_for_a_command(start_agent):
    agent, conn = start_agent("confirm")
    call_id = conn.start_call("job.start", {"command": "echo confirmed", "shell": "sh"})
    agent.wait_for("=== 远程协助方请求执行命令 ===")
    agent.wait_for("    1| echo confirmed\n")
    agent.wait_for("允许吗？[y/N] ")
    agent.settle(READING_TIME)
    agent.type_line("y")
    reply = conn.wait_reply(call_id, timeout=15.0)
    assert reply.ok, reply.error
    assert read_to_end(agent, conn, reply.result["job_id"]).payload == b"confirmed\n"


def test_exit_kills_running_jobs_with_a_notice(start_agent, tmp_path):
    agent, conn = start_agent("full")
    pid_file = tmp_path / "job.pid"
    started = call(agent, conn, "job.start", {"command": f"echo $$ > {pid_file}; exec sleep 300", "shell": "sh"})
    assert started.ok, started.error
    deadline = time.monotonic() + 15
    while not (pid_file.exists() and pid_file.read_text().strip()):
        assert time.monotonic() < deadline
        agent.pump(0.05)
    sleeper = int(pid_file.read_text())
    try:
        assert not agent.stop()
        assert "[后台任务] 被控端退出，正在终止 1 个后台任务" in agent.screen
        assert not process_running(sleeper)
    finally:
        kill_quietly(sleeper)


# Both streams in the order they were written, a last line without a line
# feed, and bytes that are not text.
BOTH_STREAMS = ("i=0; while [ $i -lt 400 ]; do i=$((i+1)); echo \"out $i\"; echo \"err $i\" >&2; done; "
                "printf 'a\\001\\377b' >&2; printf 'last line'")


def read_by_offsets(agent, conn, job_id, piece, timeout=30.0):
    """The job's whole output, read piece by piece from offset 0 until eof."""
    joined, since = b"", 0
    deadline = time.monotonic() + timeout
    while True:
        reply = call(agent, conn, "job.output", {"job_id": job_id, "since": since, "max_bytes": piece})
        assert reply.ok, reply.error
        assert reply.result["offset"] == since and not reply.result.get("truncated")
        payload = reply.payload or b""
        assert reply.result["next_offset"] == since + len(payload)
        joined += payload
        since = reply.result["next_offset"]
        if reply.result.get("eof"):
            return joined, reply
        assert time.monotonic() < deadline, f"job {job_id} did not end: {reply.result}"
        if not payload:
            time.sleep(0.05)


def test_joined_output_is_what_a_shell_redirect_writes(start_agent, tmp_path):
    agent, conn = start_agent("full")
    ref = tmp_path / "ref"
    with open(ref, "wb") as out:  # sh -c CMD >ref 2>&1
        subprocess.run(["sh", "-c", BOTH_STREAMS], stdout=out, stderr=subprocess.STDOUT, check=True, timeout=30)
    expected = ref.read_bytes()
    assert expected.count(b"err ") == 400
    started = call(agent, conn, "job.start", {"command": BOTH_STREAMS, "shell": "sh"})
    assert started.ok, started.error
    joined, last = read_by_offsets(agent, conn, started.result["job_id"], piece=1000)
    assert joined == expected
    assert last.result["status"] == "exited" and last.result["total_bytes"] == len(expected)


def wait_for_pid(agent, pid_file, timeout=15.0):
    deadline = time.monotonic() + timeout
    while not (pid_file.exists() and pid_file.read_text().strip()):
        assert time.monotonic() < deadline, f"{pid_file} was not written"
        agent.pump(0.05)
    return int(pid_file.read_text())


def test_kill_ends_what_made_a_session_of_its_own(start_agent, tmp_path):
    agent, conn = start_agent("full")
    pid_file = tmp_path / "setsid.pid"
    # A background child of a non-interactive shell is no group leader, so
    # setsid(1) makes the new session in place and $! names the sleep.
    started = call(agent, conn, "job.start", {
        "command": f"setsid sleep 300 >/dev/null 2>&1 </dev/null & echo $! > {pid_file}; wait", "shell": "sh"})
    assert started.ok, started.error
    job_id = started.result["job_id"]
    escaped = wait_for_pid(agent, pid_file)
    try:
        deadline = time.monotonic() + 5
        while os.getsid(escaped) != escaped:
            assert time.monotonic() < deadline, "the sleep did not make a session of its own"
            time.sleep(0.02)
        killed = call(agent, conn, "job.kill", {"job_id": job_id})
        assert killed.result["status"] == "killed" and killed.result["killed"], killed.result
        deadline = time.monotonic() + 5
        while process_running(escaped) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert not process_running(escaped), "the sleep that made a session of its own survived job.kill"
    finally:
        kill_quietly(escaped)


# Run by the job: whether /dev/tty opens, and whether "y" and a line feed
# can be pushed as terminal input through /dev/tty or any descriptor the job
# was given.
TTY_PROBE = r"""
import fcntl, os, termios
def push(fd, name):
    try:
        for ch in b"y\n":
            fcntl.ioctl(fd, termios.TIOCSTI, bytes([ch]))
        print(name + ": pushed")
    except OSError as e:
        print(name + ": " + os.strerror(e.errno))
try:
    fd = os.open("/dev/tty", os.O_RDWR)
    print("tty: opened")
    push(fd, "tty")
except OSError as e:
    print("tty: " + os.strerror(e.errno))
for fd in (0, 1, 2):
    push(fd, "fd%d" % fd)
"""


def test_a_job_has_no_terminal_and_cannot_answer_a_question(start_agent, tmp_path):
    agent, conn = start_agent("confirm")
    probe = tmp_path / "probe.py"
    probe.write_text(TTY_PROBE)
    go = tmp_path / "go"
    call_id = conn.start_call("job.start", {
        "command": f"while [ ! -e {go} ]; do sleep 0.05; done; exec /usr/bin/python3 {probe}", "shell": "sh"})
    agent.wait_for("允许吗？[y/N] ")
    agent.settle(READING_TIME)
    agent.type_line("y")
    reply = conn.wait_reply(call_id, timeout=15.0)
    assert reply.ok, reply.error
    job_id = reply.result["job_id"]

    # A second question waits, past its reading time, when the job tries.
    waiting = conn.start_call("job.start", {"command": "echo never", "shell": "sh"})
    agent.wait_for("    1| echo never\n")
    agent.wait_for("允许吗？[y/N] ")
    agent.settle(READING_TIME + 0.3)
    go.write_text("")
    output, _ = read_by_offsets(agent, conn, job_id, piece=4096)
    text = output.decode()
    assert "tty: No such device or address" in text, text
    assert "pushed" not in text, text
    asked_at = agent.cursor
    agent.settle(1.0)
    assert "[后台任务] 启动" not in agent.screen[asked_at:], "the pushed answer started the job"
    # Still open: the person's own answer is the one taken.
    agent.type_line("n")
    refused = conn.wait_reply(waiting, timeout=15.0)
    assert not refused.ok, refused.result
    agent.wait_for("[已拒绝] 后台执行命令: echo never")
