"""Wire format of the agent's session, as pure functions.

Everything here turns bytes into values or values into bytes: JSON-RPC
messages in text frames or in binary frames with a 4-byte JSON-length header,
the bearer token of the upgrade request, and the exact HTTP answers with which
the server refuses a device key. No sockets, no threads; any thread may call.
"""
from __future__ import annotations

import base64
import dataclasses
import hashlib
import json
import struct
from typing import Any, Optional

DEFAULT_PATH = "/ws/agent"

# Close code with which the server says that the device was deleted.
CLOSE_DEVICE_DELETED = 4010

# Limits the agent applies to what it receives; the dev server can exceed
# them on purpose (raw hooks) to test the agent's refusals.
AGENT_MAX_JSON = 2097152
AGENT_MAX_MESSAGE = 4194304
# Largest message the agent sends (and so the dev server must accept).
AGENT_MAX_SEND = 67108864
# A binary frame's JSON text and payload together may not exceed this.
MAX_BINARY_CONTENT = 67108860

WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

REJECTED_HEADER = "X-Tolvex-Key-Rejected"
REASON_HEADER = "X-Tolvex-Key-Reason"


class ProtocolError(Exception):
    """A frame or message that breaks the wire format."""


# ---------------------------------------------------------------- messages

def dumps(value: Any) -> str:
    """Compact JSON, as both sides write it (no spaces)."""
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def call_message(call_id: int, method: str, params: Any = None) -> dict:
    msg: dict = {"id": call_id, "method": method}
    if params is not None:
        msg["params"] = params
    return msg


def notification_message(method: str, params: Any = None) -> dict:
    msg: dict = {"method": method}
    if params is not None:
        msg["params"] = params
    return msg


def cancel_message(call_id: int) -> dict:
    return notification_message("$/cancel", {"id": call_id})


def result_message(call_id: int, result: Any) -> dict:
    return {"id": call_id, "result": result}


def error_message(call_id: int, code: int, message: str) -> dict:
    return {"id": call_id, "error": {"code": code, "message": message}}


def encode_binary_frame(json_text: bytes, payload: bytes) -> bytes:
    """4-byte big-endian JSON length, the JSON text, then the payload."""
    return struct.pack(">I", len(json_text)) + json_text + payload


def decode_binary_frame(data: bytes) -> tuple[bytes, bytes]:
    """Splits a binary frame into (JSON text, payload)."""
    if len(data) < 4:
        raise ProtocolError("bad binary frame: too short")
    (length,) = struct.unpack(">I", data[:4])
    if length == 0 or length > len(data) - 4:
        raise ProtocolError("bad binary frame: header length out of range")
    return data[4:4 + length], data[4 + length:]


def encode_message(message: dict | str, payload: Optional[bytes] = None) -> str | bytes:
    """A text frame's str, or a binary frame's bytes when a payload travels.

    A message may be given as a dict or as JSON text already written.
    """
    text = message if isinstance(message, str) else dumps(message)
    if payload is None:
        return text
    raw = text.encode()
    if len(raw) > AGENT_MAX_SEND or len(raw) + len(payload) > MAX_BINARY_CONTENT:
        raise ProtocolError("binary frame too large")
    return encode_binary_frame(raw, payload)


@dataclasses.dataclass
class Message:
    """One message received from the agent.

    kind is "call" (a method with an id), "notification" (a method without
    an id) or "answer" (no method: the answer to one of our calls).
    """
    kind: str
    raw: bytes                   # the JSON text exactly as received
    obj: dict
    payload: Optional[bytes]     # None for a text frame
    id: int = 0
    method: str = ""

    @property
    def params(self) -> Any:
        return self.obj.get("params")

    @property
    def result(self) -> Any:
        return self.obj.get("result")

    @property
    def error(self) -> Optional[dict]:
        err = self.obj.get("error")
        return err if isinstance(err, dict) else None


def message_id(value: Any) -> int:
    """The id as the agent reads it: a non-negative integer, else 0."""
    if isinstance(value, bool) or not isinstance(value, int) or value < 0:
        return 0
    return value


def parse_message(frame: str | bytes) -> Message:
    """Parses one WebSocket data message (str: text frame, bytes: binary)."""
    if isinstance(frame, str):
        raw, payload = frame.encode(), None
    else:
        raw, payload = decode_binary_frame(frame)
    try:
        obj = json.loads(raw)
    except (ValueError, UnicodeDecodeError) as exc:
        raise ProtocolError(f"bad JSON: {exc}") from None
    if not isinstance(obj, dict):
        raise ProtocolError("not a JSON object")
    method = obj.get("method")
    call_id = message_id(obj.get("id"))
    if isinstance(method, str) and method:
        kind = "call" if call_id else "notification"
        return Message(kind, raw, obj, payload, call_id, method)
    return Message("answer", raw, obj, payload, call_id)


# ---------------------------------------------------------------- frames

OP_CONT, OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 0, 1, 2, 8, 9, 10


def encode_frame(opcode: int, payload: bytes = b"", fin: bool = True, rsv: int = 0,
                 mask: Optional[bytes] = None, length: Optional[int] = None) -> bytes:
    """One WebSocket frame, built by hand so that tests can break the rules.

    rsv sets the three reserved bits (0-7); length, when given, is announced
    instead of the payload's real length. Server frames are unmasked; a
    client passes a 4-byte mask.
    """
    announced = len(payload) if length is None else length
    head = bytearray([(0x80 if fin else 0) | ((rsv & 7) << 4) | (opcode & 0x0F)])
    mask_bit = 0x80 if mask is not None else 0
    if announced < 126:
        head.append(mask_bit | announced)
    elif announced < 65536:
        head.append(mask_bit | 126)
        head += struct.pack(">H", announced)
    else:
        head.append(mask_bit | 127)
        head += struct.pack(">Q", announced)
    if mask is None:
        return bytes(head) + payload
    masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return bytes(head) + mask + masked


def close_payload(code: int, reason: str = "") -> bytes:
    return struct.pack(">H", code) + reason.encode()


# ---------------------------------------------------------------- handshake

def bearer_token(authorization: Optional[str]) -> Optional[str]:
    """The token of an "Authorization: Bearer ..." value, or None."""
    if not authorization:
        return None
    scheme, _, token = authorization.strip().partition(" ")
    if scheme.lower() != "bearer" or not token.strip():
        return None
    return token.strip()


def key_hint(key: Optional[str]) -> str:
    """What may be shown of a device key: its last four characters."""
    if not key:
        return "(none)"
    return "..." + key[-4:] if len(key) > 4 else "...."


def accept_value(sec_websocket_key: str) -> str:
    digest = hashlib.sha1((sec_websocket_key + WS_GUID).encode()).digest()
    return base64.b64encode(digest).decode()


def switching_protocols(accept: Optional[str], upgrade: str = "websocket",
                        connection: str = "Upgrade") -> bytes:
    """A 101 answer; accept None leaves the Sec-WebSocket-Accept line out."""
    lines = ["HTTP/1.1 101 Switching Protocols", f"Upgrade: {upgrade}",
             f"Connection: {connection}"]
    if accept is not None:
        lines.append(f"Sec-WebSocket-Accept: {accept}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


# How the server may refuse a device key. Each mode is one exact HTTP answer.
REJECT_MODES = ("header", "deleted", "json", "json-chunked", "intermediary")

_STATUS_TEXT = {401: "Unauthorized", 403: "Forbidden"}
_REJECT_BODY = b'{"error":"invalid device key"}'
_INTERMEDIARY_BODY = (b"<html><head><title>401 Authorization Required</title></head>"
                      b"<body><h1>401 Authorization Required</h1></body></html>\n")


def rejection_response(mode: str, status: int = 401) -> tuple[bytes, bytes]:
    """(head, body) of the answer that refuses a key in the given mode.

    header:       the marker header says the key was refused.
    deleted:      the marker header plus the reason "deleted".
    json:         no marker header; a JSON body whose "error" is a string.
    json-chunked: the same body sent with chunked transfer coding.
    intermediary: an HTML 401/403 as a proxy or CDN would send it; it does
                  not say that the key was refused.
    """
    if mode not in REJECT_MODES:
        raise ValueError(f"unknown rejection mode {mode!r}; one of {', '.join(REJECT_MODES)}")
    headers = []
    body = _REJECT_BODY
    if mode in ("header", "deleted"):
        headers.append(f"{REJECTED_HEADER}: 1")
        if mode == "deleted":
            headers.append(f"{REASON_HEADER}: deleted")
    if mode == "intermediary":
        headers.append("Content-Type: text/html")
        body = _INTERMEDIARY_BODY
    else:
        headers.append("Content-Type: application/json")
    if mode == "json-chunked":
        headers.append("Transfer-Encoding: chunked")
        body = b"%x\r\n%s\r\n0\r\n\r\n" % (len(_REJECT_BODY), _REJECT_BODY)
    else:
        headers.append(f"Content-Length: {len(body)}")
    headers.append("Connection: close")
    phrase = _STATUS_TEXT.get(status, "Error")
    head = f"HTTP/1.1 {status} {phrase}\r\n" + "".join(h + "\r\n" for h in headers) + "\r\n"
    return head.encode(), body


def plain_response(status: int, phrase: str, text: str) -> bytes:
    body = text.encode()
    return (f"HTTP/1.1 {status} {phrase}\r\nContent-Type: text/plain\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode() + body
