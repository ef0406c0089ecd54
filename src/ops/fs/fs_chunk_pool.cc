#include "ops/fs/fs_chunk_pool.h"

#include <utility>

#include "ops/fs/fs_ops.h"

namespace tolvex {

std::vector<uint8_t> FsChunkPool::take(size_t size) {
  std::vector<uint8_t> buffer;
  {
    MutexLock lock(mu_);
    if (!spares_.empty()) {
      buffer = std::move(spares_.back());
      spares_.pop_back();
    }
  }
  // Only growth beyond the spare's last size is zeroed: nothing for a
  // spare that held a whole chunk.
  buffer.resize(size);
  return buffer;
}

void FsChunkPool::give_back(std::vector<uint8_t> buffer) {
  if (buffer.capacity() == 0 || buffer.capacity() > kFsChunkMax) return;
  MutexLock lock(mu_);
  if (spares_.size() < keep_) spares_.push_back(std::move(buffer));
}

}  // namespace tolvex
