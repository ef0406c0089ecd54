#include "crypto/sha256_stream.h"

#include <mbedtls/sha256.h>

#include "base/format.h"

namespace tolvex {

struct Sha256Stream::Context {
  mbedtls_sha256_context ctx;
};

// mbedTLS's plain SHA-256 cannot fail on these calls (no hardware back end
// is built in), so their return codes carry nothing.
Sha256Stream::Sha256Stream() : context_(std::make_unique<Context>()) {
  mbedtls_sha256_init(&context_->ctx);
  (void)mbedtls_sha256_starts_ret(&context_->ctx, /*is224=*/0);
}

Sha256Stream::~Sha256Stream() { mbedtls_sha256_free(&context_->ctx); }

void Sha256Stream::update(ByteView data) {
  (void)mbedtls_sha256_update_ret(&context_->ctx, data.data(), data.size());
}

void Sha256Stream::finish(std::span<uint8_t, kSha256Size> digest) {
  (void)mbedtls_sha256_finish_ret(&context_->ctx, digest.data());
}

std::string Sha256Stream::finish_hex() {
  uint8_t digest[kSha256Size];
  finish(digest);
  return lower_hex(digest);
}

}  // namespace tolvex
