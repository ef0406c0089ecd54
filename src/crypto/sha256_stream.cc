/*
 * Streams input through a SHA-256 compression function chosen at construction, buffering partial
 * blocks in pending_ so the block function only ever sees whole 64-byte blocks. update feeds data,
 * finish pads and writes the big-endian digest, and the destructor wipes the state and the buffer.
 */
#include "crypto/sha256_stream.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "base/wipe.h"

namespace tolvex {

namespace {

constexpr std::array<uint32_t, 8> kInitialState = {0x6a09e667, 0xbb67ae85, 0x3c6ef372,
                                                   0xa54ff53a, 0x510e527f, 0x9b05688c,
                                                   0x1f83d9ab, 0x5be0cd19};

}  // namespace

Sha256Stream::Sha256Stream(Sha256BlockFn blocks) : blocks_(blocks), state_(kInitialState) {}

// HMAC keys and other secrets may pass through a digest.
Sha256Stream::~Sha256Stream() {
  secure_wipe(state_.data(), sizeof(state_));
  secure_wipe(pending_.data(), pending_.size());
}

void Sha256Stream::update(ByteView data) {
  // Counted before any buffering, since finish encodes the total message length, not just what has
  // reached the block function.
  total_bytes_ += data.size();
  const uint8_t* p = data.data();
  size_t left = data.size();
  if (pending_size_ > 0) {
    const size_t take = std::min(left, kBlock - pending_size_);
    std::memcpy(pending_.data() + pending_size_, p, take);
    pending_size_ += take;
    p += take;
    left -= take;
    // Still short of a full block: everything given is now buffered, so there is nothing more to
    // do.
    if (pending_size_ < kBlock) return;
    blocks_(state_.data(), pending_.data(), 1);
    pending_size_ = 0;
  }
  // Whole blocks straight from the caller's buffer: no copy on the hot path.
  if (const size_t whole = left / kBlock; whole > 0) {
    blocks_(state_.data(), p, whole);
    p += whole * kBlock;
    left -= whole * kBlock;
  }
  // Fewer than 64 bytes remain here; they start the next pending block.
  if (left > 0) std::memcpy(pending_.data(), p, left);
  pending_size_ = left;
}

void Sha256Stream::finish(std::span<uint8_t, kSha256Size> digest) {
  const uint64_t bit_length = total_bytes_ * 8;
  // 0x80, zeros up to 56 mod 64, then the length in bits, big-endian.
  std::array<uint8_t, 2 * kBlock> tail{};
  std::memcpy(tail.data(), pending_.data(), pending_size_);
  tail[pending_size_] = 0x80;
  // The 0x80 byte and the 8 length bytes must fit after the pending bytes: 55 pending bytes fit in
  // one 64-byte block, while 56 spill into a second, giving a 128-byte tail.
  const size_t tail_size = pending_size_ + 1 + 8 <= kBlock ? kBlock : 2 * kBlock;
  // Big-endian: i = 0 puts the lowest length byte in the tail's last byte.
  for (int i = 0; i < 8; ++i) tail[tail_size - 1 - i] = uint8_t(bit_length >> (8 * i));
  blocks_(state_.data(), tail.data(), tail_size / kBlock);
  secure_wipe(tail.data(), tail.size());
  for (size_t i = 0; i < state_.size(); ++i) {
    digest[4 * i] = uint8_t(state_[i] >> 24);
    digest[4 * i + 1] = uint8_t(state_[i] >> 16);
    digest[4 * i + 2] = uint8_t(state_[i] >> 8);
    digest[4 * i + 3] = uint8_t(state_[i]);
  }
  pending_size_ = 0;
}

std::string Sha256Stream::finish_hex() {
  uint8_t digest[kSha256Size];
  finish(digest);
  return lower_hex(digest);
}

}  // namespace tolvex
