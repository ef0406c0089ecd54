// ML-KEM-768 for the dev server's administrator side, from
// @noble/post-quantum (an implementation independent of the agent's).
// One request per line on standard input, one answer line each:
//   keygen SEED64_HEX      -> EK_HEX DK_HEX
//   encap EK_HEX M_HEX     -> CT_HEX SS_HEX
//   decap DK_HEX CT_HEX    -> SS_HEX
// "error: ..." answers a line that fails.
import { createInterface } from 'node:readline';
import { pathToFileURL } from 'node:url';
import path from 'node:path';

const modules = path.join(process.env.TOLVEX_NOBLE_DIR, 'node_modules');
const { ml_kem768 } = await import(
  pathToFileURL(path.join(modules, '@noble/post-quantum/ml-kem.js')).href);

const hex = (b) => Buffer.from(b).toString('hex');
const bytes = (h) => new Uint8Array(Buffer.from(h, 'hex'));

function answer(words) {
  switch (words[0]) {
    case 'keygen': {
      const { publicKey, secretKey } = ml_kem768.keygen(bytes(words[1]));
      return `${hex(publicKey)} ${hex(secretKey)}`;
    }
    case 'encap': {
      const { cipherText, sharedSecret } = ml_kem768.encapsulate(bytes(words[1]), bytes(words[2]));
      return `${hex(cipherText)} ${hex(sharedSecret)}`;
    }
    case 'decap':
      return hex(ml_kem768.decapsulate(bytes(words[2]), bytes(words[1])));
    default:
      throw new Error('unknown request ' + words[0]);
  }
}

for await (const line of createInterface({ input: process.stdin })) {
  let out;
  try { out = answer(line.trim().split(/\s+/)); } catch (e) { out = 'error: ' + e.message; }
  process.stdout.write(out + '\n');
}
