"""A small technician console on standard input for the dev server.

The person types commands (help lists them); calls are sent at once and
their answers are printed when they arrive, so a long call can be cancelled
meanwhile. Everything the agent sent is printed in an escaped form that
cannot move the cursor or hide text. The REPL runs on the caller's thread;
event lines come from the server's loop thread; one lock keeps lines whole.
"""
from __future__ import annotations

import json
import shlex
import sys
import threading
from typing import Optional, TextIO

from . import protocol
from .pairing_console import PAIRING_HELP, PairingCommands
from .server import AgentConnection, DevServer, DevServerError, Event

HELP = """\
commands:
  agents                       list the agents that connected (* = current)
  use N                        make agent #N the current one
  call METHOD [JSON]           call a method of the current agent (params as JSON)
  callp METHOD FILE [JSON]     the same, with FILE's bytes as the binary payload
  admincall METHOD [JSON]      the same, signed by the TEST administrator key (agents
                               built with tools/admin-test-key.cmake skip the question)
  notify METHOD [JSON]         send a notification
  cancel ID                    send $/cancel for call ID
  save ID FILE                 write the binary payload of answer ID to FILE
  close CODE [REASON]          close the connection with a code (4010 = device deleted)
  drop                         cut the connection without a close frame
  hello JSON                   result object for later hello answers
  hello-error CODE MESSAGE     answer later hellos with an error (403 refuses the device)
  reject MODE [STATUS]         refuse every key: header, deleted, json, json-chunked,
                               intermediary (STATUS 401 or 403)
  reject off                   accept known keys again
  attempts                     connection attempts with their times and outcomes
""" + PAIRING_HELP + """
  help                         this text
  quit                         stop the server and leave"""

# Characters that could reformat the terminal or hide text; printed escaped.
_HIDDEN = {c: f"\\u{c:04x}" for c in list(range(0x7F, 0xA0)) +
           [0x200E, 0x200F, 0x2028, 0x2029] + list(range(0x202A, 0x202F)) +
           list(range(0x2066, 0x206A)) + [0xFEFF]}


def shown(value) -> str:
    """Any value from the agent as one safe line of text."""
    text = protocol.dumps(value)
    if isinstance(value, str):
        text = text[1:-1]  # without the quotes; escapes stay
    return text.translate(_HIDDEN)


def without_secret(params):
    """hello params with the device secret cut to its last 4 characters, as
    keys are shown: the console is for watching, not for copying secrets."""
    if isinstance(params, dict) and isinstance(params.get("secret"), str):
        params = dict(params, secret="..." + params["secret"][-4:])
    return params


class Console(PairingCommands):
    def __init__(self, server: DevServer, stdin: TextIO = sys.stdin, out: TextIO = sys.stdout):
        self._server = server
        self._in = stdin
        self._out = out
        self._lock = threading.Lock()
        self._current: Optional[AgentConnection] = None
        self._payloads: dict[int, bytes] = {}
        self._admin_side = None      # the TEST administrator key set, made on first use
        self._admin_callers = {}     # connection seq -> its administrator caller

    # ------------------------------------------------------------ output

    def say(self, text: str) -> None:
        with self._lock:
            self._out.write(text + "\n")
            self._out.flush()

    def on_event(self, event: Event) -> None:
        """Loop thread: one line per event."""
        conn = event.conn
        tag = f"[#{conn.seq}]" if conn else "[--]"
        msg = event.message
        if event.kind == "attempt":
            self.say(f"{tag} connection attempt {shown(event.text)}")
        elif event.kind == "connected":
            self.say(f"{tag} agent connected from {conn.remote[0]}:{conn.remote[1]} "
                     f"with key {conn.key_hint}")
        elif event.kind == "hello":
            self.say(f"{tag} hello {shown(without_secret(msg.params))}")
        elif event.kind in ("answer", "stray-answer"):
            self._print_answer(tag, event.kind, msg)
        elif event.kind in ("call", "notification"):
            extra = f" [+{len(msg.payload)} payload bytes]" if msg.payload is not None else ""
            self.say(f"{tag} {event.kind} {shown(msg.method)} {shown(msg.params)}{extra}")
        elif event.kind == "violation":
            self.say(f"{tag} protocol violation: {shown(event.text)}")
        elif event.kind == "closed":
            self.say(f"{tag} connection ended ({event.text})")
        elif event.kind == "pairing":
            self.say(f"[pairing] {shown(event.text)}")

    def _print_answer(self, tag: str, kind: str, msg) -> None:
        body = f"error {shown(msg.error)}" if msg.error is not None else shown(msg.result)
        extra = ""
        if msg.payload is not None:
            self._payloads[msg.id] = msg.payload
            extra = f" [+{len(msg.payload)} payload bytes; save {msg.id} FILE]"
        late = " (nobody waits for it)" if kind == "stray-answer" else ""
        self.say(f"{tag} answer {msg.id}{late}: {body}{extra}")

    # ------------------------------------------------------------ input

    def run(self) -> None:
        self.say(HELP)
        while True:
            line = self._in.readline()
            if not line:
                return
            line = line.strip()
            if not line:
                continue
            if line in ("quit", "exit"):
                return
            try:
                self.execute(line)
            except (DevServerError, TimeoutError, ValueError, OSError) as exc:
                self.say(f"error: {exc}")

    def execute(self, line: str) -> None:
        word, _, rest = line.partition(" ")
        handler = getattr(self, "_cmd_" + word.replace("-", "_"), None)
        if handler is None:
            raise ValueError(f"unknown command {word!r}; type help")
        handler(rest.strip())

    def _agent(self) -> AgentConnection:
        if self._current is not None and self._current.is_open:
            return self._current
        self._current = self._server.agent
        return self._current

    @staticmethod
    def _json(text: str):
        return json.loads(text) if text else None

    def _cmd_help(self, _rest: str) -> None:
        self.say(HELP)

    def _cmd_agents(self, _rest: str) -> None:
        agents = self._server.agents()
        if not agents:
            self.say("no agent has connected yet")
        for conn in agents:
            mark = "*" if conn is self._current or (self._current is None and conn.is_open
                                                    and conn is agents[-1]) else " "
            params = conn.hello_params if isinstance(conn.hello_params, dict) else {}
            state = "open" if conn.is_open else f"closed (code {conn.close_code})"
            self.say(f"{mark}#{conn.seq} key {conn.key_hint} id {shown(params.get('id', '?'))} "
                     f"host {shown(params.get('hostname', '?'))} {state}")

    def _cmd_use(self, rest: str) -> None:
        seq = int(rest)
        for conn in self._server.agents():
            if conn.seq == seq:
                self._current = conn
                self.say(f"current agent: #{seq}")
                return
        raise ValueError(f"no agent #{seq}")

    def _cmd_call(self, rest: str, payload: Optional[bytes] = None) -> None:
        method, _, params = rest.partition(" ")
        if not method:
            raise ValueError("call METHOD [JSON]")
        call_id = self._agent().start_call(method, self._json(params.strip()), payload)
        self.say(f"sent call {call_id} {method}")

    def _cmd_admincall(self, rest: str) -> None:
        method, _, params = rest.partition(" ")
        if not method:
            raise ValueError("admincall METHOD [JSON]")
        params = params.strip()
        if params:
            self._json(params)  # refuse what is not JSON before signing it
        conn = self._agent()
        caller = self._admin_callers.get(conn.seq)
        if caller is None:
            from .admin import AdminCaller, AdminSide  # needs node and the npm package only when used
            if self._admin_side is None:
                self._admin_side = AdminSide()
            # The session comes from this connection's hello, so a reconnected
            # agent (a new seq) gets a new caller whose seq starts at 1 again.
            caller = self._admin_callers[conn.seq] = AdminCaller(conn, self._admin_side)
        # The MAC covers the params text exactly as sent.
        call_id = caller.start(method, params or None)
        self.say(f"sent administrator call {call_id} {method} (seq {caller.seq})")

    def _cmd_callp(self, rest: str) -> None:
        parts = rest.split(" ", 2)
        if len(parts) < 2:
            raise ValueError("callp METHOD FILE [JSON]")
        with open(parts[1], "rb") as f:
            payload = f.read()
        self._cmd_call(parts[0] + " " + (parts[2] if len(parts) > 2 else ""), payload)

    def _cmd_notify(self, rest: str) -> None:
        method, _, params = rest.partition(" ")
        self._agent().notify(method, self._json(params.strip()))
        self.say(f"sent notification {method}")

    def _cmd_cancel(self, rest: str) -> None:
        self._agent().cancel(int(rest))
        self.say(f"sent $/cancel for call {int(rest)}")

    def _cmd_save(self, rest: str) -> None:
        call_id, _, path = rest.partition(" ")
        data = self._payloads.get(int(call_id))
        if data is None:
            raise ValueError(f"answer {call_id} carried no payload")
        with open(path.strip(), "wb") as f:
            f.write(data)
        self.say(f"wrote {len(data)} bytes to {path.strip()}")

    def _cmd_close(self, rest: str) -> None:
        code, _, reason = rest.partition(" ")
        self._agent().close_with(int(code), reason)
        self.say(f"closed with {int(code)}")

    def _cmd_drop(self, _rest: str) -> None:
        self._agent().drop()
        self.say("connection cut")

    def _cmd_hello(self, rest: str) -> None:
        self._server.set_hello_answer(result=self._json(rest) or {})
        self.say("later hello calls get this result")

    def _cmd_hello_error(self, rest: str) -> None:
        code, _, message = rest.partition(" ")
        self._server.set_hello_answer(error=(int(code), message))
        self.say(f"later hello calls get error {int(code)}")

    def _cmd_reject(self, rest: str) -> None:
        args = shlex.split(rest)
        if not args or args[0] == "off":
            self._server.reject_key(None)
            self.say("known keys are accepted again")
            return
        self._server.reject_key(args[0], int(args[1]) if len(args) > 1 else 401)
        self.say(f"every key is now refused ({args[0]})")

    def _cmd_attempts(self, _rest: str) -> None:
        attempts = self._server.attempts()
        start = attempts[0].time if attempts else 0.0
        for a in attempts:
            self.say(f"+{a.time - start:8.3f}s {shown(a.path)} key {a.key_hint} {a.outcome}")
