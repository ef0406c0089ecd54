// The spare fs.read buffers: exact sizes out, reuse of what came back, and
// the cap on what is kept.
#include "ops/fs/fs_chunk_pool.h"

#include <gtest/gtest.h>

#include <vector>

#include "ops/fs/fs_ops.h"

namespace tolvex {
namespace {

TEST(FsChunkPool, HandsOutExactSizesAndReusesReturnedMemory) {
  FsChunkPool pool(2);
  std::vector<uint8_t> first = pool.take(kFsChunkMax);
  ASSERT_EQ(first.size(), kFsChunkMax);
  const uint8_t* memory = first.data();
  pool.give_back(std::move(first));

  // A short chunk and then a whole one again, from the same memory.
  std::vector<uint8_t> shorter = pool.take(100);
  EXPECT_EQ(shorter.size(), 100u);
  EXPECT_EQ(shorter.data(), memory);
  pool.give_back(std::move(shorter));
  std::vector<uint8_t> whole = pool.take(kFsChunkMax);
  EXPECT_EQ(whole.size(), kFsChunkMax);
  EXPECT_EQ(whole.data(), memory);
}

// Spares come back unwritten, fresh buffers zeroed: a marker byte tells
// them apart even when the allocator reuses freed memory.
TEST(FsChunkPool, KeepsAtMostItsLimitAndNothingOversized) {
  constexpr uint8_t kMarker = 0xab;
  FsChunkPool pool(2);
  for (size_t size : {kFsChunkMax, kFsChunkMax, kFsChunkMax, kFsChunkMax + 1}) {
    pool.give_back(std::vector<uint8_t>(size, kMarker));
  }
  std::vector<std::vector<uint8_t>> taken;
  int spares = 0;
  for (int i = 0; i < 4; ++i) {
    taken.push_back(pool.take(kFsChunkMax));
    spares += taken.back()[0] == kMarker ? 1 : 0;
  }
  EXPECT_EQ(spares, 2);
}

}  // namespace
}  // namespace tolvex
