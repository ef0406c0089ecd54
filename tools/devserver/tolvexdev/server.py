"""The server side of the agent's WebSocket session, for tests and people.

DevServer runs an asyncio WebSocket server on a loopback address in a thread
of its own and offers a synchronous API to the caller's threads: wait for an
agent, call its methods, notify, cancel, refuse its key, close with a code,
and raw hooks that send frames and bytes the protocol forbids.

Threads: every public method except those marked "loop thread" may be called
from any thread other than the server's own loop thread. All mutable state
of the server and of its connections is guarded by one condition variable
(DevServer._cond); the loop thread changes it and wakes the waiters.
"""
from __future__ import annotations

import asyncio
import dataclasses
import hmac
import ipaddress
import ssl
import threading
import time
import urllib.parse
from typing import Any, Callable, Optional

import websockets
import websockets.legacy.server

from . import protocol
from .pairing import PairingApi
from .protocol import Message
from .downloads import Downloads

# Default answer to the agent's hello call.
DEFAULT_HELLO_RESULT = {"server_version": "devserver"}

# An answer script maps a message the agent sent to the answer object to
# send back ({"result": ...} or {"error": {...}}), or None to stay silent.
AnswerScript = Callable[[Message], Optional[dict]]


class DevServerError(Exception):
    """Misuse of the dev server or a state it cannot act in."""


class AgentGone(DevServerError):
    """The agent's connection ended before the awaited answer came."""


@dataclasses.dataclass
class Reply:
    """The agent's answer to one of our calls.

    Unpacks as (result or error, payload): `value, payload = server.call(...)`.
    """
    id: int
    message: Message

    @property
    def ok(self) -> bool:
        return "error" not in self.message.obj

    @property
    def result(self) -> Any:
        return self.message.result

    @property
    def error(self) -> Optional[dict]:
        return self.message.error

    @property
    def payload(self) -> Optional[bytes]:
        return self.message.payload

    @property
    def raw(self) -> bytes:
        return self.message.raw

    def __iter__(self):
        yield self.result if self.ok else self.error
        yield self.payload


@dataclasses.dataclass
class Attempt:
    """One upgrade request as the server saw it."""
    time: float            # time.monotonic() when the request was read
    path: str              # path with query, as requested
    key_hint: str          # last characters of the bearer key only
    outcome: str = ""      # accepted, rejected:<mode>, not-found, raw


@dataclasses.dataclass
class Event:
    """What the optional event callback is told (on the loop thread)."""
    kind: str              # attempt, connected, hello, call, notification,
                           # answer, stray-answer, violation, closed
    conn: Optional["AgentConnection"]
    message: Optional[Message] = None
    text: str = ""


def answer_with(result: Any = None, error: Any = None, silent: bool = False) -> AnswerScript:
    """A script that gives every call the same answer.

    error is (code, message) or a dict {"code":..., "message":...}.
    """
    if silent:
        return lambda _msg: None
    if error is not None:
        err = error if isinstance(error, dict) else {"code": error[0], "message": error[1]}
        return lambda _msg: {"error": err}
    return lambda _msg: {"result": {} if result is None else result}


def _require_loopback(host: str) -> None:
    if host == "localhost":
        return
    try:
        ok = ipaddress.ip_address(host).is_loopback
    except ValueError:
        ok = False
    if not ok:
        raise DevServerError(f"the dev server listens on loopback only, not on {host!r}")


class AgentConnection:
    """One accepted WebSocket from an agent. Created on the loop thread."""

    def __init__(self, server: "DevServer", ws, seq: int, key: str, attempt: Attempt):
        self._server = server
        self._ws = ws
        self._cond = server._cond
        # Constant after construction.
        self.seq = seq
        self.key_hint = protocol.key_hint(key)
        self.path = attempt.path
        self.remote = ws.remote_address
        self.opened_at = attempt.time
        # Guarded by _cond.
        self.closed_at: Optional[float] = None
        self.close_code: Optional[int] = None
        self.close_reason = ""
        self.hello: Optional[Message] = None
        self.hello_answered = False
        self.messages: list[Message] = []
        self.notifications: list[Message] = []
        self.agent_calls: list[Message] = []
        self.stray_answers: list[Message] = []
        self.violations: list[str] = []
        self._unread_notifications: list[Message] = []
        self._unread_calls: list[Message] = []
        self._pending: set[int] = set()
        self._replies: dict[int, Reply] = {}
        self._next_id = 1

    def __repr__(self) -> str:
        return f"<agent #{self.seq} key {self.key_hint}{'' if self.is_open else ' closed'}>"

    @property
    def is_open(self) -> bool:
        with self._cond:
            return self.closed_at is None

    @property
    def hello_params(self) -> Any:
        return self.hello.params if self.hello else None

    # ------------------------------------------------------------ calls

    def start_call(self, method: str, params: Any = None, payload: Optional[bytes] = None,
                   call_id: Optional[int] = None) -> int:
        """Sends a call without waiting; returns its id for wait_reply/cancel."""
        with self._cond:
            if self.closed_at is not None:
                raise AgentGone(f"{self!r} is closed")
            if call_id is None:
                call_id = self._next_id
                self._next_id += 1
            self._pending.add(call_id)
        frame = protocol.encode_message(protocol.call_message(call_id, method, params), payload)
        try:
            self._server._run(self._send(frame))
        except Exception:
            with self._cond:
                self._pending.discard(call_id)
            raise
        return call_id

    def start_raw_call(self, text_for: Callable[[int], str]) -> int:
        """Sends a call written by text_for(call_id) exactly as it returns it
        (administrator-signed calls, see admin.py); returns its id."""
        with self._cond:
            call_id = self._next_id
            self._next_id += 1
            self._pending.add(call_id)
        self._server._run(self._send(text_for(call_id)))
        return call_id

    def wait_reply(self, call_id: int, timeout: float = 30.0) -> Reply:
        """Waits for the answer to a call sent with start_call."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while call_id not in self._replies:
                if self.closed_at is not None:
                    self._pending.discard(call_id)
                    raise AgentGone(f"{self!r} closed before answering call {call_id}")
                left = deadline - time.monotonic()
                if left <= 0:
                    self._pending.discard(call_id)
                    raise TimeoutError(f"no answer to call {call_id} within {timeout}s")
                self._cond.wait(left)
            return self._replies.pop(call_id)

    def call(self, method: str, params: Any = None, timeout: float = 30.0,
             payload: Optional[bytes] = None) -> Reply:
        """Calls a method of the agent and waits for its answer."""
        return self.wait_reply(self.start_call(method, params, payload), timeout)

    def notify(self, method: str, params: Any = None, payload: Optional[bytes] = None) -> None:
        frame = protocol.encode_message(protocol.notification_message(method, params), payload)
        self._server._run(self._send(frame))

    def cancel(self, call_id: int) -> None:
        """Sends "$/cancel" for one of our calls."""
        self._server._run(self._send(protocol.encode_message(protocol.cancel_message(call_id))))

    # ------------------------------------------------------------ ending

    def close_with(self, code: int, reason: str = "", timeout: float = 10.0) -> None:
        """Sends a close frame with the code and waits for the close handshake."""
        self._server._run(self._ws.close(code, reason), timeout)

    def drop(self) -> None:
        """Ends the TCP connection at once, without a close frame."""
        self._server._call_soon(self._abort)

    def _abort(self) -> None:
        """Loop thread."""
        if self._ws.transport is not None and not self._ws.transport.is_closing():
            self._ws.transport.abort()

    def wait_closed(self, timeout: float = 30.0) -> None:
        self._wait(lambda: self.closed_at is not None, timeout, "the connection to end")

    # ------------------------------------------------------------ raw hooks

    def send_raw_text(self, text: str) -> None:
        """One text frame with any content (not necessarily JSON)."""
        self._server._run(self._send(text))

    def send_raw_binary(self, data: bytes) -> None:
        """One binary frame with any content (for example a bad length header)."""
        self._server._run(self._send(data))

    def send_raw_bytes(self, data: bytes) -> None:
        """Bytes written to the connection as they are, outside any framing.

        protocol.encode_frame builds frames that break the rules (reserved
        bits, oversize lengths, bad control frames, fragments).
        """
        self._server._call_soon(self._ws.transport.write, data)

    def pause_reading(self) -> None:
        """Stops reading from the agent: no pongs, no answers, until resumed."""
        self._server._call_soon(self._ws.transport.pause_reading)

    def resume_reading(self) -> None:
        self._server._call_soon(self._ws.transport.resume_reading)

    # ------------------------------------------------------------ what came

    def wait_notification(self, method: Optional[str] = None, timeout: float = 30.0) -> Message:
        """The oldest notification not yet taken (of that method, if given)."""
        return self._take(self._unread_notifications, method, timeout)

    def wait_agent_call(self, method: Optional[str] = None, timeout: float = 30.0) -> Message:
        """The oldest call from the agent not yet taken (hello included)."""
        return self._take(self._unread_calls, method, timeout)

    def _take(self, queue: list[Message], method: Optional[str], timeout: float) -> Message:
        found: list[Message] = []

        def ready() -> bool:
            for i, msg in enumerate(queue):
                if method is None or msg.method == method:
                    found.append(queue.pop(i))
                    return True
            return False

        self._wait(ready, timeout, f"a message {method or ''} from {self!r}".replace("  ", " "))
        return found[0]

    def _wait(self, predicate: Callable[[], bool], timeout: float, what: str) -> None:
        with self._cond:
            if not self._cond.wait_for(predicate, timeout):
                raise TimeoutError(f"timed out after {timeout}s waiting for {what}")

    # ------------------------------------------------------------ loop thread

    async def _send(self, frame: str | bytes) -> None:
        try:
            await self._ws.send(frame)
        except websockets.ConnectionClosed as exc:
            raise AgentGone(f"{self!r} is closed: {exc}") from None

    async def _serve(self) -> None:
        """Loop thread: reads messages until the connection ends."""
        try:
            async for frame in self._ws:
                await self._on_frame(frame)
        except websockets.ConnectionClosed:
            pass
        finally:
            with self._cond:
                self.closed_at = time.monotonic()
                self.close_code = self._ws.close_code
                self.close_reason = self._ws.close_reason or ""
                self._cond.notify_all()
            self._server._emit(Event("closed", self, text=f"code {self.close_code}"))

    async def _on_frame(self, frame: str | bytes) -> None:
        try:
            msg = protocol.parse_message(frame)
        except protocol.ProtocolError as exc:
            with self._cond:
                self.violations.append(str(exc))
                self._cond.notify_all()
            self._server._emit(Event("violation", self, text=str(exc)))
            return
        with self._cond:
            self.messages.append(msg)
        if msg.kind == "answer":
            self._on_answer(msg)
        elif msg.kind == "call":
            await self._on_agent_call(msg)
        else:
            with self._cond:
                self.notifications.append(msg)
                self._unread_notifications.append(msg)
                self._cond.notify_all()
            self._server._emit(Event("notification", self, msg))

    def _on_answer(self, msg: Message) -> None:
        with self._cond:
            matched = msg.id in self._pending
            if matched:
                self._pending.discard(msg.id)
                self._replies[msg.id] = Reply(msg.id, msg)
            else:
                self.stray_answers.append(msg)
            self._cond.notify_all()
        self._server._emit(Event("answer" if matched else "stray-answer", self, msg))

    async def _on_agent_call(self, msg: Message) -> None:
        with self._cond:
            self.agent_calls.append(msg)
            self._unread_calls.append(msg)
            if msg.method == "hello" and self.hello is None:
                self.hello = msg
            self._cond.notify_all()
        self._server._emit(Event("hello" if msg.method == "hello" else "call", self, msg))
        answer = self._server._answer_script(msg.method)(msg)
        if answer is not None:
            await self._send(protocol.dumps({"id": msg.id, **answer}))
        if msg.method == "hello":
            with self._cond:
                self.hello_answered = answer is not None
                self._cond.notify_all()


class DevServer:
    """The dev server. Use as a context manager or call start() and stop()."""

    def __init__(self, keys=(), host: str = "127.0.0.1", port: int = 0,
                 path: str = protocol.DEFAULT_PATH, certfile: Optional[str] = None,
                 keyfile: Optional[str] = None, on_event: Optional[Callable[[Event], None]] = None):
        _require_loopback(host)
        self.downloads = Downloads()  # GET /download/<name> (downloads.py)
        self.host = host
        self.path = path
        self._requested_port = port
        self._ssl = None
        if certfile:
            self._ssl = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self._ssl.load_cert_chain(certfile, keyfile)
        self._on_event = on_event
        self._cond = threading.Condition()
        # Guarded by _cond.
        self._keys: set[str] = set(keys)
        self._reject: Optional[tuple[str, int, float]] = None
        self._unknown_key = ("header", 401, 0.0)
        self._raw_handshake: Optional[Callable[[str], bytes]] = None
        self._answers: dict[str, AnswerScript] = {"hello": answer_with(DEFAULT_HELLO_RESULT)}
        self._attempts: list[Attempt] = []
        self._agents: list[AgentConnection] = []
        self._seq = 0
        # Set by start().
        self.port = 0
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._thread: Optional[threading.Thread] = None
        self._ws_server = None
        # The pairing API and downloads on the same port.
        self.pairing = PairingApi(self)

    # ------------------------------------------------------------ lifecycle

    def start(self) -> "DevServer":
        started = threading.Event()
        failure: list[BaseException] = []
        self._thread = threading.Thread(target=self._thread_main, args=(started, failure),
                                        name="devserver", daemon=True)
        self._thread.start()
        started.wait()
        if failure:
            raise failure[0]
        return self

    def stop(self) -> None:
        if self._loop is None or self._thread is None:
            return
        self._loop.call_soon_threadsafe(self._loop.create_task, self._shutdown())
        self._thread.join(15)
        self._loop = None

    def __enter__(self) -> "DevServer":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    @property
    def scheme(self) -> str:
        return "wss" if self._ssl else "ws"

    @property
    def origin(self) -> str:
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"{'https' if self._ssl else 'http'}://{host}:{self.port}"

    @property
    def url(self) -> str:
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"{self.scheme}://{host}:{self.port}{self.path}"

    # ------------------------------------------------------------ keys

    def add_key(self, key: str) -> None:
        with self._cond:
            self._keys.add(key)

    def remove_key(self, key: str) -> None:
        with self._cond:
            self._keys.discard(key)

    def reject_key(self, mode: Optional[str] = "header", status: int = 401,
                   body_delay: float = 0.0) -> None:
        """Refuses every following upgrade, valid key or not, in one mode of
        protocol.REJECT_MODES; None accepts known keys again. body_delay
        holds the body back after the head, in seconds."""
        if mode is not None:
            protocol.rejection_response(mode, status)  # checks the mode
        with self._cond:
            self._reject = None if mode is None else (mode, status, body_delay)

    def set_unknown_key_answer(self, mode: str = "header", status: int = 401) -> None:
        """How a key that is not known is refused (default: the header form)."""
        protocol.rejection_response(mode, status)
        with self._cond:
            self._unknown_key = (mode, status, 0.0)

    def set_raw_handshake(self, answer: None | bytes | Callable[[str], bytes]) -> None:
        """Raw hook: answer every upgrade with these bytes and close.

        A callable receives the request's Sec-WebSocket-Key (to build a right
        or wrong accept value with protocol.accept_value). None restores the
        normal handshake.
        """
        if isinstance(answer, bytes):
            data = answer
            answer = lambda _key: data  # noqa: E731
        with self._cond:
            self._raw_handshake = answer

    # ------------------------------------------------------------ answers

    def set_hello_answer(self, result: Any = None, error: Any = None, silent: bool = False,
                         script: Optional[AnswerScript] = None) -> None:
        """How later hello calls are answered: a result object, an error
        (code, message), no answer at all, or a script per message."""
        self.set_call_answer("hello", result if result is not None else DEFAULT_HELLO_RESULT,
                             error, silent, script)

    def set_call_answer(self, method: str, result: Any = None, error: Any = None,
                        silent: bool = False, script: Optional[AnswerScript] = None) -> None:
        """How later calls of a method from the agent are answered (default
        for methods never set: the result {})."""
        with self._cond:
            self._answers[method] = script or answer_with(result, error, silent)

    def _answer_script(self, method: str) -> AnswerScript:
        with self._cond:
            return self._answers.get(method) or answer_with({})

    # ------------------------------------------------------------ agents

    def wait_for_agent(self, timeout: float = 30.0, hello: bool = True,
                       after: Optional[AgentConnection] = None) -> AgentConnection:
        """The newest open connection (newer than `after`, when given) that has
        had its hello answered (or merely opened, with hello=False)."""
        floor = after.seq if after else 0

        def pick() -> Optional[AgentConnection]:
            for conn in reversed(self._agents):
                if conn.seq <= floor or conn.closed_at is not None:
                    continue
                if hello and not conn.hello_answered:
                    continue
                return conn
            return None

        with self._cond:
            if not self._cond.wait_for(lambda: pick() is not None, timeout):
                raise TimeoutError(f"no agent connected within {timeout}s")
            return pick()

    @property
    def agent(self) -> AgentConnection:
        """The newest open connection; DevServerError when there is none."""
        with self._cond:
            for conn in reversed(self._agents):
                if conn.closed_at is None:
                    return conn
        raise DevServerError("no agent is connected")

    def agents(self) -> list[AgentConnection]:
        with self._cond:
            return list(self._agents)

    def attempts(self) -> list[Attempt]:
        """Every upgrade request so far, in order, with its time and outcome."""
        with self._cond:
            return list(self._attempts)

    def attempt_times(self) -> list[float]:
        with self._cond:
            return [a.time for a in self._attempts]

    def wait_for_attempts(self, count: int, timeout: float = 60.0) -> list[Attempt]:
        """Waits until at least `count` upgrade requests have been seen."""
        with self._cond:
            if not self._cond.wait_for(lambda: len(self._attempts) >= count, timeout):
                raise TimeoutError(f"{len(self._attempts)} of {count} connection attempts "
                                   f"within {timeout}s")
            return list(self._attempts)

    # Shorthands acting on the newest open connection.
    def call(self, method: str, params: Any = None, timeout: float = 30.0,
             payload: Optional[bytes] = None) -> Reply:
        return self.agent.call(method, params, timeout, payload)

    def start_call(self, method: str, params: Any = None, payload: Optional[bytes] = None) -> int:
        return self.agent.start_call(method, params, payload)

    def wait_reply(self, call_id: int, timeout: float = 30.0) -> Reply:
        return self.agent.wait_reply(call_id, timeout)

    def notify(self, method: str, params: Any = None, payload: Optional[bytes] = None) -> None:
        self.agent.notify(method, params, payload)

    def cancel(self, call_id: int) -> None:
        self.agent.cancel(call_id)

    def close_with(self, code: int, reason: str = "") -> None:
        self.agent.close_with(code, reason)

    # ------------------------------------------------------------ plumbing

    def _run(self, coro, timeout: float = 30.0):
        """Runs a coroutine on the loop thread and waits for its result."""
        loop = self._loop
        if loop is None:
            coro.close()
            raise DevServerError("the dev server is not running")
        if threading.current_thread() is self._thread:
            coro.close()
            raise DevServerError("the synchronous API cannot be used on the loop thread")
        return asyncio.run_coroutine_threadsafe(coro, loop).result(timeout)

    def _call_soon(self, fn, *args) -> None:
        if self._loop is None:
            raise DevServerError("the dev server is not running")
        self._loop.call_soon_threadsafe(fn, *args)

    def _emit(self, event: Event) -> None:
        if self._on_event is not None:
            try:
                self._on_event(event)
            except Exception:  # a faulty printer must not take the server down
                pass

    def _thread_main(self, started: threading.Event, failure: list) -> None:
        loop = asyncio.new_event_loop()
        asyncio.set_event_loop(loop)
        try:
            self._ws_server = loop.run_until_complete(self._listen())
            self.port = self._ws_server.sockets[0].getsockname()[1]
        except BaseException as exc:  # reported to start()'s caller
            failure.append(exc)
            started.set()
            loop.close()
            return
        self._loop = loop
        started.set()
        try:
            loop.run_forever()
        finally:
            loop.run_until_complete(loop.shutdown_asyncgens())
            loop.close()

    async def _listen(self):
        server = self

        class _Protocol(websockets.legacy.server.WebSocketServerProtocol):
            async def read_http_request(self):
                return await server.pairing.read_request(self)

            async def process_request(self, path, request_headers):
                return await server._process_request(self, path, request_headers)

        return await websockets.serve(
            self._handler, self.host, self._requested_port, ssl=self._ssl,
            create_protocol=_Protocol, compression=None, ping_interval=None,
            max_size=protocol.AGENT_MAX_SEND, max_queue=64, close_timeout=2)

    async def _shutdown(self) -> None:
        try:
            await self.pairing.close()  # held polls answer before the server closes
            self._ws_server.close()
            for conn in self.agents():
                conn._abort()
            await asyncio.wait_for(self._ws_server.wait_closed(), 10)
        finally:
            self._loop.stop()

    async def _process_request(self, proto, path: str, headers):
        """Loop thread: decides what an upgrade request gets."""
        if self.downloads.handles(path):
            proto.transport.write(self.downloads.answer(path))
            raise _HandshakeAnswered()
        key = protocol.bearer_token(headers.get("Authorization"))
        attempt = Attempt(time.monotonic(), path, protocol.key_hint(key))
        with self._cond:
            self._attempts.append(attempt)
            raw = self._raw_handshake
            known = key is not None and any(hmac.compare_digest(key, k) for k in self._keys)
            refusal = self._reject or (None if known else self._unknown_key)
        head, body, delay = b"", b"", 0.0
        if raw is not None:
            head, outcome = raw(headers.get("Sec-WebSocket-Key", "")), "raw"
        elif urllib.parse.urlsplit(path).path != self.path:
            head = protocol.plain_response(404, "Not Found", "not found\n")
            outcome = "not-found"
        elif refusal is not None:
            mode, status, delay = refusal
            head, body = protocol.rejection_response(mode, status)
            outcome = f"rejected:{mode}"
        else:
            proto.tolvex_key = key
            proto.tolvex_attempt = attempt
            outcome = "accepted"
        # Recorded before anything is answered, so that a client that has
        # its answer finds the outcome already in the log.
        self._record_outcome(attempt, outcome)
        if outcome == "accepted":
            return None
        proto.transport.write(head)
        if delay > 0:
            await asyncio.sleep(delay)
        proto.transport.write(body)
        # A ConnectionError ends the handshake quietly; the transport is
        # closed after what was written has been flushed.
        raise _HandshakeAnswered()

    def _record_outcome(self, attempt: Attempt, outcome: str) -> None:
        with self._cond:
            attempt.outcome = outcome
            self._cond.notify_all()
        self._emit(Event("attempt", None, text=f"{attempt.path} key {attempt.key_hint}: {outcome}"))

    async def _handler(self, ws, path) -> None:
        with self._cond:
            self._seq += 1
            conn = AgentConnection(self, ws, self._seq, ws.tolvex_key, ws.tolvex_attempt)
            self._agents.append(conn)
            self._cond.notify_all()
        self._emit(Event("connected", conn))
        await conn._serve()


class _HandshakeAnswered(ConnectionError):
    """The upgrade request was answered by hand; end it without more output."""
