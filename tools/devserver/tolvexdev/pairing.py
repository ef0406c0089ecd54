"""The server's pairing API and downloads, on the same port as the WebSocket.

python3-websockets 10.4 refuses every method but GET while it reads a
request, so the server's protocol reads the request head itself
(read_request below): a GET that asks for a WebSocket upgrade goes on to
the WebSocket handshake; every other request is answered here, on the same
connection, and the connection is closed (the agent sends
"Connection: close").

Routes:
  POST   /api/pair/claim          a technician's code (made with new_code)
  POST   /api/pair/offers         the agent's own code
  GET    /api/pair/offers/TOKEN?wait=N   held up to N s until accepted
  DELETE /api/pair/offers/TOKEN
  POST   /api/agent/bind          a binding ID (made with add_binding)
  GET    /download/NAME           the server's downloads (downloads.py)

Every request is logged (requests()); answers can be scripted per route
(script()) with a status, a body, a delay, a cut after n bytes, a chunked
body or a wrong Content-Length. A key handed out by a claim, an accepted
offer or a binding is added to the server's accepted keys.

Threads: requests are answered on the server's loop thread; the synchronous
methods may be called from any other thread. State is guarded by the
server's condition variable.
"""
from __future__ import annotations

import asyncio
import json
import secrets
import time
import urllib.parse
from dataclasses import dataclass, field
from typing import Any, Optional

from websockets.exceptions import InvalidMessage
from websockets.legacy.http import read_headers, read_line

MAX_BODY = 1 << 20
DEFAULT_TECH = "技术员小王"
TECH_CODE_LIFETIME = 600.0


class AnsweredHere(ConnectionError):
    """The request was answered by the pairing API; end it quietly."""


@dataclass
class Offer:
    code: str
    token: str
    device_id: str
    name: str
    request: dict
    created: float
    lifetime: int
    status: str = "waiting"      # waiting, accepted, cancelled
    answer: dict = field(default_factory=dict)

    def expired(self, now: float) -> bool:
        return self.status == "waiting" and now >= self.created + self.lifetime


@dataclass
class Script:
    method: str
    path_prefix: str
    status: int
    body: bytes
    delay: float = 0.0
    cut_after: Optional[int] = None
    chunked: bool = False
    wrong_length: bool = False
    times: int = 1               # 0: for good


@dataclass
class LoggedRequest:
    time: float
    method: str
    path: str
    body: Any
    status: int = 0


def _body_bytes(body: Any) -> bytes:
    if body is None:
        return b""
    if isinstance(body, bytes):
        return body
    if isinstance(body, str):
        return body.encode()
    return json.dumps(body, ensure_ascii=False).encode()


def _reason(status: int) -> str:
    return {200: "OK", 201: "Created", 204: "No Content", 400: "Bad Request", 403: "Forbidden",
            404: "Not Found", 409: "Conflict", 429: "Too Many Requests",
            500: "Internal Server Error", 502: "Bad Gateway", 503: "Service Unavailable"}.get(
                status, "Status")


def _wire(status: int, body: bytes, chunked: bool = False, wrong_length: bool = False) -> bytes:
    head = [f"HTTP/1.1 {status} {_reason(status)}", "Connection: close"]
    if body or status not in (204, 304):
        head.append("Content-Type: application/json")
    if chunked:
        head.append("Transfer-Encoding: chunked")
        mid = len(body) // 2
        parts = [p for p in (body[:mid], body[mid:]) if p]
        payload = b"".join(b"%x\r\n" % len(p) + p + b"\r\n" for p in parts) + b"0\r\n\r\n"
    else:
        if status not in (204, 304):
            head.append(f"Content-Length: {len(body) + (10 if wrong_length else 0)}")
        payload = body
    return ("\r\n".join(head) + "\r\n\r\n").encode() + payload


class PairingApi:
    def __init__(self, server):
        self._server = server
        self._cond = server._cond
        # Guarded by _cond.
        self._offers: dict[str, Offer] = {}
        self._codes: dict[str, dict] = {}       # technician codes -> answer
        self._bindings: dict[str, tuple] = {}   # binding ID -> (account, key)
        self._scripts: list[Script] = []
        self._log: list[LoggedRequest] = []
        self.offer_lifetime = 600
        self._closing = False  # loop thread only
        self._open_requests = 0  # loop thread only

    # ------------------------------------------------------------ synchronous API

    def script(self, method: str, path_prefix: str, status: int, body: Any = None, *,
               delay: float = 0.0, cut_after: Optional[int] = None, chunked: bool = False,
               wrong_length: bool = False, times: int = 1) -> None:
        """The next `times` requests (0: all) whose method and path start
        match get this answer instead of the normal one."""
        with self._cond:
            self._scripts.append(Script(method, path_prefix, status, _body_bytes(body), delay,
                                        cut_after, chunked, wrong_length, times))

    def clear_scripts(self) -> None:
        with self._cond:
            self._scripts.clear()

    def requests(self, method: Optional[str] = None, path_prefix: str = "") -> list[LoggedRequest]:
        with self._cond:
            return [r for r in self._log if (method is None or r.method == method)
                    and r.path.startswith(path_prefix)]

    def wait_request(self, method: str, path_prefix: str = "", count: int = 1,
                     timeout: float = 30.0) -> list[LoggedRequest]:
        with self._cond:
            def enough():
                return len([r for r in self._log if r.method == method and r.status
                            and r.path.startswith(path_prefix)]) >= count
            if not self._cond.wait_for(enough, timeout):
                raise TimeoutError(f"fewer than {count} {method} {path_prefix} within {timeout}s")
        return self.requests(method, path_prefix)

    def offers(self) -> list[Offer]:
        with self._cond:
            return list(self._offers.values())

    def wait_offer(self, timeout: float = 30.0, after: int = 0) -> Offer:
        """The newest waiting offer, once more than `after` offers were made."""
        with self._cond:
            def pick():
                if len(self._offers) <= after:
                    return None
                waiting = [o for o in self._offers.values()
                           if o.status == "waiting" and not o.expired(time.monotonic())]
                return waiting[-1] if waiting else None
            if not self._cond.wait_for(lambda: pick() is not None, timeout):
                raise TimeoutError(f"no waiting offer within {timeout}s")
            return pick()

    def accept(self, code: str, mode: Optional[str] = None, tech: str = DEFAULT_TECH,
               key: Optional[str] = None, sign=None) -> str:
        """A technician enters the agent's code: the offer is accepted with a
        new key (returned), which the server then accepts. sign(offer, key,
        mode) adds members: an administrator's mark (admin_pairing.py)."""
        digits = "".join(c for c in code if c.isdigit())
        with self._cond:
            now = time.monotonic()
            for offer in self._offers.values():
                if offer.code == digits and offer.status == "waiting" and not offer.expired(now):
                    break
            else:
                raise ValueError(f"no waiting offer with code {code}")
            key = key or "dk-" + secrets.token_urlsafe(24)
            offer.answer = {"status": "accepted", "secret": key, "username": tech}
            if mode:
                offer.answer["mode"] = mode
            if sign is not None:
                offer.answer.update(sign(offer, key, mode))
            offer.status = "accepted"
            self._server._keys.add(key)
            self._cond.notify_all()
        self._emit(f"offer {_groups(digits)} accepted by {tech}")
        return key

    def new_code(self, tech: str = DEFAULT_TECH, mode: Optional[str] = None,
                 key: Optional[str] = None) -> str:
        """A technician's code for the agent to claim (once, within 10 minutes)."""
        code = "".join(secrets.choice("0123456789") for _ in range(9))
        answer = {"secret": key or "dk-" + secrets.token_urlsafe(24), "username": tech}
        if mode:
            answer["mode"] = mode
        with self._cond:
            self._codes[code] = dict(answer, expires=time.monotonic() + TECH_CODE_LIFETIME)
        return code

    def add_binding(self, bind_id: str, account: str = "demo-account",
                    key: Optional[str] = None) -> None:
        with self._cond:
            self._bindings[bind_id] = (account, key or "dk-" + secrets.token_urlsafe(24))

    # ------------------------------------------------------------ loop thread

    async def read_request(self, proto):
        """The request head of a new connection: an upgrade goes on to the
        WebSocket handshake (path, headers), anything else is answered here."""
        reader = proto.reader
        try:
            line = await read_line(reader)
            method, raw_path, version = line.split(b" ", 2)
            headers = await read_headers(reader)
        except asyncio.CancelledError:
            raise
        except Exception as exc:
            raise InvalidMessage("did not receive a valid HTTP request") from exc
        path = raw_path.decode("ascii", "surrogateescape")
        upgrade = method == b"GET" and "websocket" in headers.get("Upgrade", "").lower()
        if upgrade:
            if version != b"HTTP/1.1":
                raise InvalidMessage("did not receive a valid HTTP request")
            proto.path, proto.request_headers = path, headers
            return path, headers
        await self._answer(proto, method.decode("ascii", "replace"), path, headers)
        raise AnsweredHere()

    async def close(self) -> None:
        """Loop thread, at shutdown: held polls answer at once, and requests
        under way get a moment to finish."""
        self._closing = True
        for _ in range(40):
            if self._open_requests == 0:
                return
            await asyncio.sleep(0.05)

    async def _answer(self, proto, method: str, path: str, headers) -> None:
        self._open_requests += 1
        try:
            await self._answer_one(proto, method, path, headers)
        finally:
            self._open_requests -= 1

    async def _answer_one(self, proto, method: str, path: str, headers) -> None:
        length = int(headers.get("Content-Length", "0") or 0)
        raw = await proto.reader.readexactly(min(length, MAX_BODY)) if length else b""
        try:
            body = json.loads(raw) if raw else None
        except ValueError:
            body = raw.decode("utf-8", "replace")
        entry = LoggedRequest(time.monotonic(), method, path, body)
        with self._cond:
            self._log.append(entry)
            script = self._take_script(method, path)
        if script is not None:
            until = time.monotonic() + script.delay
            while time.monotonic() < until and not self._closing:
                await asyncio.sleep(min(0.05, max(0.0, until - time.monotonic())))
            status = script.status
            data = _wire(status, script.body, script.chunked, script.wrong_length)
            if script.cut_after is not None:
                data = data[:script.cut_after]
        elif method == "GET" and self._server.downloads.handles(path):
            data = self._server.downloads.answer(path)
            status = int(data.split(b" ", 2)[1])
        else:
            status, answer = await self._route(method, path, body)
            data = _wire(status, _body_bytes(answer))
        with self._cond:
            entry.status = status
            self._cond.notify_all()
        self._emit(f"{method} {_hide_token(path)} -> {status}")
        proto.transport.write(data)

    def _take_script(self, method: str, path: str) -> Optional[Script]:
        for s in self._scripts:
            if s.method == method and path.startswith(s.path_prefix):
                if s.times > 0:
                    s.times -= 1
                    if s.times == 0:
                        self._scripts.remove(s)
                return s
        return None

    async def _route(self, method: str, path: str, body: Any):
        parts = urllib.parse.urlsplit(path)
        route = parts.path
        if method == "POST" and route == "/api/pair/claim":
            return self._claim(body)
        if method == "POST" and route == "/api/pair/offers":
            return self._create_offer(body)
        if route.startswith("/api/pair/offers/"):
            token = route[len("/api/pair/offers/"):]
            if method == "GET":
                wait = urllib.parse.parse_qs(parts.query).get("wait", ["0"])[0]
                return await self._poll(token, min(max(int(wait or 0), 0), 25))
            if method == "DELETE":
                return self._cancel(token)
        if method == "POST" and route == "/api/agent/bind":
            return self._bind(body)
        return 404, {"error": "not found"}

    def _claim(self, body):
        code = body.get("code") if isinstance(body, dict) else None
        with self._cond:
            answer = self._codes.pop(code, None) if isinstance(code, str) else None
            if answer is None or answer["expires"] < time.monotonic():
                return 404, {"error": "code not found"}
            self._server._keys.add(answer["secret"])
        self._emit(f"code {_groups(code)} claimed by device {body.get('device_id')}")
        return 200, {k: v for k, v in answer.items() if k != "expires"}

    def _create_offer(self, body):
        body = body if isinstance(body, dict) else {}
        offer = Offer(code="".join(secrets.choice("0123456789") for _ in range(9)),
                      token=secrets.token_urlsafe(24), device_id=str(body.get("device_id", "")),
                      name=str(body.get("name", "")), request=body, created=time.monotonic(),
                      lifetime=self.offer_lifetime)
        with self._cond:
            self._offers[offer.token] = offer
            self._cond.notify_all()
        self._emit(f"device {offer.device_id} ({offer.name}) shows code {_groups(offer.code)}; "
                   f"type: accept {offer.code}")
        return 201, {"code": offer.code, "token": offer.token, "expires_in": offer.lifetime}

    async def _poll(self, token: str, wait: int):
        deadline = time.monotonic() + wait
        while True:
            with self._cond:
                offer = self._offers.get(token)
                if offer is None or offer.status == "cancelled":
                    return 404, {"error": "offer not found"}
                if offer.expired(time.monotonic()):
                    return 200, {"status": "expired"}
                if offer.status == "accepted":
                    return 200, offer.answer
            if time.monotonic() >= deadline or self._closing:
                return 200, {"status": "waiting"}
            await asyncio.sleep(0.05)

    def _cancel(self, token: str):
        with self._cond:
            offer = self._offers.get(token)
            if offer is None:
                return 404, {"error": "offer not found"}
            offer.status = "cancelled"
            self._cond.notify_all()
        return 204, None

    def _bind(self, body):
        bind_id = body.get("bind_id") if isinstance(body, dict) else None
        with self._cond:
            found = self._bindings.get(bind_id) if isinstance(bind_id, str) else None
            if found is None:
                return 404, {"error": "binding ID not found"}
            account, key = found
            self._server._keys.add(key)
        return 200, {"secret": key, "username": account}

    def _emit(self, text: str) -> None:
        from .server import Event
        self._server._emit(Event("pairing", None, text=text))


def _groups(digits: str) -> str:
    return f"{digits[:3]} {digits[3:6]} {digits[6:9]}"


def _hide_token(path: str) -> str:
    """Offer tokens are secrets: the log shows only their end."""
    prefix = "/api/pair/offers/"
    if path.startswith(prefix) and len(path) > len(prefix) + 4:
        rest = path[len(prefix):]
        token, sep, query = rest.partition("?")
        return prefix + "..." + token[-4:] + sep + query
    return path
