/*
 * Wraps an mbedtls SHA-256 context in a heap-held Context, so the header needs no mbedtls include;
 * the constructor starts SHA-256 rather than SHA-224.
 */
#include "update/update_hash.h"

#include <mbedtls/sha256.h>

namespace tolvex {

struct Sha256Stream::Context {
  mbedtls_sha256_context ctx;
};

Sha256Stream::Sha256Stream() : ctx_(std::make_unique<Context>()) {
  mbedtls_sha256_init(&ctx_->ctx);
  (void)mbedtls_sha256_starts_ret(&ctx_->ctx, /*is224=*/0);
}

Sha256Stream::~Sha256Stream() { mbedtls_sha256_free(&ctx_->ctx); }

void Sha256Stream::update(const uint8_t* data, size_t len) {
  (void)mbedtls_sha256_update_ret(&ctx_->ctx, data, len);
}

std::string Sha256Stream::hex() {
  unsigned char digest[32];
  (void)mbedtls_sha256_finish_ret(&ctx_->ctx, digest);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    // High nibble first: byte 0xa5 becomes "a5".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace tolvex
