#include "app/oom.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <thread>

#include "base/alloc_failure.h"

namespace tolvex {
namespace {

// A failed allocation. The sanitizers' allocators report failures themselves
// instead of calling the new-handler, so under them the handler is called as
// operator new would call it.
void fail_an_allocation() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  std::get_new_handler()();
#else
  volatile size_t huge = SIZE_MAX / 2;
  ::operator delete(::operator new(huge));
#endif
}

TEST(OutOfMemoryDeathTest, BeforeAnyHookTheProcessEndsWithTheMessage) {
  EXPECT_EXIT(
      {
        install_out_of_memory_handler();
        fail_an_allocation();
      },
      ::testing::ExitedWithCode(1), ::testing::Eq("tolvex-agent: out of memory\n"));
}

class CountingHook : public OutOfMemoryHook {
 public:
  void on_out_of_memory() override { ++calls; }
  int calls = 0;
};

TEST(OutOfMemoryDeathTest, AHookIsCalledInsteadAndRemovingItRestoresTheExit) {
  EXPECT_EXIT(
      {
        CountingHook hook;
        install_out_of_memory_handler();
        set_out_of_memory_hook(&hook);
        handle_out_of_memory();
        handle_out_of_memory();
        if (hook.calls != 2) _exit(3);
        set_out_of_memory_hook(nullptr);
        fail_an_allocation();
      },
      ::testing::ExitedWithCode(1), ::testing::Eq("tolvex-agent: out of memory\n"));
}

// The thread that would free memory for the others must not wait for it:
// there the handler throws instead of calling the hook, on that thread only
// and only while it is marked.
TEST(OutOfMemory, AMarkedThreadFailsItsAllocationInsteadOfWaiting) {
  static CountingHook hook;  // outlives a failed assertion's early return
  install_out_of_memory_handler();
  set_out_of_memory_hook(&hook);
  handle_out_of_memory();
  EXPECT_EQ(hook.calls, 1);
  {
    AllocationsFailHere outer;
    {
      AllocationsFailHere inner;
      EXPECT_THROW(handle_out_of_memory(), std::bad_alloc);
    }
    EXPECT_THROW(handle_out_of_memory(), std::bad_alloc) << "the inner scope unmarked the thread";
    EXPECT_EQ(hook.calls, 1);
    std::thread other([] { handle_out_of_memory(); });
    other.join();
    EXPECT_EQ(hook.calls, 2) << "another thread still waits through the hook";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // A real failed allocation: the nothrow form returns nullptr instead of
    // retrying for ever, the throwing form throws.
    volatile size_t huge = SIZE_MAX / 2;
    EXPECT_EQ(::operator new(huge, std::nothrow), nullptr);
    EXPECT_THROW(::operator delete(::operator new(huge)), std::bad_alloc);
#endif
  }
  handle_out_of_memory();
  EXPECT_EQ(hook.calls, 3);
  set_out_of_memory_hook(nullptr);
}

}  // namespace
}  // namespace tolvex
