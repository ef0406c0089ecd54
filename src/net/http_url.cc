// URLs of downloads and uploads, and where their redirects lead.
#include <string>
#include <string_view>

#include "net/http.h"

namespace tolvex {

namespace {

Error fail(const char* text) { return Error{text, kHttpErrOther}; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// prefix must already be lowercase; only s is folded.
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (lower(s[i]) != prefix[i]) return false;
  }
  return true;
}

// Rejects a space, anything below it, and DEL, so a URL with blanks or line breaks fails as a
// whole.
bool has_blank_or_control(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x21 || c == 0x7f) return true;
  }
  return false;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (lower(c) >= 'a' && lower(c) <= 'f'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (lower(c) >= 'a' && lower(c) <= 'z'); }

// At most five digits in the range 1..65535: "0" and "65536" fail, and "8080" passes.
bool valid_port(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  long value = 0;
  for (char c : port) {
    if (!is_digit(c)) return false;
    value = value * 10 + (c - '0');
  }
  return value >= 1 && value <= 65535;
}

// Host and port text out of an authority; port is empty when not written.
Status split_authority(std::string_view authority, std::string* host, std::string* port) {
  std::string_view h, p;
  bool has_port = false;
  // Callers pass a non-empty authority. A bracketed host may hold only hex digits, dots and
  // colons, and anything after ']' must be ':' plus a port; "[::1]:8443" gives host "::1" and port
  // "8443".
  if (authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos || close == 1) return Status(fail("URL IPv6 主机格式不对"));
    h = authority.substr(1, close - 1);
    for (char c : h) {
      if (!is_hex(c) && c != '.' && c != ':') return Status(fail("URL IPv6 地址含非法字符"));
    }
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return Status(fail("URL IPv6 端口格式不对"));
      p = rest.substr(1);
      has_port = true;
    }
  } else {
    const size_t colon = authority.find(':');
    h = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      p = authority.substr(colon + 1);
      has_port = true;
      // A second colon outside brackets is refused, so an unbracketed IPv6 address fails here.
      if (p.find(':') != std::string_view::npos) return Status(fail("URL 主机格式不对"));
    }
    if (h.empty() || h.find_first_of("[]") != std::string_view::npos) return Status(fail("URL 主机名不合法"));
  }
  if (h.size() > kHttpUrlHostMax) return Status(fail("URL 主机名过长"));
  if (p.size() > kHttpUrlPortMax) return Status(fail("URL 端口过长"));
  if (has_port && !valid_port(p)) return Status(fail("URL 端口不合法"));
  *host = std::string(h);
  *port = std::string(p);
  return Status::Ok();
}

// rest begins right after the authority. The fragment is dropped, an empty rest becomes "/", and a
// bare query gets a leading "/", so "?a=1" becomes "/?a=1", with the added slash counted against
// the limit.
Result<std::string> url_path(std::string_view rest) {
  rest = rest.substr(0, rest.find('#'));
  if (rest.empty()) return std::string("/");
  if (rest.front() == '?') {
    if (rest.size() + 1 >= kHttpUrlPathMax) return fail("URL 查询串过长");
    std::string path;
    path.reserve(rest.size() + 1);
    return path.append("/").append(rest);
  }
  if (rest.front() != '/') return fail("URL 路径格式不对");
  if (rest.size() >= kHttpUrlPathMax) return fail("URL 路径与查询串过长");
  return std::string(rest);
}

// A scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
size_t scheme_length(std::string_view s) {
  // Returns the index of the ':' (the scheme's length), or 0 when there is no valid scheme. So
  // "a/b:c" and "host" count as having none.
  if (s.empty() || !is_alpha(s.front())) return 0;
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i] == ':') return i;
    if (!is_alpha(s[i]) && !is_digit(s[i]) && s[i] != '+' && s[i] != '-' && s[i] != '.') return 0;
  }
  return 0;
}

std::string_view without_query(std::string_view path) { return path.substr(0, path.find('?')); }

}  // namespace

Result<http_url> parse_http_url(std::string_view url) {
  if (url.empty()) return fail("URL 为空");
  if (has_blank_or_control(url)) return fail("URL 含有空白或控制字符");
  http_url out;
  if (starts_with_nocase(url, "https://")) {
    out.https = true;
    url.remove_prefix(8);
  } else if (starts_with_nocase(url, "http://")) {
    url.remove_prefix(7);
  } else {
    return fail("仅支持 http:// 或 https:// 协议");
  }
  const std::string_view authority = url.substr(0, url.find_first_of("/?#"));
  if (authority.empty()) return fail("URL 缺少主机名");
  if (authority.size() >= kHttpUrlAuthorityMax) return fail("URL 主机名过长");
  if (authority.find('@') != std::string_view::npos) return fail("URL 不支持内嵌认证信息");
  Status split = split_authority(authority, &out.host, &out.port);
  if (!split.ok()) return split;
  if (out.port.empty()) out.port = out.https ? "443" : "80";
  out.authority = std::string(authority);
  auto path = url_path(url.substr(authority.size()));
  if (!path.ok()) return path.error();
  out.path = std::move(path).value();
  return out;
}

// A Location with a scheme must continue with "//", and it is parsed as a new URL. "//host/p"
// inherits the current scheme. Otherwise host and port stay: a query replaces the current query,
// an absolute path replaces the path, and anything else joins the current directory, so "/a/b?q"
// plus "c" gives "/a/c". Dot segments stay as given.
Result<http_url> resolve_redirect(const http_url& current, std::string_view location) {
  if (location.empty()) return fail("重定向地址为空");
  if (has_blank_or_control(location)) return fail("重定向地址含有空白或控制字符");
  const size_t scheme = scheme_length(location);
  if (scheme > 0) {
    if (location.substr(scheme + 1, 2) != "//") return fail("重定向仅支持 http:// 或 https:// 协议");
    return parse_http_url(location);
  }
  if (location.substr(0, 2) == "//") {
    return parse_http_url(std::string(current.https ? "https:" : "http:") + std::string(location));
  }
  location = location.substr(0, location.find('#'));
  http_url out = current;
  std::string path;
  const char* too_long;
  if (!location.empty() && location.front() == '?') {
    path = std::string(without_query(current.path)) + std::string(location);
    too_long = "重定向查询串过长";
  } else if (!location.empty() && location.front() == '/') {
    path = std::string(location);
    too_long = "重定向路径过长";
  } else {
    const std::string_view base = without_query(current.path);
    const size_t slash = base.rfind('/');
    path = (slash == std::string_view::npos ? std::string("/") : std::string(base.substr(0, slash + 1))) +
           std::string(location);
    too_long = "重定向相对路径过长";
  }
  // The new path has the same size limit as a parsed URL's path.
  if (path.size() >= kHttpUrlPathMax) return fail(too_long);
  out.path = std::move(path);
  return out;
}

}  // namespace tolvex
