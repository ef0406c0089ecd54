#!/usr/bin/python3
"""Regenerates admin_vectors.txt: administrator key exchanges and request
codes for the TEST key set (tests/data/admin-test-key), computed without the
agent's code (python3-cryptography, hashlib, @noble/post-quantum under node).

    /usr/bin/python3 tests/data/admin/gen_admin_vectors.py > tests/data/admin/admin_vectors.txt

Derivation records give the randomness (nonce, m, ephemeral scalar) and the
expected admin_kex text and session key; one record has a shared
x-coordinate with a leading zero byte, which a writer that sizes the number
by its length gets wrong. Code records give the signed fields and the mac.
"""
import base64
import hashlib
import hmac
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[2]
sys.path.insert(0, str(ROOT / "tools" / "devserver"))

from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ec  # noqa: E402
from cryptography.hazmat.primitives.kdf.hkdf import HKDF  # noqa: E402

from tolvexdev.admin import AdminSide  # noqa: E402

N = 0xffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551


def det(label: str, n: int) -> bytes:
    return hashlib.shake_256(b"tolvex admin vectors|" + label.encode()).digest(n)


def point_hex(key) -> str:
    return key.public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint).hex()


def derive(admin: AdminSide, device: str, nonce: bytes, m: bytes, scalar: int):
    ct, s1 = admin.mlkem.encapsulate(admin.mlkem_public, m)
    eph = ec.derive_private_key(scalar, ec.SECP256R1())
    s2 = eph.exchange(ec.ECDH(), admin.ec_private.public_key())
    epk = point_hex(eph.public_key())
    info = f"tolvex-admin-pqc-v1|{admin.key_id}|{device}|{hashlib.sha256(ct).hexdigest()}|{epk}"
    key = HKDF(algorithm=hashes.SHA256(), length=32, salt=nonce, info=info.encode()).derive(s1 + s2)
    kex = ('{"v":1,"key_id":"%s","nonce":"%s","ct_pq":"%s","epk_ec":"%s"}'
           % (admin.key_id, nonce.hex(), base64.b64encode(ct).decode(), epk))
    return key, kex, s2


def scalar_from(label: str) -> int:
    return int.from_bytes(det(label, 32), "big") % (N - 1) + 1


def emit_derivation(admin, name, device, label, scalar):
    nonce, m = det(label + " nonce", 32), det(label + " m", 32)
    key, kex, s2 = derive(admin, device, nonce, m, scalar)
    print(f"derive = {name}\ndevice = {device}\nnonce = {nonce.hex()}\nm = {m.hex()}\n"
          f"scalar = {scalar.to_bytes(32, 'big').hex()}\nkex = {kex}\nkey = {key.hex()}\n")
    return key, nonce.hex(), s2


def emit_code(name, key, device, nonce_hex, seq, method, params, actor):
    text = (f"tolvex-admin-rpc-v1\n{device}\n{nonce_hex}\n{seq}\n{method}\n"
            f"{hashlib.sha256(params.encode()).hexdigest()}\n{actor}")
    mac = hmac.new(key, text.encode(), hashlib.sha256).hexdigest()
    print(f"code = {name}\nkey = {key.hex()}\ndevice = {device}\nnonce = {nonce_hex}\nseq = {seq}\n"
          f"method = {method}\nparams = {params}\nactor = {actor}\nmac = {mac}\n")


def main():
    admin = AdminSide()
    print("# Administrator key exchange and request codes for the TEST key set.")
    print("# Written by gen_admin_vectors.py (python3-cryptography, hashlib, @noble/post-quantum).\n")
    key, nonce_hex, _ = emit_derivation(admin, "plain", "123456789", "plain", scalar_from("plain"))
    emit_derivation(admin, "long-device", "d" * 32, "long", scalar_from("long"))
    i = 0
    while True:  # a shared x-coordinate below 2^248
        scalar = scalar_from(f"leading zero {i}")
        if ec.derive_private_key(scalar, ec.SECP256R1()).exchange(
                ec.ECDH(), admin.ec_private.public_key())[0] == 0:
            break
        i += 1
    emit_derivation(admin, "shared-x-leading-zero", "987654321", f"leading zero {i}", scalar)
    emit_code("exec", key, "123456789", nonce_hex, 1, "exec", '{"cmd":"id"}', "")
    emit_code("actor", key, "123456789", nonce_hex, 2, "fs.write", '{ "path" : "/tmp/x" }', "ops 张三")
    emit_code("no-params", key, "123456789", nonce_hex, 3, "sys.info", "", "")
    emit_code("largest-seq", key, "123456789", nonce_hex, 2**64 - 1, "exec", '{"cmd":"id"}', "a")
    admin.close()


main()
