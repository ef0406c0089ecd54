#include "crypto/mlkem768.h"

#include <algorithm>
#include <array>

#include "base/wipe.h"
#include "crypto/mlkem_poly.h"
#include "crypto/sha3.h"

namespace tolvex {

namespace {

using mlkem::Poly;

constexpr size_t kK = 3;  // module rank of ML-KEM-768
constexpr int kDu = 10;   // bits per coefficient of u in the ciphertext
constexpr int kDv = 4;    // bits per coefficient of v
constexpr size_t kEncodedKeyPartSize = kK * mlkem::kEncodedPolySize;  // 1152
constexpr size_t kEncodedUSize = kK * 32 * kDu;                       // 960

// Everything K-PKE.Encrypt computes; all of it but the public matrix
// and t-hat depends on the secret randomness, so all of it is wiped.
struct EncryptScratch {
  Poly t_hat[kK];
  Poly matrix[kK * kK];  // [k i + j] = SampleNTT(rho || i || j), which is A[j][i]
  Poly y_hat[kK];
  Poly e1[kK];
  Poly e2;
  Poly spare_noise;  // the fourth output of the second batch, never used
  Poly u[kK];
  Poly v;
  Poly mu;
  EncryptScratch() = default;
  EncryptScratch(const EncryptScratch&) = delete;
  EncryptScratch& operator=(const EncryptScratch&) = delete;
  ~EncryptScratch() { secure_wipe(this, sizeof *this); }
};

// y, e1, e2 from the PRF with nonces 0..2k (eta1 = eta2 = 2 for ML-KEM-768),
// four at a time.
void sample_noise(std::span<const uint8_t, 32> r, EncryptScratch& s) {
  static_assert(kK == 3, "nonces 0..6 fill two batches of four");
  const uint8_t first[4] = {0, 1, 2, 3}, second[4] = {4, 5, 6, 7};
  mlkem::sample_cbd2_x4(r, first, std::array<Poly*, 4>{&s.y_hat[0], &s.y_hat[1], &s.y_hat[2], &s.e1[0]});
  mlkem::sample_cbd2_x4(r, second, std::array<Poly*, 4>{&s.e1[1], &s.e1[2], &s.e2, &s.spare_noise});
  for (Poly& y : s.y_hat) mlkem::ntt(y);
}

// The whole matrix from the key's seed: two batches of four XOFs and the
// last entry alone.
void expand_matrix(std::span<const uint8_t, 32> rho, EncryptScratch& s) {
  std::array<mlkem::IndexPair, 4> indices;
  std::array<Poly*, 4> out;
  for (size_t batch = 0; batch < 2; ++batch) {
    for (size_t w = 0; w < 4; ++w) {
      const size_t entry = 4 * batch + w;
      indices[w] = {uint8_t(entry / kK), uint8_t(entry % kK)};
      out[w] = &s.matrix[entry];
    }
    mlkem::sample_ntt_x4(rho, indices, out);
  }
  mlkem::sample_ntt(rho, kK - 1, kK - 1, s.matrix[kK * kK - 1]);
}

// u = NTT^-1(A^T y-hat) + e1.
void compute_u(EncryptScratch& s) {
  for (size_t i = 0; i < kK; ++i) {
    s.u[i].fill(0);
    for (size_t j = 0; j < kK; ++j) mlkem::multiply_ntt_add(s.matrix[kK * i + j], s.y_hat[j], s.u[i]);
    mlkem::inverse_ntt(s.u[i]);
    mlkem::add(s.u[i], s.e1[i]);
  }
}

// v = NTT^-1(t-hat^T y-hat) + e2 + Decompress_1(ByteDecode_1(m)).
void compute_v(std::span<const uint8_t, 32> m, EncryptScratch& s) {
  s.v.fill(0);
  for (size_t j = 0; j < kK; ++j) mlkem::multiply_ntt_add(s.t_hat[j], s.y_hat[j], s.v);
  mlkem::inverse_ntt(s.v);
  mlkem::add(s.v, s.e2);
  mlkem::byte_decode(m, 1, s.mu);
  for (uint16_t& c : s.mu) c = mlkem::decompress(c, 1);
  mlkem::add(s.v, s.mu);
}

void compress_all(Poly& f, int d) {
  for (uint16_t& c : f) c = mlkem::compress(c, d);
}

void encode_ciphertext(EncryptScratch& s, std::span<uint8_t, kMlkem768CiphertextSize> ct) {
  for (size_t i = 0; i < kK; ++i) {
    compress_all(s.u[i], kDu);
    mlkem::byte_encode(s.u[i], kDu, ct.subspan(i * 32 * kDu, 32 * kDu));
  }
  compress_all(s.v, kDv);
  mlkem::byte_encode(s.v, kDv, ct.subspan(kEncodedUSize, 32 * kDv));
}

// K-PKE.Encrypt (Algorithm 14) with a key that passed the modulus check.
void pke_encrypt(ByteView ek, std::span<const uint8_t, 32> m, std::span<const uint8_t, 32> r,
                 std::span<uint8_t, kMlkem768CiphertextSize> ct) {
  EncryptScratch s;
  for (size_t i = 0; i < kK; ++i) {
    mlkem::byte_decode(ek.subspan(i * mlkem::kEncodedPolySize, mlkem::kEncodedPolySize), 12,
                       s.t_hat[i]);
  }
  std::span<const uint8_t, 32> rho = ek.subspan<kEncodedKeyPartSize, 32>();
  expand_matrix(rho, s);
  sample_noise(r, s);
  compute_u(s);
  compute_v(m, s);
  encode_ciphertext(s, ct);
}

}  // namespace

Status mlkem768_check_key(ByteView encapsulation_key) {
  if (encapsulation_key.size() != kMlkem768EncapsulationKeySize) {
    return Status::Fail("ML-KEM-768 encapsulation key is not 1184 bytes long");
  }
  Poly decoded;
  for (size_t i = 0; i < kK; ++i) {
    ByteView part = encapsulation_key.subspan(i * mlkem::kEncodedPolySize, mlkem::kEncodedPolySize);
    if (!mlkem::byte_decode12_checked(part, decoded)) {
      return Status::Fail("ML-KEM-768 encapsulation key has a coefficient of 3329 or more");
    }
  }
  return Status::Ok();
}

Status mlkem768_encapsulate(ByteView encapsulation_key,
                            std::span<const uint8_t, kMlkemRandomnessSize> m,
                            std::span<uint8_t, kMlkem768CiphertextSize> ciphertext,
                            std::span<uint8_t, kMlkemSharedSecretSize> shared_secret) {
  Status checked = mlkem768_check_key(encapsulation_key);
  if (!checked.ok()) {
    secure_wipe(ciphertext.data(), ciphertext.size());
    secure_wipe(shared_secret.data(), shared_secret.size());
    return checked;
  }
  std::array<uint8_t, 32> key_hash;
  sha3_256(encapsulation_key, key_hash);
  std::array<uint8_t, 64> k_and_r;  // G(m || H(ek)) = K || r
  Sha3_512 g;
  g.update(m);
  g.update(key_hash);
  g.finish(k_and_r);
  pke_encrypt(encapsulation_key, m, std::span<const uint8_t, 64>(k_and_r).subspan<32, 32>(),
              ciphertext);
  std::copy_n(k_and_r.begin(), kMlkemSharedSecretSize, shared_secret.begin());
  secure_wipe(k_and_r.data(), k_and_r.size());
  return Status::Ok();
}

}  // namespace tolvex
