/*
 * Plays the server end of the agent's JSON-RPC session over a LoopbackWsServer. Outgoing requests
 * are built by string concatenation; incoming frames are unwrapped by json_text_of, and classify
 * hands anything opening like an answer straight to next_answer without parsing, while other
 * messages are parsed and answered by serve_agent_message. serve_hello must run first: it stores
 * the hello result and loops until serve_agent_message has seen hello. wait_for_agent chains
 * listening, the port file, accepting and that hello.
 */
#include "bench/common_rpc_peer.h"

#include <charconv>
#include <cstring>

#include "base/clock.h"
#include "bench/common_measure.h"
#include "json/json.h"

namespace tolvex::bench {
namespace {

constexpr std::string_view kIdPrefix = "{\"id\":";

// Parses the leading digits of text; returns the count consumed.
size_t parse_digits(std::string_view text, uint64_t* value) {
  // from_chars reads no sign or spaces; no digits, or a value past uint64_t, means 0 consumed.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return ec == std::errc() ? static_cast<size_t>(end - text.data()) : 0;
}

bool starts_with(std::string_view text, size_t at, std::string_view prefix) {
  // The size test comes first, so an offset at or past the end simply fails.
  return text.size() >= at + prefix.size() && text.compare(at, prefix.size(), prefix) == 0;
}

Result<std::string_view> json_text_of(const WsMessage& message) {
  if (message.opcode == kOpText) return message.payload;
  if (message.payload.size() < 4) return Error{"binary frame shorter than its header"};
  const auto* p = reinterpret_cast<const uint8_t*>(message.payload.data());
  // A binary frame carries a 4-byte big-endian length, then the JSON: bytes 00 00 00 0A mean 10,
  // so the payload must hold at least 14 bytes; bytes past those 10 are ignored.
  uint32_t length = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  // The size is at least 4 here, so the subtraction cannot wrap.
  if (length == 0 || length > message.payload.size() - 4) return Error{"binary frame header out of range"};
  return message.payload.substr(4, length);
}

// "name": as it appears in the agent's JSON (written without spaces).
std::string member_key(std::string_view name) {
  std::string key;
  key.reserve(name.size() + 3);
  key.push_back('"');
  key.append(name);
  key.append("\":");
  return key;
}

}  // namespace

std::string AgentRpcPeer::request_text(uint64_t id, std::string_view method, std::string_view params_json) {
  std::string text;
  text.reserve(40 + method.size() + params_json.size());
  text += kIdPrefix;
  text += std::to_string(id);
  text += ",\"method\":\"";
  text += method;
  text += '"';
  if (!params_json.empty()) {
    text += ",\"params\":";
    text += params_json;
  }
  text += '}';
  return text;
}

Status AgentRpcPeer::send_request(uint64_t id, std::string_view method, std::string_view params_json) {
  // Builds the same text as request_text but into the reused scratch_, so repeated requests reuse
  // one buffer; 24 chars hold any uint64_t's at most 20 digits, which is why ec goes unchecked.
  scratch_.assign(kIdPrefix);
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, id);
  (void)ec;
  scratch_.append(digits, end);
  scratch_ += ",\"method\":\"";
  scratch_ += method;
  scratch_ += '"';
  if (!params_json.empty()) {
    scratch_ += ",\"params\":";
    scratch_ += params_json;
  }
  scratch_ += '}';
  return ws_.send_text(scratch_);
}

Status AgentRpcPeer::serve_hello(std::string_view result_json, int timeout_ms) {
  // Stored before the loop because serve_agent_message reads it when hello arrives.
  hello_result_ = result_json;
  const int64_t deadline = monotonic_ms() + timeout_ms;
  while (!hello_seen_) {
    if (monotonic_ms() > deadline) return Status::Fail("no hello from the agent");
    // Each read waits up to 1000 ms, so the deadline is checked about once a second; a read that
    // times out just loops again.
    auto answer = next_answer(1000);
    if (!answer.ok()) return answer.status();
    // No request has been sent yet, so any answer here is out of order.
    if (answer->has_value()) return Status::Fail("an answer arrived before hello");
  }
  return Status::Ok();
}

Result<std::optional<RpcAnswer>> AgentRpcPeer::next_answer(int timeout_ms) {
  for (;;) {
    auto message = ws_.read(timeout_ms);
    if (!message.ok()) return message.error();
    // A read time-out gives an empty optional; served agent messages loop to another read, so each
    // read may wait its own timeout_ms.
    if (!message->has_value()) return std::optional<RpcAnswer>();
    RpcAnswer answer;
    auto kind = classify(**message, &answer);
    if (!kind.ok()) return kind.error();
    if (*kind == 1) return std::optional<RpcAnswer>(answer);
  }
}

Result<int> AgentRpcPeer::classify(const WsMessage& message, RpcAnswer* answer) {
  auto json = json_text_of(message);
  if (!json.ok()) return json.error();
  std::string_view text = *json;
  if (starts_with(text, 0, kIdPrefix)) {
    uint64_t id = 0;
    size_t digits = parse_digits(text.substr(kIdPrefix.size()), &id);
    size_t at = kIdPrefix.size() + digits;
    // Only {"id":N,"result": or {"id":N,"error": with at least one digit counts; answer.text views
    // the payload and lasts until the next read.
    bool is_result = starts_with(text, at, ",\"result\":");
    if (digits > 0 && (is_result || starts_with(text, at, ",\"error\":"))) {
      *answer = RpcAnswer{id, !is_result, text, message.payload.size()};
      return 1;
    }
  }
  if (Status s = serve_agent_message(text); !s.ok()) return s.error();
  return 0;
}

Status AgentRpcPeer::serve_agent_message(std::string_view text) {
  auto document = json_parse(text);
  if (!document.ok()) {
    return Status::Fail("agent sent bad JSON (" + document.message() + "): " + std::string(text.substr(0, 300)));
  }
  const json_value& root = document->root();
  std::string_view method = json_get_string(root, "method");
  auto id = json_get_uint(root, "id");
  // A message with no method that failed the prefix test is an answer in another layout, which
  // cannot be matched to a request.
  if (method.empty()) return Status::Fail("an answer the bench did not expect: " + std::string(text.substr(0, 200)));
  // A missing or zero id marks a notification, which gets no reply.
  if (!id || *id == 0) {
    ++notifications_;
    return Status::Ok();
  }
  std::string result = "{}";
  if (method == "hello") {
    if (const json_value* params = json_get(root, "params")) {
      // The raw source text of params is kept rather than a rebuilt copy.
      if (auto raw = json_source_text(*params, text)) hello_params_ = *raw;
    }
    result = hello_result_;
    hello_seen_ = true;
  } else {
    ++agent_calls_;
  }
  std::string answer(kIdPrefix);
  answer.append(std::to_string(*id));
  answer.append(",\"result\":");
  answer.append(result);
  answer.push_back('}');
  return ws_.send_text(answer);
}

Result<AgentLink> wait_for_agent(const std::string& port_file, int timeout_ms, std::string_view hello_result) {
  auto ws = LoopbackWsServer::listen(0);
  if (!ws.ok()) return ws.error();
  // Port 0 lets the kernel choose; the port goes out atomically with a trailing newline so the
  // script never reads half a number.
  if (Status s = write_file_atomic(port_file, std::to_string((*ws)->port()) + "\n"); !s.ok()) return s.error();
  if (Status s = (*ws)->accept_client(timeout_ms); !s.ok()) return s.error();
  AgentLink link;
  link.ws = std::move(ws).value();
  // The peer refers to the server object the unique_ptr owns, so moving the AgentLink out keeps
  // that reference valid.
  link.peer = std::make_unique<AgentRpcPeer>(*link.ws);
  if (Status s = link.peer->serve_hello(hello_result, timeout_ms); !s.ok()) return s.error();
  return link;
}

std::optional<int64_t> find_int_member(std::string_view json, std::string_view name) {
  const std::string key = member_key(name);
  size_t at = json.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  at += key.size();
  int64_t value = 0;
  // The number must follow the colon directly; the first occurrence wins, even inside a nested
  // object.
  auto [end, ec] = std::from_chars(json.data() + at, json.data() + json.size(), value);
  if (ec != std::errc()) return std::nullopt;
  return value;
}

bool find_true_member(std::string_view json, std::string_view name) {
  return json.find(member_key(name) + "true") != std::string_view::npos;
}

}  // namespace tolvex::bench
