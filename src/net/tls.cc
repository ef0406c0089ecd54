/*
 * Builds one process-wide mbedTLS client configuration and runs client sessions over a tcp_conn.
 * tls_global_init seeds a CTR-DRBG from /dev/urandom, loads the system roots plus the built-in
 * root into one trust chain, and makes verification required; every session draws its randomness
 * through locked_random, so the shared DRBG is only used under one mutex. A handshake first binds
 * the session to that configuration and to the agent's verify callback (setup_session), then
 * repeats the library's handshake step, waiting on the socket whenever the library wants to read.
 * The library does its I/O through send_cb and recv_cb. Every library call on a session holds the
 * session's mutex, and the mutex is released during socket waits.
 */
#include "net/tls.h"

#include <errno.h>
#include <fcntl.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>

#include "base/clock.h"
#include "net/tls_internal.h"

namespace tolvex {

namespace {

// Mixed into the DRBG seed; sizeof - 1 leaves out the terminating NUL.
constexpr char kPersonalisation[] = "tolvex-agent";

// The process-wide configuration. Written only by tls_global_init and
// tls_global_free (main thread, no connection running); read-only between.
struct TlsGlobal {
  // Set only after init_global has fully succeeded. While it is false, tls_client_handshake
  // refuses to start; while it is true, a second tls_global_init returns at once.
  bool initialised = false;
  mbedtls_ssl_config conf;
  mbedtls_x509_crt trust;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_entropy_context entropy;
  Mutex drbg_mu;  // serialises every draw from drbg
  // Counts the system certificates the library accepted; 0 makes verify_detail add the longer
  // unknown-authority explanation.
  int system_roots = 0;
};

TlsGlobal& global() {
  static TlsGlobal* g = new TlsGlobal;  // never destroyed: sessions may outlive exit handlers
  return *g;
}

// Shows the library's negative code as positive hex: code -0x2700 prints "(mbedtls -0x2700)".
// snprintf cuts the text at 159 characters.
std::string mbedtls_text(const char* what, int code) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "%s (mbedtls -0x%04x)", what, unsigned(-code));
  return buf;
}

// A strong entropy source reading the system random device.
int urandom_source(void*, unsigned char* out, size_t len, size_t* olen) {
  int fd;
  {
    // Opened under fd_lock() like the agent's other descriptors; the lock is dropped before any
    // reading.
    MutexLock lock(fd_lock());
    fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  }
  if (fd < 0) return MBEDTLS_ERR_ENTROPY_SOURCE_FAILED;
  UniqueFd owner(fd);
  size_t done = 0;
  // Loops until all len bytes are in. EINTR retries; a read error or an early end of file fails
  // the whole draw instead of handing back fewer bytes, so *olen always equals len on success.
  while (done < len) {
    ssize_t n = ::read(fd, out + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return MBEDTLS_ERR_ENTROPY_SOURCE_FAILED;
    done += size_t(n);
  }
  *olen = done;
  return 0;
}

// Random callback of the shared configuration. All sessions use one DRBG, so each draw holds
// drbg_mu; ctx is the TlsGlobal passed by mbedtls_ssl_conf_rng in init_global.
int locked_random(void* ctx, unsigned char* out, size_t len) {
  auto* g = static_cast<TlsGlobal*>(ctx);
  MutexLock lock(g->drbg_mu);
  return mbedtls_ctr_drbg_random(&g->drbg, out, len);
}

// Also runs after a partial init_global. That works because init_global calls every *_init before
// anything can fail, so each object is always in a freeable state.
void free_global(TlsGlobal& g) {
  mbedtls_ssl_config_free(&g.conf);
  mbedtls_x509_crt_free(&g.trust);
  mbedtls_ctr_drbg_free(&g.drbg);
  mbedtls_entropy_free(&g.entropy);
  g.system_roots = 0;
  g.initialised = false;
}

Status init_global(TlsGlobal& g) {
  mbedtls_ssl_config_init(&g.conf);
  mbedtls_x509_crt_init(&g.trust);
  mbedtls_ctr_drbg_init(&g.drbg);
  mbedtls_entropy_init(&g.entropy);
  // Registers urandom_source as a strong source with a 32-byte threshold; the DRBG is seeded only
  // when registration succeeded.
  int rc = mbedtls_entropy_add_source(&g.entropy, urandom_source, nullptr, 32, MBEDTLS_ENTROPY_SOURCE_STRONG);
  if (rc == 0) {
    rc = mbedtls_ctr_drbg_seed(&g.drbg, mbedtls_entropy_func, &g.entropy,
                               reinterpret_cast<const unsigned char*>(kPersonalisation), sizeof kPersonalisation - 1);
  }
  if (rc != 0) return Status::Fail(mbedtls_text("初始化随机数发生器失败", rc));
  // System roots are optional. An entry the library rejects is skipped and not counted, and with
  // no readable bundle system_roots stays 0.
  load_system_roots([&g](const uint8_t* der, size_t len) {
    if (mbedtls_x509_crt_parse_der(&g.trust, der, len) == 0) ++g.system_roots;
  });
  // The built-in root is required: if it fails to parse, initialisation fails.
  rc = mbedtls_x509_crt_parse_der(&g.trust, kBuiltinRootDer, kBuiltinRootDerSize);
  if (rc != 0) return Status::Fail(mbedtls_text("内置的根证书解析失败", rc));
  rc = mbedtls_ssl_config_defaults(&g.conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                   MBEDTLS_SSL_PRESET_DEFAULT);
  if (rc != 0) return Status::Fail(mbedtls_text("初始化 TLS 配置失败", rc));
  // Gives the library locked_random rather than the DRBG directly, so concurrent sessions
  // serialise their draws.
  mbedtls_ssl_conf_rng(&g.conf, locked_random, &g);
  mbedtls_ssl_conf_ca_chain(&g.conf, &g.trust, nullptr);
  // With verification required, any flag left on the chain, including those added by
  // verify_certificate, fails the handshake with MBEDTLS_ERR_X509_CERT_VERIFY_FAILED.
  mbedtls_ssl_conf_authmode(&g.conf, MBEDTLS_SSL_VERIFY_REQUIRED);
  return Status::Ok();
}

// Transport callbacks: the library sees the tcp_conn of the session.
int send_cb(void* ctx, const unsigned char* buf, size_t len) {
  auto* s = static_cast<tls_session*>(ctx);
  // Caps len at INT_MAX so the count fits the int result. tcp_write either sends all of it,
  // waiting up to kTlsWriteTimeoutMs each time the socket blocks, or fails; a failure becomes an
  // internal error.
  len = std::min<size_t>(len, INT_MAX);
  if (!tcp_write(s->conn, buf, len, kTlsWriteTimeoutMs).ok()) return MBEDTLS_ERR_SSL_INTERNAL_ERROR;
  return int(len);
}

int recv_cb(void* ctx, unsigned char* buf, size_t len) {
  auto* s = static_cast<tls_session*>(ctx);
  // A connection that was already shut down reads as end of stream without touching the socket.
  if (s->conn.closed()) return MBEDTLS_ERR_SSL_CONN_EOF;
  for (;;) {
    // Reads the non-blocking socket directly instead of calling tcp_read, so an empty socket gives
    // WANT_READ at once. The caller (run_handshake or tls_read) then waits with its own deadline
    // and without s.mu held.
    const ssize_t n = ::recv(s->conn.fd(), buf, std::min<size_t>(len, INT_MAX), 0);
    if (n > 0) return int(n);
    if (n == 0) return MBEDTLS_ERR_SSL_CONN_EOF;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return MBEDTLS_ERR_SSL_WANT_READ;
    return MBEDTLS_ERR_SSL_INTERNAL_ERROR;
  }
}

// Picks one text by priority: untrusted chain, then a message from the agent's own checks, then
// name mismatch, validity period, weak algorithm, and last the raw flags in hex. For example,
// flags with both NOT_TRUSTED and CN_MISMATCH report the unknown authority.
std::string verify_detail(const tls_session& s, uint32_t flags) {
  if (flags & MBEDTLS_X509_BADCERT_NOT_TRUSTED) {
    if (global().system_roots > 0) return "x509: certificate signed by unknown authority";
    return "x509: certificate signed by unknown authority"
           "（这台电脑的系统根证书一张都没能读到，现在只信任程序内置的 ISRG Root X1（Let's Encrypt））";
  }
  // verify_message holds the legacy Common Name or name-constraints text from verify_certificate,
  // and it outranks the generic flag texts below.
  if (!s.verify_message.empty()) return s.verify_message;
  if (flags & MBEDTLS_X509_BADCERT_CN_MISMATCH) return "x509: certificate is not valid for " + s.server_name;
  if (flags & (MBEDTLS_X509_BADCERT_EXPIRED | MBEDTLS_X509_BADCERT_FUTURE)) {
    return "x509: certificate has expired or is not yet valid";
  }
  if (flags & (MBEDTLS_X509_BADCERT_BAD_MD | MBEDTLS_X509_BADCERT_BAD_PK | MBEDTLS_X509_BADCERT_BAD_KEY)) {
    return "x509: certificate uses an algorithm or key size that is not accepted";
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "x509: certificate is not acceptable (flags 0x%x)", unsigned(flags));
  return buf;
}

Status handshake_failure(tls_session& s, int rc) {
  if (rc == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED) {
    uint32_t flags;
    {
      // The verify result lives in the library context, so it is read under s.mu; zero flags fall
      // through to the generic texts.
      MutexLock lock(s.mu);
      flags = mbedtls_ssl_get_verify_result(&s.ssl);
    }
    if (flags != 0) return Status::Fail("tls: failed to verify certificate: " + verify_detail(s, flags));
  }
  if (rc == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY || rc == MBEDTLS_ERR_SSL_CONN_EOF) {
    return Status::Fail("tls: connection closed during handshake");
  }
  return Status::Fail(mbedtls_text("tls: handshake failed", rc));
}

Status setup_session(tls_session& s, std::string_view server_name) {
  MutexLock lock(s.mu);
  // Kept for the handshake because verify_certificate matches the leaf against it.
  s.server_name = std::string(server_name);
  // Installs the per-session callback with the session as its context. mbedtls_ssl_setup then
  // binds the context to the shared configuration, which must outlive the session.
  mbedtls_ssl_set_verify(&s.ssl, verify_certificate, &s);
  int rc = mbedtls_ssl_setup(&s.ssl, &global().conf);
  // The library cannot match IP literals against IP address entries, and
  // SNI carries host names only, so an IP literal is left to our own check.
  if (rc == 0 && ip_literal_bytes(server_name).empty()) rc = mbedtls_ssl_set_hostname(&s.ssl, s.server_name.c_str());
  if (rc != 0) return Status::Fail(mbedtls_text("tls: setup failed", rc));
  // No receive-with-timeout callback is set, so the library only ever calls recv_cb, which never
  // blocks.
  mbedtls_ssl_set_bio(&s.ssl, &s, send_cb, recv_cb, nullptr);
  return Status::Ok();
}

// One deadline (start + timeout_ms) covers the whole handshake. WANT_WRITE retries at once,
// because send_cb returns only after writing everything or failing. WANT_READ waits on the socket
// for the time left, with s.mu released.
Status run_handshake(tls_session& s, int64_t timeout_ms) {
  const int64_t start = monotonic_ms();
  for (;;) {
    int rc;
    {
      MutexLock lock(s.mu);
      rc = mbedtls_ssl_handshake(&s.ssl);
    }
    if (rc == 0) return Status::Ok();
    if (rc == MBEDTLS_ERR_SSL_WANT_WRITE) continue;
    if (rc != MBEDTLS_ERR_SSL_WANT_READ) return handshake_failure(s, rc);
    // Example: with a 10000 ms timeout and 9400 ms already spent, the wait gets 600 ms. A 0 from
    // tcp_wait, which also follows tcp_interrupt_read, is reported as a time-out.
    const int64_t left = start + timeout_ms - monotonic_ms();
    if (left <= 0) return Status::Fail("tls: handshake timeout");
    const int ready = tcp_wait(s.conn, false, left);
    if (ready == 0) return Status::Fail("tls: handshake timeout");
    if (ready < 0) return Status::Fail("tls: connection closed during handshake");
  }
}

}  // namespace

// Idempotent, and the time hooks are installed first. On failure everything is freed and
// initialised stays false, so a later call starts over.
Status tls_global_init() {
  TlsGlobal& g = global();
  if (g.initialised) return Status::Ok();
  install_platform_time_hooks();
  Status st = init_global(g);
  if (!st.ok()) {
    free_global(g);
    return st;
  }
  g.initialised = true;
  return Status::Ok();
}

// Sessions point at the shared configuration, so this must follow the end of the last session. The
// TlsGlobal object itself stays allocated.
void tls_global_free() {
  TlsGlobal& g = global();
  if (g.initialised) free_global(g);
}

// delete runs ~tls_session, which frees the library context.
void tls_session_free::operator()(tls_session* session) const { delete session; }

Result<tls_session_ptr> tls_client_handshake(tcp_conn& conn, std::string_view server_name, int64_t timeout_ms) {
  if (!global().initialised) return Error{"tls: not initialised", 0};
  // The session refers to conn without owning it. On any failure the session is destroyed when
  // this function returns, and conn stays with the caller.
  tls_session_ptr session(new tls_session(conn));
  Status st = setup_session(*session, server_name);
  if (st.ok()) st = run_handshake(*session, timeout_ms);
  if (!st.ok()) return st;
  // The name is only needed by the certificate check, so it is dropped once the handshake is over.
  session->server_name.clear();
  return session;
}

Result<size_t> tls_read(tls_session& s, void* buf, size_t len, int64_t timeout_ms, bool* would_block) {
  *would_block = false;
  // A negative timeout counts as 0: one library read, then at most a zero-length wait.
  const int64_t deadline = monotonic_ms() + std::max<int64_t>(0, timeout_ms);
  for (;;) {
    // Checked on every round, so a tcp_shutdown from another thread ends the loop with the
    // closed-connection text.
    if (s.conn.closed()) return Error{kClosedConnText, 0};
    int rc;
    {
      MutexLock lock(s.mu);
      rc = mbedtls_ssl_read(&s.ssl, static_cast<unsigned char*>(buf), std::min<size_t>(len, INT_MAX));
    }
    if (rc > 0) return size_t(rc);
    if (rc != MBEDTLS_ERR_SSL_WANT_READ && rc != MBEDTLS_ERR_SSL_WANT_WRITE) {
      if (rc == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) s.close_notify_seen.store(true, std::memory_order_release);
      // A clean end (0, close_notify or a bare EOF) returns 0 with *would_block clear. Only
      // close_notify is remembered, so tls_ended_with_close_notify can tell the cases apart.
      if (rc == 0 || rc == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY || rc == MBEDTLS_ERR_SSL_CONN_EOF) return size_t(0);
      return Error{mbedtls_text("tls: read failed", rc), 0};
    }
    // Nothing decrypted yet (no bytes, or only part of a record): wait for
    // more until the deadline rather than report a time-out early.
    const int ready = tcp_wait(s.conn, false, std::max<int64_t>(0, deadline - monotonic_ms()));
    // tcp_wait gives -1 after a shutdown or a poll failure; both report a closed connection.
    if (ready < 0) return Error{kClosedConnText, 0};
    if (ready == 0) {
      *would_block = true;
      return size_t(0);
    }
  }
}

bool tls_ended_with_close_notify(const tls_session& s) {
  return s.close_notify_seen.load(std::memory_order_acquire);
}

Status tls_write(tls_session& s, const void* data, size_t len) {
  const auto* p = static_cast<const unsigned char*>(data);
  size_t done = 0;
  while (done < len) {
    int rc;
    {
      MutexLock lock(s.mu);
      rc = mbedtls_ssl_write(&s.ssl, p + done, len - done);
    }
    // Zero or a negative code ends the write; bytes already sent stay sent.
    if (rc < 1) return Status::Fail(mbedtls_text("tls: write failed", rc));
    done += size_t(rc);
  }
  return Status::Ok();
}

}  // namespace tolvex
