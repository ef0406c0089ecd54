"""Consent questions and command execution with the real agent in a real
terminal, driven by the dev server.

The agent runs in a pseudo-terminal (pexpect) of a chosen size with a private
HOME, finds the dev server through a signed marker and is given its device key
in TOLVEX_AGENT_KEY. The dev server sends `exec` requests; the test reads the
question the agent shows, types answers as a person would, and checks both
what the server got back and what the person saw.
"""
import os
import re
import signal
import time

import pytest
import pyte

import devserver_fixture  # noqa: F401  (puts the dev server's package on the path)
from agent_runner import (TerminalAgent, agent_environment, blocked_signals,
                          kill_quietly, newest_seq, process_running, wait_for_connection,
                          which)
from module_fixtures import program, server, stamped  # noqa: F401

# What the question looks like.
HEADER = "=== 远程协助方请求执行命令 ==="
ASKS = "允许吗？[y/N] "
ALLOW_ALL_OFFER = "（输入 a = 本次协助都允许：这次协助剩下的操作不再逐条询问，协助结束后恢复）\n"
LAST_FOOTER = "—— 以上是全部内容。开头带“行号|”“>|”“..|”的行是对方给的原文，不带的才是本程序说的话 ——\n"
NEW_REQUEST_BANNER = "=== 【注意：这是一个新的请求，和刚才作废的那个不是同一个】 ==="
NO_TERMINAL_MESSAGE = "（没有可用的终端输入，按拒绝处理）\n"
TOO_SMALL_MESSAGE = ("（终端窗口太小，显示不了远程协助方的请求，按拒绝处理。请把窗口拉大一些（至少 36 列、8 行），"
                     "再让对方重新发一次）")
TOO_FAST_MESSAGE = "（回答得太快了，这一次不算。请先把上面的内容看清楚，再回答。）\n"
ALWAYS_TOO_FAST_MESSAGE = "（回答总是来得比提问还快，按拒绝处理）\n"
ESCALATED_NOTICE = ("客户在本机点了「本次协助都允许」：这次协助剩下的操作不再逐条询问（权限临时是「直接操作」，"
                    "这次协助结束或 30 分钟没有远程操作后恢复为「操作前询问」）")

# What the server gets back.
DECLINED = (403, "the person at the device declined this operation (or did not answer in time)")
NO_TERMINAL = (403, "this device asks the person at it to confirm each operation, but there is no "
                    "terminal to ask in; run the agent in a terminal window, or use full or read-only mode")
READ_ONLY = (403, "this device is in read-only mode: only reading files, listing directories and "
                  "screenshots are allowed")

# An answer typed sooner than this after the question is thrown away.
READING_TIME = 1.2
# Long enough for the agent to have taken the question's input state, short
# enough to stay inside the one second in which an answer is too fast.
HASTY = 0.3

WIDE = (50, 240)  # rows, columns: nothing the agent writes needs folding


@pytest.fixture
def start_agent(program, server, tmp_path):
    """Starts agents against the dev server, each with its own HOME:
    start_agent(mode, rows=, cols=, ...) -> (TerminalAgent, connection).
    At the end every agent is stopped; a sanitizer report, an agent that does
    not stop, or a message that breaks the wire format fails the test."""
    started = []

    def start(mode, rows=WIDE[0], cols=WIDE[1], env_extra=None, stdin_null=False, cwd=None):
        base = tmp_path / f"agent{len(started)}"
        home = base / "home"
        home.mkdir(parents=True)
        env = agent_environment(os.environ, home, server.device_key)
        env.update(env_extra or {})
        floor = newest_seq(server)
        agent = TerminalAgent(program, ["-mode", mode], env, rows, cols, cwd or str(home),
                              base / "terminal.log", stdin_null=stdin_null)
        agent.home = str(home)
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


def asked(agent, conn, command, **params):
    """Sends exec and waits until its one-page question is on screen."""
    call_id = conn.start_call("exec", {"command": command, **params})
    agent.wait_for(HEADER)
    agent.wait_for(f"    1| {command}\n")
    agent.wait_for(ASKS)
    return call_id


def answer(agent, line):
    """Types an answer the way a person who has read the question does."""
    agent.settle(READING_TIME)
    agent.type_line(line)


def ran(agent, command):
    """Whether the command's activity notice has been shown so far."""
    agent.pump(0.1)
    return agent.count(stamped(f"[命令] {command}")) > 0


# ---------------------------------------------------------------- confirm mode


def test_confirmed_command_runs_after_the_question(start_agent):
    agent, conn = start_agent("confirm")
    call_id = conn.start_call("exec", {"command": "echo  confirmed", "cwd": "/tmp"})
    agent.wait_for(HEADER + "\n")
    question = agent.wait_for(re.compile(re.escape(ASKS)))
    body = agent.screen[agent.screen.rfind(HEADER):question.end()]
    assert "运行方式：bash\n" in body
    assert "工作目录（下面带“>|”的一行）：\n    >| /tmp\n" in body
    assert "命令共 1 行、15 个字符。" in body
    assert "    1| echo  confirmed\n（命令原文到此结束，共 1 行。）\n" in body
    assert (LAST_FOOTER + "要决定的是：执行一条共 1 行、15 个字符的命令。\n" + ALLOW_ALL_OFFER + ASKS) in body
    assert not ran(agent, "echo confirmed"), "the command ran before the person answered"

    answer(agent, "y")
    reply = conn.wait_reply(call_id)
    assert reply.ok, reply.error
    assert (reply.result["exit_code"], reply.result["stdout"], reply.result["timed_out"]) == (0, "confirmed\n", False)
    agent.wait_for(stamped("[命令] echo confirmed"))


def test_question_shows_hidden_characters_as_markers(start_agent):
    agent, conn = start_agent("confirm")
    call_id = conn.start_call("exec", {"command": "echo \u202eabc\x1b[31m x\n\n\n\nls  ", "cwd": "/tmp/"})
    agent.wait_for(HEADER + "\n")
    agent.wait_for("    1| echo 【U+202E】abc【U+001B】[31m x\n"
                   "    2| 【此处有 3 个空行】\n"
                   "    5| ls【2 个空格】\n")
    agent.wait_for(ASKS)
    assert "\u202e" not in agent.raw and "\x1b[31m" not in agent.raw
    answer(agent, "n")
    assert error_of(conn.wait_reply(call_id)) == DECLINED


@pytest.mark.parametrize("how, refusal", [
    ("n", DECLINED),
    ("empty line", DECLINED),
    ("Ctrl-D", NO_TERMINAL),
    ("closed input", NO_TERMINAL),
], ids=["n", "empty line", "Ctrl-D", "closed input"])
def test_refusals(start_agent, how, refusal):
    agent, conn = start_agent("confirm", stdin_null=how == "closed input")
    call_id = conn.start_call("exec", {"command": "echo refused"})
    if how != "closed input":
        agent.wait_for(ASKS)
        agent.settle(READING_TIME)
        {"n": lambda: agent.type_line("n"),
         "empty line": lambda: agent.type_line(""),
         "Ctrl-D": agent.press_ctrl_d}[how]()
    assert error_of(conn.wait_reply(call_id)) == refusal
    agent.wait_for(stamped("[已拒绝] 执行命令: echo refused"))
    assert not ran(agent, "echo refused")

    if refusal == NO_TERMINAL:
        # The terminal stays gone: the next request is refused at once, without
        # a question and without repeating the message.
        shown = agent.count(HEADER)
        reply = conn.call("exec", {"command": "echo again"}, timeout=10)
        assert error_of(reply) == NO_TERMINAL
        agent.wait_for(stamped("[已拒绝] 执行命令: echo again"))
        assert agent.count(HEADER) == shown
        assert agent.count(NO_TERMINAL_MESSAGE) == 1


@pytest.mark.parametrize("rows, cols", [(24, 35), (7, 80)])
def test_window_too_small_refuses(start_agent, rows, cols):
    agent, conn = start_agent("confirm", rows=rows, cols=cols)
    reply = conn.call("exec", {"command": "echo small"}, timeout=20)
    assert error_of(reply) == DECLINED
    agent.wait_for_folded(TOO_SMALL_MESSAGE)
    agent.wait_for_folded("[已拒绝] 执行命令: echo small")
    assert agent.count(HEADER) == 0


def columns(text):
    return sum(1 if ord(c) < 0xA1 else 2 for c in text)


def on_screen(agent, rows, cols):
    """The rows a person sees now: everything written so far, rendered into a
    terminal of this size."""
    screen = pyte.Screen(cols, rows)
    pyte.Stream(screen).feed(agent.raw)
    return [line.rstrip() for line in screen.display]


def read_pages(agent, rows, cols):
    """Reads a question page by page, pressing Enter to go on, and checks that
    each page is on screen whole with its footer up to the question. Returns
    the rows of each page and the final screen, which asks the question."""
    footer = re.compile(r"—— (?:第 (\d+)/(\d+) 页|以上是全部内容)")
    pages = []
    while True:
        agent.wait_for(HEADER + "\n")
        start = agent.cursor
        end = agent.wait_for(footer)
        page_rows = agent.screen[start:end.start()]
        assert page_rows.endswith("\n")
        pages.append(page_rows[:-1].split("\n"))
        last = end.group(1) is None
        agent.wait_for(ASKS if last else "输入别的都算拒绝 —— ")
        agent.settle(0.3)
        screen = on_screen(agent, rows, cols)
        # The whole page, its last row included, is on screen with the question.
        for row in pages[-1]:
            assert row.rstrip() in screen, (row, screen)
        if last:
            assert screen[-1].startswith("允许吗？[y/N]"), screen
            return pages, screen
        assert screen[-1].endswith("输入别的都算拒绝 ——"), screen
        assert int(end.group(1)) == len(pages)
        answer(agent, "")  # Enter: next page


# At 40x10 the header and the last footer (with the "a" offer) leave one row
# beside the question: the text's closing line; the last numbered line was on
# the page before, seen whole.
@pytest.mark.parametrize("rows, cols, last_line_with_question", [(10, 40, False), (12, 80, True)])
def test_each_page_is_on_screen_whole_with_its_question(start_agent, rows, cols,
                                                       last_line_with_question):
    agent, conn = start_agent("confirm", rows=rows, cols=cols)
    command = "\n".join(f"echo line{i}" for i in range(1, 12))
    call_id = conn.start_call("exec", {"command": command, "cwd": "/tmp"})
    pages, screen = read_pages(agent, rows, cols)
    shown_rows = [row for page in pages for row in page]
    assert len(pages) >= 2
    assert "   11| echo line11" in shown_rows
    assert ("   11| echo line11" in screen) == last_line_with_question, screen
    assert all(columns(row) <= cols for row in shown_rows), shown_rows

    answer(agent, "y")
    reply = conn.wait_reply(call_id)
    assert reply.ok and reply.result["stdout"] == "".join(f"line{i}\n" for i in range(1, 12))


def test_window_too_small_for_a_page_with_its_question(start_agent):
    # At 36 columns the last footer with the "a" offer alone takes 9 rows.
    agent, conn = start_agent("confirm", rows=8, cols=36)
    reply = conn.call("exec", {"command": "rm -rf ~/important"}, timeout=20)
    assert error_of(reply) == DECLINED
    agent.wait_for_folded("再让对方重新发一次）")
    unfolded = agent.screen.replace("\n   ..| ", "")
    needed = int(re.search(r"（终端窗口太小，显示不了远程协助方的请求，按拒绝处理。请把窗口拉大一些"
                           r"（至少 36 列、(\d+) 行），再让对方重新发一次）", unfolded).group(1))
    assert needed > 8
    assert agent.count(HEADER) == 0

    # On a window of that many rows the question is asked, every page on
    # screen whole with its question.
    agent.resize(needed, 36)
    call_id = conn.start_call("exec", {"command": "echo fits"})
    pages, screen = read_pages(agent, needed, 36)
    assert "    1| echo fits" in [row for page in pages for row in page]
    answer(agent, "y")
    reply = conn.wait_reply(call_id)
    assert reply.ok and reply.result["stdout"] == "fits\n"


def test_answer_typed_before_the_question_is_not_taken(start_agent):
    agent, conn = start_agent("confirm")
    call_id = asked(agent, conn, "echo first")
    answer(agent, "y")
    assert conn.wait_reply(call_id).ok

    # Typed while nothing is asked: the terminal reader is running and reads it.
    agent.type_line("y")
    agent.settle(0.5)
    call_id = asked(agent, conn, "echo second")
    agent.settle(1.5)
    assert not ran(agent, "echo second"), "an answer typed before the question was taken"
    agent.type_line("n")
    assert error_of(conn.wait_reply(call_id)) == DECLINED
    assert not ran(agent, "echo second")


@pytest.mark.parametrize("hasty_answers", [1, 3])
def test_answer_within_a_second_is_too_fast(start_agent, hasty_answers):
    agent, conn = start_agent("confirm")
    call_id = asked(agent, conn, "echo hasty")
    for attempt in range(1, hasty_answers + 1):
        agent.settle(HASTY)
        agent.type_line("y")
        if attempt < 3:
            agent.wait_for(TOO_FAST_MESSAGE + LAST_FOOTER)
            agent.wait_for(ASKS)
    if hasty_answers >= 3:
        agent.wait_for(ALWAYS_TOO_FAST_MESSAGE)
        assert error_of(conn.wait_reply(call_id)) == DECLINED
        assert not ran(agent, "echo hasty")
    else:
        assert not ran(agent, "echo hasty")
        answer(agent, "Y")
        reply = conn.wait_reply(call_id)
        assert reply.ok and reply.result["stdout"] == "hasty\n"


def test_withdrawn_question_needs_the_three_digits(start_agent):
    agent, conn = start_agent("confirm")
    first = asked(agent, conn, "echo withdrawn")
    before = agent.cursor
    conn.cancel(first)
    agent.wait_for("\n\n*** 请求已作废 ***\n"
                   "对方撤回了上面那个执行命令的请求（或者连接断开了）：它没有被执行，也不用再回答。\n"
                   "对方如果再发来请求，会是一个新的请求，内容可能完全不一样，请重新从头看。\n")
    number = agent.wait_for(re.compile(
        r"请输入数字 (\d{3}) 再按回车，表示您知道了。在这之前，输入 y、n 或者直接按回车都不算数，"
        r"后面的请求也都不会显示出来。\n")).group(1)
    assert 100 <= int(number) <= 999
    assert error_of(conn.wait_reply(first)) == DECLINED
    assert agent.count(stamped("[已拒绝] 执行命令: echo withdrawn"), before) == 1

    # A later request waits unseen until the person has acknowledged.
    second = conn.start_call("exec", {"command": "echo after"})
    answer(agent, "y")
    agent.wait_for(f"（上面那个请求已经作废，刚才输入的不算数，也不会算到别的请求上。请输入数字 {number} 再按回车。）\n")
    agent.settle(0.5)
    assert agent.count(HEADER, before) == 0
    agent.type_line(f" {number} ")
    agent.wait_for(NEW_REQUEST_BANNER + "\n" + HEADER + "\n")
    agent.wait_for("    1| echo after\n")
    agent.wait_for(ASKS)
    answer(agent, "y")
    reply = conn.wait_reply(second)
    assert reply.ok and reply.result["stdout"] == "after\n"
    assert not ran(agent, "echo withdrawn")


def test_allow_all_lets_the_queued_request_pass(start_agent):
    agent, conn = start_agent("confirm")
    calls = {conn.start_call("exec", {"command": f"echo {word}"}): word for word in ("one", "two")}
    agent.wait_for(HEADER)
    # Waiting requests are not ordered: either may be the one asked.
    agent.wait_for(re.compile(r"    1\| echo (one|two)\n"))
    agent.wait_for(ALLOW_ALL_OFFER + ASKS)
    answer(agent, "a")
    for call_id, word in calls.items():
        reply = conn.wait_reply(call_id)
        assert reply.ok and reply.result["stdout"] == f"{word}\n"
    agent.wait_for(ESCALATED_NOTICE)
    reply = conn.call("exec", {"command": "echo three"})
    assert reply.ok and reply.result["stdout"] == "three\n"
    assert agent.count(HEADER) == 1
    for word in ("one", "two", "three"):
        agent.wait_until_shown(stamped(f"[命令] echo {word}"))
    # The person is told about the escalation before the commands it let
    # through are announced.
    escalated_at = agent.screen.find(ESCALATED_NOTICE)
    for word in ("one", "two"):
        assert escalated_at < agent.screen.find(f"[命令] echo {word}"), agent.screen


def test_goodbye_is_the_last_word_after_ctrl_c_during_a_question(start_agent):
    agent, conn = start_agent("confirm")
    asked(agent, conn, "echo never")
    agent.settle(0.5)
    agent.child.sendintr()
    agent.wait_for("已断开，再见。\n")
    agent.settle(2.0)
    rest = agent.screen[agent.cursor:]
    assert "请输入数字" not in rest and "作废" not in rest and ASKS not in rest, rest
    assert not ran(agent, "echo never")


# Waits for a go file, then tries to type "y" and Enter into the terminal the
# process belongs to, and says how that went.
TIOCSTI_INJECTOR = """\
import errno, fcntl, os, sys, termios, time
go = sys.argv[1]
while not os.path.exists(go):
    time.sleep(0.05)
try:
    fd = os.open("/dev/tty", os.O_RDWR | os.O_NOCTTY)
except OSError as e:
    print("open /dev/tty:", errno.errorcode[e.errno])
    sys.exit(0)
for byte in b"y\\n":
    fcntl.ioctl(fd, termios.TIOCSTI, bytes([byte]))
print("typed")
"""


def test_approved_command_cannot_answer_the_next_question(start_agent, tmp_path):
    """A command the person allowed once must not type into the agent's
    terminal: it runs without a controlling terminal."""
    injector = tmp_path / "inject.py"
    injector.write_text(TIOCSTI_INJECTOR)
    go = tmp_path / "go"
    agent, conn = start_agent("confirm")
    command = f"/usr/bin/python3 {injector} {go}"
    first = asked(agent, conn, command)
    answer(agent, "y")
    agent.wait_for(stamped(f"[命令] {command}"))

    before = agent.cursor
    second = conn.start_call("exec", {"command": "echo second"})
    agent.wait_for(HEADER)
    agent.wait_for("    1| echo second\n")
    agent.wait_for(ASKS)
    agent.settle(READING_TIME)  # a typed answer would count from here on
    go.write_text("")
    reply = conn.wait_reply(first, timeout=15)
    assert reply.ok, reply.error
    agent.settle(1.5)
    assert not ran(agent, "echo second"), f"the command answered the next question: {reply.result}"
    assert agent.count(ASKS, before) == 1
    assert reply.result["stdout"] == "open /dev/tty: ENXIO\n", reply.result

    answer(agent, "n")
    assert error_of(conn.wait_reply(second)) == DECLINED
    assert not ran(agent, "echo second")


@pytest.mark.parametrize("params, refusal", [
    ({"command": "echo " + "x" * 69995}, (400, "this device asks the person at it to confirm every command, "
                                              "and this one is too long to be shown in full (70000 bytes, the "
                                              "limit is 65536); nothing was shown and nothing was done")),
    ({"command": "echo hi", "shell": "fish"}, (400, 'unknown shell "fish" (use bash, sh or zsh)')),
], ids=["command too long", "unknown shell"])
def test_refused_before_anything_is_asked(start_agent, params, refusal):
    agent, conn = start_agent("confirm")
    assert error_of(conn.call("exec", params, timeout=20)) == refusal
    agent.settle(0.3)
    assert agent.count(HEADER) == 0


def test_readonly_refuses(start_agent):
    agent, conn = start_agent("readonly")
    assert error_of(conn.call("exec", {"command": "echo hi"})) == READ_ONLY
    agent.wait_for(stamped("[已拒绝] 执行命令: echo hi"))
    assert agent.count(HEADER) == 0 and not ran(agent, "echo hi")


# ---------------------------------------------------------------- exec, full mode


def run_full(conn, timeout=30, **params):
    reply = conn.call("exec", params, timeout=timeout)
    assert reply.ok, reply.error
    return reply.result


def test_long_output_keeps_head_and_tail(start_agent):
    agent, conn = start_agent("full")
    out_total, err_total = 250000, 210000
    result = run_full(conn, shell="sh", command=(
        f"yes 0123456789abcde | head -c {out_total}; "
        f"yes 中中中中中 | tr -d '\\n' | head -c {err_total} >&2"))
    assert result["truncated"] is True and result["exit_code"] == 0

    expected = ("0123456789abcde\n" * (out_total // 16 + 1))[:out_total]
    head, omitted, tail = re.fullmatch(r"(.*)\n\n\.\.\. \[(\d+) bytes omitted\] \.\.\.\n\n(.*)",
                                       result["stdout"], re.S).groups()
    kept_tail = out_total - 65536 - int(omitted)
    assert 65536 <= kept_tail <= 131072
    assert (head, tail) == (expected[:65536], expected[-kept_tail:])

    # Three-byte characters: both ends are cut back to whole characters, and
    # the bytes cut there are not counted as omitted.
    head, omitted, tail = re.fullmatch(r"(.*)\n\n\.\.\. \[(\d+) bytes omitted\] \.\.\.\n\n(.*)",
                                       result["stderr"], re.S).groups()
    raw_tail = err_total - 65536 - int(omitted)
    assert 65536 <= raw_tail <= 131072
    assert head == "中" * (65536 // 3)
    assert tail == "中" * (raw_tail // 3)


def test_invalid_utf8_becomes_replacement_characters(start_agent):
    agent, conn = start_agent("full")
    result = run_full(conn, shell="sh", command=(
        r"printf '\357\273\277ok\n\377\376abc\303\n\357\273\277bom\n\304\343\272\303\n'; "
        r"printf '\357\273\277\344\270\255\346\226\207\n' >&2"))
    assert result["stdout"] == "ok\n\ufffdabc\ufffd\nbom\n\ufffd\n"
    assert result["stderr"] == "中文\n"
    assert result["truncated"] is False


def test_background_child_holding_the_pipe(start_agent):
    agent, conn = start_agent("full")
    started = time.monotonic()
    result = run_full(conn, shell="sh", command="sleep 30 & echo $!")
    took = time.monotonic() - started
    pid = int(result["stdout"])
    try:
        assert (result["exit_code"], result["timed_out"], result["truncated"]) == (0, False, False)
        assert 2800 <= result["duration_ms"] <= 6000 and took < 8
        # Finishing by the grace time is not a kill: the child lives on.
        assert process_running(pid)
    finally:
        kill_quietly(pid)


@pytest.mark.parametrize("how, timeout_sec, timed_out, notice", [
    ("time limit", 1, True, "[已中止] {}（运行超过了时限，已经把它终止）"),
    ("cancel", 30, False, "[已中止] {}（还没运行完，对方就撤回了请求，或者连接断开了；已经把它终止）"),
], ids=["time limit", "cancel"])
def test_stopped_command_kills_its_process_group(start_agent, how, timeout_sec, timed_out, notice):
    agent, conn = start_agent("full")
    command = "sleep 30 & echo $!; sleep 30"
    call_id = conn.start_call("exec", {"command": command, "shell": "sh", "timeout_sec": timeout_sec})
    agent.wait_for(stamped(f"[命令] {command}"))
    if how == "cancel":
        agent.settle(0.5)
        conn.cancel(call_id)
    reply = conn.wait_reply(call_id, timeout=15)
    assert reply.ok, reply.error
    result = reply.result
    pid = int(result["stdout"])
    kill_quietly(pid)  # only a leftover if the test fails
    assert (result["exit_code"], result["timed_out"]) == (-1, timed_out)
    assert result["duration_ms"] < 5000
    if how == "time limit":
        assert result["duration_ms"] >= 950
    agent.wait_for(stamped(notice.format(command)))
    deadline = time.monotonic() + 2
    while process_running(pid) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not process_running(pid), "the background child of the command survived"


@pytest.mark.parametrize("shell, command, expected", [
    ("ZSH", 'echo "zsh $ZSH_VERSION"', re.compile(r"zsh \d+\.\d+.*\n")),
    (" sh ", 'echo "${BASH_VERSION:-plain sh}"', "plain sh\n"),
    ("", 'echo "bash ${BASH_VERSION:+yes}"', "bash yes\n"),
    ("fish", "echo hi", (400, 'unknown shell "fish" (use bash, sh or zsh)')),
], ids=["ZSH", "sh", "default", "fish"])
def test_shell_choice(start_agent, shell, command, expected):
    if shell == "ZSH" and not which("zsh"):
        pytest.fail("zsh is not installed on this machine (scripts/run.sh installs it)")
    agent, conn = start_agent("full")
    reply = conn.call("exec", {"command": command, "shell": shell})
    if isinstance(expected, tuple):
        assert error_of(reply) == expected
        agent.wait_for(stamped(f"[未执行] {command}（没能启动）"))
        return
    assert reply.ok, reply.error
    if isinstance(expected, str):
        assert reply.result["stdout"] == expected
    else:
        assert expected.fullmatch(reply.result["stdout"]), reply.result["stdout"]


def test_shell_lookup_in_path(start_agent, tmp_path):
    """Only absolute PATH entries count: a relative directory that comes first
    makes the lookup fail rather than run a program from the current one."""
    rel = tmp_path / "cwd" / "relbin"
    absolute = tmp_path / "absbin"
    rel.mkdir(parents=True)
    absolute.mkdir()
    for name in ("bash", "sh"):
        os.symlink(f"/bin/{name}", absolute / name)
    os.symlink("/bin/bash", rel / "bash")
    agent, conn = start_agent("full", cwd=str(tmp_path / "cwd"),
                              env_extra={"PATH": f"relbin:{absolute}"})
    for shell, refusal in [("zsh", (400, "zsh is not installed on this device")),
                           ("bash", (400, "bash is not installed on this device"))]:
        assert error_of(conn.call("exec", {"command": "echo hi", "shell": shell})) == refusal
    reply = conn.call("exec", {"command": "echo hi", "shell": "sh"})
    assert reply.ok and reply.result["stdout"] == "hi\n"


@pytest.mark.parametrize("params, refusal, notice", [
    ({"command": "echo a\u0000b"}, "failed to start command: fork/exec {bash}: invalid argument",
     "[未执行] echo ab（没能启动）"),
    ({"command": "echo a", "shell": "ba\u0000sh"}, "failed to start command: fork/exec {bash}: invalid argument",
     "[未执行] echo a（没能启动）"),
    ({"command": "pwd", "cwd": "/t\u0000mp"}, "stat /tmp: invalid argument",
     "[未执行] pwd（工作目录用不了，没有运行）"),
], ids=["command", "shell", "cwd"])
def test_text_that_carried_a_nul_is_refused(start_agent, params, refusal, notice):
    """The NUL is dropped by the JSON reader; what is left is not what the
    server sent, so it is neither run nor used as a directory."""
    agent, conn = start_agent("full")
    assert error_of(conn.call("exec", params)) == (500, refusal.format(bash=which("bash")))
    agent.wait_for(stamped(notice))


def test_command_gets_the_signals_the_agent_blocked(start_agent):
    agent, conn = start_agent("full")
    stop_signals = {signal.SIGINT, signal.SIGTERM}
    assert stop_signals <= blocked_signals(agent.pid), "the agent has not blocked its stop signals"
    result = run_full(conn, shell="sh", command="kill -INT $$; echo survived")
    assert (result["exit_code"], result["stdout"]) == (-1, "")
    result = run_full(conn, shell="sh", command="exec grep SigBlk /proc/self/status")
    mask = int(result["stdout"].split()[1], 16)
    assert not mask & (1 << (signal.SIGINT - 1) | 1 << (signal.SIGTERM - 1)), result["stdout"]


def test_command_environment_holds_no_agent_secrets(start_agent, server):
    agent, conn = start_agent("full", env_extra={"TOLVEX_CODE": "", "TVX_E2E_MARK": "kept"})
    work = os.path.join(agent.home, "work")
    os.mkdir(work)
    result = run_full(conn, shell="sh", command="env", cwd=work + "/./")
    lines = result["stdout"].splitlines()
    assert not [line for line in lines if line.startswith(("TOLVEX_AGENT_KEY=", "TOLVEX_CODE="))]
    assert server.device_key not in result["stdout"]
    # Everything else comes through, with PWD naming the working directory.
    assert "TVX_E2E_MARK=kept" in lines
    assert f"PWD={work}" in lines
