"""Screenshots, screen streams, remote input and the reboot with the real
agent in a real terminal, driven by the dev server.

This platform has no capture or injection backend: screenshots and frames
answer with the fixed "no display" error and input with "not supported", so
these tests check everything around them: parameters, refusals, notices, the
push stream's life and the mouse-control question.

The reboot runs the agent inside a private mount namespace (`unshare -m`)
in which a recording script is bind-mounted over the system's shutdown
command (systemctl, which shutdown and reboot link to) and is the only
program on the agent's PATH. A wrapper checks the mounts before it lets the
agent start; if anything is not in place the agent never runs.
"""
import os
import re
import shutil
import time

import pytest

import devserver_fixture  # noqa: F401  (puts the dev server's package on the path)
from agent_runner import (TerminalAgent, agent_environment, newest_seq, wait_for_connection)
from module_fixtures import program, server, stamped  # noqa: F401

WIDE = (50, 240)
NO_DISPLAY = (500, "no display available on this device (headless session?)")
DROPPED = (500, "screen_frame: stream was dropped, start over")
READ_ONLY = (403, "this device is in read-only mode: only reading files, listing directories and "
                  "screenshots are allowed")
DECLINED = (403, "the person at the device declined this operation (or did not answer in time)")
MOUSE_UNSUPPORTED = (500, "input: mouse control is not supported on this platform yet")
KEYBOARD_UNSUPPORTED = (501, "input: keyboard control is not supported on this platform yet")
SCREEN_NOTICE = "[截屏] 远程正在查看屏幕"
MOUSE_HEADER = "=== 远程协助方请求控制鼠标 ==="
ASKS = "允许吗？[y/N] "
READING_TIME = 1.2
UNMARSHAL = "bad params: json: cannot unmarshal "


@pytest.fixture
def start_agent(program, server, tmp_path):
    """start_agent(mode, wrap=None, env_extra=None) -> (TerminalAgent, connection).
    wrap: (program, args before the agent's own) to start the agent through."""
    started = []

    def start(mode, wrap=None, env_extra=None):
        base = tmp_path / f"agent{len(started)}"
        home = base / "home"
        home.mkdir(parents=True)
        env = agent_environment(os.environ, home, server.device_key)
        env.update(env_extra or {})
        floor = newest_seq(server)
        exe, args = program, ["-mode", mode]
        if wrap:
            exe, args = wrap[0], [*wrap[1], program, *args]
        agent = TerminalAgent(exe, args, env, WIDE[0], WIDE[1], str(home), base / "terminal.log")
        started.append([agent, None])
        started[-1][1] = wait_for_connection(server, agent, floor)
        return agent, started[-1][1]

    yield start
    problems = []
    for agent, conn in started:
        problems += agent.stop()
        if conn is not None and conn.violations:
            problems.append(f"the agent broke the wire format: {conn.violations}")
    if problems:
        pytest.fail("\n".join(problems))


def error_of(reply):
    assert not reply.ok, f"expected a refusal, got {reply.result!r}"
    return reply.error["code"], reply.error["message"]


# ---------------------------------------------------------------- screen


def test_screenshot_answers_no_display_and_notices_once(start_agent):
    agent, conn = start_agent("readonly")  # reading the screen is allowed in every mode
    for params in ({}, {"display": 2, "max_width": 640, "quality": 95, "target": "foreground"},
                   {"target": ""}, {"target": "screen"}):
        assert error_of(conn.call("screenshot", params)) == NO_DISPLAY
    agent.wait_for(stamped(SCREEN_NOTICE))
    agent.settle(0.5)
    assert agent.count(stamped(SCREEN_NOTICE)) == 1


@pytest.mark.parametrize("params, refusal", [
    ({"target": "window"}, (400, "screenshot: unknown target window (use screen or foreground)")),
    ({"target": "x" * 80}, (400, f"screenshot: unknown target {'x' * 64} (use screen or foreground)")),
    ({"quality": "high"}, (400, UNMARSHAL + "string into Go struct field ScreenshotParams.quality of type int")),
], ids=["window", "long target", "bad quality"])
def test_screenshot_refusals(start_agent, params, refusal):
    agent, conn = start_agent("full")
    assert error_of(conn.call("screenshot", params)) == refusal
    agent.settle(0.3)
    assert agent.count(stamped(SCREEN_NOTICE)) == 0  # refused before the screen was touched


def test_screen_frame_outcomes(start_agent):
    agent, conn = start_agent("full")
    bad = (400, "screen_frame: bad stream id")
    assert error_of(conn.call("screen_frame", {"stream": "a" * 65})) == bad
    assert error_of(conn.call("screen_frame", {"stream": "a.b"})) == bad
    assert error_of(conn.call("screen_frame", {})) == bad
    assert error_of(conn.call("screen_frame", {"stream": "a" * 64})) == NO_DISPLAY
    assert error_of(conn.call("screen_frame", {"stream": "v-1", "pipe": True, "wait_ms": 300})) == NO_DISPLAY
    began = time.monotonic()
    reply = conn.call("screen_frame", {"stream": "v_1", "pipe": True, "cursor": True,
                                       "cursor_only": True, "wait_ms": 700})
    waited = time.monotonic() - began
    assert error_of(reply) == DROPPED
    assert 0.65 <= waited < 5, waited


def test_screen_start_retries_until_stopped(start_agent, server):
    agent, conn = start_agent("full")
    assert error_of(conn.call("screen.start", {"stream": "bad id"})) == (400, "screen.start: bad stream id")
    call_id = conn.start_call("screen.start", {"stream": "s1", "codec": "h264", "fps": 0, "quality": 0})
    agent.wait_for(stamped(SCREEN_NOTICE))
    # A second push stream of the same name is refused while the first runs.
    assert error_of(conn.call("screen.start", {"stream": "s1"})) == (409, "screen.start: stream already pushing")
    ack = conn.call("screen.ack", {"stream": "s1", "n": 5, "win": 100})  # n beyond the pushes: nothing
    assert ack.ok and ack.result == {}
    time.sleep(0.8)  # several capture attempts, none pushes anything
    conn.notify("screen.ack", {"stream": "s1", "stop": True})
    reply = conn.wait_reply(call_id, timeout=10)
    assert reply.ok, reply.error
    assert reply.result == {"reason": "stopped", "sent": 0, "frames": 0}


def test_screen_start_slots(start_agent):
    agent, conn = start_agent("full")
    calls = [conn.start_call("screen.start", {"stream": f"p{i}"}) for i in range(4)]
    time.sleep(1.0)  # each takes its slot on its own request thread
    for i in range(4):
        assert error_of(conn.call("screen.start", {"stream": f"p{i}"}, timeout=10)) == (
            409, "screen.start: stream already pushing")
    assert error_of(conn.call("screen.start", {"stream": "p4"})) == (503, "screen.start: too many streams")
    for i, call_id in enumerate(calls):
        conn.notify("screen.ack", {"stream": f"p{i}", "stop": True})
        assert conn.wait_reply(call_id, timeout=10).result == {"reason": "stopped", "sent": 0, "frames": 0}


# ---------------------------------------------------------------- input


@pytest.mark.parametrize("params, refusal", [
    ({"events": {}}, (400, UNMARSHAL + "object into Go struct field InputParams.events of type []proto.InputEvent")),
    ({"events": [True]}, (400, UNMARSHAL + "bool into Go struct field InputParams.events of type proto.InputEvent")),
    ({"events": [{"t": "move", "x": "1"}]},
     (400, UNMARSHAL + "string into Go struct field InputEvent.events.x of type int")),
    ({"events": [{"t": "move"}] * 257}, (400, "input: too many events (max 256)")),
    ({"events": [{"t": "move"}] * 299 + [5, {"t": "move"}]},
     (400, UNMARSHAL + "number into Go struct field InputParams.events of type proto.InputEvent")),
    ({"events": [{"t": "Move"}]}, (400, "input: event 0: bad type")),
    ({"events": [None]}, (400, "input: event 0: bad type")),
    ({"events": [{"t": "move"}, {"t": "down", "b": 3}]}, (400, "input: event 1: bad button")),
    ({"events": [{"t": "down", "b": 2 ** 32 + 1}]}, (400, "input: event 0: bad button")),
    ({"events": [{"t": "wheel", "d": 12001}]}, (400, "input: event 0: bad wheel delta")),
    ({"events": [{"t": "kd", "c": "Key-A"}]}, (400, "input: event 0: bad key code")),
    ({"events": [{"t": "text", "s": "a" * 513}]}, (400, "input: event 0: bad text")),
    ({"events": []}, None),
    ({"events": [{"t": "wheel", "d": 12000}, {"t": "kd", "c": "KeyA"}]}, MOUSE_UNSUPPORTED),
    ({"events": [{"t": "kd", "c": "KeyA"}]}, KEYBOARD_UNSUPPORTED),
    ({"events": [{"t": "sas"}]}, KEYBOARD_UNSUPPORTED),
    ({"events": [{"t": "text", "s": "x" * 512}]}, KEYBOARD_UNSUPPORTED),
])
def test_input_answers_in_full_mode(start_agent, params, refusal):
    agent, conn = start_agent("full")
    reply = conn.call("input", params)
    if refusal is None:
        assert reply.ok and reply.result == {"done": 0}
    else:
        assert error_of(reply) == refusal


def test_input_with_unknown_key_name_counts_as_done(start_agent):
    agent, conn = start_agent("full")
    reply = conn.call("input", {"events": [{"t": "kd", "c": "NotAKey"}, {"t": "ku", "c": "NotAKey"}]})
    assert reply.ok and reply.result == {"done": 2}
    agent.wait_for(stamped("[鼠标] 远程正在控制鼠标"))


def test_input_readonly_refuses_even_an_empty_batch(start_agent):
    agent, conn = start_agent("readonly")
    assert error_of(conn.call("input", {"events": []})) == READ_ONLY
    assert error_of(conn.call("input", {"events": [{"t": "bad"}]})) == (400, "input: event 0: bad type")


def test_mouse_control_question(start_agent):
    agent, conn = start_agent("confirm")
    call_id = conn.start_call("input", {"events": []})
    agent.wait_for(MOUSE_HEADER)
    agent.wait_for("用鼠标操作这台电脑")
    agent.wait_for(ASKS)
    agent.settle(READING_TIME)
    agent.type_line("y")
    reply = conn.wait_reply(call_id)
    assert reply.ok and reply.result == {"done": 0}, reply.error
    agent.wait_for(stamped("[鼠标] 远程正在控制鼠标"))
    # Within the grant's five minutes nobody is asked again.
    shown = agent.count(MOUSE_HEADER)
    assert error_of(conn.call("input", {"events": [{"t": "move", "x": 1, "y": 1}]})) == MOUSE_UNSUPPORTED
    assert agent.count(MOUSE_HEADER) == shown


def test_mouse_control_declined(start_agent):
    agent, conn = start_agent("confirm")
    call_id = conn.start_call("input", {"events": [{"t": "move"}]})
    agent.wait_for(MOUSE_HEADER)
    agent.wait_for(ASKS)
    agent.settle(READING_TIME)
    agent.type_line("n")
    assert error_of(conn.wait_reply(call_id)) == DECLINED
    agent.wait_for(stamped("[已拒绝] 控制鼠标"))


# ---------------------------------------------------------------- reboot

RECORDER = r"""#!/bin/sh
# Stands in for shutdown and reboot: records how it was started, never more.
PATH=/usr/bin:/bin
out='{out}'
{{
  echo "begin $(basename "$0") $*"
  echo "parent $PPID"
  echo "parent_stat $(cat /proc/$PPID/stat)"
  echo "parent_fds $(ls /proc/$PPID/fd | tr '\n' ' ')"
  for fd in $(ls /proc/$PPID/fd); do echo "parent_fd $fd $(readlink /proc/$PPID/fd/$fd)"; done
  grep -E '^(SigBlk|SigIgn):' /proc/$PPID/status | sed 's/^/parent_/'
  echo end
}} >>"$out"
# The first command fails, so that the fallback is taken too.
[ "$(basename "$0")" = shutdown ] && exit 1
exit 0
"""

WRAPPER = r"""#!/bin/sh
# Runs inside a private mount namespace: the recorder replaces every way to
# the system's shutdown command, checked before the agent may start. The
# agent gets back the PATH it was given.
agent_path="$PATH"
PATH=/usr/bin:/bin
set -e
rec="$1"; ok="$2"; shift 2
for p in /usr/bin/systemctl /bin/systemctl /usr/sbin/shutdown /usr/sbin/reboot /sbin/shutdown /sbin/reboot; do
  [ -e "$p" ] || continue
  real=$(readlink -f "$p")
  cmp -s "$real" "$rec" || mount --bind "$rec" "$real"
done
for p in /usr/bin/systemctl /bin/systemctl /usr/sbin/shutdown /usr/sbin/reboot /sbin/shutdown /sbin/reboot; do
  [ -e "$p" ] || continue
  cmp -s "$p" "$rec" || { echo "not replaced: $p" >&2; exit 99; }
done
echo mounts-ok >"$ok"
export PATH="$agent_path"
exec "$@"
"""


def parse_stat(text):
    """(ppid, session) from a /proc/<pid>/stat line."""
    fields = text[text.rfind(")") + 2:].split()
    return int(fields[1]), int(fields[3])


@pytest.fixture
def namespaced_agent(start_agent, tmp_path):
    """Starts an agent for the reboot tests, always inside a mount namespace
    where the recorder is the only shutdown there is: a reboot test that goes
    wrong must not be able to restart this machine. -> (agent, conn, record)."""
    if os.geteuid() != 0 or not shutil.which("unshare"):
        pytest.skip("needs root and unshare -m")

    def start(mode):
        bin_dir = tmp_path / "rec-bin"
        bin_dir.mkdir()
        record = tmp_path / "record.txt"
        recorder = bin_dir / "recorder"
        recorder.write_text(RECORDER.format(out=record))
        recorder.chmod(0o755)
        for name in ("shutdown", "reboot"):
            (bin_dir / name).symlink_to(recorder)
        wrapper = tmp_path / "wrapper.sh"
        wrapper.write_text(WRAPPER)
        ok = tmp_path / "mounts-ok"
        real = os.stat("/usr/bin/systemctl")
        assert real.st_size != recorder.stat().st_size
        agent, conn = start_agent(mode, wrap=("/usr/bin/unshare",
                                              ["-m", "--propagation", "private", "/bin/sh", str(wrapper),
                                               str(recorder), str(ok)]),
                                  env_extra={"PATH": str(bin_dir)})
        assert ok.read_text() == "mounts-ok\n", "the wrapper did not confirm the mounts"
        # Nothing leaked out of the namespace.
        assert os.stat("/usr/bin/systemctl").st_size == real.st_size
        return agent, conn, record

    return start


def read_blocks(record, count, timeout=15.0):
    """The recorder's blocks once count of them are complete."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if record.exists() and record.read_text().count("end\n") >= count:
            break
        time.sleep(0.1)
    text = record.read_text() if record.exists() else ""
    return [b for b in text.split("end\n") if b.strip()]


def test_reboot_runs_the_shutdown_command_detached(namespaced_agent):
    agent, conn, record = namespaced_agent("full")
    began = time.monotonic()
    reply = conn.call("sys.reboot", {"delay_sec": 1, "reason": "test"})
    assert reply.ok, reply.error
    assert reply.result == {"scheduled": True, "delay_sec": 1, "method": "native"}
    assert not record.exists(), "the command ran before the answer"
    agent.wait_for(stamped("[重启] 已安排在 1 秒后重启"))
    blocks = read_blocks(record, 2)
    assert time.monotonic() - began >= 1.0
    assert [b.splitlines()[0] for b in blocks] == ["begin shutdown -r now", "begin reboot "]
    first = blocks[0]
    sh_pid = int(re.search(r"^parent (\d+)$", first, re.M).group(1))
    ppid, session = parse_stat(re.search(r"^parent_stat (.*)$", first, re.M).group(1))
    assert session == sh_pid, "the shell does not lead a session of its own"
    assert ppid != agent.pid, "the shell is still the agent's child"
    fds = dict(re.findall(r"^parent_fd (\d+) (\S+)$", first, re.M))
    # Nothing of the agent's is inherited: every descriptor is /dev/null
    # (the shell keeps its own copies of 1 and 2 around the redirection).
    assert {"0", "1", "2"} <= fds.keys() and set(fds.values()) == {"/dev/null"}, first
    assert int(re.search(r"^parent_SigBlk:\s*([0-9a-f]+)$", first, re.M).group(1), 16) == 0, first
    assert int(re.search(r"^parent_SigIgn:\s*([0-9a-f]+)$", first, re.M).group(1), 16) == 0, first


@pytest.mark.parametrize("params, refusal", [
    ({"delay_sec": -1}, (400, "delay_sec must not be negative")),
    ({"delay_sec": "5"}, (400, UNMARSHAL + "string into Go struct field SysRebootParams.delay_sec of type int")),
], ids=["negative", "string"])
def test_reboot_refusals_run_nothing(namespaced_agent, params, refusal):
    agent, conn, record = namespaced_agent("full")
    assert error_of(conn.call("sys.reboot", params)) == refusal
    assert read_blocks(record, 1, timeout=1.5) == []


def test_reboot_in_readonly_mode(namespaced_agent):
    agent, conn, record = namespaced_agent("readonly")
    assert error_of(conn.call("sys.reboot", {})) == READ_ONLY
    agent.wait_for(stamped("[已拒绝] 重启计算机"))
    assert read_blocks(record, 1, timeout=3.5) == []


def test_reboot_declined_in_confirm_mode(namespaced_agent):
    agent, conn, record = namespaced_agent("confirm")
    call_id = conn.start_call("sys.reboot", {"delay_sec": 1000, "reason": "after\nupdate"})
    agent.wait_for("=== 远程协助方请求重启计算机 ===")
    agent.wait_for("操作：在 300 秒后重启这台电脑。")
    agent.wait_for("对方给出的原因：")
    agent.wait_for(ASKS)
    agent.settle(READING_TIME)
    agent.type_line("n")
    assert error_of(conn.wait_reply(call_id)) == DECLINED
    agent.wait_for(stamped("[已拒绝] 重启计算机"))
