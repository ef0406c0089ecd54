// Spare fs.read buffers. A stream of 1 MiB chunks otherwise zeroes and
// faults in a fresh megabyte per chunk before reading into it, which cost
// about a tenth of the agent's CPU in a TLS stream; a spare is read into
// as it is. At most `keep` spares are held (a transfer client keeps a few
// requests in flight), each at most kFsChunkMax bytes.
//
// Threads: any; a mutex guards the spares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/mutex.h"

namespace tolvex {

class FsChunkPool {
 public:
  explicit FsChunkPool(size_t keep) : keep_(keep) {}

  // A buffer of exactly `size` bytes whose contents are unspecified.
  std::vector<uint8_t> take(size_t size);
  // Keeps the buffer (its size and capacity as they are) when there is room.
  void give_back(std::vector<uint8_t> buffer);

 private:
  const size_t keep_;
  Mutex mu_;
  std::vector<std::vector<uint8_t>> spares_ TVX_GUARDED_BY(mu_);
};

}  // namespace tolvex
