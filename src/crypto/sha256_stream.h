// SHA-256 of data that arrives in pieces (a file read in chunks). Uses the
// CPU's SHA extensions where present (several times faster than mbedTLS,
// which has no such path), portable code elsewhere. One object per digest;
// one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "crypto/bytes.h"
#include "crypto/sha256.h"
#include "crypto/sha256_blocks.h"

namespace tolvex {

class Sha256Stream {
 public:
  Sha256Stream() : Sha256Stream(sha256_best_blocks()) {}
  // With a given compression function; tests use it to check each form.
  explicit Sha256Stream(Sha256BlockFn blocks);
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void update(ByteView data);
  // The digest of everything given; the object is spent afterwards.
  void finish(std::span<uint8_t, kSha256Size> digest);
  // The same as 64 lower-case hexadecimal digits.
  std::string finish_hex();

 private:
  static constexpr size_t kBlock = 64;

  Sha256BlockFn blocks_;
  std::array<uint32_t, 8> state_;
  std::array<uint8_t, kBlock> pending_{};  // the start of an incomplete block
  size_t pending_size_ = 0;
  uint64_t total_bytes_ = 0;
};

}  // namespace tolvex
