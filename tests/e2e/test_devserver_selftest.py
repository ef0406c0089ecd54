"""Tests of the dev server itself, driven by a tiny agent-side client."""
import json
import os
import socket
import ssl
import struct
import threading
import time

import pexpect
import pytest

from devserver_fixture import _TOOLS, device_key, devserver, devserver_tls  # noqa: F401
from tolvexdev import protocol
from tolvexdev.fake_agent import ClosedByServer, FakeAgent, HandshakeRefused
from tolvexdev.protocol import OP_BINARY, OP_CLOSE, OP_PING, OP_PONG, OP_TEXT
from tolvexdev.server import AgentGone, DevServer, DevServerError


def connect(server, key=None, **kw) -> FakeAgent:
    return FakeAgent.connect(server.port, server.device_key if key is None else key, **kw)


# ------------------------------------------------------------------ protocol

@pytest.mark.parametrize("frame, error", [
    (b"", "bad binary frame: too short"),
    (b"\x00\x00\x00", "bad binary frame: too short"),
    (b"\x00\x00\x00\x00{}", "bad binary frame: header length out of range"),
    (b"\x00\x00\x00\x03{}", "bad binary frame: header length out of range"),
])
def test_bad_binary_frames_are_refused(frame, error):
    with pytest.raises(protocol.ProtocolError, match=error):
        protocol.decode_binary_frame(frame)


def test_binary_frame_layout():
    frame = protocol.encode_message({"id": 3, "result": {}}, b"\x00\xffdata")
    assert frame == b'\x00\x00\x00\x14{"id":3,"result":{}}\x00\xffdata'
    assert protocol.decode_binary_frame(frame) == (b'{"id":3,"result":{}}', b"\x00\xffdata")
    # An empty payload still travels in a binary frame.
    assert protocol.decode_binary_frame(protocol.encode_message({"a": 1}, b"")) == (b'{"a":1}', b"")


@pytest.mark.parametrize("text, kind, msg_id", [
    ('{"id":7,"method":"hello","params":{}}', "call", 7),
    ('{"method":"screen.push"}', "notification", 0),
    ('{"id":0,"method":"x"}', "notification", 0),
    ('{"id":-2,"method":"x"}', "notification", 0),
    ('{"id":1.5,"method":"x"}', "notification", 0),
    ('{"id":"4","method":"x"}', "notification", 0),
    ('{"id":9,"result":null}', "answer", 9),
    ('{"id":9,"error":{"code":404,"message":"unknown method: x"}}', "answer", 9),
])
def test_message_kinds(text, kind, msg_id):
    msg = protocol.parse_message(text)
    assert (msg.kind, msg.id) == (kind, msg_id)


@pytest.mark.parametrize("text", ["[1]", "nope", '"x"'])
def test_non_object_messages_are_refused(text):
    with pytest.raises(protocol.ProtocolError):
        protocol.parse_message(text)


@pytest.mark.parametrize("length, header", [
    (125, b"\x81\x7d"), (126, b"\x81\x7e\x00\x7e"), (65535, b"\x81\x7e\xff\xff"),
    (65536, b"\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00"),
])
def test_frame_length_forms(length, header):
    assert protocol.encode_frame(OP_TEXT, b"a" * length)[:len(header)] == header


# ------------------------------------------------------------------ hello

def test_hello_exchange_and_scripted_answers(devserver):
    with connect(devserver) as agent:
        answer = agent.hello({"id": "123456789", "hostname": "box"})
        assert answer.result == {"server_version": "devserver"}
        conn = devserver.wait_for_agent(timeout=5)
        assert conn.hello_params == {"id": "123456789", "hostname": "box"}
        assert conn.key_hint == protocol.key_hint(devserver.device_key)

    devserver.set_hello_answer(result={"uninstall": True, "settings": True})
    with connect(devserver) as agent:
        assert agent.hello().result == {"uninstall": True, "settings": True}

    devserver.set_hello_answer(error=(403, "device disabled"))
    with connect(devserver) as agent:
        assert agent.hello().obj == {"id": 1, "error": {"code": 403, "message": "device disabled"}}

    devserver.set_hello_answer(silent=True)
    with connect(devserver) as agent:
        agent.call("hello", {})
        agent.settimeout(0.5)
        with pytest.raises(socket.timeout):
            agent.recv()
        conn = devserver.wait_for_agent(timeout=5, hello=False)
        assert conn.hello is not None and not conn.hello_answered


def test_wait_for_agent_after_an_earlier_connection(devserver):
    with connect(devserver) as first:
        first.hello()
        conn1 = devserver.wait_for_agent(timeout=5)
    conn1.wait_closed(5)
    with pytest.raises(TimeoutError):
        devserver.wait_for_agent(timeout=0.3, after=conn1)
    with connect(devserver) as second:
        second.hello()
        conn2 = devserver.wait_for_agent(timeout=5, after=conn1)
        assert conn2.seq == conn1.seq + 1 and devserver.agent is conn2


def test_agent_calls_get_default_or_scripted_answers(devserver):
    devserver.set_call_answer("settings.report", error=(500, "boom"))
    with connect(devserver) as agent:
        agent.hello()
        call_id = agent.call("session.event", {"type": "mode"})
        assert agent.recv_message().obj == {"id": call_id, "result": {}}
        call_id = agent.call("settings.report", {})
        assert agent.recv_message().error == {"code": 500, "message": "boom"}
        conn = devserver.wait_for_agent(timeout=5)
        assert conn.wait_agent_call("session.event", 5).params == {"type": "mode"}


# ------------------------------------------------------------------ calls

def test_call_answer_with_exact_wire_bytes(devserver):
    with connect(devserver) as agent:
        agent.hello()
        call_id = devserver.start_call("fs.list", {"path": "/tmp"})
        opcode, data = agent.recv()
        assert (opcode, data) == (OP_TEXT, b'{"id":1,"method":"fs.list","params":{"path":"/tmp"}}')
        agent.answer(call_id, {"entries": []})
        value, payload = devserver.wait_reply(call_id, 5)
        assert (value, payload) == ({"entries": []}, None)


def test_call_with_payloads_both_ways(devserver):
    data = bytes(range(256)) * 300
    with connect(devserver) as agent:
        agent.hello()
        box = {}
        t = threading.Thread(target=lambda: box.update(
            reply=devserver.call("fs.write", {"path": "/x"}, timeout=10, payload=data)))
        t.start()
        opcode, frame = agent.recv()
        assert opcode == OP_BINARY
        header, payload = protocol.decode_binary_frame(frame)
        assert json.loads(header) == {"id": 1, "method": "fs.write", "params": {"path": "/x"}}
        assert payload == data
        agent.answer(1, {"written": len(data)}, payload=data[:1000])
        t.join(10)
        reply = box["reply"]
        assert reply.ok and reply.result == {"written": len(data)}
        assert reply.payload == data[:1000]


def test_error_answer_unpacks_as_error(devserver):
    with connect(devserver) as agent:
        agent.hello()
        call_id = devserver.start_call("nope")
        agent.recv()
        agent.answer_error(call_id, 404, "unknown method: nope")
        reply = devserver.wait_reply(call_id, 5)
        value, payload = reply
        assert not reply.ok and value == {"code": 404, "message": "unknown method: nope"}
        assert payload is None


def test_cancel_and_notifications(devserver):
    with connect(devserver) as agent:
        agent.hello()
        call_id = devserver.start_call("exec", {"command": "sleep 60"})
        agent.recv()
        devserver.cancel(call_id)
        assert agent.recv_message().obj == {"method": "$/cancel", "params": {"id": call_id}}
        devserver.notify("screen.ack", {"stream": "s1"})
        assert agent.recv_message().obj == {"method": "screen.ack", "params": {"stream": "s1"}}
        agent.send_json({"method": "screen.push", "params": {"seq": 1}}, b"\xff\xd8jpeg")
        note = devserver.agent.wait_notification("screen.push", 5)
        assert note.params == {"seq": 1} and note.payload == b"\xff\xd8jpeg"
        agent.answer_error(call_id, 499, "cancelled")
        assert devserver.wait_reply(call_id, 5).error["code"] == 499


def test_timeouts_late_answers_and_gone_agents(devserver):
    with connect(devserver) as agent:
        agent.hello()
        conn = devserver.agent
        with pytest.raises(TimeoutError):
            devserver.call("sys.stats", timeout=0.2)
        agent.recv()
        agent.answer(1, {})
        deadline = time.monotonic() + 5
        while not conn.stray_answers and time.monotonic() < deadline:
            time.sleep(0.01)
        assert [m.id for m in conn.stray_answers] == [1]
        call_id = devserver.start_call("sys.stats")
    with pytest.raises(AgentGone):
        conn.wait_reply(call_id, 5)
    with pytest.raises(AgentGone):
        conn.call("sys.stats")
    with pytest.raises(DevServerError):
        devserver.agent


def test_malformed_frames_from_the_agent_are_recorded(devserver):
    devserver.expect_violations = True
    with connect(devserver) as agent:
        agent.hello()
        agent.send_frame(OP_BINARY, b"\x00\x00")
        agent.send_frame(OP_BINARY, b"\x00\x00\x00\x00{}")
        agent.send_frame(OP_TEXT, b"[]")
        conn = devserver.agent
        deadline = time.monotonic() + 5
        while len(conn.violations) < 3 and time.monotonic() < deadline:
            time.sleep(0.01)
        assert conn.violations == ["bad binary frame: too short",
                                   "bad binary frame: header length out of range",
                                   "not a JSON object"]


# ------------------------------------------------------------------ keys

@pytest.mark.parametrize("mode, status, marker, reason, ctype", [
    ("header", 401, "1", None, "application/json"),
    ("deleted", 401, "1", "deleted", "application/json"),
    ("json", 403, None, None, "application/json"),
    ("json-chunked", 401, None, None, "application/json"),
    ("intermediary", 401, None, None, "text/html"),
])
def test_key_rejection_forms(devserver, mode, status, marker, reason, ctype):
    devserver.reject_key(mode, status)
    with pytest.raises(HandshakeRefused) as refused:
        connect(devserver)
    r = refused.value
    assert r.status == status
    assert r.headers.get("x-tolvex-key-rejected") == marker
    assert r.headers.get("x-tolvex-key-reason") == reason
    assert r.headers["content-type"] == ctype
    if mode == "intermediary":
        assert b"<html>" in r.body
    else:
        assert json.loads(r.body) == {"error": "invalid device key"}
    if mode == "json-chunked":
        assert r.headers["transfer-encoding"] == "chunked"
    assert devserver.attempts()[-1].outcome == f"rejected:{mode}"


def test_unknown_missing_and_restored_keys(devserver):
    for key in ("wrong-key-0123456789", ""):
        with pytest.raises(HandshakeRefused) as refused:
            FakeAgent.connect(devserver.port, key or None)
        assert refused.value.status == 401
        assert refused.value.headers["x-tolvex-key-rejected"] == "1"
    devserver.reject_key("deleted")
    with pytest.raises(HandshakeRefused):
        connect(devserver)
    devserver.reject_key(None)
    with connect(devserver) as agent:
        agent.hello()
    outcomes = [a.outcome for a in devserver.attempts()]
    assert outcomes == ["rejected:header", "rejected:header", "rejected:deleted", "accepted"]
    times = devserver.attempt_times()
    assert times == sorted(times)
    assert devserver.attempts()[0].key_hint == "...6789"


def test_wrong_path_is_not_found_and_query_is_kept(devserver):
    with pytest.raises(HandshakeRefused) as refused:
        connect(devserver, path="/ws/other")
    assert refused.value.status == 404
    with connect(devserver, path="/ws/agent?v=2") as agent:
        agent.hello()
        assert devserver.agent.path == "/ws/agent?v=2"


def test_rejection_body_can_come_late(devserver):
    devserver.reject_key("json", 401, body_delay=0.4)
    sock = socket.create_connection(("127.0.0.1", devserver.port), timeout=5)
    with sock:
        sock.sendall(b"GET /ws/agent HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n"
                     b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                     b"Sec-WebSocket-Version: 13\r\n\r\n")
        start = time.monotonic()
        head = b""
        while b"\r\n\r\n" not in head:
            head += sock.recv(4096)
        head_at = time.monotonic() - start
        rest = head.partition(b"\r\n\r\n")[2]
        while len(rest) < len(b'{"error":"invalid device key"}'):
            rest += sock.recv(4096)
        body_at = time.monotonic() - start
    assert head_at < 0.3 and body_at >= 0.35


def test_raw_handshake_answer(devserver):
    devserver.set_raw_handshake(lambda key: protocol.switching_protocols("d3Jvbmc="))
    with pytest.raises(HandshakeRefused) as refused:
        connect(devserver)
    assert refused.value.status == 101
    devserver.set_raw_handshake(lambda key: protocol.switching_protocols(protocol.accept_value(key)))
    connect(devserver).close()  # a correct accept value passes the client's check
    assert [a.outcome for a in devserver.attempts()] == ["raw", "raw"]


# ------------------------------------------------------------------ closing

def test_close_with_device_deleted(devserver):
    with connect(devserver) as agent:
        agent.hello()
        conn = devserver.agent
        t = threading.Thread(target=devserver.close_with, args=(protocol.CLOSE_DEVICE_DELETED,))
        t.start()
        with pytest.raises(ClosedByServer) as closed:
            agent.recv()
        assert closed.value.code == 4010 and closed.value.reason == ""
        agent.close()  # as the agent does after echoing the close frame
        t.join(10)
        conn.wait_closed(5)
        assert conn.close_code == 4010 and conn.closed_at >= conn.opened_at


def test_drop_ends_without_close_frame(devserver):
    with connect(devserver) as agent:
        agent.hello()
        devserver.agent.drop()
        with pytest.raises(ConnectionError, match="closed by the server"):
            agent.recv()


# ------------------------------------------------------------------ raw hooks

def test_raw_frames_and_stalled_reading(devserver):
    with connect(devserver) as agent:
        agent.hello()
        conn = devserver.agent
        bad = protocol.encode_frame(OP_TEXT, b"", rsv=4, length=5 * 1024 * 1024)
        conn.send_raw_bytes(bad)
        assert agent._read_exact(len(bad)) == bad
        conn.send_raw_binary(b"\x00\x00\x00\x00")
        assert agent.recv() == (OP_BINARY, b"\x00\x00\x00\x00")
        conn.send_raw_text('{"id":1.5,"method":"fs.list"}')
        assert agent.recv() == (OP_TEXT, b'{"id":1.5,"method":"fs.list"}')

        conn.pause_reading()
        time.sleep(0.1)
        agent.send_frame(OP_PING, b"p1")
        agent.settimeout(0.4)
        with pytest.raises(socket.timeout):
            agent.recv_frame()
        conn.resume_reading()
        agent.settimeout(5)
        assert agent.recv_frame() == (True, OP_PONG, b"p1")


def test_agent_side_close_code_is_recorded(devserver):
    with connect(devserver) as agent:
        agent.hello()
        conn = devserver.agent
        agent.send_frame(OP_CLOSE, struct.pack(">H", 1001))
        assert agent.recv_frame()[1] == OP_CLOSE
    conn.wait_closed(5)
    assert conn.close_code == 1001


# ------------------------------------------------------------------ TLS, console

def test_tls(devserver_tls):
    ctx = ssl.create_default_context(cafile=devserver_tls.pki.ca_cert)
    assert devserver_tls.url.startswith("wss://127.0.0.1:")
    with connect(devserver_tls, tls=ctx) as agent:
        assert agent.hello().result == {"server_version": "devserver"}
    with pytest.raises(ssl.SSLError):
        connect(devserver_tls, tls=ssl.create_default_context())


def test_only_loopback_addresses():
    with pytest.raises(DevServerError):
        DevServer(["k"], host="0.0.0.0")


def test_console_program(tmp_path):
    key = "console-key-0123456789"
    child = pexpect.spawn("/usr/bin/python3", [str(_TOOLS / "devserver.py"), "--port", "0",
                                               "--key", key], encoding="utf-8", timeout=10,
                          env={**os.environ, "PYTHONUNBUFFERED": "1"})
    try:
        child.expect(r"listening on ws://127\.0\.0\.1:(\d+)/ws/agent")
        port = int(child.match.group(1))
        child.expect("-DTOLVEX_DEFAULT_SERVER=http://127.0.0.1:%d" % port)
        child.expect("quit")
        with FakeAgent.connect(port, key) as agent:
            agent.hello({"id": "987654321", "hostname": "box\x1b[2J",
                         "secret": "0123456789abcdef0123456789abcdef0123456789abcdef"})
            # The device secret is cut to its last 4 characters, like keys.
            child.expect(r"\[#1\] hello (.*)\r?\n")
            assert '"secret":"...cdef"' in child.match.group(1)
            assert "0123456789abcdef" not in child.match.group(1)
            child.sendline("agents")
            # The escape sequence the agent sent is shown, not obeyed.
            child.expect(r"\*#1 key \.\.\.6789 id 987654321 host box\\u001b\[2J open")
            child.sendline('call sys.stats {"x":1}')
            child.expect("sent call 1 sys.stats")
            msg = agent.recv_message()
            assert msg.obj == {"id": 1, "method": "sys.stats", "params": {"x": 1}}
            child.sendline("cancel 1")
            assert agent.recv_message().method == "$/cancel"
            agent.answer(1, {"v": 1}, payload=b"abc")
            child.expect(r"answer 1: \{\"v\":1\} \[\+3 payload bytes")
            child.sendline(f"save 1 {tmp_path}/p.bin")
            child.expect("wrote 3 bytes")
            assert (tmp_path / "p.bin").read_bytes() == b"abc"
            child.sendline("close 4010")
            with pytest.raises(ClosedByServer) as closed:
                agent.recv()
            assert closed.value.code == 4010
        child.expect(r"\[#1\] connection ended")
        child.sendline("quit")
        child.expect(pexpect.EOF)
    finally:
        child.close()
    assert child.exitstatus == 0, child.before
