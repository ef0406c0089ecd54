// Regenerates mlkem768_accumulated.txt from @noble/post-quantum and mlkem,
// which must agree:
//
//   MLKEM_REF_DIR=/var/tmp/tolvex-noble node gen_mlkem768_accumulated.mjs > mlkem768_accumulated.txt
//
// accumulated-N: N encapsulations with every input read from one SHAKE128
// stream of the empty string and every output absorbed into another
// SHAKE128; the value is 32 bytes of the latter. Each round reads 1184 bytes
// as the key (each 12-bit coefficient then taken mod q, so the key is
// usable) and 32 bytes as the randomness m, and absorbs ct || K.
//
// unlucky: a key whose seed rho makes several matrix entries need a fourth
// 168-byte SHAKE128 block, where three are enough for most seeds. Found by
// trying rho = SHAKE128("tolvex unlucky rho " + k) for k = 0, 1, ...
import { createHash } from 'node:crypto';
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
const shake128 = (data, n) => new Uint8Array(createHash('shake128', { outputLength: n }).update(data).digest());

function check(cond, what) {
  if (!cond) { console.error('reference disagreement: ' + what); process.exit(1); }
}

// Every 12-bit coefficient of the encoded part taken mod q.
function reduceKey(ek) {
  for (let at = 0; at < 1152; at += 3) {
    const d1 = (ek[at] | ((ek[at + 1] & 0x0f) << 8)) % Q;
    const d2 = ((ek[at + 1] >> 4) | (ek[at + 2] << 4)) % Q;
    ek[at] = d1 & 0xff;
    ek[at + 1] = (d1 >> 8) | ((d2 & 0x0f) << 4);
    ek[at + 2] = d2 >> 4;
  }
  return ek;
}

async function encapsulateBoth(ek, m) {
  const noble = ml_kem768.encapsulate(ek, m);
  const [ct, ss] = await new MlKem768().encap(ek, m);
  check(equal(noble.cipherText, ct) && equal(noble.sharedSecret, ss), 'encapsulation');
  return { ct: noble.cipherText, ss: noble.sharedSecret };
}

async function accumulated(rounds) {
  const stream = shake128(new Uint8Array(0), rounds * (1184 + 32));
  const acc = createHash('shake128', { outputLength: 32 });
  for (let r = 0, at = 0; r < rounds; ++r) {
    const ek = reduceKey(stream.slice(at, at + 1184));
    const m = stream.slice(at + 1184, at + 1216);
    at += 1216;
    const { ct, ss } = await encapsulateBoth(ek, m);
    acc.update(ct);
    acc.update(ss);
  }
  return hex(acc.digest());
}

// 168-byte blocks SampleNTT reads for SHAKE128(rho || i || j).
function blocksNeeded(rho, i, j) {
  const out = shake128(Buffer.concat([rho, Buffer.from([i, j])]), 168 * 8);
  let n = 0;
  for (let b = 0; b < out.length; b += 3) {
    const d1 = out[b] | ((out[b + 1] & 0x0f) << 8);
    const d2 = (out[b + 1] >> 4) | (out[b + 2] << 4);
    if (d1 < Q) ++n;
    if (d2 < Q && n < 256) ++n;
    if (n === 256) return Math.floor(b / 168) + 1;
  }
  return Infinity;
}

function findUnlucky(entriesWanted) {
  for (let k = 0; ; ++k) {
    const rho = Buffer.from(shake128(Buffer.from('tolvex unlucky rho ' + k), 32));
    let unlucky = 0;
    for (let i = 0; i < 3; ++i) for (let j = 0; j < 3; ++j) if (blocksNeeded(rho, i, j) > 3) ++unlucky;
    if (unlucky >= entriesWanted) return { k, rho, unlucky };
  }
}

console.log('# ML-KEM-768 encapsulation: accumulated runs and an unlucky seed (see');
console.log('# gen_mlkem768_accumulated.mjs); from @noble/post-quantum and mlkem, which agree.\n');
for (const rounds of [100, 1000]) console.log(`accumulated-${rounds} = ${await accumulated(rounds)}`);
const { k, rho, unlucky } = findUnlucky(3);
const ek = reduceKey(shake128(Buffer.from('tolvex unlucky key'), 1184));
ek.set(rho, 1152);
const m = shake128(Buffer.from('tolvex unlucky m'), 32);
const { ct, ss } = await encapsulateBoth(ek, m);
console.log(`\n# rho = SHAKE128("tolvex unlucky rho ${k}"): ${unlucky} of 9 entries need a fourth block`);
console.log(`unlucky-entries = ${unlucky}\nek = ${hex(ek)}\nm = ${hex(m)}\nct = ${hex(ct)}\nss = ${hex(ss)}`);
