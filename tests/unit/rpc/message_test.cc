// Message texts the session writes, byte for byte.
#include "rpc/message.h"

#include <gtest/gtest.h>

namespace tolvex {
namespace {

TEST(RpcMessageText, OutgoingShapes) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {rpc_call_text(1, "hello", std::string_view(R"({"a":1})")), R"({"id":1,"method":"hello","params":{"a":1}})"},
      {rpc_call_text(18446744073709551615ull, "m\"", std::nullopt), R"({"id":18446744073709551615,"method":"m\""})"},
      {rpc_notification_text("session.event", std::nullopt), R"({"method":"session.event"})"},
      {rpc_notification_text("n", std::string_view("[]")), R"({"method":"n","params":[]})"},
      {rpc_result_text(7, ""), R"({"id":7,"result":null})"},
      {rpc_result_text(7, "{}"), R"({"id":7,"result":{}})"},
      {rpc_error_text(7, 403, "no <"), R"({"id":7,"error":{"code":403,"message":"no \u003c"}})"},
      {rpc_error_text(7, 399, ""), R"({"id":7,"error":{"code":500,"message":"internal error"}})"},
      {rpc_error_text(7, 600, "x"), R"({"id":7,"error":{"code":500,"message":"x"}})"},
      {rpc_error_text(7, -404, "x"), R"({"id":7,"error":{"code":500,"message":"x"}})"},
      {rpc_error_text(7, 400, "x"), R"({"id":7,"error":{"code":400,"message":"x"}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(RpcMessageText, BinaryFrameSplitsAtItsHeader) {
  // The first four bytes 00 00 00 02 give a big-endian length of 2. So "{}" is the JSON part, and
  // the bytes after it ("PAY") are the payload.
  const std::string bytes = std::string("\0\0\0\x02{}", 6) + "PAY";
  Result<RpcFrame> f = rpc_split_frame(true, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->json, "{}");
  EXPECT_EQ(std::string(f->payload.begin(), f->payload.end()), "PAY");
  EXPECT_STREQ(f->error_prefix, "bad binary frame header");
}

}  // namespace
}  // namespace tolvex
