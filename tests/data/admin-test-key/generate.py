#!/usr/bin/python3
"""Writes the TEST administrator key set of this directory (run once; the
files are kept in the repository so that builds and tests agree):
key-id.txt, ec-private.pem (P-256), ec-public.hex, mlkem-seed.hex (the
64-byte ML-KEM-768 key generation seed) and mlkem-public.bin (its
1184-byte encapsulation key). Never build a handed-out program with it."""
import pathlib
import secrets
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[2] / "tools" / "devserver"))

from cryptography.hazmat.primitives import serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ec  # noqa: E402

from tolvexdev.admin import MlKem  # noqa: E402

private = ec.generate_private_key(ec.SECP256R1())
(HERE / "ec-private.pem").write_bytes(private.private_bytes(
    serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))
(HERE / "ec-public.hex").write_text(private.public_key().public_bytes(
    serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint).hex() + "\n")
seed = secrets.token_bytes(64)
(HERE / "mlkem-seed.hex").write_text(seed.hex() + "\n")
kem = MlKem()
(HERE / "mlkem-public.bin").write_bytes(kem.keygen(seed)[0])
kem.close()
(HERE / "key-id.txt").write_text(secrets.token_hex(8) + "\n")
