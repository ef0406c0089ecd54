// The client of the server's pairing API: claim a technician's code, create,
// poll and cancel the computer's own offer, register with a binding ID. Each
// call sends one fixed request through a PairTransport, checks the answer
// strictly and sorts it into a PairOutcome with the message the person sees.
//
// A PairClient is constant after construction; its calls may run on any
// thread at once (each request owns its connection). Results that carry a
// key are wiped when they are cleared or destroyed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/status.h"
#include "base/wipe.h"

namespace tolvex {

// Every answer of this API fits this many bytes.
inline constexpr size_t kPairBodyLimit = 16384;

// One API call on a fresh connection. The transport reports a complete
// answer of any status, or fails with the HTTP client's message; an answer
// refused only because it is larger than body_limit fails with
// kApiAnswerTooLarge as the error code.
inline constexpr int kApiAnswerTooLarge = 1;

struct ApiRequest {
  std::string_view method;
  std::string_view path;
  const std::string* body = nullptr;  // JSON; none for GET and DELETE
  size_t body_limit = kPairBodyLimit;
  int64_t timeout_ms = 0;
  // Non-zero cancels the request; none: only the deadline ends it.
  const std::atomic<bool>* cancel = nullptr;
};

struct ApiReply {
  int status = 0;
  SecretString body;  // answers carry keys
};

using PairTransport = std::function<Result<ApiReply>(const ApiRequest& request)>;

enum class PairOutcome : int {
  kOk = 0,
  kNotFound = 1,
  kThrottled = 2,
  kTemporary = 3,
  kUnexpected = 4,
  kRefused = 5,
};

struct PairAnswer {
  PairOutcome outcome = PairOutcome::kOk;
  std::string message;  // empty for kOk
  bool ok() const { return outcome == PairOutcome::kOk; }
};

// The administrator authorisation an accepted offer may carry.
struct OfferAdminAuth {
  bool valid = false;
  int64_t seq = 0;
  std::string actor;
  std::string mac;
};

// What a claim, an accepted offer or a binding hands over.
struct PairResult {
  SecretString key;
  std::string user_name;  // in safe display form
  std::string mode;       // "full", "confirm", "readonly" or empty
  bool admin_bypass = false;
  OfferAdminAuth admin_auth;
  void clear();
};

struct PairOffer {
  SecretString code;   // nine digits
  SecretString token;
  int64_t lifetime_s = 600;
};

enum class OfferStatus { kWaiting = 0, kAccepted = 1, kExpired = 2 };

struct OfferDetails {
  std::string device_id;
  std::string name;
  std::string os;
  std::string arch;
  std::string version;
  std::string user;
  std::string admin_kex;  // ready-made JSON, or empty
};

class PairClient {
 public:
  // cancel: the caller's flag (non-zero cancels); may be null.
  PairClient(PairTransport transport, Clock& clock, const std::atomic<bool>* cancel)
      : transport_(std::move(transport)), clock_(clock), cancel_(cancel) {}

  PairAnswer claim(std::string_view code, std::string_view device_id, std::string_view name,
                   PairResult& result) const;
  // Runs claim while its outcome is temporary and nothing cancelled it,
  // waiting 1 s, doubling up to 8 s, until the next wait would end after
  // window_s from the first attempt.
  PairAnswer claim_retrying(std::string_view code, std::string_view device_id,
                            std::string_view name, int64_t window_s, PairResult& result) const;
  PairAnswer create_offer(const OfferDetails& details, PairOffer& offer) const;
  PairAnswer poll_offer(std::string_view token, int wait_s, OfferStatus& status,
                        PairResult& result) const;
  // Sent with its own 5 s bound even when the caller's flag is set: an offer
  // left open on the server could still be accepted by a technician.
  void cancel_offer(std::string_view token) const;
  PairAnswer bind(std::string_view bind_id, std::string_view device_id,
                  std::string_view device_secret, std::string_view name, bool unattended,
                  PairResult& result) const;

  bool cancelled() const { return cancel_ != nullptr && cancel_->load(); }
  Clock& clock() const { return clock_; }

 private:
  Result<ApiReply> call(std::string_view method, std::string_view path, const std::string* body,
                        int64_t timeout_ms, bool cancellable) const;

  const PairTransport transport_;
  Clock& clock_;
  const std::atomic<bool>* const cancel_;
};

// {"code":…,"device_id":…,"key":…,"mode":…,"admin_bypass":true}: the text
// an administrator's authorisation of an accepted offer is made over.
std::string accept_statement(std::string_view code, std::string_view device_id,
                             std::string_view key, std::string_view mode);

// The request bodies, in their fixed member order.
std::string claim_body(std::string_view code, std::string_view device_id, std::string_view name);
std::string offer_body(const OfferDetails& details);
std::string bind_body(std::string_view bind_id, std::string_view device_id,
                      std::string_view device_secret, std::string_view name, bool unattended);

// The answer checks, without a transport.
enum class PairOperation { kClaim, kCreateOffer, kPoll, kBind };
PairAnswer status_answer(PairOperation op, int status);
PairAnswer check_key_answer(std::string_view body, PairResult& result);
PairAnswer check_offer_answer(std::string_view body, PairOffer& offer);
PairAnswer check_poll_answer(std::string_view body, OfferStatus& status, PairResult& result);

}  // namespace tolvex
