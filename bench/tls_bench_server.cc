/*
 * Implements the loopback TLS server that the benchmarks connect to. start validates the options,
 * builds a server config with one suite and the given certificate and key, binds an ephemeral
 * loopback port, prebuilds the source-mode messages and launches an acceptor thread. The acceptor
 * polls for connections and starts one worker thread per connection. Each worker completes the
 * handshake, records the negotiated suite and dispatches on the first decrypted byte. 'G' begins a
 * WebSocket upgrade whose request line picks sink, source or echo, while 'S', 'R' and 'E' pick the
 * same modes over raw records. The destructor stops the acceptor, shuts down every connection to
 * unblock the workers, joins them and then closes the descriptors.
 */
#include "tls_bench_server.h"

#include <arpa/inet.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

#include "net/websocket_frame.h"
#include "net/websocket_handshake.h"

namespace tolvex::bench {

namespace {

// Size of Input's buffer. It is also the most that need can be asked for and the chunk size skip
// reads in.
constexpr size_t kScratchSize = 65536;
// The WebSocket upgrade request is read only until it grows past this many bytes; past that, the
// connection is dropped.
constexpr size_t kRequestHeaderCap = 8192;
// A client frame declaring more than 64 MiB makes read_client_frame_header fail, which ends the
// connection.
constexpr uint64_t kFrameCap = uint64_t(64) << 20;

enum class Mode { kSink, kSource, kEcho };

// Blocking record I/O over one established session.
bool write_all(mbedtls_ssl_context* ssl, const uint8_t* data, size_t len) {
  while (len > 0) {
    int rc = mbedtls_ssl_write(ssl, data, len);
    if (rc == MBEDTLS_ERR_SSL_WANT_WRITE || rc == MBEDTLS_ERR_SSL_WANT_READ) continue;
    if (rc <= 0) return false;
    data += rc;
    len -= size_t(rc);
  }
  return true;
}

// Decrypted input with a small look-ahead for headers; payloads the sink
// throws away are read through the same scratch buffer.
class Input {
 public:
  // Unread bytes sit in buf_[pos_, end_), with pos_ <= end_ <= kScratchSize.
  explicit Input(mbedtls_ssl_context* ssl) : ssl_(ssl), buf_(new uint8_t[kScratchSize]) {}

  // Makes n <= kScratchSize bytes available at data().
  bool need(size_t n) {
    if (end_ - pos_ >= n) return true;
    // Unread bytes are moved to the front so the whole tail is free for reading. For example, with
    // pos_ 60000, end_ 60010 and n 16, ten bytes move to offset 0 and reads go into [10, 65536).
    std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
    // A single fill can bring more than n bytes; the extra stays buffered for the next call.
    while (end_ < n) {
      if (!fill(buf_.get() + end_, kScratchSize - end_)) return false;
    }
    return true;
  }
  const uint8_t* data() const { return buf_.get() + pos_; }
  size_t available() const { return end_ - pos_; }
  void consume(size_t n) { pos_ += n; }

  // Discards n bytes: buffered ones first, then the rest is read into the scratch buffer and
  // dropped. Once the buffered bytes are used up none are left pending, so overwriting the buffer
  // loses nothing.
  bool skip(uint64_t n) {
    const size_t buffered = size_t(std::min<uint64_t>(n, available()));
    consume(buffered);
    n -= buffered;
    while (n > 0) {
      int rc = read_some(buf_.get(), size_t(std::min<uint64_t>(n, kScratchSize)));
      if (rc <= 0) return false;
      n -= uint64_t(rc);
    }
    return true;
  }

  // Copies buffered bytes first, then reads the remainder straight into out without passing
  // through the buffer.
  bool read_into(uint8_t* out, size_t n) {
    const size_t buffered = std::min(n, available());
    std::memcpy(out, data(), buffered);
    consume(buffered);
    for (size_t done = buffered; done < n;) {
      int rc = read_some(out + done, n - done);
      if (rc <= 0) return false;
      done += size_t(rc);
    }
    return true;
  }

 private:
  // Retries on WANT_READ/WANT_WRITE. Any other result, including 0 for a closed peer, goes back to
  // the caller.
  int read_some(uint8_t* out, size_t len) {
    for (;;) {
      int rc = mbedtls_ssl_read(ssl_, out, len);
      if (rc != MBEDTLS_ERR_SSL_WANT_READ && rc != MBEDTLS_ERR_SSL_WANT_WRITE) return rc;
    }
  }
  // Returns false on 0 or an error, so need fails when the peer closes early.
  bool fill(uint8_t* out, size_t len) {
    int rc = read_some(out, len);
    if (rc <= 0) return false;
    end_ += size_t(rc);
    return true;
  }

  mbedtls_ssl_context* ssl_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

// Header of an unmasked server frame; returns its size (2, 4 or 10).
size_t server_frame_header(uint8_t opcode, uint64_t length, uint8_t out[10]) {
  // FIN is always set and the mask bit is never set. Lengths map as follows: 125 gives a 2-byte
  // header, 126 gives 4 bytes with marker 126, and 65536 gives 10 bytes with marker 127 and a
  // big-endian 64-bit length.
  out[0] = uint8_t(0x80 | opcode);
  if (length < 126) {
    out[1] = uint8_t(length);
    return 2;
  }
  if (length < 65536) {
    out[1] = 126;
    out[2] = uint8_t(length >> 8);
    out[3] = uint8_t(length);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = uint8_t(length >> (56 - 8 * i));
  return 10;
}

struct ClientFrame {
  bool fin = false;
  uint8_t opcode = 0;
  uint8_t mask[4] = {};
  uint64_t length = 0;
};

// Parses one client frame header and consumes it. It returns false on a closed or failed read, or
// when the length is over kFrameCap. An unmasked frame leaves mask as zeros.
bool read_client_frame_header(Input& in, ClientFrame* f) {
  if (!in.need(2)) return false;
  const uint8_t b0 = in.data()[0], b1 = in.data()[1];
  f->fin = (b0 & 0x80) != 0;
  f->opcode = b0 & 0x0F;
  const bool masked = (b1 & 0x80) != 0;
  uint64_t length = b1 & 0x7F;
  // For example, b1 = 0xFE means masked with marker 126, so 2 extra length bytes and a header of 2
  // + 2 + 4 = 8 bytes.
  const size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
  const size_t header = 2 + extra + (masked ? 4 : 0);
  if (!in.need(header)) return false;
  if (extra > 0) {
    length = 0;
    // Extended lengths are big-endian.
    for (size_t i = 0; i < extra; ++i) length = (length << 8) | in.data()[2 + i];
  }
  if (masked) std::memcpy(f->mask, in.data() + 2 + extra, 4);
  f->length = length;
  in.consume(header);
  return length <= kFrameCap;
}

// Looks only at lines that follow a CRLF, so the request line is never taken for a header. Names
// are compared case-insensitively and spaces around the value are trimmed. It returns an empty
// string when the header is absent.
std::string header_value(std::string_view header, std::string_view wanted) {
  size_t at = 0;
  while ((at = header.find("\r\n", at)) != std::string_view::npos) {
    at += 2;
    const size_t colon = header.find(':', at);
    const size_t eol = header.find("\r\n", at);
    // at already points past the CRLF, so continue moves on to the next line. Lines without a
    // colon are skipped.
    if (colon == std::string_view::npos || eol == std::string_view::npos || colon > eol) continue;
    std::string_view name = header.substr(at, colon - at);
    if (name.size() == wanted.size() &&
        std::equal(name.begin(), name.end(), wanted.begin(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      std::string_view value = header.substr(colon + 1, eol - colon - 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
      return std::string(value);
    }
  }
  return {};
}

}  // namespace

struct BenchServer::State {
  ServerOptions options;
  mbedtls_ssl_config conf;
  mbedtls_x509_crt chain;
  mbedtls_pk_context key;
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  // Workers handshake concurrently on one shared DRBG; locked_random serialises access to it.
  std::mutex drbg_mu;
  int suites[2] = {0, 0};

  int listen_fd = -1;
  uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  std::mutex mu;  // guards the three members below
  std::vector<std::thread> workers;
  std::vector<int> connection_fds;
  std::vector<std::string> suites_seen;

  std::vector<uint8_t> ws_message;    // one whole unmasked binary frame
  std::vector<uint8_t> bare_message;  // message_size pattern bytes

  State() {
    mbedtls_ssl_config_init(&conf);
    mbedtls_x509_crt_init(&chain);
    mbedtls_pk_init(&key);
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
  }
  ~State() {
    mbedtls_ssl_config_free(&conf);
    mbedtls_x509_crt_free(&chain);
    mbedtls_pk_free(&key);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
  }

  // The RNG callback installed on conf with this as its context, so every session draws through
  // drbg_mu.
  static int locked_random(void* ctx, unsigned char* out, size_t len) {
    auto* s = static_cast<State*>(ctx);
    std::lock_guard<std::mutex> lock(s->drbg_mu);
    return mbedtls_ctr_drbg_random(&s->drbg, out, len);
  }

  std::string configure();
  std::string listen();
  void accept_loop();
  void serve(int fd);
  void serve_session(mbedtls_ssl_context* ssl);
  void serve_websocket(mbedtls_ssl_context* ssl, Input& in);
  void serve_bare(mbedtls_ssl_context* ssl, Input& in, Mode mode);
  void prepare_messages();
};

std::string BenchServer::State::configure() {
  static const char kPers[] = "tolvex-bench-server";
  if (mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy,
                            reinterpret_cast<const unsigned char*>(kPers), sizeof kPers - 1) != 0) {
    return "random generator seed failed";
  }
  if (mbedtls_x509_crt_parse_file(&chain, options.chain_file.c_str()) != 0) {
    return "cannot parse " + options.chain_file;
  }
  if (mbedtls_pk_parse_keyfile(&key, options.key_file.c_str(), nullptr) != 0) {
    return "cannot parse " + options.key_file;
  }
  suites[0] = mbedtls_ssl_get_ciphersuite_id(options.suite.c_str());
  if (suites[0] == 0) return "unknown suite " + options.suite;
  if (mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                  MBEDTLS_SSL_PRESET_DEFAULT) != 0) {
    return "server config failed";
  }
  mbedtls_ssl_conf_rng(&conf, locked_random, this);
  mbedtls_ssl_conf_ciphersuites(&conf, suites);
  if (mbedtls_ssl_conf_own_cert(&conf, &chain, &key) != 0) return "own certificate refused";
  return {};
}

std::string BenchServer::State::listen() {
  // SOCK_CLOEXEC keeps the descriptor out of child processes.
  listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd < 0) return "socket failed";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 on loopback lets the kernel pick a free port, which getsockname then reads back into
  // addr.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd, 16) != 0 ||
      ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return "cannot listen on 127.0.0.1";
  }
  port = ntohs(addr.sin_port);
  return {};
}

void BenchServer::State::prepare_messages() {
  const size_t n = options.message_size;
  bare_message.resize(n);
  // pattern_byte fills the payload that source mode sends; it is built once so serving does no
  // per-message work.
  for (size_t i = 0; i < n; ++i) bare_message[i] = pattern_byte(i);
  uint8_t header[10];
  // Opcode 0x2 marks a binary frame. ws_message is this header followed by the same payload bytes.
  const size_t header_size = server_frame_header(0x2, n, header);
  ws_message.assign(header, header + header_size);
  ws_message.insert(ws_message.end(), bare_message.begin(), bare_message.end());
}

void BenchServer::State::accept_loop() {
  while (!stopping.load()) {
    pollfd p{listen_fd, POLLIN, 0};
    // The 200 ms timeout makes the loop recheck stopping regularly, so the destructor's join waits
    // at most about that long.
    if (::poll(&p, 1, 200) <= 0) continue;
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The destructor reads these lists, so they are only changed under mu.
    std::lock_guard<std::mutex> lock(mu);
    connection_fds.push_back(fd);
    workers.emplace_back([this, fd] { serve(fd); });
  }
}

void BenchServer::State::serve(int fd) {
  mbedtls_net_context net;
  // The net context is built around the accepted descriptor without taking ownership of it.
  net.fd = fd;
  mbedtls_ssl_context ssl;
  mbedtls_ssl_init(&ssl);
  if (mbedtls_ssl_setup(&ssl, &conf) == 0) {
    mbedtls_ssl_set_bio(&ssl, &net, mbedtls_net_send, mbedtls_net_recv, nullptr);
    int rc;
    do {
      rc = mbedtls_ssl_handshake(&ssl);
    } while (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE);
    if (rc == 0) {
      {
        std::lock_guard<std::mutex> lock(mu);
        // Recorded under mu because negotiated_suites may read the list from another thread.
        suites_seen.emplace_back(mbedtls_ssl_get_ciphersuite(&ssl));
      }
      serve_session(&ssl);
    }
  }
  mbedtls_ssl_free(&ssl);
  // The descriptor is closed by the destructor, after every worker is joined,
  // so that a shutdown never reaches a reused number.
}

void BenchServer::State::serve_session(mbedtls_ssl_context* ssl) {
  Input in(ssl);
  if (!in.need(1)) return;
  // 'G' is left unconsumed because it is the first byte of the GET request that serve_websocket
  // reads in full. A mode byte is consumed, and any other first byte ends the session.
  switch (in.data()[0]) {
    case 'G': return serve_websocket(ssl, in);
    case 'S': in.consume(1); return serve_bare(ssl, in, Mode::kSink);
    case 'R': in.consume(1); return serve_bare(ssl, in, Mode::kSource);
    case 'E': in.consume(1); return serve_bare(ssl, in, Mode::kEcho);
    default: return;
  }
}

void BenchServer::State::serve_websocket(mbedtls_ssl_context* ssl, Input& in) {
  std::string request;
  while (request.find("\r\n\r\n") == std::string::npos) {
    // The request is read one byte at a time until the blank line, so no frame bytes are taken
    // into it.
    if (request.size() > kRequestHeaderCap || !in.need(1)) return;
    request.push_back(char(in.data()[0]));
    in.consume(1);
  }
  // Only the request line is searched for the mode query. The default is sink, and echo is checked
  // last, so it wins if both appear.
  const std::string_view line(request.data(), request.find("\r\n"));
  Mode mode = Mode::kSink;
  if (line.find("mode=source") != std::string_view::npos) mode = Mode::kSource;
  if (line.find("mode=echo") != std::string_view::npos) mode = Mode::kEcho;
  const std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " + ws_expected_accept(header_value(request, "Sec-WebSocket-Key")) + "\r\n\r\n";
  if (!write_all(ssl, reinterpret_cast<const uint8_t*>(answer.data()), answer.size())) return;

  // The payload goes in at offset 10 and the header is written just before it, so the echoed frame
  // leaves in one write_all.
  std::vector<uint8_t> echo;  // 10 bytes of room for the header, then the payload
  size_t messages = 0;
  for (;;) {
    ClientFrame f;
    if (!read_client_frame_header(in, &f)) return;
    if (f.opcode == 0x8) {
      // A FIN close frame with an empty body answers the client's close, and then the session
      // ends.
      uint8_t close[2] = {0x88, 0x00};
      write_all(ssl, close, sizeof close);
      return;
    }
    // Only data opcodes are echoed. Control frames other than close fall through and are skipped.
    if (mode == Mode::kEcho && f.opcode < 0x8) {
      echo.resize(10 + size_t(f.length));
      if (!in.read_into(echo.data() + 10, size_t(f.length))) return;
      ws_mask(echo.data() + 10, size_t(f.length), f.mask, 0);
      uint8_t header[10];
      const size_t header_size = server_frame_header(f.opcode, f.length, header);
      uint8_t* frame = echo.data() + 10 - header_size;
      std::memcpy(frame, header, header_size);
      if (!write_all(ssl, frame, header_size + size_t(f.length))) return;
      continue;
    }
    if (!in.skip(f.length)) return;
    // Control frames and non-final fragments are not counted as messages.
    if (f.opcode >= 0x8 || !f.fin) continue;
    // Sink acknowledges with a text frame "ok" after every batch messages; with batch 4 that is
    // after the 4th, 8th and so on. Source answers each received message with batch copies of the
    // prepared frame.
    if (mode == Mode::kSink && ++messages % options.batch == 0) {
      static const uint8_t kOk[] = {0x81, 0x02, 'o', 'k'};
      if (!write_all(ssl, kOk, sizeof kOk)) return;
    } else if (mode == Mode::kSource) {
      for (size_t i = 0; i < options.batch; ++i) {
        if (!write_all(ssl, ws_message.data(), ws_message.size())) return;
      }
    }
  }
}

void BenchServer::State::serve_bare(mbedtls_ssl_context* ssl, Input& in, Mode mode) {
  const size_t size = options.message_size;
  std::vector<uint8_t> message(size);
  for (;;) {
    switch (mode) {
      case Mode::kSink: {
        static const uint8_t kAck = 'k';
        // uint64_t keeps size times batch from overflowing size_t on 32-bit builds. Sink
        // acknowledges each full batch with the single byte 'k'.
        if (!in.skip(uint64_t(size) * options.batch) || !write_all(ssl, &kAck, 1)) return;
        break;
      }
      case Mode::kSource:
        // Each byte received in source mode triggers one batch of messages.
        if (!in.skip(1)) return;
        for (size_t i = 0; i < options.batch; ++i) {
          if (!write_all(ssl, bare_message.data(), size)) return;
        }
        break;
      case Mode::kEcho:
        // Echo returns exactly message_size bytes for each message_size bytes read.
        if (!in.read_into(message.data(), size) || !write_all(ssl, message.data(), size)) return;
        break;
    }
  }
}

BenchServer::BenchServer() : state_(std::make_unique<State>()) {}

BenchServer::~BenchServer() {
  State& s = *state_;
  s.stopping.store(true);
  // The acceptor is joined first, so no worker or descriptor can be added after the swap below.
  if (s.acceptor.joinable()) s.acceptor.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    // shutdown wakes workers blocked in reads or writes, so their joins can finish.
    for (int fd : s.connection_fds) ::shutdown(fd, SHUT_RDWR);
    workers.swap(s.workers);
  }
  for (auto& t : workers) t.join();
  // No lock is needed here because the acceptor and every worker have already been joined.
  for (int fd : s.connection_fds) ::close(fd);
  if (s.listen_fd >= 0) ::close(s.listen_fd);
}

std::string BenchServer::start(const ServerOptions& options) {
  State& s = *state_;
  s.options = options;
  // batch is a divisor in sink mode, and a zero size would leave the bare modes with nothing to
  // transfer.
  if (options.batch == 0 || options.message_size == 0) return "batch and message size must be positive";
  if (std::string err = s.configure(); !err.empty()) return err;
  if (std::string err = s.listen(); !err.empty()) return err;
  s.prepare_messages();
  // The thread captures State by reference; the destructor joins it before State is destroyed.
  s.acceptor = std::thread([&s] { s.accept_loop(); });
  return {};
}

// Stays 0 until start has bound the socket.
uint16_t BenchServer::port() const { return state_->port; }

std::vector<std::string> BenchServer::negotiated_suites() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  // Returns a copy taken under mu, so callers never see the list while a worker is appending to
  // it.
  return state_->suites_seen;
}

}  // namespace tolvex::bench
