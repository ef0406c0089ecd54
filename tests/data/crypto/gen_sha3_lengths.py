#!/usr/bin/python3
"""Regenerates sha3_lengths.txt: SHA-3 and SHAKE answers from Python's hashlib
(OpenSSL) for every message length 0..300, which crosses the SHA3-256 (136),
SHA3-512 (72), SHAKE128 (168) and SHAKE256 (136) block boundaries.

    /usr/bin/python3 gen_sha3_lengths.py > sha3_lengths.txt

Message of length n: byte i is (13 * i + 7) % 251. Columns: n, SHA3-256,
SHA3-512, the first 32 bytes of SHAKE128, the first 64 bytes of SHAKE256.
A last line "xof" holds 600 bytes of SHAKE128 and SHAKE256 of the 300-byte
message, for squeezing across several blocks.
"""
import hashlib


def message(n):
    return bytes((13 * i + 7) % 251 for i in range(n))


print("# n sha3_256 sha3_512 shake128[32] shake256[64]; message byte i = (13*i+7)%251")
for n in range(301):
    m = message(n)
    print(n, hashlib.sha3_256(m).hexdigest(), hashlib.sha3_512(m).hexdigest(),
          hashlib.shake_128(m).hexdigest(32), hashlib.shake_256(m).hexdigest(64))
m = message(300)
print("xof", hashlib.shake_128(m).hexdigest(600), hashlib.shake_256(m).hexdigest(600))
