/*
 * Tests the binary frame that carries a live request between instances. A frame is the magic
 * "TVXU", a little-endian 16-bit version and a flag word, then one length-prefixed string for each
 * string-carrying flag, in field order. The tests build expected frames byte by byte with frame()
 * and check that encoding matches them and round-trips. They also check that encoding refuses what
 * decoding would refuse, and that decoding rejects bad structure, exceeded limits, unnormalised
 * values and forbidden combinations.
 */
#include "instance/live_request.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "pairing/pair_ids.h"

namespace tolvex {
namespace {

IdRules rules() { return IdRules{normalize_assist_code, normalize_binding_id}; }

// Low byte first: 0x0102 becomes the bytes 0x02, 0x01.
std::string le16(uint16_t v) { return std::string{char(v & 0xFF), char(v >> 8)}; }

// Strings must be passed in the order their fields are encoded; boolean flags add no string, and
// the version defaults to 1.
std::string frame(uint16_t flags, std::initializer_list<std::string> strings = {}, uint16_t version = 1) {
  std::string out = "TVXU" + le16(version) + le16(flags);
  for (const std::string& s : strings) out += le16(static_cast<uint16_t>(s.size())) + s;
  return out;
}

TEST(LiveRequestTest, EncodesInFieldOrderAndDecodesBack) {
  LiveRequest r;
  r.name = "Küche";
  r.mode = "confirm";
  r.key.emplace("k-123");
  r.unattended = true;
  r.no_browser = true;
  std::optional<SecretString> bytes = encode_live_request(r, rules());
  ASSERT_TRUE(bytes);
  // The expected strings show the field order name, mode, key; the two boolean flags live only in
  // the flag word.
  EXPECT_EQ(bytes->str(), frame(kLiveName | kLiveMode | kLiveKey | kLiveUnattended | kLiveNoBrowser,
                                {"Küche", "confirm", "k-123"}));
  Result<LiveRequest> back = decode_live_request(bytes->str(), rules());
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_EQ(*back->name, "Küche");
  EXPECT_EQ(*back->mode, "confirm");
  EXPECT_EQ(back->key->str(), "k-123");
  // Fields absent from the frame decode as empty optionals and false flags.
  EXPECT_FALSE(back->code || back->bind || back->auto_consent || back->show || back->web);
  EXPECT_TRUE(back->unattended && back->no_browser);
}

TEST(LiveRequestTest, CodeFromLinkAndBindingIdRoundTrip) {
  LiveRequest link;
  link.code.emplace("123456789");
  link.code_from_link = true;
  std::optional<SecretString> bytes = encode_live_request(link, rules());
  ASSERT_TRUE(bytes);
  Result<LiveRequest> back = decode_live_request(bytes->str(), rules());
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->code_from_link);
  EXPECT_EQ(back->code->str(), "123456789");

  LiveRequest bind;
  bind.bind.emplace("K7QF-2M9X-HT4C");
  bind.auto_consent = true;
  bytes = encode_live_request(bind, rules());
  ASSERT_TRUE(bytes);
  back = decode_live_request(bytes->str(), rules());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->bind->str(), "K7QF-2M9X-HT4C");
  EXPECT_TRUE(back->auto_consent);
}

// A code from a link together with auto consent is refused at encoding, matching the decode case
// below, and names are limited to 299 bytes.
TEST(LiveRequestTest, WhatWouldNotDecodeIsNotEncoded) {
  LiveRequest r;
  r.code.emplace("123456789");
  r.code_from_link = true;
  r.auto_consent = true;
  EXPECT_FALSE(encode_live_request(r, rules()));
  LiveRequest long_name;
  long_name.name = std::string(300, 'a');
  EXPECT_FALSE(encode_live_request(long_name, rules()));
  long_name.name = std::string(299, 'a');
  EXPECT_TRUE(encode_live_request(long_name, rules()));
}

TEST(LiveRequestTest, BadFramesAreRefused) {
  const std::string name = frame(kLiveName, {"Tisch"});
  struct Case {
    const char* what;
    std::string bytes;
  };
  // "too short" stops before the flag word; "too long" is 8 header bytes plus 1017, 1025 in all,
  // one past 1024; "length cut short" keeps only one of the two length bytes.
  const Case cases[] = {
      {"too short", "TVXU" + le16(1)},
      {"too long", frame(0) + std::string(1024 - 7, 'x')},
      {"magic", "TVXV" + name.substr(4)},
      {"version", frame(kLiveName, {"Tisch"}, 2)},
      {"unknown flag", frame(0x800)},
      {"bytes after the strings", name + "x"},
      {"string cut short", name.substr(0, name.size() - 1)},
      {"length cut short", frame(kLiveName).substr(0, 8) + std::string(1, '\0')},
      {"missing string", frame(kLiveName | kLiveMode, {"Tisch"})},
      {"NUL in name", frame(kLiveName, {std::string("a\0b", 3)})},
      {"control in name", frame(kLiveName, {"a\x1b" "b"})},
      {"DEL in name", frame(kLiveName, {"a\x7f"})},
      {"name too long", frame(kLiveName, {std::string(300, 'n')})},
      {"unknown mode", frame(kLiveMode, {"admin"})},
      {"mode too long", frame(kLiveMode, {std::string(16, 'f')})},
      {"code not normalised", frame(kLiveCode, {"123-456-789"})},
      {"code too short", frame(kLiveCode, {"12345678"})},
      {"key with space", frame(kLiveKey, {"ab cd"})},
      {"key not trimmed", frame(kLiveKey, {" abcd"})},
      {"key too long", frame(kLiveKey, {std::string(201, 'k')})},
      {"binding ID not normalised", frame(kLiveBind, {"k7qf2m9xht4c"})},
      {"binding ID with key", frame(kLiveKey | kLiveBind, {"abcd", "K7QF-2M9X-HT4C"})},
      {"binding ID with code", frame(kLiveCode | kLiveBind, {"123456789", "K7QF-2M9X-HT4C"})},
      {"key with code", frame(kLiveCode | kLiveKey, {"123456789", "abcd"})},
      {"link without code", frame(kLiveCodeFromLink)},
      {"link with auto consent", frame(kLiveCode | kLiveCodeFromLink | kLiveAuto, {"123456789"})},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(decode_live_request(c.bytes, rules()).ok()) << c.what;
  }
}

TEST(LiveRequestTest, LimitsAreInclusive) {
  // Each limit is accepted exactly at its edge: an empty frame, an empty name, a 299-byte name, a
  // 200-character key, and every boolean flag set together.
  const std::string cases[] = {
      frame(0),
      frame(kLiveName, {""}),
      frame(kLiveName, {std::string(299, 'n')}),
      frame(kLiveKey, {std::string(200, '~')}),
      frame(kLiveBind, {"tvb_" + std::string(32, 'a')}),
      frame(kLiveShow | kLiveWeb | kLiveNoBrowser | kLiveUnattended | kLiveAuto),
  };
  for (const std::string& bytes : cases) {
    EXPECT_TRUE(decode_live_request(bytes, rules()).ok()) << bytes.size();
  }
}

TEST(LiveRequestTest, KeyIsTrimmedAndPrintable) {
  // Spaces and tabs are trimmed at both ends; an all-blank key, a DEL byte or 201 characters yield
  // no key.
  EXPECT_EQ(normalize_live_key("  abc~!\t")->str(), "abc~!");
  EXPECT_FALSE(normalize_live_key(" \t "));
  EXPECT_FALSE(normalize_live_key("ab\x7f"));
  EXPECT_FALSE(normalize_live_key(std::string(201, 'a')));
}

}  // namespace
}  // namespace tolvex
