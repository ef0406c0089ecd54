/*
 * Builds the JSON bodies of the pairing API, sends them through the injected transport, and turns
 * each HTTP status and body into a PairAnswer whose outcome tells the caller whether to retry,
 * give up or report an unexpected reply. Each PairClient method clears its output first, composes
 * the body or path, calls call, and maps a non-success status through status_answer. Only then
 * does it parse the body with the check_* functions, so an output holds data only after a fully
 * valid answer. Bodies and paths carrying codes, tokens or secrets are built in secret buffers or
 * WipedText and wiped when the call returns. claim_retrying wraps claim in a bounded, cancellable
 * back-off.
 */
#include "pairing/pair_client.h"

#include <algorithm>

#include "base/format.h"
#include "base/utf8.h"
#include "diag/console.h"
#include "diag/safe_display.h"
#include "json/json.h"
#include "pairing/pair_ids.h"

namespace tolvex {
namespace {

constexpr int64_t kRequestTimeoutMs = 15000;
constexpr int64_t kCancelTimeoutMs = 5000;
// Added to the long-poll wait so the transport waits longer than the server holds the request: a
// 25 s wait gets a 37000 ms timeout.
constexpr int64_t kPollExtraMs = 12000;
constexpr int kMaxPollWaitS = 25;
constexpr size_t kMaxUserNameBytes = 128;
constexpr size_t kMaxActorBytes = 128;
// The admin authorisation's mac must be exactly this many characters.
constexpr size_t kMacChars = 64;

PairAnswer answer(PairOutcome outcome, std::string message) {
  return PairAnswer{outcome, std::move(message)};
}

std::string with_status(const char* format, int status) {
  return string_printf(format, status);
}

// A string member without an escaped NUL, or nothing.
const json_value* clean_string(const json_value& root, std::string_view key) {
  const json_value* v = json_get(root, key);
  // A string that held an escaped NUL counts as missing, the same as an absent or non-string
  // member.
  if (v == nullptr || !v->is_string() || v->had_nul()) return nullptr;
  return v;
}

bool is_display_safe_name(std::string_view name) {
  // Rejects empty or over-long names, C0 controls, DEL, invalid UTF-8 and any encoded U+FFFD
  // replacement character. Bytes 0x80 and above pass when they form valid UTF-8.
  if (name.empty() || name.size() > kMaxUserNameBytes) return false;
  for (char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return false;
  }
  return utf8_valid(name) && name.find("\xEF\xBF\xBD") == std::string_view::npos;
}

Result<json_document> parse_body(std::string_view body) {
  // The error code carries a PairOutcome, though callers here use only its message and answer
  // unexpected. The document is parsed with secret storage because it may hold the device key.
  if (body.empty() || body.size() > kPairBodyLimit) {
    return Error{"服务器的回答是空的或者太大", static_cast<int>(PairOutcome::kUnexpected)};
  }
  Result<json_document> doc = json_parse(body, json_storage::secret);
  if (!doc.ok()) {
    return Error{"服务器的回答不是有效的 JSON", static_cast<int>(PairOutcome::kUnexpected)};
  }
  if (!doc->root().is_object()) {
    return Error{"服务器的回答结构不对", static_cast<int>(PairOutcome::kUnexpected)};
  }
  return doc;
}

// result is written only after every check passes. The name is rendered strictly for use inside
// one line, and a render that comes out empty is refused like a bad name.
PairAnswer take_key_and_name(const json_value& root, PairResult& result) {
  const json_value* secret = clean_string(root, "secret");
  const json_value* user = clean_string(root, "username");
  if (secret == nullptr || user == nullptr) {
    return answer(PairOutcome::kUnexpected, "服务器的回答缺少密钥或用户名");
  }
  if (!is_device_key_format(secret->text())) {
    return answer(PairOutcome::kUnexpected, "服务器给的密钥格式不对");
  }
  std::string shown;
  if (is_display_safe_name(user->text())) {
    render_remote_text(shown, user->text(), RenderMode::kStrict, /*inside_line=*/true);
  }
  if (shown.empty()) return answer(PairOutcome::kUnexpected, "服务器给的用户名格式不对");
  result.key.assign(std::string(secret->text()));
  result.user_name = std::move(shown);
  return {};
}

// Any doubt about one member makes the whole authorisation invalid; the
// acceptance itself stands.
OfferAdminAuth read_admin_auth(const json_value* auth) {
  // Each of the four keys may appear once; a repeat or any other key falls to the last branch and
  // voids the whole object. v must be exactly 1, seq must be positive and mac exactly 64
  // characters. actor may be absent from a valid result.
  OfferAdminAuth out;
  if (auth == nullptr || !auth->is_object()) return out;
  bool v = false, seq = false, actor = false, mac = false;
  for (const json_member& m : auth->members()) {
    const json_value& value = m.value;
    if (m.key == "v" && !v) {
      if (!value.is_integer() || value.negative() || value.int_value() != 1) return {};
      v = true;
    } else if (m.key == "seq" && !seq) {
      if (!value.is_integer() || value.negative() || value.int_value() <= 0) return {};
      out.seq = value.int_value();
      seq = true;
    } else if (m.key == "actor" && !actor) {
      if (!value.is_string() || value.had_nul() || value.text().size() > kMaxActorBytes) return {};
      out.actor = std::string(value.text());
      actor = true;
    } else if (m.key == "mac" && !mac) {
      if (!value.is_string() || value.had_nul() || value.text().size() != kMacChars) return {};
      out.mac = std::string(value.text());
      mac = true;
    } else {
      return {};
    }
  }
  out.valid = v && seq && mac;
  if (!out.valid) return {};
  return out;
}

bool is_mode(std::string_view mode) {
  return mode == "full" || mode == "confirm" || mode == "readonly";
}

}  // namespace

void PairResult::clear() {
  key.clear();
  // The user name is wiped in place rather than only cleared.
  secure_wipe(user_name);
  mode.clear();
  admin_bypass = false;
  admin_auth = OfferAdminAuth{};
}

PairAnswer status_answer(PairOperation op, int status) {
  // Order matters: operation-specific cases come first, then the shared ones. A claim answered 409
  // skips the bind table and ends as refused with the status in the message, while a bind 409 gets
  // its own text. A 2xx reaches the end only when a caller rejects a success status, as
  // create_offer does with 204, and yields unexpected.
  if (op == PairOperation::kCreateOffer && status == 404) {
    return answer(PairOutcome::kNotFound,
                  "这个服务器不支持协助码配对（HTTP 404），请检查服务器地址和版本");
  }
  if (op == PairOperation::kBind) {
    switch (status) {
      case 404:
        return answer(PairOutcome::kNotFound,
                      "绑定 ID 不对，或者已经被重置（或者这个服务器太旧，还不支持绑定 "
                      "ID）。请在控制台的「设备与密钥」里复制最新的安装命令");
      case 429:
        return answer(PairOutcome::kThrottled, "绑定 ID 错的次数太多了，请过 5 分钟再试");
      case 409:
        return answer(PairOutcome::kRefused,
                      "这台电脑已经是另一个账号的设备，或者它在这个账号下的设备密钥被停用了。请先"
                      "在控制台里删除或启用它，再重新安装");
      case 403:
        return answer(PairOutcome::kRefused,
                      "这台电脑的设备号已经被另一台电脑登记过了，服务器拒绝了绑定。请联系管理员");
      default:
        break;
    }
  }
  if (status == 404) return answer(PairOutcome::kNotFound, "协助码不对，或者已经过期、已经用过");
  if (status == 429) return answer(PairOutcome::kThrottled, "输错或者请求得太频繁了，请过几分钟再试");
  // 408 and every 5xx are temporary, which is the only outcome claim_retrying retries.
  if (status == 408 || status >= 500) {
    return answer(PairOutcome::kTemporary,
                  with_status("服务器暂时出了问题（HTTP %d），稍后会自动重试", status));
  }
  // Redirects are not followed and count as refused.
  if (status >= 300 && status <= 399) {
    return answer(PairOutcome::kRefused,
                  with_status("服务器把请求转去了别处（HTTP %d）。请检查服务器地址是不是少写了 https",
                              status));
  }
  const PairOutcome outcome =
      status >= 200 && status <= 299 ? PairOutcome::kUnexpected : PairOutcome::kRefused;
  return answer(outcome, with_status("服务器拒绝了这次请求（HTTP %d）", status));
}

PairAnswer check_key_answer(std::string_view body, PairResult& result) {
  // Clearing first means every failure path leaves result empty.
  result.clear();
  Result<json_document> doc = parse_body(body);
  if (!doc.ok()) return answer(PairOutcome::kUnexpected, doc.message());
  PairAnswer a = take_key_and_name(doc->root(), result);
  if (!a.ok()) result.clear();
  return a;
}

PairAnswer check_offer_answer(std::string_view body, PairOffer& offer) {
  offer = PairOffer{};
  Result<json_document> doc = parse_body(body);
  if (!doc.ok()) return answer(PairOutcome::kUnexpected, doc.message());
  const json_value& root = doc->root();
  const json_value* code = clean_string(root, "code");
  const json_value* token = clean_string(root, "token");
  if (code == nullptr || token == nullptr) {
    return answer(PairOutcome::kUnexpected, "服务器的回答缺少协助码或令牌");
  }
  std::optional<SecretString> digits = normalize_assist_code(code->text());
  // The raw code must be exactly 9 characters and must also normalise; offer keeps the normalised
  // digits.
  if (code->text().size() != 9 || !digits) {
    return answer(PairOutcome::kUnexpected, "服务器给的协助码格式不对");
  }
  if (!is_offer_token_format(token->text())) {
    return answer(PairOutcome::kUnexpected, "服务器给的令牌格式不对");
  }
  offer.code = std::move(*digits);
  offer.token.assign(std::string(token->text()));
  // An absent expires_in, or one outside 1 to 86400 seconds, leaves the default lifetime from
  // PairOffer{}.
  const json_value* expires = json_get(root, "expires_in");
  if (expires != nullptr && expires->is_integer() && expires->int_value() >= 1 &&
      expires->int_value() <= 86400) {
    offer.lifetime_s = expires->int_value();
  }
  return {};
}

PairAnswer check_poll_answer(std::string_view body, OfferStatus& status, PairResult& result) {
  result.clear();
  status = OfferStatus::kWaiting;
  Result<json_document> doc = parse_body(body);
  if (!doc.ok()) return answer(PairOutcome::kUnexpected, doc.message());
  const json_value& root = doc->root();
  const json_value* value = json_get(root, "status");
  if (value == nullptr || !value->is_string()) {
    return answer(PairOutcome::kUnexpected, "服务器的回答缺少状态");
  }
  const std::string_view text = value->text();
  // waiting and expired need nothing else from the body; only accepted requires the key and name.
  if (text == "waiting" && !value->had_nul()) return {};
  if (text == "expired" && !value->had_nul()) {
    status = OfferStatus::kExpired;
    return {};
  }
  if (text != "accepted" || value->had_nul()) {
    return answer(PairOutcome::kUnexpected, "服务器的回答里状态不认识");
  }
  PairAnswer a = take_key_and_name(root, result);
  if (!a.ok()) {
    result.clear();
    return a;
  }
  const json_value* mode = clean_string(root, "mode");
  // An unknown or absent mode leaves mode empty instead of failing the acceptance. An invalid
  // admin_auth likewise yields an empty authorisation while the acceptance stands.
  if (mode != nullptr && is_mode(mode->text())) result.mode = std::string(mode->text());
  const json_value* bypass = json_get(root, "admin_bypass");
  // Absence means false; otherwise the member's bool_value decides.
  result.admin_bypass = bypass != nullptr && bypass->bool_value();
  result.admin_auth = read_admin_auth(json_get(root, "admin_auth"));
  status = OfferStatus::kAccepted;
  return {};
}

std::string claim_body(std::string_view code, std::string_view device_id, std::string_view name) {
  // The assist code makes this body secret, so it is built in a secret buffer.
  strbuf out(strbuf::secret_tag{});
  out.append("{\"code\":");
  json_write_string(out, code);
  out.append(",\"device_id\":");
  json_write_string(out, device_id);
  out.append(",\"name\":");
  json_write_string(out, name);
  out.append("}");
  return out.detach();
}

std::string offer_body(const OfferDetails& d) {
  strbuf out;
  out.append("{\"device_id\":");
  json_write_string(out, d.device_id);
  out.append(",\"name\":");
  json_write_string(out, d.name);
  const std::pair<const char*, const std::string*> optional[] = {
      {",\"os\":", &d.os}, {",\"arch\":", &d.arch}, {",\"version\":", &d.version},
      {",\"user\":", &d.user}};
  for (const auto& [member, value] : optional) {
    // Optional members are left out when empty.
    if (value->empty()) continue;
    out.append(member);
    json_write_string(out, *value);
  }
  if (!d.admin_kex.empty()) {
    out.append(",\"admin_kex\":");
    // admin_kex is appended unescaped, so it must already be JSON text.
    out.append(d.admin_kex);
  }
  out.append("}");
  return out.detach();
}

std::string bind_body(std::string_view bind_id, std::string_view device_id,
                      std::string_view device_secret, std::string_view name, bool unattended) {
  strbuf out(strbuf::secret_tag{});
  out.append("{\"bind_id\":");
  json_write_string(out, bind_id);
  out.append(",\"device_id\":");
  json_write_string(out, device_id);
  out.append(",\"device_secret\":");
  json_write_string(out, device_secret);
  out.append(",\"name\":");
  json_write_string(out, name);
  out.append(",\"unattended\":");
  out.append_bool(unattended);
  out.append("}");
  return out.detach();
}

std::string accept_statement(std::string_view code, std::string_view device_id,
                             std::string_view key, std::string_view mode) {
  strbuf out(strbuf::secret_tag{});
  out.append("{\"code\":");
  json_write_string(out, code);
  out.append(",\"device_id\":");
  json_write_string(out, device_id);
  out.append(",\"key\":");
  json_write_string(out, key);
  out.append(",\"mode\":");
  json_write_string(out, mode);
  // The members are emitted in this fixed order with admin_bypass always true; the key makes the
  // text secret.
  out.append(",\"admin_bypass\":true}");
  return out.detach();
}

Result<ApiReply> PairClient::call(std::string_view method, std::string_view path,
                                  const std::string* body, int64_t timeout_ms,
                                  bool cancellable) const {
  ApiRequest request;
  request.method = method;
  request.path = path;
  request.body = body;
  request.timeout_ms = timeout_ms;
  // Only cancellable calls get the cancel hook, so a non-cancellable request runs to its timeout
  // even after cancellation.
  request.cancel = cancellable ? cancel_ : nullptr;
  return transport_(request);
}

namespace {

// A failed call: the answer was too large (unexpected, never worth a
// retry), or no complete answer came (temporary).
PairAnswer transport_failure(const Error& error) {
  // An oversized answer will not shrink on a retry, so it is unexpected; every other transport
  // error is temporary.
  if (error.code == kApiAnswerTooLarge) {
    return answer(PairOutcome::kUnexpected, "服务器的回答是空的或者太大");
  }
  return answer(PairOutcome::kTemporary, error.message);
}

struct WipedText {
  std::string text;
  // Wipes the text when it leaves scope, including on every early return after the call.
  ~WipedText() { secure_wipe(text); }
};

}  // namespace

PairAnswer PairClient::claim(std::string_view code, std::string_view device_id,
                             std::string_view name, PairResult& result) const {
  result.clear();
  const WipedText body{claim_body(code, device_id, name)};
  Result<ApiReply> reply = call("POST", "/api/pair/claim", &body.text, kRequestTimeoutMs, true);
  if (!reply.ok()) return transport_failure(reply.error());
  if (reply->status != 200) return status_answer(PairOperation::kClaim, reply->status);
  return check_key_answer(reply->body.str(), result);
}

PairAnswer PairClient::claim_retrying(std::string_view code, std::string_view device_id,
                                      std::string_view name, int64_t window_s,
                                      PairResult& result) const {
  // Waits double from 1 s up to 8 s, and a new attempt is made only if its wait ends within the
  // window. With a 30 s window and instant answers, attempts fall at 0, 1, 3, 7, 15 and 23 s; the
  // next wait would end at 31 s, so the answer from 23 s is returned.
  const int64_t first_ms = clock_.monotonic_ms();
  int64_t wait_ms = 1000;
  bool noticed = false;
  for (;;) {
    PairAnswer a = claim(code, device_id, name, result);
    // Success or a final failure returns at once.
    if (a.outcome != PairOutcome::kTemporary || cancelled()) return a;
    if (clock_.monotonic_ms() + wait_ms > first_ms + window_s * 1000) return a;
    // The notice appears once per call, with the first failure's message.
    if (!noticed) {
      activity_notice("连不上服务器（%s），稍后自动重试", a.message.c_str());
      noticed = true;
    }
    // Sleeps in 100 ms steps so a cancel is noticed within one step.
    for (int64_t waited = 0; waited < wait_ms; waited += 100) {
      if (cancelled()) return a;
      clock_.sleep_ms(std::min<int64_t>(100, wait_ms - waited));
    }
    if (cancelled()) return a;
    wait_ms = std::min<int64_t>(wait_ms * 2, 8000);
  }
}

PairAnswer PairClient::create_offer(const OfferDetails& details, PairOffer& offer) const {
  offer = PairOffer{};
  const std::string body = offer_body(details);
  Result<ApiReply> reply = call("POST", "/api/pair/offers", &body, kRequestTimeoutMs, true);
  if (!reply.ok()) return transport_failure(reply.error());
  // Both 200 and 201 count as created.
  if (reply->status != 200 && reply->status != 201) {
    return status_answer(PairOperation::kCreateOffer, reply->status);
  }
  return check_offer_answer(reply->body.str(), offer);
}

PairAnswer PairClient::poll_offer(std::string_view token, int wait_s, OfferStatus& status,
                                  PairResult& result) const {
  result.clear();
  status = OfferStatus::kWaiting;
  // The token goes into the URL, so it is validated before the path is built.
  if (!is_offer_token_format(token)) return answer(PairOutcome::kRefused, "内部错误: 令牌不合格");
  // A longer wait is cut to 25 s and a negative one to 0.
  const int wait = std::clamp(wait_s, 0, kMaxPollWaitS);
  WipedText path{"/api/pair/offers/" + std::string(token) + "?wait=" + std::to_string(wait)};
  Result<ApiReply> reply = call("GET", path.text, nullptr, wait * 1000 + kPollExtraMs, true);
  if (!reply.ok()) return transport_failure(reply.error());
  // 404 means the offer is gone, which is reported as expired rather than as an error.
  if (reply->status == 404) {
    status = OfferStatus::kExpired;
    return {};
  }
  if (reply->status != 200) return status_answer(PairOperation::kPoll, reply->status);
  return check_poll_answer(reply->body.str(), status, result);
}

void PairClient::cancel_offer(std::string_view token) const {
  // Best effort: a malformed token sends nothing and the reply is ignored. The call is not
  // cancellable, so it still goes out after the pairing was cancelled.
  if (!is_offer_token_format(token)) return;
  WipedText path{"/api/pair/offers/" + std::string(token)};
  (void)call("DELETE", path.text, nullptr, kCancelTimeoutMs, /*cancellable=*/false);
}

PairAnswer PairClient::bind(std::string_view bind_id, std::string_view device_id,
                            std::string_view device_secret, std::string_view name, bool unattended,
                            PairResult& result) const {
  result.clear();
  // The ID is normalised before sending, and a malformed one is refused without contacting the
  // server.
  std::optional<SecretString> id = normalize_binding_id(bind_id);
  if (!id) {
    return answer(PairOutcome::kRefused,
                  "绑定 ID 格式不对：应该是 12 个字母或数字，像 K7QF-2M9X-HT4C（以前 tvb_ "
                  "开头的也认）。请从控制台的「设备与密钥」里复制");
  }
  // The body carries the device secret and is wiped when bind returns.
  const WipedText body{bind_body(id->str(), device_id, device_secret, name, unattended)};
  Result<ApiReply> reply = call("POST", "/api/agent/bind", &body.text, kRequestTimeoutMs, true);
  if (!reply.ok()) return transport_failure(reply.error());
  if (reply->status != 200) return status_answer(PairOperation::kBind, reply->status);
  return check_key_answer(reply->body.str(), result);
}

}  // namespace tolvex
