"""An administrator's acceptance of an agent's own code: the offer's
"admin_kex" becomes a session on the administrator side (admin.py), and the
acceptance carries "admin_bypass" with an "admin_auth" signed over the
acceptance statement, so that the agent pairs without asking its person.

    api.accept(code, mode, tech, sign=admin_signer(AdminSide(), actor="ops"))
"""
from __future__ import annotations

import json
from typing import Callable, Optional

PURPOSE = "pair.accept"


def accept_statement(code: str, device_id: str, key: str, mode: str) -> str:
    """The exact text the agent checks the signature over."""
    def s(value: str) -> str:
        return json.dumps(value, ensure_ascii=False)
    return '{"code":%s,"device_id":%s,"key":%s,"mode":%s,"admin_bypass":true}' % (
        s(code), s(device_id), s(key), s(mode))


def admin_signer(admin, actor: str = "", seq: int = 1,
                 tamper: Optional[Callable[[dict], dict]] = None):
    """A `sign` callback for PairingApi.accept: (offer, key, mode) -> the
    members the acceptance gets. tamper may rewrite "admin_auth"."""
    def sign(offer, key: str, mode: Optional[str]) -> dict:
        kex = offer.request.get("admin_kex")
        if not isinstance(kex, dict):
            raise ValueError("the offer came without admin_kex")
        session = admin.session_for(kex, offer.device_id)
        statement = accept_statement(offer.code, offer.device_id, key, mode or "")
        auth = session.sign(seq, PURPOSE, statement, actor)
        return {"admin_bypass": True, "admin_auth": tamper(auth) if tamper else auth}
    return sign
