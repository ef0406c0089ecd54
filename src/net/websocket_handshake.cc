/*
 * Builds the HTTP/1.1 upgrade request and judges the server's answer. ws_handshake_key and
 * ws_expected_accept give the key that is sent and the Sec-WebSocket-Accept value it must come
 * back as, which ws_upgrade_headers_ok then checks. Every header lookup goes through
 * for_each_header_line, which walks the raw header text after the status line. When the upgrade is
 * refused, ws_key_rejected and ws_key_reason_deleted decide from dedicated headers, or from a JSON
 * error body, whether the device key itself was refused.
 */
#include "net/websocket_handshake.h"

#include <mbedtls/sha1.h>

#include "base/ascii.h"
#include "base/base64.h"
#include "json/json.h"
#include "net/stream.h"

namespace tolvex {

namespace {

// This is the fixed GUID that RFC 6455 appends to the key before hashing it for
// Sec-WebSocket-Accept.
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Calls fn(name, value) for each line after the status line up to the empty
// line; value has its leading spaces and tabs skipped. fn returns false to
// stop.
template <class Fn>
void for_each_header_line(std::string_view header, Fn fn) {
  // The first line is the status line and is skipped; text with no newline yields no headers.
  size_t pos = header.find('\n');
  while (pos != std::string_view::npos && pos + 1 < header.size()) {
    size_t start = pos + 1;
    size_t end = header.find('\n', start);
    // The last line may lack a newline. It then runs to the end of the text, and the loop stops
    // after it.
    std::string_view line = header.substr(start, end == std::string_view::npos ? end : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The empty line ends the header, so the body after it is never read.
    if (line.empty()) return;
    size_t colon = line.find(':');
    // Lines without a colon are skipped, and names are passed on untrimmed.
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && is_blank(value.front())) value.remove_prefix(1);
      if (!fn(line.substr(0, colon), value)) return;
    }
    pos = end;
  }
}

// Whitespace and hex digits may surround the JSON object, so lines such as "1a\r\n" before it or
// "0\r\n" after it do not disqualify the body.
bool is_body_filler(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || (c >= '0' && c <= '9') ||
         (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Takes the text from the first '{' to the last '}' and requires it to parse as an object with a
// string member "error". Any other character outside that span, or a parse failure, means no.
bool body_says_rejected(std::string_view body) {
  size_t open = body.find('{');
  if (open == std::string_view::npos) return false;
  size_t close = body.rfind('}');
  if (close == std::string_view::npos || close < open) return false;
  for (size_t i = 0; i < body.size(); ++i) {
    if ((i < open || i > close) && !is_body_filler(body[i])) return false;
  }
  auto doc = json_parse(body.substr(open, close - open + 1));
  if (!doc.ok() || !doc->root().is_object()) return false;
  const json_value* error = json_get(doc->root(), "error");
  return error != nullptr && error->is_string();
}

bool json_content_type(std::string_view header) {
  auto type = ws_header_value(header, "Content-Type");
  constexpr std::string_view kJson = "application/json";
  // The match is a case-insensitive prefix match, so "application/json; charset=utf-8" counts.
  return type && starts_with_fold(*type, kJson);
}

}  // namespace

std::string ws_handshake_key(const uint8_t random[kWsKeyRandomBytes]) {
  return base64_encode(std::string_view(reinterpret_cast<const char*>(random), kWsKeyRandomBytes));
}

std::string ws_expected_accept(std::string_view key) {
  std::string input(key);
  input += kAcceptGuid;
  unsigned char digest[20];
  // The SHA-1 of key plus GUID is 20 bytes, and its base64 form is what the server's
  // Sec-WebSocket-Accept must equal.
  if (mbedtls_sha1_ret(reinterpret_cast<const unsigned char*>(input.data()), input.size(),
                       digest) != 0) {
    return {};  // matches no answer: see ws_upgrade_headers_ok
  }
  return base64_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string ws_upgrade_request(std::string_view path, std::string_view host_header,
                               std::string_view key, std::string_view bearer_token) {
  std::string req;
  // The fixed text of the request comes to 138 bytes, so 160 plus the field sizes holds the whole
  // request in one allocation.
  req.reserve(160 + path.size() + host_header.size() + key.size() + bearer_token.size());
  req.append("GET ").append(path).append(" HTTP/1.1\r\n");
  req.append("Host: ").append(host_header).append("\r\n");
  req.append("Upgrade: websocket\r\n");
  req.append("Connection: Upgrade\r\n");
  req.append("Sec-WebSocket-Key: ").append(key).append("\r\n");
  req.append("Sec-WebSocket-Version: 13\r\n");
  req.append("Authorization: Bearer ").append(bearer_token).append("\r\n");
  req.append("\r\n");
  return req;
}

std::optional<std::string> ws_header_value(std::string_view header, std::string_view name) {
  std::optional<std::string> found;
  for_each_header_line(header, [&](std::string_view line_name, std::string_view value) {
    if (!equal_fold(line_name, name)) return true;
    // Only the first line with that name counts, matched case-insensitively. The value is trimmed
    // and cut to kWsHeaderValueMax characters, and a present but empty header gives an empty
    // string, not nullopt.
    found = std::string(trim_blanks(value).substr(0, kWsHeaderValueMax));
    return false;
  });
  return found;
}

bool ws_upgrade_headers_ok(std::string_view header, std::string_view expected_accept) {
  bool upgrade = false, connection = false, accept = false;
  // Each of the three may be satisfied by any of several lines with that name.
  for_each_header_line(header, [&](std::string_view name, std::string_view value) {
    if (equal_fold(name, "Upgrade")) {
      upgrade = upgrade || header_has_token(value, "websocket");
    } else if (equal_fold(name, "Connection")) {
      connection = connection || header_has_token(value, "upgrade");
    } else if (equal_fold(name, "Sec-WebSocket-Accept")) {
      // An empty expected value (the digest failed) must not match an
      // empty header.
      accept = accept || (!expected_accept.empty() && value == expected_accept);
    }
    return true;
  });
  return upgrade && connection && accept;
}

std::optional<bool> ws_key_rejected_by_header(std::string_view header) {
  auto value = ws_header_value(header, "X-Tolvex-Key-Rejected");
  if (!value) return std::nullopt;
  // Only exactly "1" after trimming means rejected; any other value, such as "0" or "true", is a
  // firm no.
  return *value == "1";
}

bool ws_key_rejected(int status, std::string_view header, std::string_view body) {
  // Only 401 and 403 can mean the key was refused.
  if (status != 401 && status != 403) return false;
  // A present header decides on its own, even when it says no, and the body is then not looked at.
  if (auto by_header = ws_key_rejected_by_header(header)) return *by_header;
  // Without the header, the Content-Type must be JSON and the body must hold an object with a
  // string "error".
  return json_content_type(header) && !body.empty() && body_says_rejected(body);
}

bool ws_key_reason_deleted(std::string_view header) {
  auto reason = ws_header_value(header, "X-Tolvex-Key-Reason");
  // The comparison is case-insensitive and made after trimming.
  return reason && equal_fold(*reason, "deleted");
}

}  // namespace tolvex
