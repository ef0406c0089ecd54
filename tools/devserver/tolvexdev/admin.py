"""The administrators' side of administrator verification, written apart
from the agent's code: ECDH, HKDF and HMAC from python3-cryptography, SHA-256
from hashlib, ML-KEM-768 decapsulation from @noble/post-quantum under node.

An agent that trusts the administrator key set sends an "admin_kex" object
in its hello. `AdminSide.session_for(kex, device_id)` turns it into the
session key; `AdminSession.sign(...)` gives the "admin_auth" object of a
request, and `request_text(...)` the whole request as the agent must receive
it (the params text is signed exactly as sent).

Test key set (tests/data/admin-test-key): never for a build handed out.
"""
from __future__ import annotations

import base64
import hashlib
import hmac
import json
import os
import pathlib
import subprocess
import threading
from dataclasses import dataclass
from typing import Optional

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

ROOT = pathlib.Path(__file__).resolve().parents[3]
TEST_KEY_DIR = ROOT / "tests" / "data" / "admin-test-key"
NOBLE_VERSION = "0.8.0"
_HELPER = pathlib.Path(__file__).resolve().parent / "mlkem_helper.mjs"


def noble_dir() -> pathlib.Path:
    """A directory with @noble/post-quantum installed (npm, once)."""
    where = pathlib.Path(os.environ.get("TOLVEX_NOBLE_DIR", "/var/tmp/tolvex-noble"))
    marker = where / "node_modules" / "@noble" / "post-quantum" / "package.json"
    if not marker.exists():
        where.mkdir(parents=True, exist_ok=True)
        subprocess.run(["npm", "install", "--prefix", str(where), "--no-audit", "--no-fund",
                        "--loglevel=error", f"@noble/post-quantum@{NOBLE_VERSION}"],
                       check=True, timeout=300, stdout=subprocess.DEVNULL)
    return where


class MlKem:
    """ML-KEM-768 through one long-lived node process."""

    def __init__(self):
        env = dict(os.environ, TOLVEX_NOBLE_DIR=str(noble_dir()))
        self._proc = subprocess.Popen(["node", str(_HELPER)], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, text=True, env=env)
        self._lock = threading.Lock()

    def _ask(self, line: str) -> list[str]:
        with self._lock:
            self._proc.stdin.write(line + "\n")
            self._proc.stdin.flush()
            answer = self._proc.stdout.readline().strip()
        if not answer or answer.startswith("error:"):
            raise ValueError(f"ML-KEM helper: {answer or 'no answer'}")
        return answer.split()

    def keygen(self, seed: bytes) -> tuple[bytes, bytes]:
        ek, dk = self._ask(f"keygen {seed.hex()}")
        return bytes.fromhex(ek), bytes.fromhex(dk)

    def encapsulate(self, ek: bytes, m: bytes) -> tuple[bytes, bytes]:
        ct, ss = self._ask(f"encap {ek.hex()} {m.hex()}")
        return bytes.fromhex(ct), bytes.fromhex(ss)

    def decapsulate(self, dk: bytes, ct: bytes) -> bytes:
        return bytes.fromhex(self._ask(f"decap {dk.hex()} {ct.hex()}")[0])

    def close(self) -> None:
        if self._proc.poll() is None:
            self._proc.stdin.close()
            self._proc.wait(timeout=10)


@dataclass
class AdminSession:
    key: bytes
    nonce_hex: str
    device_id: str

    def mac(self, seq: int, method: str, params_text: str, actor: str = "") -> str:
        digest = hashlib.sha256(params_text.encode()).hexdigest()
        text = (f"tolvex-admin-rpc-v1\n{self.device_id}\n{self.nonce_hex}\n{seq}\n{method}\n"
                f"{digest}\n{actor}")
        return hmac.new(self.key, text.encode(), hashlib.sha256).hexdigest()

    def sign(self, seq: int, method: str, params_text: str, actor: str = "") -> dict:
        auth = {"v": 1, "seq": seq, "mac": self.mac(seq, method, params_text, actor)}
        if actor:
            auth["actor"] = actor
        return auth


def request_text(call_id: int, method: str, params_text: Optional[str], auth) -> str:
    """A request with the params text exactly as given and "admin_auth" last
    (auth is an object, or a raw JSON text for malformed cases)."""
    out = '{"id":%d,"method":%s' % (call_id, json.dumps(method))
    if params_text is not None:
        out += ',"params":' + params_text
    auth_text = auth if isinstance(auth, str) else json.dumps(auth, separators=(",", ":"))
    return out + ',"admin_auth":' + auth_text + "}"


class AdminSide:
    """The administrator key set and what it does with an agent's admin_kex."""

    def __init__(self, key_dir: pathlib.Path = TEST_KEY_DIR, mlkem: Optional[MlKem] = None):
        self.key_id = (key_dir / "key-id.txt").read_text().strip()
        pem = (key_dir / "ec-private.pem").read_bytes()
        self.ec_private = serialization.load_pem_private_key(pem, password=None)
        self.mlkem = mlkem or MlKem()
        seed = bytes.fromhex((key_dir / "mlkem-seed.hex").read_text().strip())
        self.mlkem_public, self.mlkem_secret = self.mlkem.keygen(seed)
        stored = (key_dir / "mlkem-public.bin").read_bytes()
        if stored != self.mlkem_public:
            raise ValueError("mlkem-public.bin does not belong to mlkem-seed.hex")

    def ec_public_hex(self) -> str:
        return self.ec_private.public_key().public_bytes(
            serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint).hex()

    def session_for(self, kex: dict, device_id: str) -> AdminSession:
        if set(kex) != {"v", "key_id", "nonce", "ct_pq", "epk_ec"} or kex["v"] != 1:
            raise ValueError(f"unexpected admin_kex members: {sorted(kex)}")
        if kex["key_id"] != self.key_id:
            raise ValueError("admin_kex names another key")
        nonce_hex, epk_hex = kex["nonce"], kex["epk_ec"]
        if len(nonce_hex) != 64 or nonce_hex != nonce_hex.lower():
            raise ValueError("nonce is not 64 lower-case hex digits")
        if len(epk_hex) != 130 or epk_hex != epk_hex.lower() or not epk_hex.startswith("04"):
            raise ValueError("epk_ec is not an uncompressed point in lower-case hex")
        ct = base64.b64decode(kex["ct_pq"], validate=True)
        if len(ct) != 1088:
            raise ValueError(f"ct_pq holds {len(ct)} bytes")
        s1 = self.mlkem.decapsulate(self.mlkem_secret, ct)
        epk = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), bytes.fromhex(epk_hex))
        s2 = self.ec_private.exchange(ec.ECDH(), epk)
        info = f"tolvex-admin-pqc-v1|{self.key_id}|{device_id}|{hashlib.sha256(ct).hexdigest()}|{epk_hex}"
        key = HKDF(algorithm=hashes.SHA256(), length=32, salt=bytes.fromhex(nonce_hex),
                   info=info.encode()).derive(s1 + s2)
        return AdminSession(key=key, nonce_hex=nonce_hex, device_id=device_id)

    def close(self) -> None:
        self.mlkem.close()


class AdminCaller:
    """Signed calls on one agent connection: the session comes from the
    connection's hello; seq counts up from 1 unless given."""

    def __init__(self, conn, admin: AdminSide):
        hello = conn.hello_params
        kex = hello.get("admin_kex") if isinstance(hello, dict) else None
        if kex is None:
            raise ValueError("the agent sent no admin_kex")
        self.conn = conn
        self.session = admin.session_for(kex, hello["id"])
        self.seq = 0

    def start(self, method: str, params_text: Optional[str], actor: str = "", seq: Optional[int] = None,
              auth=None) -> int:
        """Sends a signed call (auth replaces the signed object when given:
        a dict or raw JSON text) and returns its id."""
        if seq is None:
            self.seq += 1
            seq = self.seq
        signed = auth if auth is not None else self.session.sign(seq, method, params_text or "", actor)
        return self.conn.start_raw_call(lambda call_id: request_text(call_id, method, params_text, signed))

    def call(self, method: str, params_text: Optional[str], actor: str = "", timeout: float = 30.0, **kw):
        return self.conn.wait_reply(self.start(method, params_text, actor, **kw), timeout)
