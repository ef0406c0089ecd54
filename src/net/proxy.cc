/*
 * Chooses an HTTP proxy from environment variables and parses its setting. proxy_for takes the
 * upper-case variable first and the lower-case one as fallback. It skips loopback hosts and any
 * host that NO_PROXY matches, and only then parses the setting into a host, a port and an optional
 * Basic authorization value. Environment access goes through env_lookup, so callers can pass
 * process_env or their own table. User info is percent-decoded and then base64-encoded. Error
 * texts show the setting with its password replaced.
 */
#include "net/proxy.h"

#include <cstdlib>
#include <vector>

#include "base/ascii.h"
#include "base/base64.h"

namespace tolvex {

namespace {

// Strips every ASCII whitespace character, not only spaces and tabs.
std::string_view trim_space(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// An empty variable counts as unset, so an empty upper-case name falls through to the lower-case
// one.
const char* first_non_empty(const env_lookup& env, const char* a, const char* b) {
  for (const char* name : {a, b}) {
    const char* v = env(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return nullptr;
}

// "a.b.c.d/n" against a dotted IPv4 host.
bool cidr_matches(std::string_view entry, std::string_view host) {
  const size_t slash = entry.find('/');
  uint32_t net = 0;
  uint32_t target = 0;
  if (!parse_dotted_ipv4(entry.substr(0, slash), &net) || !parse_dotted_ipv4(host, &target)) return false;
  const std::string_view bits = entry.substr(slash + 1);
  if (bits.empty() || bits.size() > 2) return false;
  int n = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  if (n > 32) return false;
  if (n == 0) return true;
  // 32 is handled on its own because shifting a 32-bit value by 32 is undefined.
  const uint32_t mask = n == 32 ? 0xffffffffu : ~(0xffffffffu >> n);
  return (net & mask) == (target & mask);
}

// A leading "*." or "." matches only strict subdomains: ".example.org" matches "a.example.org" but
// not "example.org". A bare name matches itself and its subdomains, and the dot check keeps
// "badexample.org" from matching.
bool domain_matches(std::string_view entry, std::string_view host) {
  bool subdomains_only = false;
  if (entry.substr(0, 2) == "*.") {
    entry.remove_prefix(2);
    subdomains_only = true;
  } else if (entry.substr(0, 1) == ".") {
    entry.remove_prefix(1);
    subdomains_only = true;
  }
  if (!subdomains_only && equal_fold(host, entry)) return true;
  return host.size() > entry.size() && ends_with_fold(host, entry) && host[host.size() - entry.size() - 1] == '.';
}

bool entry_matches(std::string_view entry, std::string_view host, std::string_view port) {
  if (entry == "*") return true;
  const size_t colon = entry.find(':');
  // An entry with exactly one colon must match the port as text. Entries with more colons are
  // compared whole.
  if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
    if (entry.substr(colon + 1) != port) return false;
    entry = entry.substr(0, colon);
  }
  if (entry.find('/') != std::string_view::npos) return cidr_matches(entry, host);
  uint32_t entry_ip = 0;
  if (parse_dotted_ipv4(entry, &entry_ip)) {
    uint32_t target = 0;
    return parse_dotted_ipv4(host, &target) && target == entry_ip;
  }
  return domain_matches(entry, host);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits "host:port", "[v6]:port", "host" into the setting's host and port.
void split_host_port(std::string_view hostport, proxy_setting* out) {
  std::string_view host;
  std::string_view port;
  if (!hostport.empty() && hostport.front() == '[') {
    const size_t close = hostport.find(']');
    host = hostport.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
    if (close != std::string_view::npos && hostport.substr(close + 1, 1) == ":") port = hostport.substr(close + 2);
  } else {
    const size_t colon = hostport.rfind(':');
    host = hostport.substr(0, colon);
    if (colon != std::string_view::npos) port = hostport.substr(colon + 1);
  }
  out->host = std::string(host.substr(0, kProxyHostMax));
  out->port = port.empty() ? "80" : std::string(port.substr(0, kProxyPortMax));
}

// The setting as shown in an error: a password in it is replaced, so the
// console never shows it in clear.
std::string redacted_setting(std::string_view setting) {
  const size_t scheme_end = setting.find("://");
  const size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const size_t authority_end = setting.find_first_of("/?#", start);
  const size_t at = setting.substr(0, authority_end).rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(setting);
  const size_t colon = setting.substr(0, at).find(':', start);
  if (colon == std::string_view::npos) return std::string(setting);
  return std::string(setting.substr(0, colon + 1)) + "xxxxx" + std::string(setting.substr(at));
}

}  // namespace

env_lookup process_env() {
  return [](const char* name) -> const char* { return std::getenv(name); };
}

bool parse_dotted_ipv4(std::string_view text, uint32_t* out) {
  uint32_t value = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') return false;
      text.remove_prefix(1);
    }
    size_t digits = 0;
    unsigned number = 0;
    while (digits < text.size() && digits < 4 && text[digits] >= '0' && text[digits] <= '9') {
      number = number * 10 + unsigned(text[digits] - '0');
      ++digits;
    }
    if (digits == 0 || digits > 3 || number > 255) return false;
    text.remove_prefix(digits);
    value = (value << 8) | number;
  }
  if (!text.empty()) return false;
  *out = value;
  return true;
}

bool is_loopback_host(std::string_view host) {
  uint32_t ip = 0;
  if (parse_dotted_ipv4(host, &ip)) return (ip >> 24) == 127;
  return equal_fold(host, "localhost") || host == "::1";
}

// Entries are comma-separated and trimmed, and empty ones are skipped. Each entry is cut to
// kNoProxyEntryMax before matching, and the first match wins.
bool no_proxy_matches(std::string_view no_proxy, std::string_view host, std::string_view port) {
  while (!no_proxy.empty()) {
    const size_t comma = no_proxy.find(',');
    std::string_view entry = trim_space(no_proxy.substr(0, comma));
    no_proxy = comma == std::string_view::npos ? std::string_view() : no_proxy.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry_matches(entry.substr(0, kNoProxyEntryMax), host, port)) return true;
  }
  return false;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Only a '%' followed by two hex digits is decoded; any other '%' is copied unchanged.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(char(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// A setting without "://" is read as host[:port], and a given scheme must be http. The user info
// before the last '@' becomes "Basic " plus its base64 form, and the decoded and encoded
// temporaries are wiped after use.
Result<proxy_setting> parse_proxy_setting(std::string_view setting) {
  std::string_view rest = setting;
  const size_t scheme_end = setting.find("://");
  if (scheme_end != std::string_view::npos) {
    if (!equal_fold(setting.substr(0, scheme_end), "http")) {
      return Error{"proxy " + redacted_setting(setting) + ": only http:// proxies are supported", 0};
    }
    rest = setting.substr(scheme_end + 3);
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#")).substr(0, kProxyAuthorityMax);
  proxy_setting out;
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string user_info = percent_decode(authority.substr(0, at));
    std::string encoded = base64_encode(user_info);
    out.authorization.assign("Basic " + encoded);
    secure_wipe(user_info);
    secure_wipe(encoded);
    authority = authority.substr(at + 1);
  }
  split_host_port(authority, &out);
  if (out.host.empty()) return Error{"proxy address has no host", 0};
  return out;
}

// Returns an empty optional for a direct connection. The setting is parsed only after the loopback
// and NO_PROXY checks, so a malformed setting fails only requests that would use it.
Result<std::optional<proxy_setting>> proxy_for(bool use_tls, std::string_view host, std::string_view port,
                                               const env_lookup& env) {
  const char* setting = use_tls ? first_non_empty(env, "HTTPS_PROXY", "https_proxy")
                                : first_non_empty(env, "HTTP_PROXY", "http_proxy");
  if (setting == nullptr || is_loopback_host(host)) return std::optional<proxy_setting>();
  const char* no_proxy = first_non_empty(env, "NO_PROXY", "no_proxy");
  if (no_proxy != nullptr && no_proxy_matches(no_proxy, host, port)) return std::optional<proxy_setting>();
  auto parsed = parse_proxy_setting(setting);
  if (!parsed.ok()) return parsed.error();
  return std::optional<proxy_setting>(std::move(parsed).value());
}

}  // namespace tolvex
