// Server addresses: parse_server_url and same_origin.
#include <string>

#include "base/ascii.h"
#include "diag/safe_display.h"
#include "state/origin.h"

namespace tolvex {

namespace {

// Bounds both the schemes tried and how much of a refused scheme is echoed in the error.
constexpr size_t kSchemeMax = 15;
constexpr std::string_view kBadHostOrPort = "服务器地址不合法: 主机名或端口格式不对";

// Space plus tab, line feed, vertical tab, form feed and carriage return.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// 1 for TLS, 0 for plain, -1 for an unsupported scheme.
int scheme_tls(std::string_view scheme) {
  if (scheme.size() > kSchemeMax) return -1;
  if (equal_fold(scheme, "wss") || equal_fold(scheme, "https")) return 1;
  if (equal_fold(scheme, "ws") || equal_fold(scheme, "http")) return 0;
  return -1;
}

// An empty string passes, so a missing port is accepted here and defaulted later.
bool all_digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Bytes of 0x80 and above pass; only quotes, angle brackets, space and control bytes are refused.
bool host_chars_ok(std::string_view host) {
  for (char c : host) {
    auto b = static_cast<unsigned char>(c);
    if (c == '<' || c == '>' || c == '"' || c == ' ' || b < 0x20 || b == 0x7F) return false;
  }
  return true;
}

// Splits "host[:port]" or "[host][:port]"; false when the form is wrong.
bool split_host_port(std::string_view hostport, std::string_view* host, std::string_view* port) {
  // Bracketed form: "[::1]:8443" gives host "::1", port "8443"; anything other than ":" after "]"
  // is refused.
  if (!hostport.empty() && hostport.front() == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return false;
    *host = hostport.substr(1, close - 1);
    std::string_view rest = hostport.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    *port = rest.empty() ? rest : rest.substr(1);
    return true;
  }
  // The last colon splits, so "a:b:80" gives host "a:b" and port "80"; with no colon the whole
  // text is the host and the port is empty.
  size_t colon = hostport.rfind(':');
  *host = hostport.substr(0, colon);
  *port = colon == std::string_view::npos ? std::string_view() : hostport.substr(colon + 1);
  return true;
}

std::string_view strip_one_trailing_dot(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return host;
}

}  // namespace

Result<ServerUrl> parse_server_url(std::string_view text) {
  text = trim(text);
  if (text.empty()) return Error{"缺少服务器地址（-server）"};
  std::string full = text.find("://") == std::string_view::npos ? "ws://" + std::string(text)
                                                                 : std::string(text);
  std::string_view s = full;
  size_t sep = s.find("://");
  std::string_view scheme = s.substr(0, sep);
  int tls = scheme_tls(scheme);
  if (tls < 0) {
    std::string message = "服务器地址不合法: 不支持的协议 ";
    render_remote_text(message, scheme.substr(0, kSchemeMax), RenderMode::kStrict, true);
    return Error{std::move(message)};
  }
  std::string_view rest = s.substr(sep + 3);
  // The authority runs up to the first "/", "?" or "#", or to the end.
  size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view after = authority_end == std::string_view::npos ? std::string_view()
                                                                   : rest.substr(authority_end);
  ServerUrl url;
  url.tls = tls == 1;
  // The last "@" is used, so user information that itself contains "@" is removed whole.
  size_t at = authority.rfind('@');
  url.has_user_info = at != std::string_view::npos;
  std::string_view hostport = url.has_user_info ? authority.substr(at + 1) : authority;
  std::string_view host, port;
  if (!split_host_port(hostport, &host, &port) || !all_digits(port) || !host_chars_ok(host)) {
    return Error{std::string(kBadHostOrPort)};
  }
  if (host.empty()) return Error{"服务器地址不合法: 缺少主机名"};
  url.host = std::string(host);
  // Keeps brackets and any written port, as the Host header needs them.
  url.host_header = std::string(hostport);
  url.port = port.empty() ? (url.tls ? "443" : "80") : std::string(port);

  std::string_view without_fragment = after.substr(0, after.find('#'));
  size_t query = without_fragment.find('?');
  std::string_view path = without_fragment.substr(0, query);
  url.path = path.empty() || path == "/" ? "/ws/agent" : std::string(path);
  if (query != std::string_view::npos) url.path += without_fragment.substr(query);
  // http and https addresses are shown as ws and wss; the authority keeps any user information as
  // written.
  url.display_url = std::string(url.tls ? "wss" : "ws") + "://" + std::string(authority) + url.path;
  return url;
}

bool same_origin(std::string_view a, std::string_view b) {
  auto ua = parse_server_url(a);
  auto ub = parse_server_url(b);
  if (!ua.ok() || !ub.ok()) return false;
  if (ua->has_user_info || ub->has_user_info || ua->port.empty() || ub->port.empty()) return false;
  return ua->tls == ub->tls && ua->port == ub->port &&
         equal_fold(strip_one_trailing_dot(ua->host), strip_one_trailing_dot(ub->host));
}

}  // namespace tolvex
