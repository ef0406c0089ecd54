// The local page's request parser: a pure function from the bytes received
// so far on one connection to "wait for more", a parsed request, or the
// status that refuses it. Every limit is a hard cap, because anything on
// this machine (a web page in a browser included) can reach the listener.
// Pure; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tolvex {

inline constexpr size_t kPageRequestLineMax = 2068;  // CR LF included
inline constexpr size_t kPageTargetMax = 2048;
inline constexpr size_t kPageMethodMax = 7;
inline constexpr size_t kPageHeaderAreaMax = 8192;
inline constexpr int kPageHeaderLinesMax = 64;
inline constexpr size_t kPageBodyMax = 2048;
inline constexpr size_t kPageHostMax = 127;
inline constexpr size_t kPageOriginMax = 255;
inline constexpr size_t kPageRefererMax = 2048;
inline constexpr size_t kPageContentTypeMax = 79;

struct PageRequest {
  std::string method;  // "GET" or "POST"
  std::string target;
  std::optional<std::string> host;
  std::optional<std::string> origin;
  std::optional<std::string> referer;
  std::optional<std::string> content_type;
  std::optional<size_t> content_length;
  std::string body;
};

enum class PageParse {
  kIncomplete,        // nothing wrong so far; wait for more bytes
  kComplete,          // request filled in
  kBadRequest,        // 400
  kMethodNotAllowed,  // 405: a well-formed line with a method we do not serve
};

// Parses data from its first byte. Bytes after the announced body are
// ignored (every response closes the connection).
PageParse parse_page_request(std::string_view data, PageRequest& request);

}  // namespace tolvex
