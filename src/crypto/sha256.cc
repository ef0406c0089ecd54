/*
 * Hashes, authenticates and derives keys over caller-owned buffers. Plain SHA-256 goes through
 * Sha256Stream, while HMAC and HKDF call mbedTLS and turn a nonzero mbedTLS return into a failed
 * Status. On any failure the output buffer is wiped, so a caller never sees a partial digest or
 * key.
 */
#include "crypto/sha256.h"

#include <mbedtls/hkdf.h>
#include <mbedtls/md.h>

#include "base/format.h"
#include "crypto/sha256_stream.h"
#include "base/wipe.h"

namespace tolvex {

namespace {

// Owns an mbedTLS message-digest context; mbedtls_md_free wipes it.
struct MdContext {
  MdContext() { mbedtls_md_init(&ctx); }
  ~MdContext() { mbedtls_md_free(&ctx); }
  MdContext(const MdContext&) = delete;
  MdContext& operator=(const MdContext&) = delete;
  mbedtls_md_context_t ctx;
};

// mbedTLS errors are negative, so the sign is flipped before printing; a return of -0x5100 reads
// "-0x5100".
Status mbedtls_failure(const char* what, int ret) {
  return Status::Fail(string_printf("%s failed (mbedTLS error -0x%04x)", what, unsigned(-ret)));
}

const mbedtls_md_info_t* sha256_info() { return mbedtls_md_info_from_type(MBEDTLS_MD_SHA256); }

// mbedTLS takes null for an empty input only when the length is zero too.
const unsigned char* data_or_null(ByteView bytes) { return bytes.empty() ? nullptr : bytes.data(); }

}  // namespace

// Returns Ok on every path, since nothing in the streaming hash reports a failure.
Status sha256(ByteView data, std::span<uint8_t, kSha256Size> digest) {
  Sha256Stream hash;
  hash.update(data);
  hash.finish(digest);
  return Status::Ok();
}

Status hmac_sha256(ByteView key, std::initializer_list<ByteView> message_parts,
                   std::span<uint8_t, kSha256Size> code) {
  MdContext md;
  // ret keeps the first nonzero code. Each later step runs only while it is still zero, so the
  // first failure is the one reported.
  int ret = mbedtls_md_setup(&md.ctx, sha256_info(), /*hmac=*/1);
  if (ret == 0) ret = mbedtls_md_hmac_starts(&md.ctx, key.data(), key.size());
  for (ByteView part : message_parts) {
    if (ret == 0) ret = mbedtls_md_hmac_update(&md.ctx, part.data(), part.size());
  }
  if (ret == 0) ret = mbedtls_md_hmac_finish(&md.ctx, code.data());
  if (ret == 0) return Status::Ok();
  // Wiped so a failed HMAC leaves no partial code behind.
  secure_wipe(code.data(), code.size());
  return mbedtls_failure("HMAC-SHA256", ret);
}

Status hkdf_sha256(ByteView salt, ByteView input_key_material, ByteView info,
                   std::span<uint8_t> out) {
  // Zero bytes and anything over 255 * 32 = 8160 are refused here, before mbedTLS is called.
  if (out.empty() || out.size() > kHkdfSha256MaxOutput) {
    secure_wipe(out.data(), out.size());
    return Status::Fail(
        string_printf("HKDF-SHA256 output of %zu bytes is out of range", out.size()));
  }
  int ret = mbedtls_hkdf(sha256_info(), data_or_null(salt), salt.size(),
                         data_or_null(input_key_material), input_key_material.size(),
                         data_or_null(info), info.size(), out.data(), out.size());
  if (ret == 0) return Status::Ok();
  secure_wipe(out.data(), out.size());
  return mbedtls_failure("HKDF-SHA256", ret);
}

}  // namespace tolvex
