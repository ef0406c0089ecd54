"""Pairing end to end: the real agent, started with no key in a terminal,
pairs with the dev server's pairing API the way a person would: it shows its
own code for the technician, or takes the technician's code typed in, asks
the person, and then connects with the key it got. Also the binding ID's
registration, stops in every phase, and a key the server stops accepting.
"""
import json
import os
import re
import signal
import subprocess
import time

import pytest

from agent_runner import (PYTHON, SIGN_MARKER, TEST_MARKER_KEY, TerminalAgent, agent_environment,
                          build_trusts_test_key, newest_seq, signed_copy, wait_for_connection)
from devserver_fixture import devserver, device_key  # noqa: F401

WIDE = (50, 240)
OWN_CODE = re.compile(r"\n  这台电脑的协助码:  (\d{3}) (\d{3}) (\d{3})   （(\d+) 分钟内有效，把它告诉帮你的技术人员）\n")
TYPE_PROMPT = "  或者在这里输入技术人员给你的协助码，按回车:\n"
QUESTION = "\n技术员 {} 请求协助这台电脑，是否同意？（输入 y 同意，直接回车拒绝）\n"
BIND_ID = "K7QF-2M9X-HT4C"


@pytest.fixture
def program(agent_bin, devserver, tmp_path):  # noqa: F811
    if not build_trusts_test_key(agent_bin):
        pytest.skip("the build does not trust the test marker key")
    target = tmp_path / "program"
    target.mkdir()
    return signed_copy(agent_bin, devserver.url, target)


@pytest.fixture
def start(program, devserver, tmp_path):  # noqa: F811
    """start(*args) -> a TerminalAgent with no key and its own HOME. At the
    end each is stopped; sanitizer reports fail the test."""
    started = []

    def run(*args, stdin_null=False):
        base = tmp_path / f"agent{len(started)}"
        home = base / "home"
        home.mkdir(parents=True)
        env = agent_environment(os.environ, home, "")
        env.pop("TOLVEX_AGENT_KEY")
        agent = TerminalAgent(program, list(args), env, WIDE[0], WIDE[1], str(home),
                              base / "terminal.log", stdin_null=stdin_null)
        agent.home = home
        started.append(agent)
        return agent

    yield run
    problems = []
    for agent in started:
        problems += agent.stop()
    if problems:
        pytest.fail("\n".join(problems))


def state_of(agent):
    return json.loads((agent.home / ".config" / "tolvex" / "agent.json").read_text())


def own_code(agent):
    found = agent.wait_for(OWN_CODE)
    return "".join(found.groups()[:3])


def wait_exit(agent, timeout=30.0):
    """The exit status once the agent ended by itself."""
    deadline = time.monotonic() + timeout
    while not agent.ended:
        assert time.monotonic() < deadline, f"the agent did not end; it showed:\n{agent.screen}"
        agent.pump(0.1)
    agent.child.close()
    return agent.child.exitstatus


def test_own_code_accepted_by_the_technician(start, devserver):  # noqa: F811
    agent = start()
    code = own_code(agent)
    assert agent.count(TYPE_PROMPT) == 1
    offer = devserver.pairing.wait_offer()
    assert offer.code == code
    assert offer.request["version"] == "0.2.118" and offer.request["os"] == "linux"
    floor = newest_seq(devserver)
    key = devserver.pairing.accept(code, "readonly", "Tech Ann")
    agent.wait_for(QUESTION.format("Tech Ann"))
    agent.type_line("y")
    agent.wait_for("配对成功，技术员：Tech Ann\n")
    conn = wait_for_connection(devserver, agent, floor)
    assert conn.key_hint == devserver.agents()[-1].key_hint
    # A mode in the technician's answer is not the person's choice: the
    # mode in force stays.
    agent.wait_for("  权限模式  完全控制")
    state = state_of(agent)
    assert state["key"] == key and state["key_user"] == "Tech Ann"
    assert state.get("temp_mode") == "full" and "kept" not in state


def test_technicians_code_typed_and_approved(start, devserver):  # noqa: F811
    code = devserver.pairing.new_code("Bob")
    agent = start()
    own_code(agent)
    agent.wait_for(TYPE_PROMPT)
    floor = newest_seq(devserver)
    agent.type_line(f"{code[:3]}-{code[3:6]} {code[6:]}")
    agent.wait_for("正在验证协助码……\n")
    agent.wait_for(QUESTION.format("Bob"))
    agent.type_line("y")
    agent.wait_for("配对成功，技术员：Bob\n")
    wait_for_connection(devserver, agent, floor)
    claim = devserver.pairing.requests("POST", "/api/pair/claim")[0]
    assert claim.body == {"code": code, "device_id": state_of(agent)["id"], "name": claim.body["name"]}
    # The own code was withdrawn once the typed one matched.
    devserver.pairing.wait_request("DELETE", "/api/pair/offers/")


def test_yes_typed_before_the_question_is_not_taken(start, devserver):  # noqa: F811
    code = devserver.pairing.new_code("Bob")
    agent = start()
    own_code(agent)
    agent.wait_for(TYPE_PROMPT)
    # The claim takes a while; a "y" typed meanwhile must not answer the
    # question that follows.
    devserver.pairing.script("POST", "/api/pair/claim", 200,
                             {"secret": "dk-early-yes-key-0123456", "username": "Bob"}, delay=1.5)
    devserver.add_key("dk-early-yes-key-0123456")
    agent.type_line(code)
    agent.wait_for("正在验证协助码……\n")
    agent.type_line("y")
    agent.wait_for(QUESTION.format("Bob"))
    agent.settle(1.5)
    assert "配对成功" not in agent.screen
    floor = newest_seq(devserver)
    agent.type_line("y")
    agent.wait_for("配对成功，技术员：Bob\n")
    wait_for_connection(devserver, agent, floor)


def test_refusal_returns_to_a_new_code(start, devserver):  # noqa: F811
    agent = start()
    first = own_code(agent)
    offer = devserver.pairing.wait_offer()
    devserver.pairing.accept(first, tech="Eve")
    agent.wait_for(QUESTION.format("Eve"))
    agent.type_line("n")
    agent.wait_for("已拒绝。需要的话可以重新开始。\n")
    second = own_code(agent)
    assert second != first
    deleted = devserver.pairing.wait_request("DELETE", "/api/pair/offers/" + offer.token)
    assert deleted[0].status == 204
    assert "key" not in state_of(agent)


def test_expired_code_is_created_again(start, devserver):  # noqa: F811
    agent = start()
    first = own_code(agent)
    devserver.pairing.offer_lifetime = 90
    devserver.pairing.script("GET", "/api/pair/offers/", 200, {"status": "expired"})
    found = agent.wait_for(OWN_CODE)
    assert "".join(found.groups()[:3]) != first
    assert found.group(4) == "2"
    assert agent.count(TYPE_PROMPT) == 1


@pytest.mark.parametrize("phase", ["waiting", "claiming", "question"])
def test_sigint_in_each_phase_ends_with_cancelled(start, devserver, phase):  # noqa: F811
    agent = start()
    own_code(agent)
    offer = devserver.pairing.wait_offer()
    if phase == "claiming":
        devserver.pairing.script("POST", "/api/pair/claim", 503, delay=20)
        agent.type_line("123456789")
        agent.wait_for("正在验证协助码……\n")
    elif phase == "question":
        devserver.pairing.accept(offer.code)
        agent.wait_for(QUESTION.format("技术员小王"))
    agent.child.kill(signal.SIGINT)
    status = wait_exit(agent)
    assert status == 0, agent.screen
    assert agent.screen.endswith("已取消。\n"), agent.screen[-300:]
    if phase == "waiting":
        # The open offer is withdrawn on the way out.
        devserver.pairing.wait_request("DELETE", "/api/pair/offers/" + offer.token, timeout=5)


def test_code_in_the_program_file_is_asked_about_and_never_used_without_a_terminal(
        agent_bin, devserver, tmp_path, start):  # noqa: F811
    code = devserver.pairing.new_code("Carol")
    target = tmp_path / "coded"
    target.mkdir()
    coded = target / "tolvex-agent"
    subprocess.run([PYTHON, str(SIGN_MARKER), "sign", "--key", str(TEST_MARKER_KEY), "--server",
                    devserver.url, "--code", code, agent_bin, str(coded)], check=True, timeout=60)
    home = tmp_path / "coded-home"
    home.mkdir()
    env = agent_environment(os.environ, home, "")
    env.pop("TOLVEX_AGENT_KEY")
    # Auto consent, and no terminal to ask in: the code is still not used.
    agent = TerminalAgent(str(coded), ["-y"], env, WIDE[0], WIDE[1], str(home), tmp_path / "c.log",
                          stdin_null=True)
    try:
        agent.wait_for("正在用文件名里的协助码向服务器换取密钥……\n")
        agent.wait_for("已拒绝。需要的话可以重新开始。\n")
        assert "配对成功" not in agent.screen
        assert devserver.pairing.requests("POST", "/api/pair/claim")
    finally:
        assert not agent.stop()


def test_binding_id_registers_a_long_term_device(start, devserver):  # noqa: F811
    devserver.pairing.add_binding(BIND_ID, "acct-7")
    floor = newest_seq(devserver)
    agent = start("-bind", BIND_ID.lower().replace("-", " "))
    agent.wait_for("正在用绑定 ID 向 ")
    agent.wait_for("绑定成功：这台电脑现在是账号「acct-7」的长期设备，以后启动不用再带 -bind。\n")
    wait_for_connection(devserver, agent, floor)
    bind = devserver.pairing.requests("POST", "/api/agent/bind")[0]
    state = state_of(agent)
    assert bind.body == {"bind_id": BIND_ID, "device_id": state["id"], "device_secret": state["secret"],
                         "name": bind.body["name"], "unattended": False}
    assert state["kept"] is True and state["mode"] == "confirm" and state["key_user"] == "acct-7"


@pytest.mark.parametrize("status,message", [
    (404, "绑定 ID 不对，或者已经被重置（或者这个服务器太旧，还不支持绑定 ID）。请在控制台的「设备与密钥」里复制最新的安装命令"),
    (409, "这台电脑已经是另一个账号的设备，或者它在这个账号下的设备密钥被停用了。请先在控制台里删除或启用它，再重新安装"),
    (403, "这台电脑的设备号已经被另一台电脑登记过了，服务器拒绝了绑定。请联系管理员"),
])
def test_binding_refusals_end_with_2(start, devserver, status, message):  # noqa: F811
    devserver.pairing.script("POST", "/api/agent/bind", status, {"error": "no"})
    agent = start("-bind", BIND_ID)
    agent.wait_for("绑定没有成功：" + message + "\n")
    assert wait_exit(agent) == 2


def test_binding_throttled_waits_and_a_stop_ends_it(start, devserver):  # noqa: F811
    devserver.pairing.script("POST", "/api/agent/bind", 429, times=0)
    agent = start("-bind", BIND_ID)
    agent.wait_for("绑定暂时没有成功（绑定 ID 错的次数太多了，请过 5 分钟再试），稍后自动重试\n")
    agent.settle(2.0)
    assert len(devserver.pairing.requests("POST", "/api/agent/bind")) == 1  # a minute between tries
    agent.child.kill(signal.SIGINT)
    assert wait_exit(agent) == 0


def test_rejected_key_leads_back_to_pairing_with_input_working(start, devserver):  # noqa: F811
    agent = start()
    code = own_code(agent)
    floor = newest_seq(devserver)
    key = devserver.pairing.accept(code, tech="Tech")
    agent.wait_for(QUESTION.format("Tech"))
    agent.type_line("y")
    conn = wait_for_connection(devserver, agent, floor)
    # The assistance ends: the key is no longer accepted.
    devserver.remove_key(key)
    conn.drop()
    agent.wait_for("协助已经结束（服务器不再接受这把密钥）。重新配对后可以继续。\n")
    agent.wait_for("上一次协助已经结束。\n")
    own_code(agent)
    second = devserver.pairing.new_code("Dan")
    floor = newest_seq(devserver)
    agent.type_line(second)
    agent.wait_for("正在验证协助码……\n")
    agent.wait_for(QUESTION.format("Dan"))
    agent.type_line("y")
    agent.wait_for("配对成功，技术员：Dan\n")
    wait_for_connection(devserver, agent, floor)


def test_code_from_a_link_is_asked_about_even_with_auto_consent(start, devserver):  # noqa: F811
    code = devserver.pairing.new_code("Lin")
    agent = start(f"tolvex://pair?code={code}", "-y")
    agent.wait_for(QUESTION.format("Lin"))
    floor = newest_seq(devserver)
    agent.type_line("y")
    agent.wait_for("配对成功，技术员：Lin\n")
    wait_for_connection(devserver, agent, floor)


def test_code_from_a_link_is_refused_when_nobody_can_be_asked(start, devserver):  # noqa: F811
    code = devserver.pairing.new_code("Lin")
    agent = start(f"tolvex://pair?code={code}", "-y", stdin_null=True)
    agent.wait_for("已拒绝。\n")
    assert wait_exit(agent) == 2
    assert "配对成功" not in agent.screen


def test_command_line_code_with_auto_consent_pairs_without_a_question(start, devserver):  # noqa: F811
    code = devserver.pairing.new_code("Max")
    floor = newest_seq(devserver)
    agent = start("-code", code, "-y")
    agent.wait_for("配对成功，技术员：Max\n")
    wait_for_connection(devserver, agent, floor)
    assert "请求协助这台电脑" not in agent.screen


def test_an_answer_over_16_kib_is_not_retried(start, devserver):  # noqa: F811
    agent = start()
    own_code(agent)
    agent.wait_for(TYPE_PROMPT)
    devserver.pairing.script("POST", "/api/pair/claim", 200, {"pad": "x" * 20000}, times=0)
    agent.type_line("123456789")
    agent.wait_for("没有成功：服务器的回答是空的或者太大\n")
    agent.settle(1.5)
    assert len(devserver.pairing.requests("POST", "/api/pair/claim")) == 1
