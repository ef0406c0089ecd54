"""Session settings with the real agent in a real terminal (pexpect), driven
by the dev server: a loosening change is asked and answered as a person
would, a tightening one applies at once, every answer and report is one JSON
text, and the session events queued while no report could go out arrive as
the last four, then one report.
"""
import json
import os

import pytest

import devserver_fixture  # noqa: F401  (puts the dev server's package on the path)
from agent_runner import (TerminalAgent, agent_environment, newest_seq,
                          wait_for_connection)
from module_fixtures import program, server, stamped  # noqa: F401

ASKS = "允许吗？[y/N] "
EXEC_HEADER = "=== 远程协助方请求执行命令 ==="
SETTINGS_TITLE = "修改这台电脑的设置"
READING_TIME = 1.2
WIDE = (50, 240)
TO_FULL = '{"key":"mode","value":"full","by":"李工"}'


def hello_result(settings):
    return {"server_version": "devserver", "settings": settings}


@pytest.fixture
def start_agent(program, server, tmp_path):
    started = []

    def start(mode, settings=True, stdin_null=False):
        server.set_hello_answer(result=hello_result(settings))
        base = tmp_path / f"agent{len(started)}"
        home = base / "home"
        home.mkdir(parents=True)
        env = agent_environment(os.environ, home, server.device_key)
        floor = newest_seq(server)
        agent = TerminalAgent(program, ["-mode", mode], env, WIDE[0], WIDE[1], str(home),
                              base / "terminal.log", stdin_null=stdin_null)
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


def report(conn, timeout=15):
    """The next settings report: its params, checked to be one JSON text."""
    msg = conn.wait_agent_call("settings.report", timeout=timeout)
    text = msg.raw.decode()
    assert json.loads(text)["params"] == msg.params
    items = {item["key"]: item for item in msg.params["items"]}
    assert msg.params["v"] == 1
    return items


def result_of(reply):
    assert reply.ok, reply.error
    parsed = json.loads(reply.raw.decode())
    return parsed["result"]


@pytest.mark.parametrize("answer, status, mode", [
    ("y", "applied", "full"),
    ("n", "declined", "confirm"),
], ids=["y", "n"])
def test_loosening_is_asked(start_agent, answer, status, mode):
    agent, conn = start_agent("confirm")
    assert report(conn)["mode"]["value"] == "confirm"
    call_id = conn.start_call("settings.set", json.loads(TO_FULL))
    agent.wait_for(SETTINGS_TITLE)
    agent.wait_for("    >| 李工\n")
    agent.wait_for(ASKS)
    assert "输入 a = 本次协助都允许" not in agent.screen[agent.screen.rfind(SETTINGS_TITLE):]
    agent.settle(READING_TIME)
    agent.type_line(answer)
    result = result_of(conn.wait_reply(call_id))
    assert (result["status"], result["confirmed"]) == (status, answer == "y")
    assert "bypassed" not in result
    assert {i["key"]: i for i in result["settings"]["items"]}["mode"]["value"] == mode
    tail = "已生效（客户在本机点了同意）" if answer == "y" else "客户拒绝了，没有改"
    agent.wait_for(stamped(f"[设置] 技术员 李工 把「权限」从「操作前询问」改成「允许对方直接操作，不再询问」：{tail}"))
    if answer == "y":
        assert report(conn)["mode"]["value"] == "full"


def test_no_terminal_is_unavailable(start_agent):
    agent, conn = start_agent("confirm", stdin_null=True)
    report(conn)
    result = result_of(conn.call("settings.set", json.loads(TO_FULL)))
    assert (result["status"], result["confirmed"]) == ("unavailable", False)
    agent.wait_for(stamped("[设置] 技术员 李工 把「权限」从「操作前询问」改成「允许对方直接操作，不再询问」："
                           "本机没法询问，按拒绝处理，没有改"))


@pytest.mark.slow
def test_unanswered_question_times_out(start_agent):
    agent, conn = start_agent("confirm")
    report(conn)
    call_id = conn.start_call("settings.set", json.loads(TO_FULL))
    agent.wait_for(ASKS)
    result = result_of(conn.wait_reply(call_id, timeout=90))
    assert (result["status"], result["confirmed"]) == ("timeout", False)
    agent.wait_for(stamped("[设置] 技术员 李工 把「权限」从「操作前询问」改成「允许对方直接操作，不再询问」："
                           "没有人回答，按拒绝处理，没有改"))


def test_tightening_applies_at_once(start_agent):
    agent, conn = start_agent("full")
    assert report(conn)["mode"]["value"] == "full"
    result = result_of(conn.call("settings.set", {"key": "mode", "value": "confirm", "by": "李工"}))
    assert (result["status"], result["confirmed"]) == ("applied", False)
    agent.wait_for(stamped("[设置] 技术员 李工 把「权限」从「允许对方直接操作，不再询问」改成「操作前询问」："
                           "已生效（收紧，直接生效）"))
    assert SETTINGS_TITLE not in agent.screen
    assert report(conn)["mode"]["value"] == "confirm"
    # Now confirm mode asks before a command.
    call_id = conn.start_call("exec", {"command": "echo asked"})
    agent.wait_for(EXEC_HEADER)
    agent.wait_for(ASKS)
    agent.settle(READING_TIME)
    agent.type_line("n")
    assert not conn.wait_reply(call_id).ok


def test_refusals_and_list_members(start_agent):
    agent, conn = start_agent("confirm")
    items = report(conn)
    assert list(items) == ["mode", "local_web", "server", "auto_update"]
    assert items["server"]["value"].startswith("http://127.0.0.1") and "official" not in items["server"]
    tray = conn.call("settings.set", {"key": "tray", "value": "hidden", "by": "李工"})
    assert tray.error == {"code": 403, "message": "this setting cannot be changed remotely"}
    capital = conn.call("settings.set", {"key": "mode", "value": "Full", "by": "李工"})
    assert capital.error == {"code": 400, "message": "bad value for setting mode"}
    same = result_of(conn.call("settings.set", {"key": "local_web", "value": "on", "by": "李工"}))
    assert (same["status"], same["confirmed"]) == ("unchanged", False)
    off = result_of(conn.call("settings.set", {"key": "local_web", "value": "off", "by": "李工"}))
    assert off["status"] == "applied"
    assert report(conn)["local_web"]["value"] == "off"


def test_six_queued_events_give_the_last_four_then_one_report(start_agent, server):
    # No reports on the first connection: the events queue up.
    agent, conn = start_agent("confirm", settings=False)
    for i in range(6):
        call_id = conn.start_call("exec", {"command": f"echo round{i}"})
        agent.wait_for(EXEC_HEADER)
        agent.wait_for(ASKS)
        agent.settle(READING_TIME)
        agent.type_line("a")
        assert conn.wait_reply(call_id).ok
        # A tighter mode ends "allow all", so the next "a" starts another one.
        assert result_of(conn.call("settings.set", {"key": "mode", "value": "confirm", "by": "李工"}))["status"] \
            == "applied"
    server.set_hello_answer(result=hello_result(True))
    conn.drop()
    again = wait_for_connection(server, agent, conn.seq)
    calls = []
    while not calls or calls[-1].method != "settings.report":
        calls.append(again.wait_agent_call(timeout=15))
    methods = [c.method for c in calls if c.method != "hello"]
    assert methods == ["session.event"] * 4 + ["settings.report"]
    for c in calls[1:-1]:
        assert json.loads(c.raw.decode())["params"] == {"type": "mode_escalated_by_user", "from": "confirm",
                                                        "to": "full"}
