// SHA-256 of data that arrives in pieces (a file read in chunks), computed
// by mbedTLS. One object per digest; one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "crypto/bytes.h"
#include "crypto/sha256.h"

namespace tolvex {

class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void update(ByteView data);
  // The digest of everything given; the object is spent afterwards.
  void finish(std::span<uint8_t, kSha256Size> digest);
  // The same as 64 lower-case hexadecimal digits.
  std::string finish_hex();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace tolvex
