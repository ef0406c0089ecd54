"""The technician console's pairing commands (mixed into Console)."""
from __future__ import annotations

import time

PAIRING_HELP = """\
  offers                       the agents' own codes, waiting or not
  accept CODE [MODE] [TECH]    enter an agent's code (MODE: full, confirm, readonly)
  code [TECH]                  a new technician's code for the agent to type in
  requests                     the pairing and download requests so far"""


class PairingCommands:
    def _cmd_offers(self, _rest: str) -> None:
        now = time.monotonic()
        offers = self._server.pairing.offers()
        if not offers:
            self.say("no offers")
        for o in offers:
            state = "expired" if o.expired(now) else o.status
            left = max(0, int(o.created + o.lifetime - now))
            self.say(f"  {o.code[:3]} {o.code[3:6]} {o.code[6:]}  {state:9} {left:4}s left  "
                     f"device {o.device_id} ({o.name})")

    def _cmd_accept(self, rest: str) -> None:
        words = rest.split()
        if not words:
            raise ValueError("usage: accept CODE [MODE] [TECH]")
        code, mode, tech = words[0], None, "技术员小王"
        if len(words) > 1 and words[1] in ("full", "confirm", "readonly"):
            mode, words = words[1], words[2:]
        else:
            words = words[1:]
        if words:
            tech = " ".join(words)
        self._server.pairing.accept(code, mode, tech)
        self.say(f"accepted; the agent asks its person now")

    def _cmd_code(self, rest: str) -> None:
        code = self._server.pairing.new_code(rest.strip() or "技术员小王")
        self.say(f"technician's code: {code[:3]} {code[3:6]} {code[6:]} (type it in the agent's terminal)")

    def _cmd_requests(self, _rest: str) -> None:
        for r in self._server.pairing.requests():
            self.say(f"  {r.method} {r.path.split('?')[0][:40]} -> {r.status}")
