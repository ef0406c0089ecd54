// The system's CA bundle, read as PEM without the library's PEM parser so a
// single damaged entry costs only that certificate.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <string_view>

#include "base/base64.h"
#include "base/mutex.h"
#include "base/unique_fd.h"
#include "net/tls.h"
#include "net/tls_internal.h"

namespace tolvex {

// load_system_roots tries these in order, and the first file that yields at least one certificate
// is the only one used.
const char* const kSystemBundlePaths[6] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/tls/cacert.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/cert.pem",
};

namespace {

// Found by plain text search; anything outside a BEGIN/END pair, such as comments in a bundle, is
// ignored.
constexpr std::string_view kBeginLine = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEndLine = "-----END CERTIFICATE-----";

// Appends the whole file to *out. EINTR retries; any other read error returns false, even when
// part of the file is already appended.
bool read_whole_file(const std::string& path, std::string* out) {
  int fd;
  {
    MutexLock lock(fd_lock());
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  if (fd < 0) return false;
  UniqueFd owner(fd);
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(chunk, size_t(n));
  }
}

// Standard Base64 with white space and "=" skipped; false on any other byte.
bool decode_base64(std::string_view text, std::vector<uint8_t>* out) {
  // Collects six bits per digit and emits a byte from the top each time eight are pending.
  // Example: two digits make 12 bits, one byte goes out and 4 bits stay pending; four digits make
  // three bytes. Bits left over at the end are dropped, and bits pushed out of the 32-bit word
  // were already emitted.
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '=') continue;
    const int v = base64_digit(c);
    if (v < 0) return false;
    bits = (bits << 6) | uint32_t(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out->push_back(uint8_t(bits >> count));
    }
  }
  return true;
}

// Calls on_cert for each certificate in a PEM text; returns how many.
int scan_pem(std::string_view pem, const std::function<void(const uint8_t*, size_t)>& on_cert) {
  int found = 0;
  size_t pos = 0;
  for (;;) {
    const size_t begin = pem.find(kBeginLine, pos);
    if (begin == std::string_view::npos) return found;
    const size_t body = begin + kBeginLine.size();
    const size_t end = pem.find(kEndLine, body);
    // A BEGIN line with no END line after it ends the scan.
    if (end == std::string_view::npos) return found;
    std::vector<uint8_t> der;
    // A body that fails to decode, or decodes to nothing, is skipped. Scanning goes on after its
    // END line, so a damaged entry loses only that certificate.
    if (decode_base64(pem.substr(body, end - body), &der) && !der.empty()) {
      on_cert(der.data(), der.size());
      ++found;
    }
    pos = end + kEndLine.size();
  }
}

}  // namespace

void load_roots_from(const std::vector<std::string>& paths,
                     const std::function<void(const uint8_t*, size_t)>& on_cert) {
  for (const std::string& path : paths) {
    std::string pem;
    // An unreadable file is skipped, and so is a readable file with no decodable certificate: the
    // next path is tried.
    if (!read_whole_file(path, &pem)) continue;
    if (scan_pem(pem, on_cert) > 0) return;
  }
}

void load_system_roots(const std::function<void(const uint8_t*, size_t)>& on_cert) {
  load_roots_from(std::vector<std::string>(std::begin(kSystemBundlePaths), std::end(kSystemBundlePaths)), on_cert);
}

}  // namespace tolvex
