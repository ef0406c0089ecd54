/*
 * Tests the hello exchange. hello_params must emit exact JSON bytes in a fixed member order from
 * HelloInputs, and append_hello_caps writes the capability list. read_hello_answer pulls typed
 * fields from a parsed reply. sample fills the inputs once, so each test alters one field and
 * compares text.
 */
#include "app/connection_hello.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvex {
namespace {

HelloInputs sample() {
  HelloInputs in;
  in.device_id = "123456789";
  // The embedded quotes make the expected text check JSON escaping.
  in.name = "desk \"one\"";
  in.hostname = "desk1";
  in.username = "ann";
  in.home = "/home/ann";
  in.shell = "bash";
  in.mode = "confirm";
  in.os.os_name = "Debian GNU/Linux 12";
  in.os.os_build = "6.1.0";
  in.os.cpu_model = "CPU X";
  in.os.cpu_cores = 2;
  in.os.mem_mb = 24000;
  in.build_commit = "abc123";
  in.secret = SecretString(std::string(48, 'f'));
  return in;
}

// The caps for a pass with neither h264 nor key rotation. The list is left open so tests can
// append to it.
constexpr char kCaps[] =
    ",\"caps\":[\"screen_push\",\"fs_sha256\",\"oss_xfer\",\"oss_stream\",\"official_admin_"
    "bypass\","
    "\"official_admin_bypass_all\",\"official_admin_pqc\"";

TEST(HelloParamsTest, ExactBytesInMemberOrder) {
  // os, arch, version, displays and run_as are not set by sample, so their values come from
  // hello_params itself; the secret is always the last member.
  const std::string expected =
      std::string(
          "{\"id\":\"123456789\",\"name\":\"desk "
          "\\\"one\\\"\",\"hostname\":\"desk1\",\"os\":\"linux\","
          "\"arch\":\"amd64\",\"username\":\"ann\",\"home\":\"/home/"
          "ann\",\"shell\":\"bash\",\"mode\":\"confirm\","
          "\"version\":\"0.2.118\",\"displays\":0") +
      kCaps +
      "]"
      ",\"os_name\":\"Debian GNU/Linux 12\",\"os_build\":\"6.1.0\",\"cpu_model\":\"CPU "
      "X\",\"cpu_cores\":2,"
      "\"mem_mb\":24000,\"run_as\":\"user\",\"build\":\"abc123\",\"secret\":\"" +
      std::string(48, 'f') + "\"}";
  EXPECT_EQ(hello_params(sample()).view(), expected);
}

TEST(HelloParamsTest, OptionalMembers) {
  HelloInputs in = sample();
  // A negative display count is written as 0, and key_rotate joins the caps list. self_update adds
  // an asset name and the sha256 before the secret. admin_kex is embedded after the secret as raw
  // JSON, not as a string.
  in.displays = -3;
  in.key_rotate = true;
  in.self_update = true;
  in.program_sha256 = std::string(64, 'a');
  in.admin_kex = "{\"k\":1}";
  const std::string text(hello_params(in).view());
  EXPECT_NE(text.find("\"displays\":0,"), std::string::npos);
  EXPECT_NE(text.find(std::string(kCaps) + ",\"key_rotate\"]"), std::string::npos);
  const std::string tail =
      ",\"build\":\"abc123\",\"asset\":\"tolvex-agent-linux-amd64\",\"sha256\":\"" +
      std::string(64, 'a') + "\",\"secret\":\"" + std::string(48, 'f') +
      "\",\"admin_kex\":{\"k\":1}}";
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);

  // Without a hash, self_update still sends the asset but drops the sha256 member.
  in.program_sha256.clear();
  const std::string no_hash(hello_params(in).view());
  EXPECT_NE(no_hash.find("\"asset\":\"tolvex-agent-linux-amd64\",\"secret\""), std::string::npos);
}

TEST(HelloParamsTest, CapsList) {
  struct Case {
    bool h264, key_rotate;
    const char* list;
  };
  // h264 inserts h264 and pad_probe right after screen_push; key_rotate goes at the end.
  const Case cases[] = {
      {false, false,
       "[\"screen_push\",\"fs_sha256\",\"oss_xfer\",\"oss_stream\",\"official_admin_bypass\","
       "\"official_admin_bypass_all\",\"official_admin_pqc\"]"},
      {false, true,
       "[\"screen_push\",\"fs_sha256\",\"oss_xfer\",\"oss_stream\",\"official_admin_bypass\","
       "\"official_admin_bypass_all\",\"official_admin_pqc\",\"key_rotate\"]"},
      {true, false,
       "[\"screen_push\",\"h264\",\"pad_probe\",\"fs_sha256\",\"oss_xfer\",\"oss_stream\","
       "\"official_admin_bypass\",\"official_admin_bypass_all\",\"official_admin_pqc\"]"},
  };
  for (const Case& c : cases) {
    strbuf out;
    append_hello_caps(out, c.h264, c.key_rotate);
    EXPECT_EQ(out.view(), std::string(",\"caps\":") + c.list);
  }
}

// The answer holds a result pointer into the parsed document, so the document is kept in a static
// slot until the next call replaces it. Each answer must be checked before answer_of runs again.
HelloAnswer answer_of(const char* text) {
  static std::optional<json_document> keep;
  Result<json_document> doc = json_parse(text);
  EXPECT_TRUE(doc.ok()) << text;
  keep.emplace(std::move(doc.value()));
  return read_hello_answer(keep->root());
}

TEST(HelloAnswerTest, Members) {
  HelloAnswer a = answer_of(
      R"({"id":1,"result":{"uninstall":false,"server_version":"9.1","settings":true,"owner":"Bob",)"
      R"("temporary":false,"recording":{"recording":true,"by":"Eve"}}})");
  EXPECT_FALSE(a.has_error);
  EXPECT_FALSE(a.uninstall);
  EXPECT_EQ(a.server_version, "9.1");
  EXPECT_TRUE(a.settings);
  EXPECT_EQ(a.owner, "Bob");
  EXPECT_EQ(a.temporary, std::optional<bool>(false));
  EXPECT_TRUE(a.recording);
  EXPECT_EQ(a.recording_by, "Eve");
  ASSERT_NE(a.result, nullptr);

  // A wrongly typed temporary stays unset. recording:true with a count but no by yields false, and
  // an absent server_version reads as empty.
  a = answer_of(
      R"({"id":1,"result":{"temporary":"yes","recording":{"recording":true,"count":0}}})");
  EXPECT_FALSE(a.temporary.has_value());
  EXPECT_FALSE(a.recording);
  EXPECT_EQ(a.server_version, "");

  a = answer_of(R"({"id":1,"result":{"uninstall":true}})");
  EXPECT_TRUE(a.uninstall);

  a = answer_of(R"({"id":1,"error":{"code":403,"message":"gone"}})");
  EXPECT_TRUE(a.has_error);
  EXPECT_EQ(a.error_code, 403);
  EXPECT_EQ(a.error_message, "gone");

  // An error that is not an object is ignored, and the result is still read.
  a = answer_of(R"({"id":1,"error":"not an object","result":{"server_version":"x"}})");
  EXPECT_FALSE(a.has_error);
  EXPECT_EQ(a.server_version, "x");
}

}  // namespace
}  // namespace tolvex
