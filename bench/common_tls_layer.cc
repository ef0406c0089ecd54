/*
 * Runs one mbedTLS server session under the benchmark WebSocket server. create seeds the
 * generator, loads the certificate chain and key and builds a server config pinned to one suite;
 * handshake then binds a session to the connected socket, after which recv and send_all carry
 * application data. Waits are bounded only by the socket's own receive time-out, which
 * recv_with_timeout turns into WANT_READ so handshake and recv report it as a time-out rather than
 * a failure.
 */
#include "bench/common_tls_layer.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#include <sys/socket.h>

#include <cerrno>

namespace tolvex::bench {
namespace {

Error tls_error(const char* what, int rc) {
  char text[160];
  mbedtls_strerror(rc, text, sizeof text);
  return Error{std::string(what) + ": " + text};
}

// mbedtls_net_recv calls EAGAIN on a blocking socket a failure; here it is
// the receive time-out passing.
int recv_with_timeout(void* ctx, unsigned char* buf, size_t len) {
  const int fd = static_cast<mbedtls_net_context*>(ctx)->fd;
  for (;;) {
    // n of 0 is end of stream, which mbedTLS treats as the peer closing.
    const ssize_t n = ::recv(fd, buf, len, 0);
    if (n >= 0) return int(n);
    if (errno == EINTR) continue;
    // On a blocking socket EAGAIN means the receive time-out passed.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return MBEDTLS_ERR_SSL_WANT_READ;
    return MBEDTLS_ERR_NET_RECV_FAILED;
  }
}

}  // namespace

struct BenchTlsLayer::State {
  mbedtls_ssl_config conf;
  mbedtls_x509_crt chain;
  mbedtls_pk_context key;
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_ssl_context ssl;
  mbedtls_net_context net;
  // A zero-ended list as mbedtls_ssl_conf_ciphersuites expects; the config keeps the pointer, so
  // the array lives beside it in State.
  int suites[2] = {0, 0};
  bool has_session = false;

  State() {
    mbedtls_ssl_config_init(&conf);
    mbedtls_x509_crt_init(&chain);
    mbedtls_pk_init(&key);
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    mbedtls_ssl_init(&ssl);
    mbedtls_net_init(&net);
  }
  ~State() {
    // The session goes first because it points at the config, chain and key freed after it.
    mbedtls_ssl_free(&ssl);
    mbedtls_ssl_config_free(&conf);
    mbedtls_x509_crt_free(&chain);
    mbedtls_pk_free(&key);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
    // net.fd belongs to the WebSocket server, which closes it.
  }
};

BenchTlsLayer::BenchTlsLayer() : state_(std::make_unique<State>()) {}
BenchTlsLayer::~BenchTlsLayer() = default;

Result<std::unique_ptr<BenchTlsLayer>> BenchTlsLayer::create(const TlsServerFiles& files) {
  // new rather than make_unique, since the constructor is private.
  std::unique_ptr<BenchTlsLayer> layer(new BenchTlsLayer());
  State& s = *layer->state_;
  static const char kPers[] = "tolvex-bench-tls-layer";
  int rc = mbedtls_ctr_drbg_seed(&s.drbg, mbedtls_entropy_func, &s.entropy,
                                 reinterpret_cast<const unsigned char*>(kPers), sizeof kPers - 1);
  if (rc != 0) return tls_error("random generator seed", rc);
  if ((rc = mbedtls_x509_crt_parse_file(&s.chain, files.chain_file.c_str())) != 0) {
    return tls_error(files.chain_file.c_str(), rc);
  }
  if ((rc = mbedtls_pk_parse_keyfile(&s.key, files.key_file.c_str(), nullptr)) != 0) {
    return tls_error(files.key_file.c_str(), rc);
  }
  s.suites[0] = mbedtls_ssl_get_ciphersuite_id(files.suite.c_str());
  // mbedtls_ssl_get_ciphersuite_id returns 0 for a name it does not know.
  if (s.suites[0] == 0) return Error{"unknown suite " + files.suite};
  rc = mbedtls_ssl_config_defaults(&s.conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                   MBEDTLS_SSL_PRESET_DEFAULT);
  if (rc != 0) return tls_error("server config", rc);
  mbedtls_ssl_conf_rng(&s.conf, mbedtls_ctr_drbg_random, &s.drbg);
  mbedtls_ssl_conf_ciphersuites(&s.conf, s.suites);
  if ((rc = mbedtls_ssl_conf_own_cert(&s.conf, &s.chain, &s.key)) != 0) return tls_error("own certificate", rc);
  return layer;
}

Status BenchTlsLayer::handshake(int fd) {
  State& s = *state_;
  if (s.has_session) return Status::Fail("one connection per TLS layer");
  int rc = mbedtls_ssl_setup(&s.ssl, &s.conf);
  if (rc != 0) return tls_error("ssl setup", rc);
  // Set only after setup succeeded, so a failed setup does not use up the one session.
  s.has_session = true;
  s.net.fd = fd;
  mbedtls_ssl_set_bio(&s.ssl, &s.net, mbedtls_net_send, recv_with_timeout, nullptr);
  // A blocking socket whose receive time-out passed reports WANT_READ.
  rc = mbedtls_ssl_handshake(&s.ssl);
  if (rc == MBEDTLS_ERR_SSL_WANT_READ) return Status::Fail("TLS handshake timed out");
  if (rc != 0) return tls_error("TLS handshake", rc);
  return Status::Ok();
}

std::string BenchTlsLayer::suite() const {
  const char* name = mbedtls_ssl_get_ciphersuite(&state_->ssl);
  // No suite is negotiated before a handshake, so null becomes an empty string.
  return name ? name : "";
}

Result<size_t> BenchTlsLayer::recv(uint8_t* out, size_t len, bool* timed_out) {
  *timed_out = false;
  for (;;) {
    const int rc = mbedtls_ssl_read(&state_->ssl, out, len);
    if (rc > 0) return size_t(rc);
    if (rc == MBEDTLS_ERR_SSL_WANT_READ) {
      *timed_out = true;
      return size_t{0};
    }
    if (rc == 0 || rc == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) return Error{"the agent closed the connection"};
    if (rc == MBEDTLS_ERR_SSL_WANT_WRITE) continue;
    return tls_error("TLS read", rc);
  }
}

Status BenchTlsLayer::send_all(const uint8_t* data, size_t len) {
  while (len > 0) {
    const int rc = mbedtls_ssl_write(&state_->ssl, data, len);
    // mbedtls_ssl_write may take fewer bytes than asked, so the loop advances by what it reports
    // and retries the WANT_ codes.
    if (rc == MBEDTLS_ERR_SSL_WANT_WRITE || rc == MBEDTLS_ERR_SSL_WANT_READ) continue;
    if (rc <= 0) return tls_error("TLS write", rc);
    data += rc;
    len -= size_t(rc);
  }
  return Status::Ok();
}

}  // namespace tolvex::bench
