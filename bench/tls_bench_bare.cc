/*
 * Builds a TLS client for benchmarks out of plain mbedTLS calls. A heap-held State owns every
 * library context, and configure turns them into a client config that verifies the server against
 * a CA file and the host name and offers exactly one suite. connect runs configure, opens the TCP
 * connection, completes the handshake and sends the one-byte mode. After that, write_all and
 * read_exact move bytes straight through the session. State's destructor sends close_notify and
 * frees everything.
 */
#include "tls_bench_bare.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdio>

namespace tolvex::bench {

struct BareTlsClient::State {
  mbedtls_net_context net;
  mbedtls_ssl_context ssl;
  mbedtls_ssl_config conf;
  mbedtls_x509_crt ca;
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  // A zero-terminated suite list for mbedtls_ssl_conf_ciphersuites. Only slot 0 is filled; slot 1
  // stays 0 as the terminator. The config keeps a pointer to this array, so the array has to live
  // as long as conf.
  int suites[2] = {0, 0};

  // Every context is initialised up front, so the destructor can free them all even when configure
  // or connect stops partway.
  State() {
    mbedtls_net_init(&net);
    mbedtls_ssl_init(&ssl);
    mbedtls_ssl_config_init(&conf);
    mbedtls_x509_crt_init(&ca);
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
  }
  ~State() {
    // close_notify goes out before mbedtls_net_free closes the socket, so the peer can see an
    // orderly end.
    mbedtls_ssl_close_notify(&ssl);
    mbedtls_net_free(&net);
    mbedtls_ssl_free(&ssl);
    mbedtls_ssl_config_free(&conf);
    mbedtls_x509_crt_free(&ca);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
  }

  std::string configure(const std::string& ca_file, const std::string& suite, const std::string& host) {
    // A personalisation string mixed into the DRBG seed. sizeof - 1 leaves out the terminating
    // NUL.
    static const char kPers[] = "tolvex-bench-bare";
    if (mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy,
                              reinterpret_cast<const unsigned char*>(kPers), sizeof kPers - 1) != 0) {
      return "random generator seed failed";
    }
    if (mbedtls_x509_crt_parse_file(&ca, ca_file.c_str()) != 0) return "cannot parse " + ca_file;
    // mbedtls_ssl_get_ciphersuite_id returns 0 for a name the library does not know, and 0 would
    // also end the list.
    suites[0] = mbedtls_ssl_get_ciphersuite_id(suite.c_str());
    if (suites[0] == 0) return "unknown suite " + suite;
    if (mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT) != 0) {
      return "client config failed";
    }
    // The RNG, CA chain, auth mode and suite list all go on conf before mbedtls_ssl_setup binds
    // ssl to it.
    mbedtls_ssl_conf_rng(&conf, mbedtls_ctr_drbg_random, &drbg);
    mbedtls_ssl_conf_ca_chain(&conf, &ca, nullptr);
    mbedtls_ssl_conf_authmode(&conf, MBEDTLS_SSL_VERIFY_REQUIRED);
    mbedtls_ssl_conf_ciphersuites(&conf, suites);
    // The host name set here is used for SNI and also for checking the server certificate's name
    // under VERIFY_REQUIRED.
    if (mbedtls_ssl_setup(&ssl, &conf) != 0 || mbedtls_ssl_set_hostname(&ssl, host.c_str()) != 0) {
      return "client setup failed";
    }
    return {};
  }
};

BareTlsClient::BareTlsClient() : state_(std::make_unique<State>()) {}
BareTlsClient::~BareTlsClient() = default;

std::string BareTlsClient::connect(const std::string& host, uint16_t port, const std::string& ca_file,
                                   const std::string& suite, char mode) {
  State& s = *state_;
  // Because configuration runs inside connect, a bad CA file or suite name comes back through the
  // same error string as a network failure.
  if (std::string err = s.configure(ca_file, suite, host); !err.empty()) return err;
  // mbedtls_net_connect takes the port as a decimal service string, for example "4433".
  if (mbedtls_net_connect(&s.net, host.c_str(), std::to_string(port).c_str(), MBEDTLS_NET_PROTO_TCP) != 0) {
    return "connect to " + host + " failed";
  }
  // The same socket option as the agent's connections.
  int one = 1;
  ::setsockopt(s.net.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // No timeout receive callback is given, so reads block until data arrives or the connection
  // fails.
  mbedtls_ssl_set_bio(&s.ssl, &s.net, mbedtls_net_send, mbedtls_net_recv, nullptr);
  int rc;
  do {
    rc = mbedtls_ssl_handshake(&s.ssl);
  } while (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE);
  if (rc != 0) {
    char text[64];
    // mbedtls error codes are negative. Negating one prints the usual form, so rc = -0x2700
    // becomes "mbedtls -0x2700".
    std::snprintf(text, sizeof text, "handshake failed (mbedtls -0x%04x)", unsigned(-rc));
    return text;
  }
  // The mode byte is the first application data on the session; the server dispatches on it.
  const uint8_t m = uint8_t(mode);
  return write_all(&m, 1) ? std::string() : "sending the mode failed";
}

bool BareTlsClient::write_all(const uint8_t* data, size_t len) {
  while (len > 0) {
    // mbedtls_ssl_write can accept fewer than len bytes, so the loop advances by rc until
    // everything is taken.
    int rc = mbedtls_ssl_write(&state_->ssl, data, len);
    if (rc == MBEDTLS_ERR_SSL_WANT_WRITE || rc == MBEDTLS_ERR_SSL_WANT_READ) continue;
    // A return of 0 or a negative error other than WANT_* ends the transfer with false.
    if (rc <= 0) return false;
    data += rc;
    len -= size_t(rc);
  }
  return true;
}

bool BareTlsClient::read_exact(uint8_t* out, size_t len) {
  while (len > 0) {
    // Each read may return only part of what is wanted, for example the rest of one record. A
    // return of 0 means the peer closed.
    int rc = mbedtls_ssl_read(&state_->ssl, out, len);
    if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) continue;
    if (rc <= 0) return false;
    out += rc;
    len -= size_t(rc);
  }
  return true;
}

// The name of the suite negotiated in the handshake.
std::string BareTlsClient::suite() const { return mbedtls_ssl_get_ciphersuite(&state_->ssl); }

}  // namespace tolvex::bench
