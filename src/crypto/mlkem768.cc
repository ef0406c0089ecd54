#include "crypto/mlkem768.h"

#include <algorithm>
#include <array>

#include "base/wipe.h"
#include "crypto/keccak.h"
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
  Poly u[kK];
  Poly v;
  Poly mu;
  std::array<uint8_t, Shake128::kRate> xof_block;  // each matrix and noise output block
  std::array<uint8_t, 32> key_hash;
  std::array<uint8_t, kMlkemRandomnessSize + 32> g_input;  // m || H(ek)
  std::array<uint8_t, 32 + 1> prf_input;                   // r || nonce
  EncryptScratch() = default;
  EncryptScratch(const EncryptScratch&) = delete;
  EncryptScratch& operator=(const EncryptScratch&) = delete;
  ~EncryptScratch() { secure_wipe(this, sizeof *this); }
};

constexpr size_t kKeyHashRate = 200 - 2 * 32;  // SHA3-256
constexpr size_t kNoiseCount = 2 * kK + 1;     // y, e1 and e2: PRF nonces 0..2k

// H(ek), the matrix and the noise, computed as up to four sponges at a time
// in the lanes of one four-way permutation. The key hash runs in lane 0
// (nine permutations for 1184 bytes) while the other lanes expand the
// matrix, one entry after another as each has its 256 values; once the hash
// is known, G gives K || r and the noise polynomials queue behind the
// remaining entries. A lane with nothing left to do is permuted idle.
class HashesAndSamples {
 public:
  HashesAndSamples(ByteView ek, std::span<const uint8_t, kMlkemRandomnessSize> m, EncryptScratch& s,
                   std::span<uint8_t, 64> k_and_r)
      : ek_rest_(ek), rho_(ek.subspan<kEncodedKeyPartSize, 32>()), m_(m), s_(s), k_and_r_(k_and_r) {
    noise_[0] = &s.y_hat[0];
    noise_[1] = &s.y_hat[1];
    noise_[2] = &s.y_hat[2];
    noise_[3] = &s.e1[0];
    noise_[4] = &s.e1[1];
    noise_[5] = &s.e1[2];
    noise_[6] = &s.e2;
  }

  void run() {
    jobs_[0] = Job::kKeyHash;
    lanes_.start(0, kKeyHashRate, 0x06);
    feed_key_hash();
    for (;;) {
      for (size_t w = 0; w < 4; ++w) {
        if (jobs_[w] == Job::kIdle) start_next(w);
      }
      if (jobs_[0] == Job::kIdle && jobs_[1] == Job::kIdle && jobs_[2] == Job::kIdle &&
          jobs_[3] == Job::kIdle) {
        return;
      }
      lanes_.permute();
      for (size_t w = 0; w < 4; ++w) take_output(w);
    }
  }

 private:
  enum class Job { kIdle, kKeyHash, kMatrix, kNoise };

  void feed_key_hash() {
    ek_rest_ = ek_rest_.subspan(lanes_.absorb(0, ek_rest_));
    if (ek_rest_.empty() && lanes_.has_room(0)) {
      lanes_.finish_absorbing(0);
      key_hash_padded_ = true;
    }
  }

  void start_next(size_t w) {
    if (next_entry_ < kK * kK) {
      // Entry k i + j is SampleNTT(rho || i || j).
      const uint8_t indices[2] = {uint8_t(next_entry_ / kK), uint8_t(next_entry_ % kK)};
      lanes_.start(w, Shake128::kRate, 0x1f);
      lanes_.absorb(w, rho_);
      lanes_.absorb(w, indices);
      lanes_.finish_absorbing(w);
      jobs_[w] = Job::kMatrix;
      index_[w] = next_entry_++;
      filled_[w] = 0;
    } else if (noise_ready_ && next_noise_ < kNoiseCount) {
      s_.prf_input[32] = uint8_t(next_noise_);
      lanes_.start(w, Shake256::kRate, 0x1f);
      lanes_.absorb(w, s_.prf_input);
      lanes_.finish_absorbing(w);
      jobs_[w] = Job::kNoise;
      index_[w] = next_noise_++;
    }
  }

  void take_output(size_t w) {
    switch (jobs_[w]) {
      case Job::kIdle:
        return;
      case Job::kKeyHash:
        if (!key_hash_padded_) return feed_key_hash();
        lanes_.read(w, s_.key_hash);
        jobs_[w] = Job::kIdle;
        derive_k_and_r();
        return;
      case Job::kMatrix:
        lanes_.read(w, s_.xof_block);
        filled_[w] = mlkem::sample_ntt_block(s_.xof_block, filled_[w], s_.matrix[index_[w]]);
        if (filled_[w] == mlkem::kN) jobs_[w] = Job::kIdle;
        return;
      case Job::kNoise: {
        std::span<uint8_t, mlkem::kCbd2PrfSize> prf(s_.xof_block.data(), mlkem::kCbd2PrfSize);
        lanes_.read(w, prf);
        mlkem::cbd2_from_prf(prf, *noise_[index_[w]]);
        jobs_[w] = Job::kIdle;
        return;
      }
    }
  }

  // (K, r) = G(m || H(ek)); r seeds the noise.
  void derive_k_and_r() {
    std::copy(m_.begin(), m_.end(), s_.g_input.begin());
    std::copy(s_.key_hash.begin(), s_.key_hash.end(), s_.g_input.begin() + kMlkemRandomnessSize);
    sha3_512(s_.g_input, k_and_r_);
    std::copy_n(k_and_r_.begin() + 32, 32, s_.prf_input.begin());
    noise_ready_ = true;
  }

  KeccakLanes4 lanes_;
  Job jobs_[4] = {Job::kIdle, Job::kIdle, Job::kIdle, Job::kIdle};
  size_t index_[4] = {};
  size_t filled_[4] = {};
  size_t next_entry_ = 0;
  size_t next_noise_ = 0;
  bool key_hash_padded_ = false;
  bool noise_ready_ = false;
  ByteView ek_rest_;
  std::span<const uint8_t, 32> rho_;
  std::span<const uint8_t, kMlkemRandomnessSize> m_;
  EncryptScratch& s_;
  std::span<uint8_t, 64> k_and_r_;
  Poly* noise_[kNoiseCount];
};

// u = NTT^-1(A^T y-hat) + e1.
void compute_u(EncryptScratch& s) {
  for (size_t i = 0; i < kK; ++i) {
    s.u[i].fill(0);
    for (size_t j = 0; j < kK; ++j)
      mlkem::multiply_ntt_add(s.matrix[kK * i + j], s.y_hat[j], s.u[i]);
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

void encode_ciphertext(EncryptScratch& s, std::span<uint8_t, kMlkem768CiphertextSize> ct) {
  for (size_t i = 0; i < kK; ++i) {
    mlkem::compress_poly(s.u[i], kDu);
    mlkem::byte_encode(s.u[i], kDu, ct.subspan(i * 32 * kDu, 32 * kDu));
  }
  mlkem::compress_poly(s.v, kDv);
  mlkem::byte_encode(s.v, kDv, ct.subspan(kEncodedUSize, 32 * kDv));
}

// ML-KEM.Encaps_internal with K-PKE.Encrypt (Algorithm 14) inside, after
// the length check. The modulus check comes with the decoding of t-hat, so
// the key is read once; false when it fails, before anything is hashed.
bool encapsulate(ByteView ek, std::span<const uint8_t, kMlkemRandomnessSize> m,
                 std::span<uint8_t, kMlkem768CiphertextSize> ct, std::span<uint8_t, 64> k_and_r) {
  EncryptScratch s;
  bool usable = true;
  for (size_t i = 0; i < kK; ++i) {
    ByteView part = ek.subspan(i * mlkem::kEncodedPolySize, mlkem::kEncodedPolySize);
    usable = mlkem::byte_decode12_checked(part, s.t_hat[i]) && usable;
  }
  if (!usable) return false;
  HashesAndSamples(ek, m, s, k_and_r).run();
  for (Poly& y : s.y_hat) mlkem::ntt(y);
  compute_u(s);
  compute_v(m, s);
  encode_ciphertext(s, ct);
  return true;
}

constexpr const char* kWrongLength = "ML-KEM-768 encapsulation key is not 1184 bytes long";
constexpr const char* kCoefficientTooLarge =
    "ML-KEM-768 encapsulation key has a coefficient of 3329 or more";

}  // namespace

Status mlkem768_check_key(ByteView encapsulation_key) {
  if (encapsulation_key.size() != kMlkem768EncapsulationKeySize) {
    return Status::Fail(kWrongLength);
  }
  Poly decoded;
  for (size_t i = 0; i < kK; ++i) {
    ByteView part = encapsulation_key.subspan(i * mlkem::kEncodedPolySize, mlkem::kEncodedPolySize);
    if (!mlkem::byte_decode12_checked(part, decoded)) {
      return Status::Fail(kCoefficientTooLarge);
    }
  }
  return Status::Ok();
}

Status mlkem768_encapsulate(ByteView encapsulation_key,
                            std::span<const uint8_t, kMlkemRandomnessSize> m,
                            std::span<uint8_t, kMlkem768CiphertextSize> ciphertext,
                            std::span<uint8_t, kMlkemSharedSecretSize> shared_secret) {
  std::array<uint8_t, 64> k_and_r;  // G(m || H(ek)) = K || r
  const bool right_length = encapsulation_key.size() == kMlkem768EncapsulationKeySize;
  if (!right_length || !encapsulate(encapsulation_key, m, ciphertext, k_and_r)) {
    secure_wipe(ciphertext.data(), ciphertext.size());
    secure_wipe(shared_secret.data(), shared_secret.size());
    return Status::Fail(right_length ? kCoefficientTooLarge : kWrongLength);
  }
  std::copy_n(k_and_r.begin(), kMlkemSharedSecretSize, shared_secret.begin());
  secure_wipe(k_and_r.data(), k_and_r.size());
  return Status::Ok();
}

}  // namespace tolvex
