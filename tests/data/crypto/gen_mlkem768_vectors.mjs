// Regenerates mlkem768_vectors.txt: ML-KEM-768 encapsulation answers from two
// independent implementations, which must agree with each other.
//
//   mkdir -p /tmp/mlkem-ref && cd /tmp/mlkem-ref && npm init -y &&
//     npm install @noble/post-quantum@latest mlkem@latest
//   MLKEM_REF_DIR=/tmp/mlkem-ref node gen_mlkem768_vectors.mjs > mlkem768_vectors.txt
//
// With "--roundtrip PROBE [COUNT]" it writes no file: it sends fresh random
// key pairs and randomness through PROBE (our encapsulation, built as
// build/mlkem_probe), and checks that both references decapsulate each
// ciphertext to the secret the probe reported, and that a key with a
// coefficient of 3329 is refused.
//
// @noble/post-quantum must be 0.7 or later: 0.5.4 accepted an encapsulation
// key holding a coefficient of 3329.
import { createHash, randomBytes } from 'node:crypto';
import { spawnSync } from 'node:child_process';
import { pathToFileURL } from 'node:url';
import path from 'node:path';

const refDir = process.env.MLKEM_REF_DIR || '/tmp/mlkem-ref';
const modules = path.join(refDir, 'node_modules');
const { ml_kem768 } = await import(
  pathToFileURL(path.join(modules, '@noble/post-quantum/ml-kem.js')).href);
const { MlKem768 } = await import(pathToFileURL(path.join(modules, 'mlkem/esm/mod.js')).href);

const Q = 3329;
const hex = (b) => Buffer.from(b).toString('hex');
const equal = (a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)) === 0;
// Deterministic bytes, so a rerun writes the same file.
const bytes = (label, n) => new Uint8Array(createHash('shake256', { outputLength: n })
  .update('tolvex mlkem768 vectors|' + label).digest());

function check(cond, what) {
  if (!cond) { console.error('reference disagreement: ' + what); process.exit(1); }
}

// Sets 12-bit coefficient i of the encoded t-hat part of ek to value.
function setCoefficient(ek, i, value) {
  const at = Math.floor(i / 2) * 3;
  if (i % 2 === 0) {
    ek[at] = value & 0xff;
    ek[at + 1] = (ek[at + 1] & 0xf0) | (value >> 8);
  } else {
    ek[at + 1] = (ek[at + 1] & 0x0f) | ((value & 0x0f) << 4);
    ek[at + 2] = value >> 4;
  }
}

async function encapsulateBoth(ek, m) {
  const noble = ml_kem768.encapsulate(ek, m);
  const [ct, ss] = await new MlKem768().encap(ek, m);
  check(equal(noble.cipherText, ct) && equal(noble.sharedSecret, ss), 'encapsulation');
  return { ct: noble.cipherText, ss: noble.sharedSecret };
}

function emit(name, ek, m, ct, ss) {
  console.log(`name = ${name}\nek = ${hex(ek)}\nm = ${hex(m)}\nct = ${hex(ct)}\nss = ${hex(ss)}\n`);
}

// Real key pairs: the secret must also come back out of decapsulation.
async function keyPairVector(name, m) {
  const seed = bytes('keygen ' + name, 64);
  const { publicKey: ek, secretKey: dk } = ml_kem768.keygen(seed);
  const [ek2] = await new MlKem768().deriveKeyPair(seed);
  check(equal(ek, ek2), 'key generation ' + name);
  const { ct, ss } = await encapsulateBoth(ek, m);
  check(equal(ml_kem768.decapsulate(ct, dk), ss), 'noble decapsulation ' + name);
  check(equal(await new MlKem768().decap(ct, dk), ss), 'mlkem decapsulation ' + name);
  emit(name, ek, m, ct, ss);
}

// Keys nobody holds the secret for, with coefficients at the legal extremes.
async function craftedVector(name, coefficient, m) {
  const ek = bytes('crafted ' + name, 1184);
  for (let i = 0; i < 768; ++i) setCoefficient(ek, i, coefficient(i));
  const { ct, ss } = await encapsulateBoth(ek, m);
  emit(name, ek, m, ct, ss);
}

async function rejects(ek) {
  let noble = false, other = false;
  try { ml_kem768.encapsulate(ek, new Uint8Array(32)); } catch { noble = true; }
  try { await new MlKem768().encap(ek, new Uint8Array(32)); } catch { other = true; }
  return noble && other;
}

// Both references must refuse what our key check refuses.
async function checkModulusRejection() {
  const { publicKey } = ml_kem768.keygen(bytes('keygen rejection', 64));
  for (const [i, value] of [[0, Q], [1, Q], [767, Q], [300, 4095]]) {
    const ek = new Uint8Array(publicKey);
    setCoefficient(ek, i, value);
    check(await rejects(ek), `coefficient ${i} = ${value} accepted`);
  }
}

async function roundTrip(probe, count) {
  const cases = [];
  for (let i = 0; i < count; ++i) {
    const { publicKey, secretKey } = ml_kem768.keygen(randomBytes(64));
    cases.push({ ek: publicKey, dk: secretKey, m: randomBytes(32) });
  }
  const refused = new Uint8Array(cases[0].ek);
  setCoefficient(refused, 5, Q);
  const input = cases.map((c) => `${hex(c.ek)} ${hex(c.m)}\n`).join('') +
      `${hex(refused)} ${hex(cases[0].m)}\n`;
  const run = spawnSync(probe, { input, encoding: 'utf8', maxBuffer: 1 << 26 });
  check(run.status === 0, 'probe exit status ' + run.status + ' ' + run.stderr);
  const lines = run.stdout.trim().split('\n');
  check(lines.length === count + 1, 'probe answered ' + lines.length + ' lines');
  for (let i = 0; i < count; ++i) {
    const [ct, ss] = lines[i].split(' ').map((h) => new Uint8Array(Buffer.from(h, 'hex')));
    const { ek, dk, m } = cases[i];
    check(equal(ml_kem768.decapsulate(ct, dk), ss), 'noble decapsulation of probe output ' + i);
    check(equal(await new MlKem768().decap(ct, dk), ss), 'mlkem decapsulation of probe output ' + i);
    check(equal(ml_kem768.encapsulate(ek, m).cipherText, ct), 'probe ciphertext ' + i);
  }
  check(lines[count].startsWith('error: '), 'probe accepted a coefficient of 3329');
  console.log(`round trip: ${count} encapsulations decapsulated by both references; bad key refused`);
}

const roundTripAt = process.argv.indexOf('--roundtrip');
if (roundTripAt > 0) {
  await roundTrip(process.argv[roundTripAt + 1], Number(process.argv[roundTripAt + 2] || 100));
  process.exit(0);
}

console.log('# ML-KEM-768 encapsulation (FIPS 203): ek, randomness m -> ciphertext, shared secret.');
console.log('# Written by gen_mlkem768_vectors.mjs from @noble/post-quantum and mlkem, which agree.\n');
for (let i = 1; i <= 4; ++i) await keyPairVector('keypair-' + i, bytes('m ' + i, 32));
await keyPairVector('keypair-m-zero', new Uint8Array(32));
await keyPairVector('keypair-m-ones', new Uint8Array(32).fill(0xff));
await craftedVector('crafted-all-3328', () => Q - 1, bytes('m crafted 1', 32));
await craftedVector('crafted-all-0', () => 0, bytes('m crafted 2', 32));
await craftedVector('crafted-alternating', (i) => (i % 3 === 0 ? Q - 1 : i % 3 === 1 ? 0 : i),
  bytes('m crafted 3', 32));
await checkModulusRejection();
