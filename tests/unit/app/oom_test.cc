#include "app/oom.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <new>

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

}  // namespace
}  // namespace tolvex
