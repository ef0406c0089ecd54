"""Administrator verification with the real agent, against an administrator
side written apart from the agent's code (tools/devserver/tolvexdev/admin.py:
python3-cryptography for ECDH, HKDF and HMAC, hashlib, and ML-KEM-768
decapsulation by @noble/post-quantum under node).

The agent under test is the administrator test build (admin_build.py): it
trusts the TEST administrator keys and its built-in default origin is a dev
server on a fixed loopback port, which therefore counts as the official
server. A signed exec in confirm mode must run without a question and with
the administrator notice; every malformed or replayed signature must be
treated as an ordinary request, that is, asked.
"""
import io
import json
import os
import pathlib
import re
import secrets
import subprocess

import pytest

from devserver_fixture import device_key  # noqa: F401  (also puts the dev server on the path)
from admin_build import OFFICIAL_PORT, admin_agent_binary
from agent_runner import TerminalAgent, agent_environment, newest_seq, signed_copy, wait_for_connection
from module_fixtures import stamped  # noqa: F401
from tolvexdev.admin import AdminCaller, AdminSide, TEST_KEY_DIR
from tolvexdev.console import Console
from tolvexdev.admin_pairing import admin_signer
from tolvexdev.server import DevServer

HEADER = "=== 远程协助方请求执行命令 ==="
ASKS = "允许吗？[y/N] "
DECLINED = (403, "the person at the device declined this operation (or did not answer in time)")
BYPASS_NOTICE = "[超级管理员免确认] 已跳过本机逐条确认弹窗：执行命令"
READING_TIME = 1.2
WIDE = (50, 240)


@pytest.fixture(scope="module")
def admin_bin():
    return admin_agent_binary()


@pytest.fixture(scope="module")
def admin():
    side = AdminSide()
    yield side
    side.close()


@pytest.fixture(scope="module")
def official():
    key = "devkey-" + secrets.token_urlsafe(18)
    try:
        server = DevServer([key], host="127.0.0.1", port=OFFICIAL_PORT)
        server.start()
    except OSError as exc:
        pytest.fail(f"the official test port {OFFICIAL_PORT} is taken: {exc}")
    server.device_key = key
    yield server
    server.stop()


@pytest.fixture
def start_agent(official, tmp_path):
    """start_agent(mode, program=None, server=None) -> (agent, connection);
    without a program the administrator build finds the official server as
    its built-in default."""
    started = []

    def start(mode, program, server=official, stdin_null=False):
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


def exec_params(command):
    return '{"command":%s}' % ('"' + command + '"')


def refused_after_question(agent, conn, call_id):
    agent.wait_for(HEADER)
    agent.wait_for(ASKS)
    agent.settle(READING_TIME)
    agent.type_line("n")
    reply = conn.wait_reply(call_id)
    assert not reply.ok
    return reply.error["code"], reply.error["message"]


def test_verified_exec_in_confirm_runs_without_a_question(start_agent, admin_bin, admin):
    agent, conn = start_agent("confirm", admin_bin)
    caller = AdminCaller(conn, admin)
    shown = agent.count(HEADER)
    reply = caller.call("exec", exec_params("echo admin-ran"), actor="ops")
    assert reply.ok, reply.error
    assert reply.result["stdout"] == "admin-ran\n"
    agent.wait_for(stamped(BYPASS_NOTICE))
    agent.wait_for(stamped("[命令] echo admin-ran"))
    assert agent.count(HEADER) == shown, "a verified request was asked"


def test_the_technician_console_sends_administrator_calls(start_agent, admin_bin, official):
    """The demo's console signs calls with the TEST key: the agent runs them
    without a question, one after another (seq goes on counting)."""
    agent, conn = start_agent("confirm", admin_bin)
    out = io.StringIO()
    console = Console(official, stdin=io.StringIO(), out=out)
    console.execute(f"use {conn.seq}")
    shown = agent.count(HEADER)
    for word in ("first", "second"):
        console.execute('admincall exec {"command":"echo console-%s"}' % word)
        call_id = int(re.findall(r"sent administrator call (\d+) exec", out.getvalue())[-1])
        reply = conn.wait_reply(call_id)
        assert reply.ok, reply.error
        assert reply.result["stdout"] == f"console-{word}\n"
    agent.wait_for(stamped(BYPASS_NOTICE))
    assert agent.count(HEADER) == shown, "a call signed by the console was asked"
    assert "(seq 2)" in out.getvalue()


def test_every_bad_signature_is_asked(start_agent, admin_bin, admin):
    agent, conn = start_agent("confirm", admin_bin)
    caller = AdminCaller(conn, admin)
    session = caller.session
    params = exec_params("echo x")
    assert caller.call("exec", params).ok  # seq 1 accepted
    good2 = session.sign(2, "exec", params)
    cases = {
        "replayed seq": dict(auth=session.sign(1, "exec", params)),
        "one extra space": dict(params_text='{"command": "echo x"}', auth=good2),
        "upper-case mac": dict(auth={**good2, "mac": good2["mac"].upper()}),
        "extra member": dict(auth={**good2, "x": 1}),
        "v=2": dict(auth={**good2, "v": 2}),
        "seq=0": dict(auth=session.sign(0, "exec", params)),
    }
    for name, case in cases.items():
        call_id = caller.start("exec", case.get("params_text", params), auth=case["auth"])
        assert refused_after_question(agent, conn, call_id) == DECLINED, name
    # None of them used up a number: seq 2 still verifies.
    reply = caller.call("exec", params, seq=2)
    assert reply.ok, reply.error


def test_after_a_reconnect_seq_1_verifies_again(start_agent, admin_bin, admin, official):
    agent, conn = start_agent("confirm", admin_bin)
    first = AdminCaller(conn, admin)
    assert first.call("exec", exec_params("echo one")).ok
    conn.drop()
    again = wait_for_connection(official, agent, conn.seq)
    second = AdminCaller(again, admin)
    assert second.session.nonce_hex != first.session.nonce_hex
    shown = agent.count(HEADER)
    reply = second.call("exec", exec_params("echo two"), seq=1)
    assert reply.ok, reply.error
    assert agent.count(HEADER) == shown
    # The old session's key signs nothing on the new connection.
    stale = first.session.sign(2, "exec", exec_params("echo three"))
    call_id = second.start("exec", exec_params("echo three"), auth=stale)
    assert refused_after_question(agent, again, call_id) == DECLINED


def test_other_origin_gets_no_exchange_and_no_bypass(start_agent, admin_bin, tmp_path, device_key):
    with DevServer([device_key], host="127.0.0.1", port=0) as other:
        other.device_key = device_key
        program = signed_copy(admin_bin, other.url, tmp_path)
        agent, conn = start_agent("confirm", program, server=other)
        assert "admin_kex" not in conn.hello_params
        auth = {"v": 1, "seq": 1, "mac": "0" * 64}
        call_id = conn.start_raw_call(
            lambda i: '{"id":%d,"method":"exec","params":%s,"admin_auth":%s}'
            % (i, exec_params("echo y"), '{"v":1,"seq":1,"mac":"%s"}' % auth["mac"]))
        assert refused_after_question(agent, conn, call_id) == DECLINED


def test_administrator_loosens_settings_but_never_lifts_readonly(start_agent, admin_bin, admin):
    agent, conn = start_agent("confirm", admin_bin)
    caller = AdminCaller(conn, admin)
    reply = caller.call("settings.set", '{"key":"mode","value":"full","by":"ops"}')
    assert reply.ok, reply.error
    assert (reply.result["status"], reply.result["confirmed"], reply.result["bypassed"]) == ("applied", False, True)
    agent.wait_for(stamped("[超级管理员免确认] 超级管理员 ops 已将设备权限调整为 允许对方直接操作，不再询问"))
    agent.wait_for(stamped("[设置] 技术员 ops 把「权限」从「操作前询问」改成「允许对方直接操作，不再询问」："
                           "已生效（超级管理员免确认，已通知本机）"))
    assert caller.call("settings.set", '{"key":"mode","value":"readonly","by":"ops"}').result["status"] == "applied"
    call_id = caller.start("settings.set", '{"key":"mode","value":"confirm","by":"ops"}')
    agent.wait_for("修改这台电脑的设置")
    agent.wait_for(ASKS)
    agent.settle(READING_TIME)
    agent.type_line("n")
    reply = conn.wait_reply(call_id)
    assert reply.ok, reply.error
    assert reply.result["status"] == "declined" and "bypassed" not in reply.result


def test_two_thousand_derivations_all_verify(admin):
    build = pathlib.Path(os.environ.get("TOLVEX_BUILD_DIR", "build"))
    probe = build / "admin_probe"
    if not probe.exists():
        pytest.fail(f"{probe} is missing: ninja -C {build} admin_probe")
    device = "123456789"
    proc = subprocess.Popen([str(probe), str(TEST_KEY_DIR), device, "2000"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    verified = 0
    for i in range(2000):
        kex = json.loads(proc.stdout.readline())
        session = admin.session_for(kex, device)
        params = '{"n":%d}' % i
        text = '{"id":1,"method":"exec","params":%s,"admin_auth":%s}' % (
            params, json.dumps(session.sign(1, "exec", params, "ops"), separators=(",", ":")))
        proc.stdin.write(text + "\n")
        proc.stdin.flush()
        verified += proc.stdout.readline().strip() == "verified"
    proc.stdin.close()
    assert proc.wait(timeout=30) == 0
    assert verified == 2000


# An administrator's acceptance of the agent's own code. These share the
# official port with the tests above, so they live in this file (one worker).

OWN_CODE = re.compile(r"\n  这台电脑的协助码:  (\d{3}) (\d{3}) (\d{3})   （")
QUESTION = "\n技术员 {} 请求协助这台电脑，是否同意？（输入 y 同意，直接回车拒绝）\n"


@pytest.fixture
def start_unpaired(official, tmp_path):
    """start_unpaired(program, *args) -> a TerminalAgent with no key."""
    started = []

    def start(program, *args):
        base = tmp_path / f"unpaired{len(started)}"
        home = base / "home"
        home.mkdir(parents=True)
        env = agent_environment(os.environ, home, "")
        env.pop("TOLVEX_AGENT_KEY")
        agent = TerminalAgent(program, list(args), env, WIDE[0], WIDE[1], str(home), base / "terminal.log")
        agent.home = home
        started.append(agent)
        return agent

    yield start
    problems = []
    for agent in started:
        problems += agent.stop()
    if problems:
        pytest.fail("\n".join(problems))


def shown_code(agent):
    return "".join(agent.wait_for(OWN_CODE).groups())


def test_administrator_acceptance_pairs_without_a_question(start_unpaired, admin_bin, admin, official):
    agent = start_unpaired(admin_bin)
    code = shown_code(agent)
    offer = official.pairing.wait_offer()
    assert set(offer.request["admin_kex"]) == {"v", "key_id", "nonce", "ct_pq", "epk_ec"}
    floor = newest_seq(official)
    key = official.pairing.accept(code, "readonly", "Ops", sign=admin_signer(admin, actor="ops", seq=3))
    agent.wait_for("配对成功，技术员：Ops\n")
    wait_for_connection(official, agent, floor)
    # The administrator's mode is taken, and nobody here was asked.
    agent.wait_for("  权限模式  只读")
    assert "请求协助这台电脑" not in agent.screen
    state = json.loads((agent.home / ".config" / "tolvex" / "agent.json").read_text())
    assert state["key"] == key and state.get("temp_mode") == "readonly"


@pytest.mark.parametrize("tamper", [
    pytest.param(lambda a: {**a, "actor": "someone-else"}, id="actor changed"),
    pytest.param(lambda a: {**a, "mac": a["mac"].upper()}, id="upper-case mac"),
    pytest.param(lambda a: {**a, "extra": 1}, id="extra member"),
])
def test_acceptance_with_a_bad_signature_is_asked(start_unpaired, admin_bin, admin, official, tamper):
    agent = start_unpaired(admin_bin)
    code = shown_code(agent)
    official.pairing.wait_offer()
    floor = newest_seq(official)
    official.pairing.accept(code, "readonly", "Ops", sign=admin_signer(admin, actor="ops", tamper=tamper))
    agent.wait_for(QUESTION.format("Ops"))
    agent.type_line("y")
    agent.wait_for("配对成功，技术员：Ops\n")
    wait_for_connection(official, agent, floor)
    # Asked like any technician: the answer's mode is not the person's choice.
    agent.wait_for("  权限模式  完全控制")


def test_offers_to_another_server_carry_no_exchange(start_unpaired, admin_bin, tmp_path, device_key):
    with DevServer([device_key], host="127.0.0.1", port=0) as other:
        agent = start_unpaired(signed_copy(admin_bin, other.url, tmp_path))
        shown_code(agent)
        assert "admin_kex" not in other.pairing.wait_offer().request
