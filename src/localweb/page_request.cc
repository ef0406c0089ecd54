/*
 * Parses one HTTP/1.x request incrementally from the connection's bytes received so far,
 * restarting from the first byte on every call. The request line is checked byte by byte and split
 * on its first two spaces. Header lines are then read up to the blank line, and only a handful of
 * names are stored. finish enforces the body rules and waits until the whole announced body is
 * present. Limits are checked against the data seen so far even before a line ends, so oversized
 * or malformed input is refused without waiting for more.
 */
#include "localweb/page_request.h"

#include <cstdint>

namespace tolvex {
namespace {

bool printable(unsigned char c) { return c >= 0x20 && c <= 0x7E; }

bool capital_letters(std::string_view text) {
  for (char c : text) {
    if (c < 'A' || c > 'Z') return false;
  }
  return true;
}

// Allows tab and every byte from 0x20 up except DEL, high bytes included.
bool header_value_byte(unsigned char c) { return (c > 0x1F && c != 0x7F) || c == '\t'; }

// Only letters, digits, '-', '.' and '_' are allowed in a header name.
bool header_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// This is an ASCII-only case-insensitive compare, so "HOST" matches "Host".
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim_blanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// The request line without its CR LF.
PageParse parse_request_line(std::string_view line, PageRequest& request) {
  for (unsigned char c : line) {
    if (!printable(c)) return PageParse::kBadRequest;
  }
  // The line is split at its first two spaces. Any further space stays in the version part and
  // fails the exact version compare.
  const size_t first = line.find(' ');
  if (first == std::string_view::npos) return PageParse::kBadRequest;
  const size_t second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return PageParse::kBadRequest;
  const std::string_view method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, second - first - 1);
  const std::string_view version = line.substr(second + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return PageParse::kBadRequest;
  if (target.empty() || target.front() != '/' || target.size() > kPageTargetMax) {
    return PageParse::kBadRequest;
  }
  if (method.empty() || method.size() > kPageMethodMax) return PageParse::kBadRequest;
  if (method != "GET" && method != "POST") {
    // An unknown method in capitals such as "PUT" gets 405. Anything else, lowercase "get"
    // included, is refused with 400.
    return capital_letters(method) ? PageParse::kMethodNotAllowed : PageParse::kBadRequest;
  }
  request.method = std::string(method);
  request.target = std::string(target);
  return PageParse::kComplete;
}

// A repeated header is refused rather than overwritten, and so is a value over the cap.
bool set_once(std::optional<std::string>& field, std::string_view value, size_t max) {
  if (field.has_value() || value.size() > max) return false;
  field = std::string(value);
  return true;
}

bool set_length(std::optional<size_t>& field, std::string_view value) {
  // At most six digits, so n cannot overflow before it is compared with kPageBodyMax. "0" is
  // accepted, while an empty value, a sign or a duplicate is refused.
  if (field.has_value() || value.empty() || value.size() > 6) return false;
  size_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + size_t(c - '0');
  }
  if (n > kPageBodyMax) return false;
  field = n;
  return true;
}

// One header line without its CR LF.
bool parse_header(std::string_view line, PageRequest& request) {
  // A line starting with a blank would continue the previous header (obsolete folding), which is
  // refused. The caller never passes an empty line.
  if (line.front() == ' ' || line.front() == '\t') return false;
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view name = line.substr(0, colon);
  for (char c : name) {
    if (!header_name_byte(c)) return false;
  }
  const std::string_view value = trim_blanks(line.substr(colon + 1));
  if (same_name(name, "Host")) return set_once(request.host, value, kPageHostMax);
  if (same_name(name, "Origin")) return set_once(request.origin, value, kPageOriginMax);
  if (same_name(name, "Referer")) return set_once(request.referer, value, kPageRefererMax);
  if (same_name(name, "Content-Type")) return set_once(request.content_type, value, kPageContentTypeMax);
  if (same_name(name, "Content-Length")) return set_length(request.content_length, value);
  // Transfer-Encoding is refused outright, so bodies are only ever sized by Content-Length. Every
  // other unknown header is accepted and ignored.
  return !same_name(name, "Transfer-Encoding");
}

// The bytes of a header line that has not ended yet must already be
// acceptable, so that garbage is refused without waiting for a line end.
bool partial_header_ok(std::string_view rest) {
  for (size_t i = 0; i < rest.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(rest[i]);
    if (c == '\r' && i + 1 == rest.size()) return true;
    if (!header_value_byte(c)) return false;
  }
  return true;
}

PageParse finish(std::string_view data, size_t body_at, PageRequest& request) {
  // Host is required here, and route_page_request later checks its value.
  if (!request.host) return PageParse::kBadRequest;
  const size_t length = request.content_length.value_or(0);
  if (request.method == "GET") {
    // A GET may carry no body, though "Content-Length: 0" is allowed. A POST must state a length,
    // and zero is allowed.
    if (length > 0) return PageParse::kBadRequest;
  } else if (!request.content_length) {
    return PageParse::kBadRequest;
  }
  // The whole announced body must be present before the request counts as complete.
  if (data.size() - body_at < length) return PageParse::kIncomplete;
  request.body = std::string(data.substr(body_at, length));
  return PageParse::kComplete;
}

}  // namespace

PageParse parse_page_request(std::string_view data, PageRequest& request) {
  // Resets the request first, so fields from an earlier, shorter parse of the same connection
  // never survive.
  request = PageRequest{};
  const size_t line_end = data.find("\r\n");
  // The request line may not exceed kPageRequestLineMax, CR LF included. Until its end is seen,
  // the bytes so far must be printable or CR.
  if (line_end == std::string_view::npos || line_end + 2 > kPageRequestLineMax) {
    const std::string_view seen = data.substr(0, std::min(data.size(), kPageRequestLineMax));
    for (unsigned char c : seen) {
      if (!printable(c) && c != '\r') return PageParse::kBadRequest;
    }
    return data.size() >= kPageRequestLineMax ? PageParse::kBadRequest : PageParse::kIncomplete;
  }
  if (PageParse line = parse_request_line(data.substr(0, line_end), request); line != PageParse::kComplete) {
    return line;
  }
  size_t at = line_end + 2;
  for (int lines = 0;; ++lines) {
    const size_t end = data.find("\r\n", at);
    const size_t limit = std::min(data.size(), kPageHeaderAreaMax);
    // kPageHeaderAreaMax counts from the first byte of data, so the request line is part of the
    // header area.
    if (end == std::string_view::npos || end + 2 > kPageHeaderAreaMax) {
      // The unfinished header line must already be acceptable, so for example a NUL refuses the
      // request at once.
      if (at > limit || !partial_header_ok(data.substr(at, limit - at))) return PageParse::kBadRequest;
      return data.size() >= kPageHeaderAreaMax ? PageParse::kBadRequest : PageParse::kIncomplete;
    }
    const std::string_view line = data.substr(at, end - at);
    at = end + 2;
    // The blank line ends the headers, and at then points at the first body byte.
    if (line.empty()) return finish(data, at, request);
    // lines counts the headers already accepted, so the 65th header line is refused.
    if (lines == kPageHeaderLinesMax) return PageParse::kBadRequest;
    for (unsigned char c : line) {
      if (!header_value_byte(c)) return PageParse::kBadRequest;
    }
    if (!parse_header(line, request)) return PageParse::kBadRequest;
  }
}

}  // namespace tolvex
