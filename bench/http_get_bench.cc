// One large download, timed: either through the agent's http_get or
// through bare mbedTLS records (the ceiling the TLS library allows on this
// machine). bench/http_get_bench.py runs both against nginx, with curl
// beside them, and judges the ratios.
//
//   http_get_bench agent URL          http_get, the body written to /dev/null
//   http_get_bench agent-put URL FILE http_put of FILE read with pread, the
//                                     way oss.put reads it (no agent around it)
//   http_get_bench bare HOST PORT PATH CA_FILE [OUT_FILE]
//                                     one GET over mbedTLS with the library's
//                                     default client preset, body to /dev/null;
//                                     with OUT_FILE the body is written to
//                                     OUT_FILE.part which is then fsynced,
//                                     renamed to OUT_FILE and its directory
//                                     fsynced, as a finished download must be
//   http_get_bench bare-put HOST PORT PATH CA_FILE FILE
//                                     one PUT of FILE the same way (the upload
//                                     ceiling of bench/oss_bench.sh)
//
// Prints "bytes N", "seconds S", for bare with OUT_FILE also
// "fsync-seconds S" (the syncs and the rename, inside "seconds"), and, for agent, "rss-growth-kib N": the peak
// resident size during the download minus the resident size before it (the
// peak is reset first through /proc/self/clear_refs).
#include <fcntl.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "net/http.h"
#include "net/tls.h"

using namespace tolvex;

namespace {

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int64_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atoll(line.c_str() + std::strlen(field));
  }
  return -1;
}

void reset_peak_rss() {
  int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)!::write(fd, "5", 1);
  ::close(fd);
}

bool write_all(int fd, const uint8_t* data, size_t len) {
  while (len > 0) {
    const ssize_t n = ::write(fd, data, len);
    if (n <= 0) return false;
    data += n;
    len -= size_t(n);
  }
  return true;
}

int run_agent(const char* url) {
  Status tls = tls_global_init();
  if (!tls.ok()) {
    std::fprintf(stderr, "%s\n", tls.message().c_str());
    return 1;
  }
  const int sink_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  transfer_result result;
  reset_peak_rss();
  const int64_t rss_before = status_kib("VmRSS:");
  const double start = now_s();
  Status st = http_get(url, "", 0, {}, [sink_fd](const uint8_t* d, size_t n) { return write_all(sink_fd, d, n); },
                       result);
  const double seconds = now_s() - start;
  const int64_t peak = status_kib("VmHWM:");
  ::close(sink_fd);
  if (!st.ok() || result.status != 200) {
    std::fprintf(stderr, "download failed: %s (status %d)\n", st.message().c_str(), result.status);
    return 1;
  }
  std::printf("bytes %lld\nseconds %.6f\nrss-growth-kib %lld\n", static_cast<long long>(result.received), seconds,
              static_cast<long long>(peak - rss_before));
  tls_global_free();
  return 0;
}

int run_agent_put(const char* url, const char* file) {
  Status tls = tls_global_init();
  if (!tls.ok()) return std::fprintf(stderr, "%s\n", tls.message().c_str()), 1;
  const int fd = ::open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::fprintf(stderr, "open %s failed\n", file), 1;
  const off_t size = ::lseek(fd, 0, SEEK_END);
  off_t position = 0;
  transfer_result result;
  const double start = now_s();
  Status st = http_put(url, size, "", {}, [&](uint8_t* buf, size_t max) -> int64_t {
    const ssize_t n = ::pread(fd, buf, max, position);
    if (n > 0) position += n;
    return n;
  }, result);
  const double seconds = now_s() - start;
  ::close(fd);
  if (!st.ok() || result.status < 200 || result.status > 299) {
    std::fprintf(stderr, "upload failed: %s (status %d)\n", st.message().c_str(), result.status);
    return 1;
  }
  std::printf("bytes %lld\nseconds %.6f\nstatus %d\n", static_cast<long long>(size), seconds, result.status);
  tls_global_free();
  return 0;
}

// Bare mbedTLS: the same library defaults the agent uses, no HTTP parsing
// beyond dropping everything that arrives.
struct Bare {
  mbedtls_net_context net;
  mbedtls_ssl_context ssl;
  mbedtls_ssl_config conf;
  mbedtls_x509_crt ca;
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  Bare() {
    mbedtls_net_init(&net);
    mbedtls_ssl_init(&ssl);
    mbedtls_ssl_config_init(&conf);
    mbedtls_x509_crt_init(&ca);
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
  }
  ~Bare() {
    mbedtls_net_free(&net);
    mbedtls_ssl_free(&ssl);
    mbedtls_ssl_config_free(&conf);
    mbedtls_x509_crt_free(&ca);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
  }
};

// Connects, trusts ca_file and completes the handshake; 0 or an mbedTLS code.
// *start is the time just before the handshake.
int bare_connect(Bare& b, const char* host, const char* port, const char* ca_file, double* start) {
  int rc = mbedtls_ctr_drbg_seed(&b.drbg, mbedtls_entropy_func, &b.entropy, nullptr, 0);
  if (rc == 0) rc = mbedtls_x509_crt_parse_file(&b.ca, ca_file);
  if (rc == 0) {
    rc = mbedtls_ssl_config_defaults(&b.conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                     MBEDTLS_SSL_PRESET_DEFAULT);
  }
  if (rc != 0) return std::fprintf(stderr, "setup -0x%04x\n", unsigned(-rc)), rc;
  mbedtls_ssl_conf_rng(&b.conf, mbedtls_ctr_drbg_random, &b.drbg);
  mbedtls_ssl_conf_ca_chain(&b.conf, &b.ca, nullptr);
  mbedtls_ssl_conf_authmode(&b.conf, MBEDTLS_SSL_VERIFY_REQUIRED);
  rc = mbedtls_ssl_setup(&b.ssl, &b.conf);
  if (rc == 0) rc = mbedtls_ssl_set_hostname(&b.ssl, host);
  if (rc == 0) rc = mbedtls_net_connect(&b.net, "127.0.0.1", port, MBEDTLS_NET_PROTO_TCP);
  if (rc != 0) return std::fprintf(stderr, "connect -0x%04x\n", unsigned(-rc)), rc;
  mbedtls_ssl_set_bio(&b.ssl, &b.net, mbedtls_net_send, mbedtls_net_recv, nullptr);
  *start = now_s();
  while ((rc = mbedtls_ssl_handshake(&b.ssl)) != 0) {
    if (rc != MBEDTLS_ERR_SSL_WANT_READ && rc != MBEDTLS_ERR_SSL_WANT_WRITE) {
      return std::fprintf(stderr, "handshake -0x%04x\n", unsigned(-rc)), rc;
    }
  }
  return 0;
}

bool bare_write(Bare& b, const unsigned char* data, size_t len) {
  while (len > 0) {
    const int rc = mbedtls_ssl_write(&b.ssl, data, len);
    if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) continue;
    if (rc <= 0) return false;
    data += rc;
    len -= size_t(rc);
  }
  return true;
}

std::string parent_dir(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The end of a download into a file: the data reach the disk before the
// name does, then the directory entry is made durable.
bool sync_and_rename(int fd, const std::string& part, const std::string& target) {
  if (::fsync(fd) != 0) return false;
  if (::rename(part.c_str(), target.c_str()) != 0) return false;
  const int dir = ::open(parent_dir(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  const bool ok = ::fsync(dir) == 0;
  ::close(dir);
  return ok;
}

int run_bare(const char* host, const char* port, const char* path, const char* ca_file, const char* out_file) {
  Bare b;
  double start = 0;
  if (bare_connect(b, host, port, ca_file, &start) != 0) return 1;
  const std::string request =
      std::string("GET ") + path + " HTTP/1.1\r\nHost: " + host + ":" + port + "\r\nConnection: close\r\n\r\n";
  if (!bare_write(b, reinterpret_cast<const unsigned char*>(request.data()), request.size())) {
    return std::fprintf(stderr, "write failed\n"), 1;
  }
  const std::string target = out_file ? out_file : "";
  const std::string part = target + ".part";
  const int sink_fd = out_file ? ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)
                               : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (sink_fd < 0) return std::fprintf(stderr, "open %s failed\n", out_file ? part.c_str() : "/dev/null"), 1;
  std::unique_ptr<unsigned char[]> buf(new unsigned char[65536]);
  long long bytes = 0;
  // The response head is written too: a few hundred bytes do not change
  // the figure, and parsing it is the agent's work, not the ceiling's.
  bool written = true;
  for (;;) {
    const int rc = mbedtls_ssl_read(&b.ssl, buf.get(), 65536);
    if (rc > 0) {
      bytes += rc;
      written = write_all(sink_fd, buf.get(), size_t(rc)) && written;
      continue;
    }
    if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) continue;
    break;
  }
  const double synced_from = now_s();
  if (out_file && written) written = sync_and_rename(sink_fd, part, target);
  const double seconds = now_s() - start;
  const double sync_seconds = now_s() - synced_from;
  ::close(sink_fd);
  if (!written) return std::fprintf(stderr, "writing %s failed\n", out_file ? out_file : "/dev/null"), 1;
  std::printf("bytes %lld\nseconds %.6f\nsuite %s\n", bytes, seconds, mbedtls_ssl_get_ciphersuite(&b.ssl));
  if (out_file) std::printf("fsync-seconds %.6f\n", sync_seconds);
  return 0;
}

// One PUT of a whole file over bare mbedTLS: the file read in 256 KiB
// blocks (from the page cache, as the agent reads it) and written as
// records, then the answer's status line read.
int run_bare_put(const char* host, const char* port, const char* path, const char* ca_file, const char* file) {
  const int fd = ::open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::fprintf(stderr, "open %s failed\n", file), 1;
  const off_t size = ::lseek(fd, 0, SEEK_END);
  Bare b;
  double start = 0;
  if (bare_connect(b, host, port, ca_file, &start) != 0) return ::close(fd), 1;
  const std::string head = std::string("PUT ") + path + " HTTP/1.1\r\nHost: " + host + ":" + port +
                           "\r\nContent-Length: " + std::to_string(size) + "\r\nConnection: close\r\n\r\n";
  bool ok = bare_write(b, reinterpret_cast<const unsigned char*>(head.data()), head.size());
  constexpr size_t kBlock = size_t(256) << 10;
  std::unique_ptr<unsigned char[]> buf(new unsigned char[kBlock]);
  long long sent = 0;
  while (ok && sent < size) {
    const ssize_t n = ::pread(fd, buf.get(), kBlock, off_t(sent));
    if (n <= 0) break;
    ok = bare_write(b, buf.get(), size_t(n));
    sent += n;
  }
  ::close(fd);
  std::string answer;
  while (ok && answer.find("\r\n") == std::string::npos) {
    const int rc = mbedtls_ssl_read(&b.ssl, buf.get(), 4096);
    if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) continue;
    if (rc <= 0) break;
    answer.append(reinterpret_cast<const char*>(buf.get()), size_t(rc));
  }
  const double seconds = now_s() - start;
  const int status = answer.size() > 12 ? std::atoi(answer.c_str() + 9) : 0;
  if (!ok || sent != size || status < 200 || status > 299) {
    return std::fprintf(stderr, "put failed: sent %lld of %lld, status %d\n", sent, (long long)size, status), 1;
  }
  std::printf("bytes %lld\nseconds %.6f\nstatus %d\nsuite %s\n", sent, seconds, status,
              mbedtls_ssl_get_ciphersuite(&b.ssl));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc == 3 && std::strcmp(argv[1], "agent") == 0) return run_agent(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "agent-put") == 0) return run_agent_put(argv[2], argv[3]);
  if ((argc == 6 || argc == 7) && std::strcmp(argv[1], "bare") == 0) {
    return run_bare(argv[2], argv[3], argv[4], argv[5], argc == 7 ? argv[6] : nullptr);
  }
  if (argc == 7 && std::strcmp(argv[1], "bare-put") == 0) {
    return run_bare_put(argv[2], argv[3], argv[4], argv[5], argv[6]);
  }
  std::fprintf(stderr, "usage: http_get_bench agent URL | agent-put URL FILE | bare HOST PORT PATH CA_FILE [OUT_FILE] | bare-put HOST PORT PATH CA_FILE FILE\n");
  return 2;
}
