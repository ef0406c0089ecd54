// The TLS client channel (mbedTLS, TLS 1.2 with the library's default client
// preset).
//
// One process-wide configuration is built by tls_global_init: CTR-DRBG seeded
// from /dev/urandom (draws serialised by one mutex), the system CA bundle
// plus the built-in ISRG Root X1, and required peer verification. On top of
// the library's chain check the agent applies its own rules: the server name
// must match a Subject Alternative Name (never the Common Name; a "*" first
// label stands for exactly one label; IP literals match IP entries, IPv4 and
// IPv4-mapped IPv6 alike), and a chain holding a CA certificate with Name
// Constraints is refused because the library cannot enforce them.
//
// Threads: tls_global_init / tls_global_free on the main thread, before the
// first and after the last connection. A session is read by one thread and
// written by others; its lock is held only around each library call, so a
// reader waiting for data does not block a writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/status.h"
#include "net/tcp.h"

namespace tolvex {

inline constexpr int64_t kTlsWriteTimeoutMs = 30000;

// 0 or "%s (mbedtls -0x%04x)" with a fixed text. A second call does nothing.
Status tls_global_init();
// Releases the configuration; later handshakes fail with "tls: not initialised".
void tls_global_free();

class tls_session;
// tls_session_free: frees the library state and the lock.
struct tls_session_free {
  void operator()(tls_session* session) const;
};
using tls_session_ptr = std::unique_ptr<tls_session, tls_session_free>;

// Runs a client handshake over conn (not owned; it must outlive the session)
// within timeout_ms. On failure nothing is left behind and conn stays with
// the caller.
Result<tls_session_ptr> tls_client_handshake(tcp_conn& conn, std::string_view server_name, int64_t timeout_ms);

// A byte count; 0 with *would_block set when nothing was decrypted within
// timeout_ms; 0 with *would_block clear at end of stream.
Result<size_t> tls_read(tls_session& session, void* buf, size_t len, int64_t timeout_ms, bool* would_block);

// Whether the end of stream that tls_read reported came with the peer's
// close_notify. Both ends read as 0; a reader that relies on the end of
// stream to delimit data (an HTTP body without a length) must tell a
// truncated stream from a finished one.
bool tls_ended_with_close_notify(const tls_session& session);

// Writes all bytes or fails with "tls: write failed (mbedtls -0x....)".
Status tls_write(tls_session& session, const void* data, size_t len);

// Calls on_cert with the DER bytes of each certificate in the first system
// bundle that yields any.
void load_system_roots(const std::function<void(const uint8_t*, size_t)>& on_cert);

}  // namespace tolvex
