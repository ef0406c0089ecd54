// The storage of one parsed document: a bump allocator over a chain of
// blocks, freed all at once with the document. Internal to the reader.
//
// The arena object itself sits at the start of its first block, so a small
// document costs one allocation. Requests larger than a quarter of the
// current block size get a block of their own, so a 1 MiB string costs one
// allocation of its size and no copy.
//
// An arena that held secrets is marked to wipe: every block is overwritten
// with zeros before it goes back to the allocator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "json/json.h"

namespace tolvex {

struct json_document::arena {
  // Makes an arena whose first block holds `initial` bytes.
  static arena* create(size_t initial);
  static void operator delete(void* p);
  ~arena();

  arena(const arena&) = delete;
  arena& operator=(const arena&) = delete;

  // Storage for n bytes at the given alignment (a power of two, at most 16).
  void* allocate(size_t n, size_t align) {
    uintptr_t at = (reinterpret_cast<uintptr_t>(cur_) + align - 1) & ~uintptr_t(align - 1);
    if (at + n <= reinterpret_cast<uintptr_t>(end_)) {
      cur_ = reinterpret_cast<char*>(at + n);
      return reinterpret_cast<void*>(at);
    }
    return allocate_slow(n, align);
  }

  // n bytes of char storage when the current block has room for n + slack
  // (so that writing up to slack bytes past the n stays inside the block);
  // nullptr otherwise.
  char* allocate_with_slack(size_t n, size_t slack) {
    if (static_cast<size_t>(end_ - cur_) < n + slack) return nullptr;
    char* at = cur_;
    cur_ += n;
    return at;
  }

  template <class T>
  T* allocate_array(size_t count) {
    return static_cast<T*>(allocate(count * sizeof(T), alignof(T)));
  }

  // When [p, p + old_size) is the latest allocation of the current block
  // and the block has room, grows or shrinks it to new_size in place.
  bool resize_last(void* p, size_t old_size, size_t new_size) {
    char* c = static_cast<char*>(p);
    if (c + old_size != cur_ || new_size > static_cast<size_t>(end_ - c)) return false;
    cur_ = c + new_size;
    return true;
  }

  // Every block is zeroed before it is freed.
  void set_wipe() { wipe_ = true; }
  bool wipes() const { return wipe_; }

 private:
  struct block {
    block* next;
    size_t size;  // bytes of data after the header
  };

  arena(char* begin, char* end)
      : first_(begin), first_size_(end - begin), cur_(begin), end_(end), next_block_size_(end - begin) {}
  void* allocate_slow(size_t n, size_t align);
  void release(char* data, size_t size) const;

  char* const first_;
  const size_t first_size_;
  char* cur_;
  char* end_;
  size_t next_block_size_;
  block* extra_blocks_ = nullptr;
  bool wipe_ = false;
};

// Test seam: when set, called with the data of every block just before the
// block is freed (after any wiping). Any thread; the observer must be
// thread-safe when documents are freed on several threads.
using json_arena_release_observer = void (*)(const char* data, size_t size);
void json_set_arena_release_observer(json_arena_release_observer observer);

}  // namespace tolvex
