#include "json/arena.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "base/wipe.h"

namespace tolvex {

namespace {

constexpr size_t kMaxBlockSize = size_t(1) << 20;
constexpr size_t kBlockHeader = 16;  // keeps the data 16-byte aligned

// Allocation failure goes to the new-handler, which either frees memory or
// never returns; std::bad_alloc is only thrown without a handler.
void* allocate_raw(size_t n) { return ::operator new(n); }

std::atomic<json_arena_release_observer> release_observer{nullptr};

}  // namespace

void json_set_arena_release_observer(json_arena_release_observer observer) {
  release_observer.store(observer);
}

json_document::arena* json_document::arena::create(size_t initial) {
  size_t head = (sizeof(arena) + 15) & ~size_t(15);
  char* raw = static_cast<char*>(allocate_raw(head + initial));
  return new (raw) arena(raw + head, raw + head + initial);
}

void json_document::arena::operator delete(void* p) { ::operator delete(p); }

json_document::arena::~arena() {
  static_assert(sizeof(block) <= kBlockHeader);
  while (extra_blocks_ != nullptr) {
    block* next = extra_blocks_->next;
    release(reinterpret_cast<char*>(extra_blocks_) + kBlockHeader, extra_blocks_->size);
    ::operator delete(extra_blocks_);
    extra_blocks_ = next;
  }
  // The first block shares its allocation with this object, which
  // operator delete frees right after.
  release(first_, first_size_);
}

void json_document::arena::release(char* data, size_t size) const {
  if (wipe_) secure_wipe(data, size);
  if (json_arena_release_observer observer = release_observer.load()) observer(data, size);
}

void* json_document::arena::allocate_slow(size_t n, size_t align) {
  size_t block_size = std::min(next_block_size_ * 2, kMaxBlockSize);
  bool own_block = n + align > block_size / 4;
  size_t data_size = own_block ? n + align : block_size;
  char* raw = static_cast<char*>(allocate_raw(kBlockHeader + data_size));
  auto* b = reinterpret_cast<block*>(raw);
  b->next = extra_blocks_;
  b->size = data_size;
  extra_blocks_ = b;
  char* data = raw + kBlockHeader;
  if (own_block) return data;  // 16-byte aligned, enough for any align we serve
  next_block_size_ = block_size;
  cur_ = data;
  end_ = data + block_size;
  return allocate(n, align);
}

}  // namespace tolvex
