// Pieces of the TLS channel shared between its files and its tests. Not for
// use outside src/net.
#pragma once

#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "net/tcp.h"

namespace tolvex {

extern const unsigned char kBuiltinRootDer[];
extern const size_t kBuiltinRootDerSize;

// The bundle files load_system_roots tries, in order.
extern const char* const kSystemBundlePaths[6];

// load_system_roots over the given files (tests pass their own).
void load_roots_from(const std::vector<std::string>& paths,
                     const std::function<void(const uint8_t*, size_t)>& on_cert);

// Per-connection state. The library context is touched only under mu.
class tls_session {
 public:
  explicit tls_session(tcp_conn& c) : conn(c) { mbedtls_ssl_init(&ssl); }
  ~tls_session() { mbedtls_ssl_free(&ssl); }
  tls_session(const tls_session&) = delete;
  tls_session& operator=(const tls_session&) = delete;

  tcp_conn& conn;  // not owned
  Mutex mu;
  mbedtls_ssl_context ssl TVX_GUARDED_BY(mu);
  // Used by the certificate check during the handshake only.
  std::string server_name;
  std::string verify_message;
  // Set by the reader when the peer ended the stream with close_notify;
  // an end without it may be a truncation by someone on the path.
  std::atomic<bool> close_notify_seen{false};
};

// The agent's certificate check, installed per session: called by the
// library for each certificate of the chain after its own checks. Adds
// flags; sets session->verify_message.
int verify_certificate(void* session, mbedtls_x509_crt* crt, int depth, uint32_t* flags);

// A textual IPv4 or IPv6 literal as 4 or 16 bytes; empty when not one.
std::vector<uint8_t> ip_literal_bytes(std::string_view name);
// Whether an IP address entry (4 or 16 bytes) names the address ip.
bool ip_entry_matches(const uint8_t* entry, size_t entry_len, const std::vector<uint8_t>& ip);
// Whether a dNSName entry names the host.
bool dns_entry_matches(std::string_view entry, std::string_view host);

// The agent's clock for certificate validity: seconds since the epoch, and
// their UTC calendar form (tm_year from 1900, tm_mon from 0, tm_wday, tm_yday).
int64_t agent_calendar_time();
bool utc_from_unix(int64_t seconds, struct tm* out);
// Hands both to the library when it was built to take them.
void install_platform_time_hooks();

}  // namespace tolvex
