// Documents that held secrets: their storage is zeroed before it is freed,
// whichever way the arena grew and also when parsing failed half-way. The
// release observer sees every block as it goes back to the allocator.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "json/arena.h"
#include "json/json.h"

namespace tolvex {
namespace {

constexpr std::string_view kSecret = "tvk_SECRET-0123456789abcdef";

struct Released {
  std::mutex lock;
  std::vector<std::string> blocks;
};

Released& released() {
  static Released r;
  return r;
}

void remember_block(const char* data, size_t size) {
  std::lock_guard<std::mutex> guard(released().lock);
  released().blocks.emplace_back(data, size);
}

class JsonWipe : public ::testing::Test {
 protected:
  void SetUp() override {
    released().blocks.clear();
    json_set_arena_release_observer(remember_block);
  }
  void TearDown() override { json_set_arena_release_observer(nullptr); }

  static size_t blocks_holding_secret() {
    size_t n = 0;
    for (const std::string& b : released().blocks) n += b.find(kSecret) != std::string::npos;
    return n;
  }
  static bool all_released_bytes_zero() {
    for (const std::string& b : released().blocks) {
      if (b.find_first_not_of('\0') != std::string::npos) return false;
    }
    return !released().blocks.empty();
  }
};

std::string secret_member(std::string_view name) {
  return "\"" + std::string(name) + "\":\"" + std::string(kSecret) + "\"";
}

// Texts that put the secret in each kind of arena storage.
struct WipeCase {
  const char* what;
  std::string text;
  bool parses;
};

std::vector<WipeCase> wipe_cases() {
  std::string many = "{" + secret_member("key");
  for (int i = 0; i < 600; ++i)
    many += ",\"m" + std::to_string(i) + "\":\"" + std::string(40, 'x') + "\"";
  many += "," + secret_member("late") + "}";
  const std::string big_string =
      "{\"pad\":\"" + std::string(300000, 'p') + std::string(kSecret) + "\"}";
  std::string escaped(kSecret);
  escaped.replace(4, 1, "\\u0053");  // the S, so the decoding path copies it
  return {
      {"small document in the first block", "{" + secret_member("secret") + "}", true},
      {"escaped string decoded into the arena", "{\"key\":\"" + escaped + "\"}", true},
      {"extra blocks and regrown member arrays", many, true},
      {"string in a block of its own", big_string, true},
      {"secret in a key", "{\"" + std::string(kSecret) + "\":1}", true},
      {"parse failing after the secret", "{" + secret_member("key") + ",\"x\":tru}", false},
  };
}

TEST_F(JsonWipe, SecretStorageIsZeroedBeforeItIsFreed) {
  for (const WipeCase& c : wipe_cases()) {
    SCOPED_TRACE(c.what);
    released().blocks.clear();
    {
      Result<json_document> doc = json_parse(c.text, json_storage::secret);
      ASSERT_EQ(doc.ok(), c.parses);
      EXPECT_TRUE(!doc.ok() || doc->holds_secret());
    }
    EXPECT_EQ(blocks_holding_secret(), 0u);
    EXPECT_TRUE(all_released_bytes_zero());
  }
}

// The same texts parsed plainly leave the secret in what is freed: the
// observer really sees the arena's bytes.
TEST_F(JsonWipe, PlainStorageIsFreedAsItIs) {
  for (const WipeCase& c : wipe_cases()) {
    SCOPED_TRACE(c.what);
    released().blocks.clear();
    {
      Result<json_document> doc = json_parse(c.text);
      ASSERT_EQ(doc.ok(), c.parses);
      EXPECT_TRUE(!doc.ok() || !doc->holds_secret());
    }
    EXPECT_GE(blocks_holding_secret(), 1u);
  }
}

TEST_F(JsonWipe, MarkingAfterParsingWipesAndSurvivesAMove) {
  Result<json_document> doc = json_parse("{" + secret_member("key") + "}");
  ASSERT_TRUE(doc.ok());
  doc->mark_secret();
  {
    json_document moved = std::move(doc.value());
    EXPECT_TRUE(moved.holds_secret());
    EXPECT_EQ(json_get_string(moved.root(), "key"), kSecret);
    EXPECT_TRUE(released().blocks.empty());
  }
  EXPECT_EQ(blocks_holding_secret(), 0u);
  EXPECT_TRUE(all_released_bytes_zero());
}

}  // namespace
}  // namespace tolvex
