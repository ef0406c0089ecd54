"""A tiny blocking client that speaks the agent's side of the session.

It exists to test the dev server itself without the real agent: it writes
the upgrade request the way the agent does (bearer key, one masked frame per
message) and hands back what the server sent, byte for byte. One thread per
FakeAgent.
"""
from __future__ import annotations

import base64
import os
import socket
import ssl
import struct
from typing import Any, Optional

from . import protocol
from .protocol import Message


class HandshakeRefused(Exception):
    """The server answered the upgrade with something other than 101."""

    def __init__(self, status: int, headers: dict[str, str], body: bytes, head: bytes):
        super().__init__(f"HTTP {status}")
        self.status = status
        self.headers = headers     # names lower-cased
        self.body = body           # de-chunked when sent chunked
        self.head = head           # the status line and headers as received


class ClosedByServer(Exception):
    def __init__(self, code: Optional[int], reason: str):
        super().__init__(f"close {code} {reason}".strip())
        self.code = code
        self.reason = reason


def _parse_head(head: bytes) -> tuple[int, dict[str, str]]:
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = {}
    for line in lines[1:]:
        name, sep, value = line.partition(":")
        if sep:
            headers[name.strip().lower()] = value.strip()
    return status, headers


class FakeAgent:
    def __init__(self, sock: socket.socket):
        self._sock = sock
        self._buf = b""
        self._next_id = 1

    @classmethod
    def connect(cls, port: int, key: Optional[str], path: str = protocol.DEFAULT_PATH,
                host: str = "127.0.0.1", tls: Optional[ssl.SSLContext] = None,
                server_hostname: Optional[str] = None, timeout: float = 10.0) -> "FakeAgent":
        sock = socket.create_connection((host, port), timeout=timeout)
        if tls is not None:
            sock = tls.wrap_socket(sock, server_hostname=server_hostname or host)
        agent = cls(sock)
        try:
            agent._handshake(host, port, path, key)
        except BaseException:
            agent.close()
            raise
        return agent

    def _handshake(self, host: str, port: int, path: str, key: Optional[str]) -> None:
        nonce = base64.b64encode(os.urandom(16)).decode()
        lines = [f"GET {path} HTTP/1.1", f"Host: {host}:{port}", "Upgrade: websocket",
                 "Connection: Upgrade", f"Sec-WebSocket-Key: {nonce}", "Sec-WebSocket-Version: 13"]
        if key is not None:
            lines.append(f"Authorization: Bearer {key}")
        self._sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        head = self._read_until(b"\r\n\r\n")
        status, headers = _parse_head(head)
        if status != 101:
            raise HandshakeRefused(status, headers, self._read_body(headers), head)
        if headers.get("sec-websocket-accept") != protocol.accept_value(nonce):
            raise HandshakeRefused(status, headers, b"", head)

    def _read_until(self, marker: bytes) -> bytes:
        while marker not in self._buf:
            self._fill()
        head, _, self._buf = self._buf.partition(marker)
        return head + marker

    def _read_exact(self, n: int) -> bytes:
        while len(self._buf) < n:
            self._fill()
        data, self._buf = self._buf[:n], self._buf[n:]
        return data

    def _fill(self) -> None:
        chunk = self._sock.recv(65536)
        if not chunk:
            raise ConnectionError("connection closed by the server")
        self._buf += chunk

    def _read_body(self, headers: dict[str, str]) -> bytes:
        if "content-length" in headers:
            return self._read_exact(int(headers["content-length"]))
        if headers.get("transfer-encoding", "").lower() == "chunked":
            body = b""
            while True:
                size = int(self._read_until(b"\r\n")[:-2], 16)
                body += self._read_exact(size)
                self._read_exact(2)
                if size == 0:
                    return body
        try:
            while True:
                self._fill()
        except ConnectionError:
            pass
        body, self._buf = self._buf, b""
        return body

    # ------------------------------------------------------------ sending

    def send_frame(self, opcode: int, payload: bytes = b"", fin: bool = True) -> None:
        self._sock.sendall(protocol.encode_frame(opcode, payload, fin, mask=os.urandom(4)))

    def send_json(self, obj: dict, payload: Optional[bytes] = None) -> None:
        frame = protocol.encode_message(obj, payload)
        if isinstance(frame, str):
            self.send_frame(protocol.OP_TEXT, frame.encode())
        else:
            self.send_frame(protocol.OP_BINARY, frame)

    def call(self, method: str, params: Any = None) -> int:
        call_id = self._next_id
        self._next_id += 1
        self.send_json(protocol.call_message(call_id, method, params))
        return call_id

    def answer(self, call_id: int, result: Any, payload: Optional[bytes] = None) -> None:
        self.send_json(protocol.result_message(call_id, result), payload)

    def answer_error(self, call_id: int, code: int, message: str) -> None:
        self.send_json(protocol.error_message(call_id, code, message))

    def hello(self, params: Optional[dict] = None) -> Message:
        """Calls hello and returns the server's answer."""
        call_id = self.call("hello", params or {"id": "123456789", "os": "linux"})
        msg = self.recv_message()
        assert msg.kind == "answer" and msg.id == call_id, msg
        return msg

    # ------------------------------------------------------------ receiving

    def recv_frame(self) -> tuple[bool, int, bytes]:
        """One frame as sent: (fin, opcode, payload); the server never masks."""
        b0, b1 = self._read_exact(2)
        length = b1 & 0x7F
        if length == 126:
            (length,) = struct.unpack(">H", self._read_exact(2))
        elif length == 127:
            (length,) = struct.unpack(">Q", self._read_exact(8))
        mask = self._read_exact(4) if b1 & 0x80 else None
        payload = self._read_exact(length)
        if mask:
            payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        return bool(b0 & 0x80), b0 & 0x0F, payload

    def recv(self) -> tuple[int, bytes]:
        """One data message (opcode 1 or 2): answers pings, reassembles
        fragments, and raises ClosedByServer (after echoing) on a close."""
        parts: list[bytes] = []
        first = 0
        while True:
            fin, opcode, payload = self.recv_frame()
            if opcode == protocol.OP_PING:
                self.send_frame(protocol.OP_PONG, payload)
                continue
            if opcode == protocol.OP_CLOSE:
                code = struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else None
                self.send_frame(protocol.OP_CLOSE, payload[:2])
                raise ClosedByServer(code, payload[2:].decode(errors="replace"))
            if opcode >= 8:
                continue
            if opcode != protocol.OP_CONT:
                first = opcode
            parts.append(payload)
            if fin:
                return first, b"".join(parts)

    def recv_message(self) -> Message:
        opcode, data = self.recv()
        return protocol.parse_message(data.decode() if opcode == protocol.OP_TEXT else data)

    def settimeout(self, seconds: Optional[float]) -> None:
        self._sock.settimeout(seconds)

    def close(self) -> None:
        try:
            self._sock.close()
        except OSError:
            pass

    def __enter__(self) -> "FakeAgent":
        return self

    def __exit__(self, *exc) -> None:
        self.close()
