"""Chunked uploads with the real agent, driven by the dev server: chunks
written into a part file with fs.write, then fs.commit (with and without a
digest, onto a new or an existing name, in each mode) and fs.discard; and
the start-up clean-up of the parts a cut-off upload left behind."""
import hashlib
import os
import shutil
import signal
import subprocess
import time

import pytest

from agent_runner import AgentStarter, build_trusts_test_key, signed_copy
from devserver_fixture import devserver, device_key  # noqa: F401

READ_ONLY = (403, "this device is in read-only mode: only reading files, listing directories and "
                  "screenshots are allowed")
ASKS = "允许吗？[y/N] "
READING_TIME = 1.2


@pytest.fixture
def program(agent_bin, devserver, tmp_path):  # noqa: F811
    if not build_trusts_test_key(agent_bin):
        pytest.skip("the build does not trust the test marker key")
    directory = tmp_path / "program"
    directory.mkdir()
    return signed_copy(agent_bin, devserver.url, directory)


@pytest.fixture
def starter(program, devserver, tmp_path):  # noqa: F811
    s = AgentStarter(program, devserver, tmp_path)
    yield s
    s.finish()


def error_of(reply):
    assert not reply.ok, f"expected an error, got {reply.result!r}"
    return reply.error["code"], reply.error["message"]


def upload(conn, part, data, chunk=300_000):
    """Writes data into part in chunks, as the server does."""
    for offset in range(0, len(data), chunk):
        reply = conn.call("fs.write", {"path": str(part), "offset": offset, "truncate": offset == 0},
                          payload=data[offset:offset + chunk])
        assert reply.ok, reply.error


def test_commit_checks_the_digest_and_renames_the_part(starter, tmp_path):
    agent, conn = starter.start("full")
    data = os.urandom(1_000_000)
    part = tmp_path / ".report.bin.0a1b2c3d.tolvex-part"
    final = tmp_path / "report.bin"
    upload(conn, part, data)
    digest = hashlib.sha256(data).hexdigest()
    reply = conn.call("fs.commit", {"path": str(part), "sha256": digest})
    assert reply.ok, reply.error
    assert reply.result["path"] == str(final) and reply.result["size"] == len(data)
    assert reply.result["sha256"] == digest
    assert final.read_bytes() == data and not part.exists()
    agent.wait_for(f"[写入完成] {final}")

    # A wrong digest removes the part: the server must upload again.
    upload(conn, part, b"other bytes")
    wrong = "0" * 64
    assert error_of(conn.call("fs.commit", {"path": str(part), "sha256": wrong, "overwrite": True})) == (
        422, f"sha256 mismatch: expected {wrong}, got {hashlib.sha256(b'other bytes').hexdigest()} "
             "(part file removed)")
    assert not part.exists() and final.read_bytes() == data
    agent.wait_for(f"[校验失败] 临时文件 sha256 不一致，已删除 {part}")


def test_commit_and_discard_refusals(starter, tmp_path):
    agent, conn = starter.start("full")
    part = tmp_path / ".x.0123abcd.tolvex-part"
    final = tmp_path / "x"
    final.write_text("old")
    upload(conn, part, b"new")
    (tmp_path / ".dir.0123abcd.tolvex-part").mkdir()
    (tmp_path / "d").mkdir()
    (tmp_path / ".d.0123abcd.tolvex-part").write_text("d")
    link = tmp_path / ".l.0123abcd.tolvex-part"
    link.symlink_to(part)
    cases = [
        ({"path": str(part), "sha256": "ABC"}, (400, "bad sha256: expected 64 lowercase hex characters")),
        ({"path": str(final)}, (400, f"not an upload part file: {final}")),
        ({"path": str(tmp_path / ".y.0123abcd.tolvex-part")},
         (404, f"not found: {tmp_path / '.y.0123abcd.tolvex-part'}")),
        ({"path": str(tmp_path / ".dir.0123abcd.tolvex-part")},
         (400, f"not a regular file: {tmp_path / '.dir.0123abcd.tolvex-part'}")),
        ({"path": str(link)}, (400, f"not a regular file: {link}")),
        ({"path": str(tmp_path / ".d.0123abcd.tolvex-part")}, (400, f"is a directory: {tmp_path / 'd'}")),
        # An existing target without overwrite is refused before any digest is computed.
        ({"path": str(part), "sha256": "0" * 64}, (400, f"target already exists: {final}")),
    ]
    for params, expected in cases:
        assert error_of(conn.call("fs.commit", params)) == expected, params
    assert part.read_bytes() == b"new" and final.read_text() == "old"

    reply = conn.call("fs.commit", {"path": str(part), "overwrite": True})
    assert reply.ok, reply.error
    assert final.read_text() == "new"

    gone = conn.call("fs.discard", {"path": str(part)})
    assert gone.result == {"path": str(part), "removed": False}
    upload(conn, part, b"abandoned")
    reply = conn.call("fs.discard", {"path": str(part)})
    assert reply.result == {"path": str(part), "removed": True} and not part.exists()
    agent.wait_for(f"[已取消] 删除没传完的临时文件 {part}")


def test_confirm_mode_asks_only_before_replacing(starter, tmp_path):
    agent, conn = starter.start("confirm")
    part = tmp_path / ".new.txt.0123abcd.tolvex-part"
    part.write_bytes(b"fresh")  # written by the technician earlier, as far as the commit knows
    reply = conn.call("fs.commit", {"path": str(part)})
    assert reply.ok, reply.error  # a new name asks nothing
    assert (tmp_path / "new.txt").read_bytes() == b"fresh"

    part.write_bytes(b"fresher")
    os.chmod(tmp_path / "new.txt", 0o640)
    call_id = conn.start_call("fs.commit", {"path": str(part), "overwrite": True})
    agent.wait_for("用上传好的文件替换上面带“>|”的那个已有的文件")
    agent.wait_for(ASKS)
    agent.settle(READING_TIME)
    agent.type_line("y")
    reply = conn.wait_reply(call_id, timeout=15)
    assert reply.ok, reply.error
    assert (tmp_path / "new.txt").read_bytes() == b"fresher"
    assert os.stat(tmp_path / "new.txt").st_mode & 0o777 == 0o640, "the replaced file's mode carries over"


def test_readonly_refuses_commit_and_discard(starter, tmp_path):
    agent, conn = starter.start("readonly")
    part = tmp_path / ".r.0123abcd.tolvex-part"
    part.write_text("r")
    (tmp_path / "r").write_text("old")
    assert error_of(conn.call("fs.commit", {"path": str(part), "overwrite": True})) == READ_ONLY
    assert error_of(conn.call("fs.discard", {"path": str(part)})) == READ_ONLY
    agent.wait_for(f"[已拒绝] 替换文件: {tmp_path / 'r'}")
    assert part.exists()


def test_start_up_deletes_listed_parts_older_than_half_an_hour(program, devserver, tmp_path):  # noqa: F811
    # The parts list lives beside the state file: start once to learn where.
    first = AgentStarter(program, devserver, tmp_path / "first")
    agent, conn = first.start("full")
    old = tmp_path / ".old.bin.0123abcd.tolvex-part"
    young = tmp_path / ".young.bin.0123abcd.tolvex-part"
    upload(conn, old, b"old")
    upload(conn, young, b"young")
    home = agent.home
    first.finish()
    lists = [os.path.join(d, "tolvex-parts.list") for d, _, files in os.walk(home) if "tolvex-parts.list" in files]
    assert len(lists) == 1, lists
    assert open(lists[0]).read() == f"{old}\n{young}\n"
    an_hour_ago = time.time() - 3600
    os.utime(old, (an_hour_ago, an_hour_ago))

    # The same HOME again: the agent's state file and parts list are found there.
    again = AgentStarter(program, devserver, tmp_path / "again")
    again.base.mkdir()
    os.symlink(os.path.dirname(home), again.base / "agent0")
    agent, _ = again.start("full")
    agent.wait_for(f"[启动清理] 删除过期临时文件 {old}")
    assert not old.exists() and young.exists()
    again.finish()


MiB = 1024 * 1024


def sha256sum(path):
    out = subprocess.run(["sha256sum", str(path)], check=True, capture_output=True, text=True).stdout
    return out.split()[0]


def test_a_large_upload_in_pieces_commits_with_the_digest_of_sha256sum(starter, tmp_path):
    agent, conn = starter.start("full")
    source = tmp_path / "source.bin"
    with open(source, "wb") as f:
        for _ in range(64):
            f.write(os.urandom(MiB))
    part = tmp_path / ".large.bin.0a1b2c3d.tolvex-part"
    final = tmp_path / "large.bin"
    with open(source, "rb") as f:
        for offset in range(0, 64 * MiB, MiB):
            reply = conn.call("fs.write", {"path": str(part), "offset": offset, "truncate": offset == 0},
                              payload=f.read(MiB), timeout=30)
            assert reply.ok, reply.error
    digest = sha256sum(source)
    reply = conn.call("fs.commit", {"path": str(part), "sha256": digest}, timeout=120)
    assert reply.ok, reply.error
    assert reply.result["sha256"] == digest and reply.result["size"] == 64 * MiB
    assert sha256sum(final) == digest and not part.exists()


def test_commit_syncs_the_part_before_the_rename_and_the_directory_after(starter, tmp_path):
    if shutil.which("strace") is None:
        pytest.skip("needs strace")
    agent, conn = starter.start("full")
    directory = tmp_path / "target"
    directory.mkdir()
    part = directory / ".synced.bin.0a1b2c3d.tolvex-part"
    final = directory / "synced.bin"
    upload(conn, part, b"synced bytes")
    trace = tmp_path / "strace.out"
    tracer = subprocess.Popen(["strace", "-f", "-y", "-qq", "-o", str(trace), "-p", str(agent.pid),
                               "-e", "trace=fsync,fdatasync,rename,renameat,renameat2"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        # Attached once the agent's threads show as traced.
        deadline = time.monotonic() + 10
        while True:
            with open(f"/proc/{agent.pid}/status") as f:
                if any(line.startswith("TracerPid:") and line.split()[1] != "0" for line in f):
                    break
            if tracer.poll() is not None:
                pytest.skip(f"strace cannot attach to the agent: {tracer.stderr.read().strip()}")
            assert time.monotonic() < deadline, "strace did not attach"
            time.sleep(0.05)
        reply = conn.call("fs.commit", {"path": str(part)})
        assert reply.ok, reply.error
    finally:
        tracer.send_signal(signal.SIGINT)
        tracer.wait(10)
    lines = trace.read_text().splitlines()
    calls = [line.split(None, 1)[1] if line.split(None, 1)[0].isdigit() else line for line in lines]

    def index_of(predicate, what):
        found = [i for i, c in enumerate(calls) if predicate(c)]
        assert found, f"no {what} in:\n" + "\n".join(lines)
        return found

    part_sync = index_of(lambda c: c.startswith("fsync(") and f"<{part}>)" in c and " = 0" in c,
                         "fsync of the part")
    renamed = index_of(lambda c: c.startswith("rename") and part.name in c and final.name in c and " = 0" in c,
                       "rename of the part")
    dir_sync = index_of(lambda c: c.startswith("fsync(") and f"<{directory}>" in c and " = 0" in c,
                        "fsync of the directory")
    assert len(renamed) == 1
    assert any(i < renamed[0] for i in part_sync), "the part was not synced before the rename"
    assert any(i > renamed[0] for i in dir_sync), "the directory was not synced after the rename"
    assert final.read_bytes() == b"synced bytes"


def test_a_target_replaced_during_the_question_is_not_overwritten(starter, tmp_path):
    agent, conn = starter.start("confirm")
    part = tmp_path / ".doc.txt.0123abcd.tolvex-part"
    final = tmp_path / "doc.txt"
    final.write_text("shown in the question")
    part.write_bytes(b"uploaded")
    call_id = conn.start_call("fs.commit", {"path": str(part), "overwrite": True})
    agent.wait_for("用上传好的文件替换上面带“>|”的那个已有的文件")
    agent.wait_for(ASKS)
    # Someone else puts a new file at the name while the person reads.
    newer = tmp_path / "doc.txt.newer"
    newer.write_text("written during the question")
    os.rename(newer, final)
    agent.settle(READING_TIME)
    agent.type_line("y")
    reply = conn.wait_reply(call_id, timeout=15)
    code, message = error_of(reply)
    assert "changed since it was confirmed" in message, (code, message)
    assert final.read_text() == "written during the question"
    assert part.read_bytes() == b"uploaded"


def test_a_private_target_stays_private_after_a_replacing_commit(starter, tmp_path):
    agent, conn = starter.start("full")
    final = tmp_path / "secret.txt"
    final.write_text("old secret")
    os.chmod(final, 0o600)
    part = tmp_path / ".secret.txt.0123abcd.tolvex-part"
    part.write_bytes(b"new secret")
    os.chmod(part, 0o644)  # a part put there by other means, readable by all
    reply = conn.call("fs.commit", {"path": str(part), "overwrite": True})
    assert reply.ok, reply.error
    assert final.read_bytes() == b"new secret"
    assert os.stat(final).st_mode & 0o777 == 0o600
