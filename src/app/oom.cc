#include "app/oom.h"

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "base/alloc_failure.h"

namespace tolvex {

namespace {

std::atomic<OutOfMemoryHook*> g_hook{nullptr};

}  // namespace

void handle_out_of_memory() {
  if (OutOfMemoryHook* hook = g_hook.load(std::memory_order_acquire)) {
    // Waiting here would wait for this thread itself.
    if (allocations_fail_here()) throw std::bad_alloc();
    hook->on_out_of_memory();
    return;
  }
  // No console lock and no allocation here: the writer may be the thread
  // that ran out.
  static constexpr char kMessage[] = "tolvex-agent: out of memory\n";
  const char* p = kMessage;
  size_t left = sizeof kMessage - 1;
  while (left > 0) {
    const ssize_t n = ::write(2, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= size_t(n);
  }
  _exit(1);
}

void install_out_of_memory_handler() { std::set_new_handler(handle_out_of_memory); }

void set_out_of_memory_hook(OutOfMemoryHook* hook) { g_hook.store(hook, std::memory_order_release); }

}  // namespace tolvex
