// The agent's certificate rules, applied on top of the library's chain check.
#include <arpa/inet.h>
#include <string.h>

#include <algorithm>

#include <mbedtls/oid.h>

#include "base/ascii.h"
#include "net/tls_internal.h"

namespace tolvex {

namespace {

// Searched for as a raw byte sequence anywhere in a CA certificate's DER, not parsed as an
// extension, so any occurrence refuses the chain.
constexpr unsigned char kNameConstraintsOid[] = {0x06, 0x03, 0x55, 0x1d, 0x1e};
constexpr char kNameConstraintsText[] =
    "x509: a CA certificate in the chain carries name constraints, which this agent cannot enforce, "
    "so the chain is refused";
constexpr char kLegacyCommonNameText[] = "x509: certificate relies on legacy Common Name field, use SANs instead";
constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Splits on every dot and keeps empty labels: "a..b" gives three labels with an empty middle one,
// and a trailing dot gives an empty last label.
std::vector<std::string_view> split_labels(std::string_view name) {
  std::vector<std::string_view> labels;
  for (;;) {
    const size_t dot = name.find('.');
    labels.push_back(name.substr(0, dot));
    if (dot == std::string_view::npos) return labels;
    name.remove_prefix(dot + 1);
  }
}

// Allows letters, digits, '_' and '-', but not a leading '-'. An empty label fails, so a name with
// an empty label is not a syntactic host name.
bool valid_label(std::string_view label) {
  if (label.empty() || label.front() == '-') return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// Labels of a syntactic host name, or empty when it is not one. A pattern
// may have "*" as its whole first label.
std::vector<std::string_view> host_labels(std::string_view name, bool pattern) {
  if (name.empty()) return {};
  std::vector<std::string_view> labels = split_labels(name);
  for (size_t i = 0; i < labels.size(); ++i) {
    // "*" is allowed only as the whole first label of a pattern: "*.a.b" passes, while "a.*.b" and
    // "w*.a.b" fail the label check.
    if (pattern && i == 0 && labels[i] == "*") continue;
    if (!valid_label(labels[i])) return {};
  }
  return labels;
}

// An IP-literal host is compared only with IP address entries, and a name only with dNSName
// entries; entries of other types are never compared.
bool any_san_matches(const mbedtls_x509_crt& crt, std::string_view host) {
  const std::vector<uint8_t> ip = ip_literal_bytes(host);
  for (const mbedtls_x509_sequence* cur = &crt.subject_alt_names; cur != nullptr; cur = cur->next) {
    if (cur->buf.p == nullptr) continue;
    const int type = cur->buf.tag & MBEDTLS_ASN1_TAG_VALUE_MASK;
    if (!ip.empty()) {
      if (type == MBEDTLS_X509_SAN_IP_ADDRESS && ip_entry_matches(cur->buf.p, cur->buf.len, ip)) return true;
    } else if (type == MBEDTLS_X509_SAN_DNS_NAME) {
      if (dns_entry_matches(std::string_view(reinterpret_cast<const char*>(cur->buf.p), cur->buf.len), host)) {
        return true;
      }
    }
  }
  return false;
}

// A leaf without a SAN extension fails as a name mismatch, whatever its Common Name says. The
// legacy text is set only when no earlier message exists.
void check_leaf(tls_session& s, const mbedtls_x509_crt& crt, uint32_t* flags) {
  if (!(crt.ext_types & MBEDTLS_X509_EXT_SUBJECT_ALT_NAME)) {
    *flags |= MBEDTLS_X509_BADCERT_CN_MISMATCH;
    if (s.verify_message.empty()) s.verify_message = kLegacyCommonNameText;
    return;
  }
  if (!any_san_matches(crt, s.server_name)) *flags |= MBEDTLS_X509_BADCERT_CN_MISMATCH;
}

}  // namespace

// Tries IPv4 first and shrinks the 16-byte buffer to 4 bytes on success. The std::string copy
// provides the NUL terminator that inet_pton needs.
std::vector<uint8_t> ip_literal_bytes(std::string_view name) {
  const std::string text(name);
  std::vector<uint8_t> out(16);
  if (::inet_pton(AF_INET, text.c_str(), out.data()) == 1) {
    out.resize(4);
    return out;
  }
  if (::inet_pton(AF_INET6, text.c_str(), out.data()) == 1) return out;
  return {};
}

// Entries of the same length compare byte for byte. Otherwise a 4-byte address matches a 16-byte
// one when the longer starts with kMappedPrefix and ends with the same 4 bytes.
bool ip_entry_matches(const uint8_t* entry, size_t entry_len, const std::vector<uint8_t>& ip) {
  if (entry_len == ip.size()) return memcmp(entry, ip.data(), entry_len) == 0;
  if (entry_len == 16 && ip.size() == 4) {
    return memcmp(entry, kMappedPrefix, 12) == 0 && memcmp(entry + 12, ip.data(), 4) == 0;
  }
  if (entry_len == 4 && ip.size() == 16) {
    return memcmp(ip.data(), kMappedPrefix, 12) == 0 && memcmp(ip.data() + 12, entry, 4) == 0;
  }
  return false;
}

// Strips one trailing dot from the host only. If either side is not a syntactic name, the full
// strings are compared case-insensitively, using the unstripped host. Example: "*.example.com"
// matches "a.example.com" but not "example.com" or "a.b.example.com", because the label counts
// must be equal.
bool dns_entry_matches(std::string_view entry, std::string_view host) {
  std::string_view bare = host;
  if (!bare.empty() && bare.back() == '.') bare.remove_suffix(1);
  const auto host_parts = host_labels(bare, false);
  const auto entry_parts = host_labels(entry, true);
  if (host_parts.empty() || entry_parts.empty()) return equal_fold(entry, host);
  if (host_parts.size() != entry_parts.size()) return false;
  for (size_t i = 0; i < host_parts.size(); ++i) {
    if (i == 0 && entry_parts[0] == "*") continue;
    if (!equal_fold(host_parts[i], entry_parts[i])) return false;
  }
  return true;
}

// Depth 0 is the leaf, checked against the session's server name; any greater depth is a CA
// certificate, checked only for name constraints. Returning 0 leaves the decision to the flags.
int verify_certificate(void* ctx, mbedtls_x509_crt* crt, int depth, uint32_t* flags) {
  auto* s = static_cast<tls_session*>(ctx);
  if (depth > 0) {
    const unsigned char* begin = crt->raw.p;
    const unsigned char* end = begin + crt->raw.len;
    if (std::search(begin, end, std::begin(kNameConstraintsOid), std::end(kNameConstraintsOid)) != end) {
      *flags |= MBEDTLS_X509_BADCERT_OTHER;
      // Overwrites any earlier message.
      s->verify_message = kNameConstraintsText;
    }
    return 0;
  }
  check_leaf(*s, *crt, flags);
  return 0;
}

}  // namespace tolvex
