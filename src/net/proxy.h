// Which HTTP proxy, if any, a connection goes through.
//
// The choice comes from the environment: HTTPS_PROXY / https_proxy for TLS
// targets, HTTP_PROXY / http_proxy otherwise, with NO_PROXY / no_proxy as the
// bypass list (domains, ".domain", "*.domain", dotted IPv4, IPv4 CIDR blocks,
// an optional ":port" on any entry, and "*"). Loopback targets are never
// proxied. Only http:// proxies are supported; user information in the
// setting becomes a Basic Proxy-Authorization value.
//
// Pure functions of their inputs (the environment is read through a lookup
// function so tests can pass a table); any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"
#include "base/wipe.h"

namespace tolvex {

inline constexpr size_t kProxyAuthorityMax = 511;
inline constexpr size_t kNoProxyEntryMax = 255;
inline constexpr size_t kProxyHostMax = 255;
inline constexpr size_t kProxyPortMax = 15;

struct proxy_setting {
  std::string host;            // without square brackets
  std::string port;            // "80" when the setting has none
  SecretString authorization;  // "Basic ..." or empty when no user information
};

// Returns the value of an environment variable, or nullptr when unset.
using env_lookup = std::function<const char*(const char*)>;

// The process environment.
env_lookup process_env();

// The proxy to use for host:port, or nullopt for a direct connection. Fails
// only on a setting that cannot be used ("proxy %s: only http:// proxies are
// supported", "proxy address has no host").
Result<std::optional<proxy_setting>> proxy_for(bool use_tls, std::string_view host, std::string_view port,
                                               const env_lookup& env);

// Pieces of the choice, exposed for tests.
bool is_loopback_host(std::string_view host);
bool no_proxy_matches(std::string_view no_proxy, std::string_view host, std::string_view port);
bool parse_dotted_ipv4(std::string_view text, uint32_t* out);
Result<proxy_setting> parse_proxy_setting(std::string_view setting);
// "%" and two hexadecimal digits become that byte; any other "%" stays.
std::string percent_decode(std::string_view text);

}  // namespace tolvex
