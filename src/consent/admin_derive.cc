/*
 * Implements the hybrid administrator key exchange and the request MAC. admin_draw_randomness must
 * run first: it fills a nonce, the encapsulation randomness, and a P-256 scalar checked to lie in
 * range. admin_derive then encapsulates under ML-KEM-768 into S1 and runs ECDH into S2. It feeds
 * S1||S2 to HKDF-SHA256, with the nonce as salt and an info text binding the key, device,
 * ciphertext and ephemeral point. Both steps share one P-256 group loaded on first use and guarded
 * by its mutex, and scratch structs wipe the intermediates on every return path.
 */
#include "consent/admin_derive.h"

#include <mbedtls/bignum.h>
#include <mbedtls/ecdh.h>
#include <mbedtls/ecp.h>

#include "base/base64.h"
#include "base/mutex.h"
#include "base/random.h"
#include "base/wipe.h"
#include "crypto/mlkem768.h"

namespace tolvex {
namespace {

// The info fields after this prefix are joined with "|", which is why a device identifier may not
// contain one.
constexpr std::string_view kInfoPrefix = "tolvex-admin-pqc-v1|";
// The MAC fields after this prefix are joined with LF, so a device identifier or method holding LF
// or CR is refused.
constexpr std::string_view kMacPrefix = "tolvex-admin-rpc-v1\n";
// Each draw outside [1, n) is retried, up to this many times in all.
constexpr int kScalarDraws = 64;

bool free_of_separators(std::string_view text) {
  return text.find_first_of("\n\r|") == std::string_view::npos;
}

// The scalar mbedTLS needs for its side-channel blinding; the blinding
// values never leave the multiplication.
int blinding_random(void*, unsigned char* out, size_t len) {
  // Follows the mbedTLS random-callback convention: 0 on success, an error code otherwise.
  return random_bytes(out, len) ? 0 : MBEDTLS_ERR_ECP_RANDOM_FAILED;
}

// P-256 loaded once: mbedTLS keeps its table of multiples of G in the group
// object, and building it again for every exchange costs about one more
// scalar multiplication. The table is built on first use, so every use
// holds the lock.
struct P256 {
  Mutex lock;
  mbedtls_ecp_group group TVX_GUARDED_BY(lock);
  bool loaded = false;  // constant after construction
  P256() {
    mbedtls_ecp_group_init(&group);
    // A failed load leaves loaded false, and every later exchange or scalar draw then fails
    // without touching the group.
    loaded = mbedtls_ecp_group_load(&group, MBEDTLS_ECP_DP_SECP256R1) == 0;
  }
  static P256& get() {
    static P256* curve = new P256;  // never freed: used until the process ends
    return *curve;
  }
};

// mbedTLS objects of one exchange; freeing them zeroes their limbs.
struct EcExchange {
  mbedtls_mpi scalar, shared_x;
  mbedtls_ecp_point admin_point, ephemeral;
  EcExchange() {
    mbedtls_mpi_init(&scalar);
    mbedtls_mpi_init(&shared_x);
    mbedtls_ecp_point_init(&admin_point);
    mbedtls_ecp_point_init(&ephemeral);
  }
  ~EcExchange() {
    mbedtls_ecp_point_free(&ephemeral);
    mbedtls_ecp_point_free(&admin_point);
    mbedtls_mpi_free(&shared_x);
    mbedtls_mpi_free(&scalar);
  }
  EcExchange(const EcExchange&) = delete;
  EcExchange& operator=(const EcExchange&) = delete;
};

// E = d·G written as 65 bytes, S2 = x(d·Q) written as 32 bytes: both at
// their full width, so a value with leading zero bytes keeps them (sizing
// by the number's length would derive another key once in 256 exchanges).
Status ecdh(const AdminKey& key, ByteView scalar, std::span<uint8_t, kP256PointSize> ephemeral,
            std::span<uint8_t, kP256CoordinateSize> shared) {
  // ex is declared before the lock, so it is freed after the lock is released.
  EcExchange ex;
  size_t written = 0;
  P256& curve = P256::get();
  MutexLock lock(curve.lock);
  mbedtls_ecp_group* group = &curve.group;
  // The && chain stops at the first failing step: the administrator point is checked on the curve
  // and the scalar checked in range before any multiplication.
  const bool ok =
      curve.loaded &&
      mbedtls_ecp_point_read_binary(group, &ex.admin_point, key.ec_point.data(), key.ec_point.size()) == 0 &&
      mbedtls_ecp_check_pubkey(group, &ex.admin_point) == 0 &&
      mbedtls_mpi_read_binary(&ex.scalar, scalar.data(), scalar.size()) == 0 &&
      mbedtls_ecp_check_privkey(group, &ex.scalar) == 0 &&
      mbedtls_ecp_mul(group, &ex.ephemeral, &ex.scalar, &group->G, blinding_random, nullptr) == 0 &&
      mbedtls_ecp_point_write_binary(group, &ex.ephemeral, MBEDTLS_ECP_PF_UNCOMPRESSED, &written,
                                     ephemeral.data(), ephemeral.size()) == 0 &&
      written == kP256PointSize && ephemeral[0] == 0x04 &&
      mbedtls_ecdh_compute_shared(group, &ex.shared_x, &ex.admin_point, &ex.scalar, blinding_random,
                                  nullptr) == 0 &&
      mbedtls_mpi_write_binary(&ex.shared_x, shared.data(), shared.size()) == 0;
  if (ok) return Status::Ok();
  // On failure the shared buffer is wiped here, so no partial value stays in it.
  secure_wipe(shared.data(), shared.size());
  return Error{"ECDH on P-256 failed"};
}

std::string kex_text(const AdminKey& key, std::string_view nonce_hex, ByteView ciphertext,
                     ByteView ephemeral) {
  // The ciphertext is copied into a string for base64_encode, and the copy is wiped once the text
  // is built.
  std::string ct(reinterpret_cast<const char*>(ciphertext.data()), ciphertext.size());
  std::string out = "{\"v\":1,\"key_id\":\"" + key.key_id + "\",\"nonce\":\"" + std::string(nonce_hex) +
                    "\",\"ct_pq\":\"" + base64_encode(ct) + "\",\"epk_ec\":\"" + lower_hex(ephemeral) +
                    "\"}";
  secure_wipe(ct);
  return out;
}

// The buffers of one derivation, wiped whatever happens.
struct DeriveScratch {
  std::array<uint8_t, kMlkem768CiphertextSize> ciphertext{};
  std::array<uint8_t, 64> ikm{};  // S1 || S2
  std::array<uint8_t, kP256PointSize> ephemeral{};
  std::array<uint8_t, kSha256Size> ct_digest{};
  std::string info;
  ~DeriveScratch() {
    secure_wipe(ciphertext.data(), ciphertext.size());
    secure_wipe(ikm.data(), ikm.size());
    secure_wipe(ephemeral.data(), ephemeral.size());
    secure_wipe(ct_digest.data(), ct_digest.size());
    secure_wipe(info);
  }
};

}  // namespace

AdminDeriveRandomness::~AdminDeriveRandomness() {
  secure_wipe(nonce.data(), nonce.size());
  secure_wipe(mlkem_m.data(), mlkem_m.size());
  secure_wipe(ec_scalar.data(), ec_scalar.size());
}

AdminDerived::AdminDerived(AdminDerived&& other) noexcept
    : session_key(other.session_key), nonce_hex(std::move(other.nonce_hex)), kex(std::move(other.kex)) {
  // Copying the array leaves the source intact, so it is wiped here; the moved-from strings are
  // wiped too, whatever the move left in them.
  secure_wipe(other.session_key.data(), other.session_key.size());
  secure_wipe(other.nonce_hex);
  secure_wipe(other.kex);
}

AdminDerived::~AdminDerived() {
  secure_wipe(session_key.data(), session_key.size());
  secure_wipe(nonce_hex);
  secure_wipe(kex);
}

Status admin_draw_randomness(const std::function<bool(void*, size_t)>& random, AdminDeriveRandomness& out) {
  // The nonce and m are drawn once; only the scalar is redrawn.
  if (!random(out.nonce.data(), out.nonce.size()) || !random(out.mlkem_m.data(), out.mlkem_m.size())) {
    return Error{"no random bytes"};
  }
  mbedtls_mpi d;
  mbedtls_mpi_init(&d);
  bool found = false;
  {
    P256& curve = P256::get();
    MutexLock lock(curve.lock);
    // Stops at the first scalar in range or after kScalarDraws tries. A failed random call uses up
    // a try, and the loop never runs when the group did not load.
    for (int i = 0; i < kScalarDraws && curve.loaded && !found; ++i) {
      found = random(out.ec_scalar.data(), out.ec_scalar.size()) &&
              mbedtls_mpi_read_binary(&d, out.ec_scalar.data(), out.ec_scalar.size()) == 0 &&
              mbedtls_ecp_check_privkey(&curve.group, &d) == 0;
    }
  }
  // Freeing d clears its copy of the scalar; the accepted bytes stay in out.ec_scalar.
  mbedtls_mpi_free(&d);
  if (found) return Status::Ok();
  return Error{"no usable P-256 scalar"};
}

bool admin_device_id_ok(std::string_view device_id) {
  return !device_id.empty() && device_id.size() <= kAdminDeviceIdMax && free_of_separators(device_id);
}

bool admin_method_ok(std::string_view method) {
  return !method.empty() && method.size() <= kAdminMethodMax && free_of_separators(method);
}

Result<AdminDerived> admin_derive(const AdminKey& key, std::string_view device_id,
                                  const AdminDeriveRandomness& randomness) {
  if (!admin_device_id_ok(device_id)) return Error{"device identifier unfit for the key exchange"};
  DeriveScratch s;
  // S1 fills ikm[0..32) and S2 fills ikm[32..64), so HKDF gets S1||S2 without a copy.
  auto s1 = std::span<uint8_t, kMlkemSharedSecretSize>(s.ikm.data(), kMlkemSharedSecretSize);
  auto s2 = std::span<uint8_t, kP256CoordinateSize>(s.ikm.data() + 32, kP256CoordinateSize);
  if (Status st = mlkem768_encapsulate(key.mlkem_key, randomness.mlkem_m, s.ciphertext, s1); !st.ok()) return st;
  if (Status st = ecdh(key, randomness.ec_scalar, s.ephemeral, s2); !st.ok()) return st;
  if (Status st = sha256(s.ciphertext, s.ct_digest); !st.ok()) return st;
  // The fixed parts take 20 + 3 + 64 + 130 = 217 bytes. With a 32-byte device identifier, a key_id
  // longer than 70 bytes passes kAdminInfoMax and is refused below.
  s.info = std::string(kInfoPrefix) + key.key_id + "|" + std::string(device_id) + "|" + lower_hex(s.ct_digest) +
           "|" + lower_hex(s.ephemeral);
  if (s.info.size() > kAdminInfoMax) return Error{"key exchange info too long"};
  AdminDerived out;
  // The nonce is the HKDF salt, S1||S2 the input key material and info the context.
  if (Status st = hkdf_sha256(randomness.nonce, s.ikm, as_bytes(s.info), out.session_key); !st.ok()) return st;
  out.nonce_hex = lower_hex(randomness.nonce);
  out.kex = kex_text(key, out.nonce_hex, s.ciphertext, s.ephemeral);
  return out;
}

Status admin_request_mac(ByteView session_key, std::string_view device_id, std::string_view nonce_hex,
                         uint64_t seq, std::string_view method, std::string_view raw_params,
                         std::string_view actor, std::span<uint8_t, kSha256Size> code) {
  std::array<uint8_t, kSha256Size> digest{};
  // Params enter the MAC as the hex of their SHA-256, so raw text of any length becomes a fixed
  // 64-character field.
  if (Status st = sha256(as_bytes(raw_params), digest); !st.ok()) return st;
  const std::string params_hex = lower_hex(digest);
  // Plain decimal with no leading zeros, e.g. 42 gives "42", the one spelling parse_seq_digits
  // accepts.
  const std::string seq_text = std::to_string(seq);
  const std::string_view nl = "\n";
  // The pieces are MACed in order with LF between them. actor comes last with no LF after it, so
  // an empty actor ends the text right after the params hash.
  return hmac_sha256(session_key,
                     {as_bytes(kMacPrefix), as_bytes(device_id), as_bytes(nl), as_bytes(nonce_hex), as_bytes(nl),
                      as_bytes(seq_text), as_bytes(nl), as_bytes(method), as_bytes(nl), as_bytes(params_hex),
                      as_bytes(nl), as_bytes(actor)},
                     code);
}

bool constant_time_equal(const uint8_t* a, const uint8_t* b, size_t n) {
  // volatile keeps each OR, so the loop runs over all n bytes even after a difference is found.
  volatile uint8_t diff = 0;
  for (size_t i = 0; i < n; ++i) diff = diff | uint8_t(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace tolvex
