/*
 * Keeps the agent's administrator sessions and checks the codes that signed requests carry.
 * AdminVerifier holds one connection session in state_ under the session lock: derive wipes and
 * refills it, verify checks a request's code against it and raises last_seq, and reset wipes it.
 * derive_offer and verify_offer run the same derivation and code for one pairing offer, but the
 * caller holds the secret in an AdminOfferSecret, so these two take no lock.
 */
#include "consent/admin_verifier.h"

#include "base/format.h"
#include "base/random.h"
#include "base/wipe.h"
#include "consent/admin_auth.h"

namespace tolvex {

AdminOfferSecret::AdminOfferSecret(AdminOfferSecret&& other) noexcept
    : session_key(other.session_key), nonce_hex(std::move(other.nonce_hex)), device_id(std::move(other.device_id)) {
  other.wipe();
}

AdminOfferSecret& AdminOfferSecret::operator=(AdminOfferSecret&& other) noexcept {
  if (this != &other) {
    // The old secret is wiped before it is overwritten. The self check stops a self-move from
    // wiping the value it keeps.
    wipe();
    session_key = other.session_key;
    nonce_hex = std::move(other.nonce_hex);
    device_id = std::move(other.device_id);
    other.wipe();
  }
  return *this;
}

AdminOfferSecret::~AdminOfferSecret() { wipe(); }

void AdminOfferSecret::wipe() {
  secure_wipe(session_key.data(), session_key.size());
  secure_wipe(nonce_hex);
  device_id.clear();
}

AdminVerifier::AdminVerifier(AdminVerifierOptions options)
    : key_(std::move(options.key)),
      key_usable_(admin_key_check(key_).ok()),
      bypass_allowed_(std::move(options.bypass_allowed)),
      random_(options.random ? std::move(options.random)
                             : std::function<bool(void*, size_t)>(
                                   [](void* buf, size_t len) { return random_bytes(buf, len); })) {}

AdminVerifier::~AdminVerifier() {
  MutexLock lock(session_lock_);
  wipe_locked();
}

void AdminVerifier::wipe_locked() {
  secure_wipe(state_.session_key.data(), state_.session_key.size());
  secure_wipe(state_.nonce_hex);
  state_.key_id.clear();
  state_.device_id.clear();
  state_.last_seq = 0;
  state_.valid = false;
}

void AdminVerifier::reset() {
  MutexLock lock(session_lock_);
  wipe_locked();
}

std::optional<std::string> AdminVerifier::derive(std::string_view device_id) {
  MutexLock lock(session_lock_);
  wipe_locked();
  // The wipe comes first, so every early return leaves no usable session, and verify refuses
  // requests until a later derive succeeds.
  if (!key_usable_ || !bypass_allowed()) return std::nullopt;
  AdminDeriveRandomness randomness;
  if (!admin_draw_randomness(random_, randomness).ok()) return std::nullopt;
  Result<AdminDerived> derived = admin_derive(key_, device_id, randomness);
  if (!derived.ok()) return std::nullopt;
  state_.session_key = derived->session_key;
  state_.nonce_hex = derived->nonce_hex;
  state_.key_id = key_.key_id;
  state_.device_id = std::string(device_id);
  // Because the count starts at 0, the first accepted request must carry a sequence number of 1 or
  // more.
  state_.last_seq = 0;
  state_.valid = true;
  return std::move(derived->kex);
}

bool AdminVerifier::verify(const AdminCheckInput& input, std::string* admin_name) {
  if (input.admin_auth == nullptr || !bypass_allowed()) return false;
  // Decoding happens before the lock is taken, so a malformed header costs no time under the lock.
  std::optional<AdminAuth> auth = admin_auth_decode(*input.admin_auth, input.text);
  if (!auth) return false;
  std::array<uint8_t, kSha256Size> expected{};
  bool equal = false;
  {
    MutexLock lock(session_lock_);
    // With last_seq at 5, a request with seq 5 is refused, while seq 6 or seq 9 may pass; gaps
    // between numbers are allowed.
    if (!state_.valid || !admin_device_id_ok(state_.device_id) || !admin_method_ok(input.method) ||
        auth->seq <= state_.last_seq) {
      secure_wipe(auth->mac.data(), auth->mac.size());
      return false;
    }
    equal = admin_request_mac(state_.session_key, state_.device_id, state_.nonce_hex, auth->seq, input.method,
                              input.raw_params, auth->actor, expected)
                .ok() &&
            constant_time_equal(expected.data(), auth->mac.data(), expected.size());
    // Only a matching code moves the window: a forged request must not
    // burn the numbers the administrator will use next.
    if (equal) state_.last_seq = auth->seq;
  }
  secure_wipe(expected.data(), expected.size());
  secure_wipe(auth->mac.data(), auth->mac.size());
  // The actor is written only for an accepted request, so *admin_name is left unchanged on any
  // refusal.
  if (equal && admin_name) *admin_name = auth->actor;
  return equal;
}

std::optional<AdminOfferExchange> AdminVerifier::derive_offer(std::string_view device_id) const {
  // Neither reads nor changes state_, so an offer's exchange runs alongside the connection's
  // session without the lock.
  if (!key_usable_ || !bypass_allowed()) return std::nullopt;
  AdminDeriveRandomness randomness;
  if (!admin_draw_randomness(random_, randomness).ok()) return std::nullopt;
  Result<AdminDerived> derived = admin_derive(key_, device_id, randomness);
  if (!derived.ok()) return std::nullopt;
  AdminOfferExchange out;
  out.secret.session_key = derived->session_key;
  out.secret.nonce_hex = derived->nonce_hex;
  out.secret.device_id = std::string(device_id);
  out.kex = std::move(derived->kex);
  return out;
}

bool AdminVerifier::verify_offer(const AdminOfferSecret& secret, std::string_view purpose, std::string_view statement,
                                 const AdminOfferAuth& auth) const {
  // The format checks run before any hashing. seq 0 is refused, the actor must fit kAdminActorMax
  // and contain no line breaks, and the code must be 2 * kSha256Size lowercase hex digits.
  if (!bypass_allowed() || secret.nonce_hex.empty() || !admin_device_id_ok(secret.device_id) ||
      !admin_method_ok(purpose) || auth.seq == 0 || auth.actor.size() > kAdminActorMax ||
      auth.actor.find_first_of("\n\r") != std::string_view::npos || auth.mac_hex.size() != 2 * kSha256Size ||
      !is_lower_hex(auth.mac_hex)) {
    return false;
  }
  std::array<uint8_t, kSha256Size> given{};
  std::array<uint8_t, kSha256Size> expected{};
  // The chain stops at the first failure, so expected is computed only after the given code has
  // decoded.
  const bool equal = decode_hex(auth.mac_hex, given) &&
                     admin_request_mac(secret.session_key, secret.device_id, secret.nonce_hex, auth.seq, purpose,
                                       statement, auth.actor, expected)
                         .ok() &&
                     constant_time_equal(expected.data(), given.data(), expected.size());
  // Both buffers are wiped whether or not the codes matched.
  secure_wipe(expected.data(), expected.size());
  secure_wipe(given.data(), given.size());
  return equal;
}

}  // namespace tolvex
