"""The remote file operations (fs.*) of the real agent, driven by the dev
server: exact results and error texts, the 1 MiB and 5,000-entry limits,
digests against sha256sum, the listing order against a reference built from
the Unicode database, the refusals that keep the agent's own process and the
roots of the system out of reach, and the questions of confirm mode typed
into a real terminal.

Each test starts its own agents (own HOME, own working files under tmp_path)
against a dev server of this module.
"""
import os
import pathlib
import re
import subprocess
import time

import pytest

import devserver_fixture  # noqa: F401  (puts the dev server's package on the path)
from agent_runner import (TerminalAgent, agent_environment, newest_seq, wait_for_connection)
from module_fixtures import program, server, stamped  # noqa: F401

MiB = 1 << 20
WIDE = (60, 240)
READ_ONLY = (403, "this device is in read-only mode: only reading files, listing directories and "
                  "screenshots are allowed")
DECLINED = (403, "the person at the device declined this operation (or did not answer in time)")
ASKS = "允许吗？[y/N] "
READING_TIME = 1.2
UNICODE_DATA = pathlib.Path("/usr/share/unicode/UnicodeData.txt")


@pytest.fixture
def start_agent(program, server, tmp_path):
    """start_agent(mode) -> (TerminalAgent, connection); each agent has its
    own HOME. Every agent is stopped at the end; a sanitizer report or a
    wire-format violation fails the test."""
    started = []

    def start(mode="full"):
        base = tmp_path / f"agent{len(started)}"
        home = base / "home"
        home.mkdir(parents=True)
        env = agent_environment(os.environ, home, server.device_key)
        floor = newest_seq(server)
        agent = TerminalAgent(program, ["-mode", mode], env, WIDE[0], WIDE[1], str(home),
                              base / "terminal.log")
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
    assert not reply.ok, f"expected an error, got {reply.result!r}"
    return reply.error["code"], reply.error["message"]


def ok(reply):
    assert reply.ok, reply.error
    return reply.result


# ------------------------------------------------------------------ results and texts


def test_a_table_of_requests_and_their_exact_answers(start_agent, tmp_path):
    agent, conn = start_agent("full")
    d = tmp_path / "w"
    d.mkdir()
    (d / "f.txt").write_bytes(b"hello")
    (d / "sub").mkdir()
    (d / "full").mkdir()
    (d / "full" / "x").write_text("x")
    w = str(d)
    cases = [
        # method, params, payload, expected error (code, message) or None
        ("fs.read", {"path": f"{w}/nope"}, None, (404, f"not found: {w}/nope")),
        ("fs.read", {"path": f"{w}/sub"}, None, (400, f"is a directory: {w}/sub")),
        ("fs.read", {"path": f"{w}/f.txt", "offset": -1}, None, (400, "negative offset")),
        ("fs.read", {"path": f"{w}/f\u0000.txt"}, None, (500, f"open {w}/f.txt: invalid argument")),
        ("fs.read", {"path": 5}, None,
         (400, "bad params: json: cannot unmarshal number into Go struct field FSReadParams.path of type string")),
        ("fs.write", {"path": f"{w}/big"}, b"x" * (MiB + 1), (400, "chunk too large (max 1048576 bytes)")),
        ("fs.write", {"path": f"{w}/no/dir/f"}, b"x", (404, f"目标目录不存在：{w}/no/dir")),
        ("fs.write", {"path": f"{w}/f.txt", "offset": -5}, b"x", (400, "negative offset")),
        ("fs.list", {"path": f"{w}/f.txt"}, None, (400, f"not a directory: {w}/f.txt")),
        ("fs.list", {"path": f"{w}/nope"}, None, (404, f"not found: {w}/nope")),
        ("fs.stat", {"path": f"{w}/nope"}, None, (404, f"not found: {w}/nope")),
        ("fs.stat", {"path": f"{w}/\u0000"}, None, (500, f"stat {w}: invalid argument")),
        ("fs.mkdir", {}, None, (400, "path is required")),
        ("fs.mkdir", {"path": f"{w}/f.txt/x"}, None, (500, f"mkdir {w}/f.txt/x: not a directory")),
        ("fs.move", {"src": f"{w}/f.txt"}, None, (400, "src and dst are required")),
        ("fs.move", {"src": f"{w}/f.txt", "dst": f"{w}/sub"}, None, (400, f"destination already exists: {w}/sub")),
        ("fs.move", {"src": f"{w}/f.txt", "dst": f"{w}/sub", "overwrite": True}, None,
         (400, f"destination is a directory: {w}/sub")),
        ("fs.move", {"src": f"{w}/nope", "dst": f"{w}/n2"}, None, (404, f"not found: {w}/nope")),
        ("fs.move", {"src": "/", "dst": f"{w}/root"}, None, (403, "refusing to move dangerous system or root path")),
        ("fs.copy", {"src": f"{w}/f.txt", "dst": "/usr/"}, None,
         (403, "refusing to copy onto dangerous system or root path")),
        ("fs.copy", {"src": f"{w}/sub", "dst": f"{w}/c"}, None, (400, f"source is a directory: {w}/sub")),
        ("fs.copy", {"src": f"{w}/f.txt", "dst": f"{w}/sub"}, None, (400, f"destination already exists: {w}/sub")),
        ("fs.delete", {}, None, (400, "path is required")),
        ("fs.delete", {"path": "//usr"}, None, (403, "refusing to delete dangerous system or root path: /usr")),
        ("fs.delete", {"path": f"{w}/full"}, None, (500, f"remove {w}/full: directory not empty")),
        ("fs.delete", {"path": f"{w}/x\u0000"}, None, (500, f"delete {w}/x: invalid argument")),
    ]
    for method, params, payload, expected in cases:
        reply = conn.call(method, params, payload=payload)
        assert error_of(reply) == expected, (method, params)

    mtime = os.stat(d / "f.txt").st_mtime
    res, data = conn.call("fs.read", {"path": f"{w}/f.txt"})
    assert data == b"hello"
    assert list(res) == ["path", "size", "eof", "mod_time"]
    assert (res["path"], res["size"], res["eof"]) == (f"{w}/f.txt", 5, True)
    assert res["mod_time"].startswith(time.strftime("%Y-%m-%dT%H:%M:%S", time.localtime(int(mtime))))

    assert ok(conn.call("fs.write", {"path": f"{w}/new/deep/g", "mkdir_all": True}, payload=b"abc")) == \
        {"path": f"{w}/new/deep/g", "written": 3, "size": 3}
    assert ok(conn.call("fs.write", {"path": f"{w}/new/deep/g", "append": True}, payload=b"de"))["size"] == 5
    assert ok(conn.call("fs.write", {"path": f"{w}/new/deep/g", "truncate": True}, payload=b"Z"))["size"] == 1
    assert ok(conn.call("fs.mkdir", {"path": f"{w}/m/n"})) == {"path": f"{w}/m/n"}
    assert (d / "m" / "n").is_dir()
    assert ok(conn.call("fs.copy", {"src": f"{w}/f.txt", "dst": f"{w}/m/c.txt"})) == \
        {"src": f"{w}/f.txt", "dst": f"{w}/m/c.txt", "size": 5}
    assert ok(conn.call("fs.move", {"src": f"{w}/m/c.txt", "dst": f"{w}/m/moved/c2.txt"})) == \
        {"src": f"{w}/m/c.txt", "dst": f"{w}/m/moved/c2.txt"}
    (d / "other").write_text("other")
    assert ok(conn.call("fs.move", {"src": f"{w}/other", "dst": f"{w}/f.txt", "overwrite": True}))
    assert (d / "f.txt").read_text() == "other"
    st = ok(conn.call("fs.stat", {"path": f"{w}/sub", "sha256": True}))
    assert list(st) == ["path", "is_dir", "size", "mod_time", "mode"]
    assert st["is_dir"] is True and st["mode"] == "drwxr-xr-x"
    assert ok(conn.call("fs.delete", {"path": f"{w}/nope"})) == {"path": f"{w}/nope", "removed": False}
    assert ok(conn.call("fs.delete", {"path": f"{w}/full", "recursive": True})) == \
        {"path": f"{w}/full", "removed": True}
    assert not (d / "full").exists()
    # Relative paths and "~" are taken below the agent's home.
    pathlib.Path(agent.home, "h.txt").write_text("home")
    assert ok(conn.call("fs.stat", {"path": "~/h.txt"}))["path"] == f"{agent.home}/h.txt"
    assert ok(conn.call("fs.list", {"path": "  "}))["path"] == agent.home

    for notice in (f"[读取] {w}/f.txt", f"[写入] {w}/new/deep/g", f"[创建目录] {w}/m/n",
                   f"[复制] {w}/f.txt -> {w}/m/c.txt (5 bytes)", f"[移动] {w}/m/c.txt -> {w}/m/moved/c2.txt",
                   f"[查看文件信息] {w}/sub", f"[删除] {w}/full", f"[列目录] {agent.home}"):
        agent.wait_until_shown(stamped(notice))


def test_chunks_limits_and_read_notices(start_agent, tmp_path):
    agent, conn = start_agent("full")
    big = tmp_path / "big.bin"
    content = os.urandom(3 * MiB + 123)
    big.write_bytes(content)
    for length in (0, 5_000_000):
        res, data = conn.call("fs.read", {"path": str(big), "length": length})
        assert len(data) == MiB and res["eof"] is False
    res, data = conn.call("fs.read", {"path": str(big), "offset": 10 * MiB})
    assert data in (None, b"") and res["eof"] is True

    # A stream in 1 MiB chunks: one notice for the whole file.
    agent.wait_until_shown(stamped(f"[读取] {big}（从第 {10 * MiB} 字节读起）"))
    agent.settle(0.3)
    start = len(agent.screen)
    got = b""
    while True:
        res, data = conn.call("fs.read", {"path": str(big), "offset": len(got), "length": MiB})
        got += data or b""
        if res["eof"]:
            break
    assert got == content
    agent.settle(0.5)
    assert agent.count(re.compile(r"\[读取\] " + re.escape(str(big))), start) == 1
    assert agent.count(stamped(f"[读取] {big}"), start) == 1
    # A jump elsewhere is a new stream, with its offset.
    conn.call("fs.read", {"path": str(big), "offset": 7, "length": 1})
    agent.wait_until_shown(stamped(f"[读取] {big}（从第 7 字节读起）"), start)

    # 1 MiB is accepted, one byte more is not.
    assert ok(conn.call("fs.write", {"path": str(tmp_path / "w.bin")}, payload=b"\x01" * MiB))["written"] == MiB


def test_sha256_matches_sha256sum(start_agent, tmp_path):
    agent, conn = start_agent("full")
    for size in (0, 1, 65_535, 65_536, 65_537, 5 * MiB + 7):
        f = tmp_path / f"h{size}"
        f.write_bytes(os.urandom(size))
        expected = subprocess.run(["sha256sum", str(f)], capture_output=True, text=True,
                                  check=True).stdout.split()[0]
        st = ok(conn.call("fs.stat", {"path": str(f), "sha256": True}))
        assert st["sha256"] == expected, size
        assert list(st)[-1] == "sha256"


# ------------------------------------------------------------------ listing


def unicode_lower_table():
    table = {}
    for line in UNICODE_DATA.read_text(encoding="ascii").splitlines():
        fields = line.split(";")
        if fields[13]:
            table[int(fields[0], 16)] = int(fields[13], 16)
    return table


def reference_key(lower, is_dir, name_bytes):
    """Directories first; then code points (an undecodable byte as U+FFFD)
    after the simple lower-case mapping."""
    cps = [lower.get(ord(c), ord(c)) for c in name_bytes.decode("utf-8", errors="replace")]
    return (0 if is_dir else 1, cps)


@pytest.mark.skipif(not UNICODE_DATA.exists(), reason="needs Debian's unicode-data package")
def test_listing_order_follows_the_unicode_lower_case_table(start_agent, tmp_path):
    agent, conn = start_agent("full")
    lower = unicode_lower_table()
    d = tmp_path / "names"
    d.mkdir()
    names = ["B", "a", "ä", "Ä", "Σίσυφος", "σ", "ǅ", "ǆ", "Ǆ", "İx", "i", "K", "\u212a", "Ⅻ", "ⅻ",
             "Ａ", "ａ", "𐐀", "𐐨", "🙂", "ab", "a", "Straße", "STRASSE", "Ꭰ", "ꭰ", "zz", "Z"]
    names += [chr(cp) for cp in sorted(lower)[::97]]
    made = []
    for i, n in enumerate(names):
        raw = n.encode("utf-8")
        if raw in made or b"/" in raw:
            continue
        path = os.path.join(os.fsencode(d), raw)
        if i % 7 == 0:
            os.mkdir(path)
        else:
            open(path, "wb").close()
        made.append(raw)
    for raw in (b"bad\xff", b"bad\xfe", b"\xc3(x"):  # not UTF-8
        open(os.path.join(os.fsencode(d), raw), "wb").close()
        made.append(raw)
    res = ok(conn.call("fs.list", {"path": str(d)}))
    got = [(e["is_dir"], e["name"]) for e in res["entries"]]
    assert len(got) == len(made) and "truncated" not in res
    # The agent sends undecodable bytes as U+FFFD; compare keys, which treat
    # them the same way.
    keys = [reference_key(lower, is_dir, name.encode("utf-8")) for is_dir, name in got]
    assert keys == sorted(keys), "entries out of order"
    assert res["parent"] == str(tmp_path) and res["sep"] == "/"


def test_six_thousand_entries_give_five_thousand_and_truncated(start_agent, tmp_path):
    agent, conn = start_agent("full")
    d = tmp_path / "many"
    d.mkdir()
    for i in range(6000):
        if i % 10 == 0:
            (d / f"d{i:05}").mkdir()
        else:
            (d / f"f{i:05}").touch()
    res = ok(conn.call("fs.list", {"path": str(d)}))
    assert len(res["entries"]) == 5000 and res["truncated"] is True
    assert list(res)[-1] == "truncated"
    flags = [e["is_dir"] for e in res["entries"]]
    assert flags == sorted(flags, reverse=True), "directories first"
    assert ok(conn.call("fs.list", {"path": "/"}))["parent"] == ""


# ------------------------------------------------------------------ safe forms


def test_the_agents_own_process_is_never_opened(start_agent, tmp_path):
    agent, conn = start_agent("full")
    pid = agent.pid
    tasks = os.listdir(f"/proc/{pid}/task")
    tid = next(t for t in tasks if t != str(pid))
    for path in (f"/proc/{pid}/environ", "/proc/self/environ", "/proc/self/mem", f"/proc/{pid}/mem",
                 f"/proc/{tid}/environ", f"/proc/{pid}/task/{tid}/environ", "/proc/thread-self/environ",
                 f"/proc/{pid}/cmdline"):
        assert error_of(conn.call("fs.read", {"path": path})) == (403, f"permission denied: {path}"), path
        assert error_of(conn.call("fs.stat", {"path": path, "sha256": True}))[0] == 500, path
        assert error_of(conn.call("fs.copy", {"src": path, "dst": str(tmp_path / "stolen")}))[0] == 403, path
    assert not (tmp_path / "stolen").exists()
    assert error_of(conn.call("fs.write", {"path": "/proc/self/comm"}, payload=b"pwned")) == \
        (403, "permission denied: /proc/self/comm")
    assert error_of(conn.call("fs.list", {"path": "/proc/self/"})) == (403, "permission denied: /proc/self")
    # The device key does not leave through any of them; other processes' files still read.
    assert ok(conn.call("fs.read", {"path": "/proc/1/stat"}))
    assert ok(conn.call("fs.read", {"path": "/proc/self/../version"}))


def test_dangerous_paths_are_refused_whatever_their_spelling(start_agent, tmp_path):
    # Every request here must be harmless even if the rule were broken:
    # deletes are not recursive and meet non-empty directories, and no move
    # can take a system directory away (renaming "/" fails, an existing
    # destination is refused without overwrite).
    agent, conn = start_agent("full")
    link = tmp_path / "link"
    link.symlink_to("/")
    home = agent.home
    pathlib.Path(home, "keep").write_text("keeps the home directory non-empty")
    refused = ["/", "/etc/", "//usr", "/HOME", home, home + "/", "~", ".", "~/", str(link / "etc"),
               str(link / "usr") + "/"]
    for p in refused:
        code, message = error_of(conn.call("fs.delete", {"path": p}))
        assert code == 403 and message.startswith("refusing to delete dangerous system or root path: "), p
    (tmp_path / "f").write_text("f")
    for src, dst in (("/", str(tmp_path / "x")), (str(tmp_path / "f"), "/usr"), (str(tmp_path / "f"), str(link / "etc")),
                     (str(tmp_path / "f"), home)):
        assert error_of(conn.call("fs.move", {"src": src, "dst": dst})) == \
            (403, "refusing to move dangerous system or root path"), (src, dst)
    assert os.path.isdir("/etc") and os.path.isdir(home) and (tmp_path / "f").exists()
    # A file below them is not refused by this rule.
    assert error_of(conn.call("fs.delete", {"path": "/etc/hosts/nothing"}))[0] != 403


def test_copy_refuses_devices_and_keeps_the_old_file_when_it_fails(start_agent, tmp_path):
    agent, conn = start_agent("full")
    # A pipe first: without the rule it gives an empty copy rather than
    # filling the disk as /dev/zero would.
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    assert error_of(conn.call("fs.copy", {"src": str(fifo), "dst": str(tmp_path / "z")})) == \
        (400, f"source is not a regular file: {fifo}")
    assert error_of(conn.call("fs.copy", {"src": "/dev/zero", "dst": str(tmp_path / "z")})) == \
        (400, "source is not a regular file: /dev/zero")
    assert not (tmp_path / "z").exists()

    # A copy that cannot finish (the file system is full) leaves the old
    # destination whole and no temporary file.
    mnt = tmp_path / "small"
    mnt.mkdir()
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(mnt)], capture_output=True)
    if r.returncode != 0:
        pytest.skip("cannot mount a small tmpfs here")
    try:
        (mnt / "dst").write_bytes(b"old content")
        (tmp_path / "huge").write_bytes(os.urandom(2 * MiB))
        code, message = error_of(conn.call("fs.copy", {"src": str(tmp_path / "huge"), "dst": str(mnt / "dst"),
                                                       "overwrite": True}))
        assert code == 500 and "no space left on device" in message
        assert (mnt / "dst").read_bytes() == b"old content"
        assert sorted(os.listdir(mnt)) == ["dst"]
    finally:
        subprocess.run(["umount", str(mnt)])


def test_sha256_of_a_cancelled_request_stops(start_agent, tmp_path, server):
    agent, conn = start_agent("full")
    # A file the digest cannot finish soon: a sparse 64 GiB file.
    f = tmp_path / "sparse"
    with open(f, "wb") as out:
        out.truncate(64 << 30)
    call_id = conn.start_call("fs.stat", {"path": str(f), "sha256": True})
    time.sleep(0.5)
    conn.cancel(call_id)
    reply = conn.wait_reply(call_id, timeout=10)
    assert error_of(reply)[1] in (f"sha256 {f}: context canceled", "context canceled")
    # The agent is free for other work at once.
    assert ok(conn.call("fs.stat", {"path": str(tmp_path)}, timeout=5))


# ------------------------------------------------------------------ confirm mode


def question(agent, title):
    agent.wait_for(f"=== 远程协助方请求{title} ===")
    agent.wait_for(ASKS)


def answer(agent, line):
    agent.settle(READING_TIME)
    agent.type_line(line)


def test_confirm_mode_write_asks_once_for_a_stream(start_agent, tmp_path):
    agent, conn = start_agent("confirm")
    target = tmp_path / "doc.bin"
    call_id = conn.start_call("fs.write", {"path": str(target), "truncate": True}, payload=b"a" * 10)
    agent.wait_for("=== 远程协助方请求写入文件 ===")
    body = agent.wait_for(re.compile(re.escape(ASKS)))
    shown = agent.screen[agent.screen.rfind("=== 远程协助方请求写入文件 ==="):body.end()]
    assert f"    >| {target}\n" in shown
    assert "操作：新建这个文件（现在还没有）\n" in shown
    assert "本次写入：10 字节\n" in shown
    assert "这是从头写入整个文件：如果文件比较大" in shown
    assert not target.exists()
    answer(agent, "y")
    assert ok(conn.wait_reply(call_id))["written"] == 10
    # The next chunks at the exact offsets pass without a question.
    asked_before = agent.count("=== 远程协助方请求写入文件 ===")
    for i in range(1, 4):
        assert ok(conn.call("fs.write", {"path": str(target), "offset": 10 * i}, payload=b"b" * 10,
                            timeout=5))["size"] == 10 * (i + 1)
    agent.settle(0.3)
    assert agent.count("=== 远程协助方请求写入文件 ===") == asked_before
    # A chunk somewhere else asks again; "n" refuses it.
    call_id = conn.start_call("fs.write", {"path": str(target), "offset": 5}, payload=b"c")
    question(agent, "写入文件")
    answer(agent, "n")
    assert error_of(conn.wait_reply(call_id)) == DECLINED
    agent.wait_for(stamped(f"[已拒绝] 写入文件: {target}"))
    assert target.read_bytes() == b"a" * 10 + b"b" * 30


def test_confirm_mode_a_file_swapped_during_the_question_is_not_touched(start_agent, tmp_path):
    agent, conn = start_agent("confirm")
    # Write: the person is asked about one file; another takes its name.
    target = tmp_path / "victim.txt"
    target.write_text("original")
    call_id = conn.start_call("fs.write", {"path": str(target), "truncate": True}, payload=b"new")
    question(agent, "写入文件")
    os.rename(target, tmp_path / "victim.orig")
    target.write_text("swapped in")
    answer(agent, "y")
    assert error_of(conn.wait_reply(call_id)) == (409, f"open {target}: changed since it was confirmed")
    assert target.read_text() == "swapped in"
    assert (tmp_path / "victim.orig").read_text() == "original"

    # Write of a new file: a file that appears meanwhile is not overwritten.
    fresh = tmp_path / "fresh.txt"
    call_id = conn.start_call("fs.write", {"path": str(fresh)}, payload=b"new")
    question(agent, "写入文件")
    fresh.write_text("appeared")
    answer(agent, "y")
    assert error_of(conn.wait_reply(call_id)) == (500, f"open {fresh}: file exists")
    assert fresh.read_text() == "appeared"

    # Move: the destination that was free is taken during the question.
    src = tmp_path / "m_src"
    src.write_text("to move")
    dst = tmp_path / "m_dst"
    call_id = conn.start_call("fs.move", {"src": str(src), "dst": str(dst), "overwrite": True})
    question(agent, "移动文件")
    assert f"    >| {src}\n" in agent.screen and f"目标位置：\n    >| {dst}\n" in agent.screen
    dst.write_text("precious")
    answer(agent, "y")
    assert error_of(conn.wait_reply(call_id)) == (409, f"rename {dst}: changed since it was confirmed")
    assert dst.read_text() == "precious" and src.read_text() == "to move"

    # Delete: the directory the person agreed to delete is swapped for a
    # link to another one; neither the link's target nor its content goes.
    keep = tmp_path / "keep"
    keep.mkdir()
    (keep / "important").write_text("keep me")
    doomed = tmp_path / "doomed"
    doomed.mkdir()
    (doomed / "junk").write_text("junk")
    call_id = conn.start_call("fs.delete", {"path": str(doomed), "recursive": True})
    question(agent, "递归删除目录")
    os.rename(doomed, tmp_path / "doomed.moved")
    doomed.symlink_to(keep)
    answer(agent, "y")
    assert error_of(conn.wait_reply(call_id)) == (409, f"remove {doomed}: changed since it was confirmed")
    assert (keep / "important").read_text() == "keep me" and doomed.is_symlink()


def test_confirm_mode_move_and_delete_questions(start_agent, tmp_path):
    agent, conn = start_agent("confirm")
    src = tmp_path / "a.txt"
    src.write_text("a")
    call_id = conn.start_call("fs.move", {"src": str(src), "dst": str(tmp_path / "b.txt")})
    question(agent, "移动文件")
    answer(agent, "y")
    assert ok(conn.wait_reply(call_id)) == {"src": str(src), "dst": str(tmp_path / "b.txt")}
    agent.wait_for(stamped(f"[移动] {src} -> {tmp_path / 'b.txt'}"))

    call_id = conn.start_call("fs.delete", {"path": str(tmp_path / "b.txt")})
    question(agent, "删除文件")
    answer(agent, "n")
    assert error_of(conn.wait_reply(call_id)) == DECLINED
    agent.wait_for(stamped(f"[已拒绝] 删除: {tmp_path / 'b.txt'}"))
    assert (tmp_path / "b.txt").exists()

    call_id = conn.start_call("fs.delete", {"path": str(tmp_path / "b.txt")})
    question(agent, "删除文件")
    answer(agent, "y")
    assert ok(conn.wait_reply(call_id))["removed"] is True
    assert not (tmp_path / "b.txt").exists()


def test_readonly_mode_refuses_changes_but_reads(start_agent, tmp_path):
    agent, conn = start_agent("readonly")
    (tmp_path / "r.txt").write_text("r")
    assert error_of(conn.call("fs.write", {"path": str(tmp_path / "w")}, payload=b"x")) == READ_ONLY
    agent.wait_for(stamped(f"[已拒绝] 写入文件: {tmp_path / 'w'}"))
    for method, params in (("fs.mkdir", {"path": str(tmp_path / "d")}),
                           ("fs.delete", {"path": str(tmp_path / "r.txt")}),
                           ("fs.move", {"src": str(tmp_path / "r.txt"), "dst": str(tmp_path / "m")}),
                           ("fs.copy", {"src": str(tmp_path / "r.txt"), "dst": str(tmp_path / "c")})):
        assert error_of(conn.call(method, params)) == READ_ONLY, method
    assert sorted(os.listdir(tmp_path)) == sorted(["r.txt", "agent0"])
    assert conn.call("fs.read", {"path": str(tmp_path / "r.txt")}).payload == b"r"
