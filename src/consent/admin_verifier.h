// Administrator verification on this agent: the administrator session of
// the current connection (one per agent), its derivation while the hello is
// built, and the check that the session reader runs on every request that
// carries "admin_auth".
//
// The session exists from the announcement of a connection until the next
// connection attempt, which wipes it first. Sequence numbers only grow
// within a session; each new session starts again from 0.
//
// Every failure is silent: a failed derivation leaves "admin_kex" out, a
// failed check leaves the request unmarked; nothing tells the server why.
//
// Threads: any. The session lock serialises derivation (connection thread)
// and verification (reader thread); holding it across one whole check keeps
// the sequence test and its update atomic.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "consent/admin_derive.h"
#include "consent/admin_key.h"
#include "rpc/message.h"

namespace tolvex {

// The administrator session of one pairing offer, kept by the pairing
// session until the offer is answered. Wiped when destroyed or moved from.
struct AdminOfferSecret {
  std::array<uint8_t, kAdminSessionKeySize> session_key{};
  std::string nonce_hex;
  std::string device_id;
  AdminOfferSecret() = default;
  AdminOfferSecret(AdminOfferSecret&& other) noexcept;
  AdminOfferSecret& operator=(AdminOfferSecret&& other) noexcept;
  AdminOfferSecret(const AdminOfferSecret&) = delete;
  AdminOfferSecret& operator=(const AdminOfferSecret&) = delete;
  ~AdminOfferSecret();
  void wipe();
};

// What an offer is sent with: the "admin_kex" object text and its secret.
struct AdminOfferExchange {
  std::string kex;
  AdminOfferSecret secret;
};

// The signature an administrator's acceptance of an offer carries.
struct AdminOfferAuth {
  uint64_t seq = 0;
  std::string_view actor;
  std::string_view mac_hex;
};

struct AdminVerifierOptions {
  AdminKey key;  // admin_key_from_build() in the agent
  // Whether the server is the official origin; checked again at every
  // request. Empty: never.
  std::function<bool()> bypass_allowed;
  // Fills a buffer with random bytes; random_bytes when empty.
  std::function<bool(void*, size_t)> random;
};

class AdminVerifier {
 public:
  explicit AdminVerifier(AdminVerifierOptions options);
  AdminVerifier(const AdminVerifier&) = delete;
  AdminVerifier& operator=(const AdminVerifier&) = delete;
  ~AdminVerifier();

  // Whether the built-in key set passed admin_key_check.
  bool key_usable() const { return key_usable_; }

  // A connection attempt begins or ended: the session is wiped.
  void reset() TVX_EXCLUDES(session_lock_);
  // Wipes the session and derives a new one for device_id; returns the
  // "admin_kex" object text, or nullopt (session left wiped) when the bypass
  // is not allowed, the key is unusable or the derivation failed.
  std::optional<std::string> derive(std::string_view device_id) TVX_EXCLUDES(session_lock_);
  // The reader's administrator check: true when the request is signed by
  // the current session with a sequence number above the last accepted one;
  // *admin_name is then the actor text.
  bool verify(const AdminCheckInput& input, std::string* admin_name) TVX_EXCLUDES(session_lock_);

  // A key exchange of its own for one pairing offer; the connection's
  // session is left alone. nullopt when the bypass is not allowed, the key
  // is unusable or the derivation failed.
  std::optional<AdminOfferExchange> derive_offer(std::string_view device_id) const;
  // Whether auth is the code of the offer's session over statement, signed
  // as the request `purpose` would be (the sequence number starts above 0
  // in a fresh session). Checks the origin again.
  bool verify_offer(const AdminOfferSecret& secret, std::string_view purpose, std::string_view statement,
                    const AdminOfferAuth& auth) const;

 private:
  struct State {
    bool valid = false;
    std::array<uint8_t, kAdminSessionKeySize> session_key{};
    std::string nonce_hex;
    std::string key_id;
    std::string device_id;
    uint64_t last_seq = 0;
  };
  void wipe_locked() TVX_REQUIRES(session_lock_);
  bool bypass_allowed() const { return bypass_allowed_ && bypass_allowed_(); }

  // Constant after construction.
  const AdminKey key_;
  const bool key_usable_;
  const std::function<bool()> bypass_allowed_;
  const std::function<bool(void*, size_t)> random_;

  Mutex session_lock_;
  State state_ TVX_GUARDED_BY(session_lock_);
};

}  // namespace tolvex
