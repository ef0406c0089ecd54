/*
 * Tests the device state file: where it lives, which JSON members parse_state accepts, how
 * serialize_state writes them, how a new device number and secret are drawn, and how StateFile
 * loads, saves, replaces, keeps and deletes the file on disk. StateFileTest runs in a temp
 * directory with umask 022, and put() creates cfg/tolvex with mode 0700 and the file with a chosen
 * mode. record() is read and changed under state.lock() through MutexLock, and the hooks given to
 * the constructor log the order of side effects during identity reset and key clearing. Tests that
 * switch to an unprivileged user are skipped unless that switch is possible.
 */
#include "state/state_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "base/base64.h"
#include "json/arena.h"
#include "sys/child_run.h"
#include "sys/fs.h"
#include "support/fake_clock.h"
#include "support/stderr_capture.h"
#include "support/temp_dir.h"

namespace tolvex {
namespace {

using testing::read_file;
using testing::write_file;

// 32 characters, the full secret length; one character fewer is refused below.
const std::string kSecret32 = "0123456789abcdef0123456789abcdef";
const std::string kKey = "k3y-Of.16_chars~";  // 16 characters
// 64 lower-case hex digits, a well-formed failed-update hash.
const std::string kHashA = std::string(64, 'a');

// An acceptable file with extra members.
std::string doc(const std::string& extra = "") {
  // extra is spliced before the closing brace, so it must start with a comma.
  return R"({"id":"123456789","secret":")" + kSecret32 + "\"" + extra + "}";
}
// Adds the 16-character key, so members that depend on a key are read.
std::string with_key(const std::string& extra = "") {
  return doc(R"(,"key":")" + kKey + "\"" + extra);
}
std::string hash(int i) {
  char buf[65];
  // %064x writes i as 64 zero-padded lower-case hex digits: hash(2) is 63 zeros followed by 2.
  std::snprintf(buf, sizeof buf, "%064x", i);
  return buf;
}

using testing::StderrCapture;

TEST(StateLocation, DefaultAndGiven) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* want;  // path, or "!" + error
  } cases[] = {
      {"", "/home/u", "/home/u/.config/tolvex/agent.json"},
      {"/cfg", "/home/u", "/cfg/tolvex/agent.json"},
      {"/cfg/", "", "/cfg/tolvex/agent.json"},
      {"cfg", "/home/u", "!找不到用户配置目录: path in $XDG_CONFIG_HOME is relative"},
      {"", "", "!找不到用户配置目录: neither $XDG_CONFIG_HOME nor $HOME are defined"},
  };
  for (const auto& c : cases) {
    Result<std::string> r = default_state_path_from(c.xdg, c.home);
    // Errors are folded into one string with a leading ! so paths and errors share one expected
    // column.
    std::string got = r.ok() ? *r : "!" + r.message();
    EXPECT_EQ(got, c.want) << c.xdg << " | " << c.home;
  }
  // A given path is used as written, double slash included.
  EXPECT_EQ(*state_file_location("rel//odd.json"), "rel//odd.json");
}

// Every member rule of the file, one row each.
TEST(StateParse, AcceptanceTable) {
  using Check = std::function<void(const StateRecord&)>;
  // The check for a file whose key is refused: the key and every member tied to it read as empty,
  // false or zero.
  auto key_ignored = [](const StateRecord& r) {
    EXPECT_EQ(r.key.str(), "");
    EXPECT_EQ(r.key_user, "");
    EXPECT_FALSE(r.kept);
    EXPECT_EQ(r.mode, "");
    EXPECT_EQ(r.temp_mode, "");
    EXPECT_EQ(r.key_revoked_since, 0);
    EXPECT_TRUE(r.no_tray);  // settings are still read
  };
  const std::string shy = "\xC2\xAD";  // U+00AD, shown as a 12-byte marker
  std::string twenty;
  // Twenty hashes joined by commas, with no comma before the first.
  for (int i = 0; i < 20; i++) twenty += std::string(i ? "," : "") + "\"" + hash(i) + "\"";
  std::string marker77 = base64_encode(std::string(77, 'm'));

  struct Row {
    const char* what;
    std::string text;
    Check check;  // nullptr: the file is not acceptable
  } rows[] = {
      {"minimal", doc(),
       [](const StateRecord& r) {
         // The rows up to no secret show the whole file is refused unless id is a string of
         // exactly 9 digits and secret is present at its full 32 characters.
         EXPECT_EQ(r.id, "123456789");
         EXPECT_EQ(r.secret.str(), kSecret32);
         EXPECT_FALSE(r.no_tray || r.pause_not_allowed || r.kept);
       }},
      {"not json", "{", nullptr},
      {"not an object", "[1]", nullptr},
      {"id 8 digits", R"({"id":"12345678","secret":")" + kSecret32 + "\"}", nullptr},
      {"id 10 digits", R"({"id":"1234567890","secret":")" + kSecret32 + "\"}", nullptr},
      {"id a number", R"({"id":123456789,"secret":")" + kSecret32 + "\"}", nullptr},
      {"id with letter", R"({"id":"12345678a","secret":")" + kSecret32 + "\"}", nullptr},
      {"secret 31", R"({"id":"123456789","secret":")" + kSecret32.substr(1) + "\"}", nullptr},
      {"no secret", R"({"id":"123456789"})", nullptr},
      {"key 15 chars",
       doc(R"(,"key":"abcdefghijklmno","key_user":"Tech","kept":true,"mode":"full","key_revoked_since":5,"no_tray":true)"),
       key_ignored},
      {"key with space",
       doc(R"(,"key":"abcdefgh ijklmnop","key_user":"Tech","temp_mode":"full","no_tray":true)"),
       key_ignored},
      {"key 201 chars", doc(",\"key\":\"" + std::string(201, 'k') + "\",\"no_tray\":true"),
       key_ignored},
      {"key 200 chars", doc(",\"key\":\"" + std::string(200, 'k') + "\""),
       [](const StateRecord& r) { EXPECT_EQ(r.key.size(), 200u); }},
      {"key and user", with_key(R"(,"key_user":"张工 Tech")"),
       [](const StateRecord& r) {
         // A key of 16 to 200 characters without spaces is kept; 15 characters, 201 characters or
         // a space drop it together with everything that depends on it. key_user may hold
         // non-ASCII text and spaces, up to 128 bytes.
         EXPECT_EQ(r.key.str(), kKey);
         EXPECT_EQ(r.key_user, "张工 Tech");
       }},
      {"user 129 bytes", with_key(",\"key_user\":\"" + std::string(129, 'u') + "\""),
       [](const StateRecord& r) { EXPECT_EQ(r.key_user, ""); }},
      {"user 128 bytes", with_key(",\"key_user\":\"" + std::string(128, 'u') + "\""),
       [](const StateRecord& r) { EXPECT_EQ(r.key_user.size(), 128u); }},
      {"user with tab", with_key(R"(,"key_user":"a\tb")"),
       [](const StateRecord& r) { EXPECT_EQ(r.key_user, ""); }},
      {"user with DEL",
       with_key(",\"key_user\":\"a\x7F"
                "b\""),
       [](const StateRecord& r) { EXPECT_EQ(r.key_user, ""); }},
      {"user with U+FFFD", with_key(R"(,"key_user":"a\ufffdb")"),
       [](const StateRecord& r) { EXPECT_EQ(r.key_user, ""); }},
      {"user too wide when shown",
       with_key(",\"key_user\":\"" +
                [&] {
                  std::string s;
                  // 64 copies are 128 bytes, within the byte limit, but at 12 bytes each when
                  // shown they take 768, over 512, so the name is refused.
                  for (int i = 0; i < 64; i++) s += shy;
                  return s;
                }() +
                "\""),
       [](const StateRecord& r) { EXPECT_EQ(r.key_user, ""); }},
      {"user shown within 512", with_key(",\"key_user\":\"" + shy + shy + "x\""),
       [&](const StateRecord& r) { EXPECT_EQ(r.key_user, shy + shy + "x"); }},
      {"user without key", doc(R"(,"key_user":"Tech","kept":true,"mode":"full")"),
       [](const StateRecord& r) {
         // key_user, kept and mode are read only alongside a valid key.
         EXPECT_EQ(r.key_user, "");
         EXPECT_FALSE(r.kept);
         EXPECT_EQ(r.mode, "");
       }},
      {"kept with mode", with_key(R"(,"kept":true,"mode":"confirm","temp_mode":"readonly")"),
       [](const StateRecord& r) {
         // mode is read only for a kept device and temp_mode only for one that is not; a kept
         // value that is not a JSON boolean counts as false, so temp_mode is read instead.
         EXPECT_TRUE(r.kept);
         EXPECT_EQ(r.mode, "confirm");
         EXPECT_EQ(r.temp_mode, "");
       }},
      {"not kept", with_key(R"(,"kept":false,"mode":"confirm","temp_mode":"readonly")"),
       [](const StateRecord& r) {
         EXPECT_FALSE(r.kept);
         EXPECT_EQ(r.mode, "");
         EXPECT_EQ(r.temp_mode, "readonly");
       }},
      {"mode case", with_key(R"(,"kept":true,"mode":"Full")"),
       [](const StateRecord& r) { EXPECT_EQ(r.mode, ""); }},
      {"mode with NUL", with_key(R"(,"temp_mode":"full\u0000")"),
       [](const StateRecord& r) { EXPECT_EQ(r.temp_mode, ""); }},
      {"kept not boolean", with_key(R"(,"kept":1,"mode":"full","temp_mode":"confirm")"),
       [](const StateRecord& r) {
         // mode values are compared case-sensitively and refused when they contain NUL.
         EXPECT_FALSE(r.kept);
         EXPECT_EQ(r.temp_mode, "confirm");
       }},
      {"revoked", with_key(R"(,"key_revoked_since":1700000000123)"),
       [](const StateRecord& r) { EXPECT_EQ(r.key_revoked_since, 1700000000123); }},
      {"revoked 0", with_key(R"(,"key_revoked_since":0)"),
       [](const StateRecord& r) { EXPECT_EQ(r.key_revoked_since, 0); }},
      {"revoked negative", with_key(R"(,"key_revoked_since":-4)"),
       [](const StateRecord& r) { EXPECT_EQ(r.key_revoked_since, 0); }},
      {"revoked fraction", with_key(R"(,"key_revoked_since":4.5)"),
       [](const StateRecord& r) { EXPECT_EQ(r.key_revoked_since, 0); }},
      {"settings",
       doc(R"(,"no_tray":true,"no_local_web":true,"autostart_off":true,"paused":true,"track_rdp":true)"),
       [](const StateRecord& r) {
         // key_revoked_since must be a non-negative integer, otherwise it reads as 0. Settings
         // must be JSON booleans; allow_pause is inverted into pause_not_allowed, which only a
         // boolean false sets. name is trimmed and stripped of controls and direction marks, and
         // refused whole for NUL; moved_to_service allows at most 80 characters and no dot.
         EXPECT_TRUE(r.no_tray && r.no_local_web && r.autostart_off && r.paused && r.track_rdp);
         EXPECT_FALSE(r.pause_not_allowed);
       }},
      {"settings not boolean", doc(R"(,"no_tray":"true","paused":1)"),
       [](const StateRecord& r) { EXPECT_FALSE(r.no_tray || r.paused); }},
      {"allow_pause false", doc(R"(,"allow_pause":false)"),
       [](const StateRecord& r) { EXPECT_TRUE(r.pause_not_allowed); }},
      {"allow_pause true", doc(R"(,"allow_pause":true)"),
       [](const StateRecord& r) { EXPECT_FALSE(r.pause_not_allowed); }},
      {"allow_pause text", doc(R"(,"allow_pause":"false")"),
       [](const StateRecord& r) { EXPECT_FALSE(r.pause_not_allowed); }},
      {"name cleaned", doc(R"(,"name":"  \u200eMy\u0007 PC\u202e  ")"),
       [](const StateRecord& r) { EXPECT_EQ(r.name, "My PC"); }},
      {"name only controls", doc(R"(,"name":" \u0001 ")"),
       [](const StateRecord& r) { EXPECT_EQ(r.name, ""); }},
      {"name with NUL", doc(R"(,"name":"PC\u0000")"),
       [](const StateRecord& r) { EXPECT_EQ(r.name, ""); }},
      {"service", doc(R"(,"moved_to_service":"svc_1-A")"),
       [](const StateRecord& r) { EXPECT_EQ(r.moved_to_service, "svc_1-A"); }},
      {"service 81", doc(",\"moved_to_service\":\"" + std::string(81, 's') + "\""),
       [](const StateRecord& r) { EXPECT_EQ(r.moved_to_service, ""); }},
      {"service with dot", doc(R"(,"moved_to_service":"a.b")"),
       [](const StateRecord& r) { EXPECT_EQ(r.moved_to_service, ""); }},
      {"twenty hashes", doc(",\"failed_updates\":[" + twenty + "]"),
       [](const StateRecord& r) {
         // At most 16 hashes are kept, the last ones given: of hash(0) through hash(19) only
         // hash(4) through hash(19) remain.
         ASSERT_EQ(r.failed_updates.hashes().size(), 16u);
         EXPECT_EQ(r.failed_updates.hashes().front(), hash(4));
         EXPECT_EQ(r.failed_updates.hashes().back(), hash(19));
       }},
      {"hash duplicates and junk",
       doc(",\"failed_updates\":[\"" + kHashA + "\",\"" + std::string(64, 'A') + "\",\"" + kHashA +
           "\",7,\"" + std::string(63, 'b') + "\",\"" + hash(1) + "\"]"),
       [](const StateRecord& r) {
         // Duplicates, upper-case hex, non-strings and 63-digit strings are dropped, and the
         // survivors keep their first-seen order.
         ASSERT_EQ(r.failed_updates.hashes().size(), 2u);
         EXPECT_EQ(r.failed_updates.hashes()[0], kHashA);
         EXPECT_EQ(r.failed_updates.hashes()[1], hash(1));
       }},
      {"tag 77 bytes", doc(",\"tag\":\"" + marker77 + "\""),
       [](const StateRecord& r) { EXPECT_EQ(r.tag, std::string(77, 'm')); }},
      {"tag 76 bytes", doc(",\"tag\":\"" + base64_encode(std::string(76, 'm')) + "\""),
       [](const StateRecord& r) { EXPECT_EQ(r.tag, ""); }},
      {"tag 4172 bytes", doc(",\"tag\":\"" + base64_encode(std::string(4172, 'm')) + "\""),
       [](const StateRecord& r) { EXPECT_EQ(r.tag.size(), 4172u); }},
      {"tag 4173 bytes", doc(",\"tag\":\"" + base64_encode(std::string(4173, 'm')) + "\""),
       [](const StateRecord& r) { EXPECT_EQ(r.tag, ""); }},
      {"tag unpadded", doc(",\"tag\":\"" + marker77.substr(0, marker77.size() - 1) + "\""),
       [](const StateRecord& r) { EXPECT_EQ(r.tag, ""); }},
      {"tag bad letter", doc(",\"tag\":\"*" + marker77.substr(1) + "\""),
       [](const StateRecord& r) { EXPECT_EQ(r.tag, ""); }},
  };
  // The tag rows accept 77 to 4172 decoded bytes and drop a tag outside that range, one lacking
  // its padding or one with a non-base64 character. A row without a check must be refused by
  // parse_state; any other row's check runs on the parsed record.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::optional<StateRecord> r = parse_state(row.text);
    ASSERT_EQ(r.has_value(), row.check != nullptr);
    if (r) row.check(*r);
  }
}

// The parsed file's storage held the secret and the key: it is zeroed
// before it is freed, whether the file was accepted or not.
std::vector<std::string>& freed_blocks() {
  // Copies of every arena block released while the observer is installed.
  static std::vector<std::string> blocks;
  return blocks;
}
// Copies the block at release time, so what is stored is its content after any wiping.
void keep_freed_block(const char* data, size_t size) { freed_blocks().emplace_back(data, size); }

TEST(StateParse, StorageThatHeldSecretsIsWiped) {
  const std::string unacceptable_id = R"({"id":"12345678","secret":")" + kSecret32 + R"(","key":")" + kKey + "\"}";
  // Both an accepted file and one refused for its 8-digit id hold the secret and key in parser
  // storage.
  for (const std::string& text : {with_key(), unacceptable_id}) {
    freed_blocks().clear();
    // The observer is installed only around this parse, so no other allocation is recorded.
    json_set_arena_release_observer(keep_freed_block);
    (void)parse_state(text);
    json_set_arena_release_observer(nullptr);
    // At least one block must be seen, or the wipe checks below would hold without checking
    // anything.
    ASSERT_FALSE(freed_blocks().empty());
    for (const std::string& block : freed_blocks()) {
      EXPECT_EQ(block.find(kSecret32), std::string::npos);
      EXPECT_EQ(block.find(kKey), std::string::npos);
      // Every byte of every freed block must be zero, not only the spans that held the secret and
      // key.
      EXPECT_EQ(block.find_first_not_of('\0'), std::string::npos);
    }
  }
}

TEST(StateText, DisplayNames) {
  std::string seventy(70, 'n');
  // 70 characters are cut to 64 plus an ellipsis, while exactly 64 are left alone.
  EXPECT_EQ(cut_display_name(seventy), std::string(64, 'n') + "…");
  EXPECT_EQ(cut_display_name(std::string(64, 'n')), std::string(64, 'n'));
  std::string wide;
  for (int i = 0; i < 65; i++) wide += "界";
  // Counting is by character: 64 three-byte characters are 192 bytes before the ellipsis.
  EXPECT_EQ(cut_display_name(wide), wide.substr(0, 64 * 3) + "…");
  // Dropped characters do not count toward the 64 kept.
  std::string spaced;
  for (int i = 0; i < 70; i++) spaced += "\xE2\x80\x8Fx";  // U+200F x
  EXPECT_EQ(clean_display_name(spaced), std::string(64, 'x'));
  // The ideographic space and tab are trimmed from the ends, and the byte order mark is dropped.
  EXPECT_EQ(clean_display_name("\xE3\x80\x80 a\xEF\xBB\xBF b \t"), "a b");
  // A byte that is not valid UTF-8 becomes U+FFFD.
  EXPECT_EQ(clean_display_name("a\xFF"), "a\xEF\xBF\xBD");
  // The control character is dropped, leaving 62 y, a space and z: 64 characters.
  EXPECT_EQ(clean_display_name(std::string(62, 'y') + " \x01z"), std::string(62, 'y') + " z");
  // 63 y, then the dropped control, then the space as the 64th character: z falls past the cut and
  // the trailing space is trimmed after cutting.
  EXPECT_EQ(clean_display_name(std::string(63, 'y') + "\x01 z"),
            std::string(63, 'y'));  // trimmed again
}

// A record with every member set; the secret is 35 characters (32 plus xyz) and the user name
// holds quotes to exercise escaping.
StateRecord full_record() {
  StateRecord r;
  r.id = "987654321";
  r.secret.assign(kSecret32 + "xyz");
  r.key.assign(kKey);
  r.key_user = "王\"工\"";
  r.kept = true;
  r.mode = "confirm";
  r.temp_mode = "full";  // not written for a long-term device
  r.key_revoked_since = 1700000000000;
  r.no_tray = r.no_local_web = r.autostart_off = r.pause_not_allowed = r.paused = r.track_rdp =
      true;
  r.name = "Desk <1>";
  r.moved_to_service = "svc";
  r.failed_updates.add(kHashA);
  r.failed_updates.add(hash(2));
  r.tag = "\x01\x02\x03";
  return r;
}

TEST(StateSerialize, ExactBytes) {
  EXPECT_EQ(serialize_state(full_record()).view(),
            "{\n"
            "  \"id\": \"987654321\",\n"
            "  \"secret\": \"" +
                kSecret32 +
                "xyz\",\n"
                "  \"key\": \"" +
                kKey +
                "\",\n"
                "  \"key_user\": \"王\\\"工\\\"\",\n"
                "  \"kept\": true,\n"
                "  \"mode\": \"confirm\",\n"
                "  \"key_revoked_since\": 1700000000000,\n"
                "  \"no_tray\": true,\n"
                "  \"no_local_web\": true,\n"
                "  \"autostart_off\": true,\n"
                "  \"allow_pause\": false,\n"
                "  \"paused\": true,\n"
                "  \"track_rdp\": true,\n"
                "  \"name\": \"Desk \\u003c1\\u003e\",\n"
                "  \"moved_to_service\": \"svc\",\n"
                "  \"failed_updates\": [\n"
                "    \"" +
                kHashA +
                "\",\n"
                "    \"" +
                hash(2) +
                "\"\n"
                "  ],\n"
                "  \"tag\": \"AQID\"\n"
                "}");

  StateRecord temp;
  temp.id = "100000000";
  temp.secret.assign(kSecret32);
  temp.key.assign(kKey);
  temp.temp_mode = "readonly";
  // With kept false, mode is dropped and temp_mode written; false flags and empty members are
  // omitted.
  temp.mode = "full";
  EXPECT_EQ(serialize_state(temp).view(), "{\n  \"id\": \"100000000\",\n  \"secret\": \"" +
                                              kSecret32 + "\",\n  \"key\": \"" + kKey +
                                              "\",\n  \"temp_mode\": \"readonly\"\n}");

  // Without a key nothing that depends on it is written.
  StateRecord bare = full_record();
  bare.key.clear();
  bare.failed_updates = FailedUpdates();
  bare.tag.clear();
  bare.moved_to_service = "not valid!";
  std::string text(serialize_state(bare).view());
  for (const char* member : {"\"key\"", "key_user", "kept", "\"mode\"", "temp_mode",
                             "key_revoked_since", "failed_updates", "tag", "moved_to_service"}) {
    EXPECT_EQ(text.find(member), std::string::npos) << member;
  }
}

TEST(StateSerialize, RoundTrip) {
  StateRecord r = full_record();
  r.moved_to_service.clear();
  // 100 bytes lie inside the accepted tag range of 77 to 4172.
  r.tag = std::string(100, '\x7f');
  std::string first(serialize_state(r).view());
  std::optional<StateRecord> back = parse_state(first);
  ASSERT_TRUE(back.has_value());
  // The parsed record serializes to the same bytes again.
  EXPECT_EQ(serialize_state(*back).view(), first);
}

TEST(StateIdentity, UniformDrawAndSecret) {
  // Bytes handed out in order; false once they run out.
  auto scripted = [](std::vector<uint8_t> bytes) {
    // Shared pointers let every copy of the returned function share one buffer and position.
    auto data = std::make_shared<std::vector<uint8_t>>(std::move(bytes));
    auto pos = std::make_shared<size_t>(0);
    return [data, pos](void* buf, size_t len) {
      // A request that would run past the end consumes nothing and fails.
      if (*pos + len > data->size()) return false;
      std::memcpy(buf, data->data() + *pos, len);
      *pos += len;
      return true;
    };
  };
  std::vector<uint8_t> secret_bytes(24);
  // i * 11 gives bytes 00, 0b, 16 up to fd, which the secret shows as 48 lower-case hex digits.
  for (int i = 0; i < 24; i++) secret_bytes[i] = uint8_t(i * 11);
  auto with_secret = [&](std::vector<uint8_t> head) {
    head.insert(head.end(), secret_bytes.begin(), secret_bytes.end());
    return head;
  };
  struct Case {
    std::vector<uint8_t> bytes;
    const char* old_id;
    const char* want_id;
  } cases[] = {
      {with_secret({0, 0, 0, 0}), "", "100000000"},
      {with_secret({0xD6, 0x93, 0xA3, 0xFF}), "", "999999999"},  // 3599999999: the largest kept
      {with_secret({0xD6, 0x93, 0xA4, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 5}), "", "100000005"},
      {with_secret({0, 0, 0, 0, 0, 0, 0, 1}), "100000000", "100000001"},  // never the old number
  };
  // The id draws 4 bytes big-endian; values above 3599999999 are discarded and drawn again, and
  // the results match 100000000 + value mod 900000000, so 0 gives 100000000 and 3599999999 gives
  // 999999999. A draw equal to the old id is also drawn again: 0 then 1 gives 100000001.
  for (const auto& c : cases) {
    Result<DeviceIdentity> id = new_device_identity(c.old_id, scripted(c.bytes));
    ASSERT_TRUE(id.ok()) << id.message();
    EXPECT_EQ(id->id, c.want_id);
    // The 24 secret bytes come after all id draws, so the secret is the same in every case.
    EXPECT_EQ(id->secret.str(), "0059c90404d55676c1cc19bbf99626d3a918dfd142a81c80");
  }
  // No bytes at all, or enough for the id but not for the 24 secret bytes, gives the same error.
  Result<DeviceIdentity> none = new_device_identity("", scripted({}));
  EXPECT_EQ(none.message(), "系统随机数发生器不可用");
  Result<DeviceIdentity> no_secret = new_device_identity("", scripted({1, 2, 3, 4}));
  EXPECT_EQ(no_secret.message(), "系统随机数发生器不可用");

  // The real source: a 9-digit id without a leading zero and a 48-digit secret.
  Result<DeviceIdentity> real = new_device_identity("");
  ASSERT_TRUE(real.ok());
  EXPECT_EQ(real->id.size(), 9u);
  EXPECT_NE(real->id[0], '0');
  EXPECT_EQ(real->secret.size(), 48u);
  // is_failed_update_hash accepts 64 lower-case hex digits, so padding the 48-digit secret with 16
  // zeros checks its alphabet.
  EXPECT_TRUE(is_failed_update_hash(real->secret.str() + std::string(16, '0')));  // lower-case hex
}

class StateFileTest : public ::testing::Test {
 protected:
  // A fixed umask keeps the expected modes below from depending on the environment.
  void SetUp() override {
    ::umask(022);
    ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
  }
  std::string path() const { return tmp_.file("cfg/tolvex/agent.json"); }
  static mode_t mode_of(const std::string& p) {
    struct stat st {};
    // Permission bits only, or 0 when stat fails.
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  static bool exists(const std::string& p) {
    struct stat st {};
    // lstat, so a link counts as present even when its target is not.
    return ::lstat(p.c_str(), &st) == 0;
  }
  // Creates both directories itself and asserts on mkdir, so it can run only once per test and
  // before anything else creates them.
  void put(const std::string& text, mode_t mode = 0600) {
    ASSERT_EQ(::mkdir(tmp_.file("cfg").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(tmp_.file("cfg/tolvex").c_str(), 0700), 0);
    write_file(path(), text);
    ASSERT_EQ(::chmod(path().c_str(), mode), 0);
  }
  // Every entry in the state directory whose name begins with agent.json., which covers both
  // temporaries and kept bad copies.
  std::vector<std::string> temporaries() const {
    std::vector<std::string> out;
    const std::string name = "agent.json.";
    (void)fs_read_dir(
        tmp_.file("cfg/tolvex"),
        [&](const std::string& n, bool, const FileInfo*) {
          if (n.rfind(name, 0) == 0) out.push_back(n);
        },
        100);
    return out;
  }

  testing::TempDir tmp_;
};

TEST_F(StateFileTest, MissingFileGetsNewIdentityWrittenOwnerOnly) {
  StateFile state(path());
  // true means a new identity was created rather than an existing file loaded.
  Result<bool> created = state.load();
  ASSERT_TRUE(created.ok()) << created.message();
  EXPECT_TRUE(*created);
  // Directories get 0700 and the file 0600 even with umask 022.
  EXPECT_EQ(mode_of(tmp_.file("cfg")), 0700u);
  EXPECT_EQ(mode_of(tmp_.file("cfg/tolvex")), 0700u);
  EXPECT_EQ(mode_of(path()), 0600u);
  const std::string text = read_file(path());
  MutexLock lock(state.lock());
  const std::string id = state.record().id;
  // A fresh identity writes only id and secret.
  EXPECT_EQ(text, "{\n  \"id\": \"" + id + "\",\n  \"secret\": \"" + state.record().secret.str() +
                      "\"\n}");
  // The temporary used for writing is gone afterwards.
  EXPECT_TRUE(temporaries().empty());
}

TEST_F(StateFileTest, WrittenFileReadsBackByteForByte) {
  StateFile state(path());
  ASSERT_TRUE(state.load().ok());
  std::string expected;
  {
    MutexLock lock(state.lock());
    StateRecord r = full_record();
    r.moved_to_service.clear();  // would refuse every later write
    // 90 bytes lie inside the accepted tag range.
    r.tag = std::string(90, '\xAB');
    state.record() = r;
    ASSERT_TRUE(state.save().ok());
    expected = std::string(serialize_state(r).view());
  }
  EXPECT_EQ(read_file(path()), expected);
  // The file ends at the closing brace, with no trailing newline.
  EXPECT_EQ(read_file(path()).back(), '}');
  StateFile again(path());
  Result<bool> loaded = again.load();
  ASSERT_TRUE(loaded.ok());
  // false: the file existed, so no identity was created.
  EXPECT_FALSE(*loaded);
  MutexLock lock(again.lock());
  EXPECT_EQ(serialize_state(again.record()).view(), expected);
}

TEST_F(StateFileTest, UnacceptableFileIsReplaced) {
  // The 8-digit id makes the whole file unacceptable.
  put(R"({"id":"12345678","secret":")" + kSecret32 + R"(","key":")" + kKey + "\"}");
  StateFile state(path());
  Result<bool> created = state.load();
  ASSERT_TRUE(created.ok());
  EXPECT_TRUE(*created);
  // The new file does not carry over the old key.
  EXPECT_EQ(read_file(path()).find(kKey), std::string::npos);
  MutexLock lock(state.lock());
  EXPECT_NE(state.record().id, "12345678");
}

// The file a new identity replaces may hold the only copy of a key, the
// marker or the hand-over: it is kept beside the new one and named.
TEST_F(StateFileTest, UnacceptableFileIsKeptBesideTheNewOne) {
  const std::string bad = R"({"id":"12345678","secret":")" + kSecret32 + R"(","key":")" + kKey + "\"}";
  put(bad, 0644);
  testing::FakeClock clock(0);
  clock.set_wall(1'800'000'000);  // 2027-01-15 08:00:00 UTC
  // The kept copy is named from the fake wall clock at one-second resolution.
  const std::string copy = path() + ".bad-20270115T080000Z";
  StateFile state(path());
  state.set_clock_for_test(clock);
  StderrCapture err;
  ASSERT_TRUE(state.load().ok());
  const std::string notices = err.text();
  EXPECT_EQ(read_file(copy), bad);
  // The kept copy is written 0600 although the original was 0644.
  EXPECT_EQ(mode_of(copy), 0600u);
  EXPECT_EQ(read_file(path()).find(kKey), std::string::npos);
  EXPECT_NE(notices.find("保存设备号和密钥的文件 " + path() + " 内容不能用，已经换成新的设备身份；原来的文件留在 " +
                         copy + "\n"),
            std::string::npos)
      << notices;
  // A second unusable file in the same second gets a name of its own.
  write_file(path(), "not json");
  StateFile again(path());
  again.set_clock_for_test(clock);
  ASSERT_TRUE(again.load().ok());
  EXPECT_EQ(read_file(copy), bad);
  // A second copy in the same second gets -01 appended rather than overwriting the first.
  EXPECT_EQ(read_file(copy + "-01"), "not json");
}

// Of the four agent.json copies present after the load, the oldest is removed and the three newest
// stay; a copy of another file's name is left alone.
TEST_F(StateFileTest, OnlyTheNewestKeptCopiesStay) {
  put("[]");
  const std::string dir = tmp_.file("cfg/tolvex");
  for (const char* n : {"agent.json.bad-20200101T000000Z", "agent.json.bad-20210101T000000Z",
                        "agent.json.bad-20220101T000000Z-01", "other.json.bad-20190101T000000Z"}) {
    write_file(dir + "/" + n, "old");
  }
  testing::FakeClock clock(0);
  clock.set_wall(1'800'000'000);
  StateFile state(path());
  state.set_clock_for_test(clock);
  ASSERT_TRUE(state.load().ok());
  EXPECT_FALSE(exists(dir + "/agent.json.bad-20200101T000000Z"));
  for (const char* n : {"agent.json.bad-20210101T000000Z", "agent.json.bad-20220101T000000Z-01",
                        "agent.json.bad-20270115T080000Z", "other.json.bad-20190101T000000Z"}) {
    EXPECT_TRUE(exists(dir + "/" + n)) << n;
  }
}

TEST_F(StateFileTest, UnacceptableFileThatCannotBeKeptStopsStartUp) {
  if (!testing::can_switch_user()) GTEST_SKIP() << "switching to an unprivileged user needs root";
  put("{\"id\":\"1\"}", 0644);  // readable by the agent's user, in a directory it cannot write
  // Both directories become 0755, so the unprivileged user can read the file but cannot create the
  // kept copy beside it.
  ASSERT_EQ(::chmod(tmp_.file("cfg").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(tmp_.file("cfg/tolvex").c_str(), 0755), 0);
  std::string answer = testing::run_as_user([&] {
    testing::FakeClock clock(0);
    clock.set_wall(1'800'000'000);
    StateFile state(path());
    state.set_clock_for_test(clock);
    Result<bool> loaded = state.load();
    return loaded.ok() ? std::string("loaded") : loaded.message();
  });
  // When the copy cannot be made, load fails with the open error and the original file stays as it
  // was.
  EXPECT_EQ(answer, "读取设备身份失败: open " + path() + ".bad-20270115T080000Z: permission denied");
  EXPECT_EQ(read_file(path()), "{\"id\":\"1\"}");
}

TEST_F(StateFileTest, UnreadableFileStopsStartUpAndIsKept) {
  ASSERT_EQ(::mkdir(tmp_.file("cfg").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(tmp_.file("cfg/tolvex").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(path().c_str(), 0700), 0);  // a directory where the file should be
  StateFile state(path());
  Result<bool> r = state.load();
  ASSERT_FALSE(r.ok());
  // A read failure is reported and is not taken for a missing file, so no new identity replaces
  // it.
  EXPECT_EQ(r.message(), "读取设备身份失败: read " + path() + ": is a directory");
  EXPECT_TRUE(exists(path()));
}

TEST_F(StateFileTest, LoadTightensOpenFileWithNotice) {
  put(doc(), 0644);
  StateFile state(path());
  StderrCapture err;
  ASSERT_TRUE(state.load().ok());
  std::string notices = err.text();
  // load tightens a 0644 file to 0600 and prints a notice naming the old mode.
  EXPECT_EQ(mode_of(path()), 0600u);
  EXPECT_NE(notices.find("保存设备号和密钥的文件 " + path() +
                         " 原来别的用户也能访问（权限 0644），已经收紧为只有当前用户能读写"),
            std::string::npos)
      << notices;
  // Nothing to say the next time.
  StderrCapture quiet;
  // The file is already 0600, so no notice is printed.
  ASSERT_TRUE(state.load().ok());
  EXPECT_EQ(quiet.text(), "");
}

TEST_F(StateFileTest, WriteRefusedDuringHandOver) {
  put(doc());
  StateFile state(path());
  ASSERT_TRUE(state.load().ok());
  MutexLock lock(state.lock());
  // While the hand-over flag is set, save refuses and writes nothing.
  state.set_handover_in_progress(true);
  state.record().no_tray = true;
  Status s = state.save();
  EXPECT_EQ(s.message(), "设备状态正在或已交接给系统服务，暂不覆盖用户状态文件");
  state.set_handover_in_progress(false);
  // A stored moved_to_service refuses writes in the same way after the flag is cleared.
  state.record().moved_to_service = "svc";
  EXPECT_EQ(state.save().message(), "设备状态正在或已交接给系统服务，暂不覆盖用户状态文件");
  EXPECT_EQ(read_file(path()), doc());
}

TEST_F(StateFileTest, DirectoryInTheWayIsMkdirError) {
  // cfg is a regular file, so nothing below it can be opened or created.
  write_file(tmp_.file("cfg"), "a file");
  StateFile state(path());
  // Reading through a file is a read error, not a missing file.
  EXPECT_EQ(state.load().message(), "读取设备身份失败: open " + path() + ": not a directory");
  MutexLock lock(state.lock());
  state.record().id = "123456789";
  state.record().secret.assign(kSecret32);
  // save reports the failed mkdir of the state directory and leaves the blocking file untouched.
  EXPECT_EQ(state.save().message(), "mkdir " + tmp_.file("cfg/tolvex") + ": not a directory");
  EXPECT_EQ(read_file(tmp_.file("cfg")), "a file");
}

TEST_F(StateFileTest, FailedWriteKeepsPreviousFileAndNoTemporary) {
  if (!testing::can_switch_user()) GTEST_SKIP() << "switching to an unprivileged user needs root";
  put(with_key());
  // The agent's user may read its file but not write in the directory.
  ASSERT_EQ(::chmod(tmp_.file("cfg").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(tmp_.file("cfg/tolvex").c_str(), 0755), 0);
  // The file belongs to the switched user, so it can be read while its directory stays unwritable.
  ASSERT_EQ(::chown(path().c_str(), testing::kNobody, testing::kNobody), 0);
  const std::string before = read_file(path());
  std::string answer = testing::run_as_user([&] {
    StateFile state(path());
    Result<bool> loaded = state.load();
    if (!loaded.ok()) return "load: " + loaded.message();
    MutexLock held(state.lock());
    state.record().key.clear();
    Status s = state.save();
    // The temporary is named path.<pid>.tmp; the pid part is replaced so the message compares the
    // same in every run.
    std::string tmp = path() + "." + std::to_string(::getpid()) + ".tmp";
    std::string msg = s.message();
    if (size_t at = msg.find(tmp); at != std::string::npos) msg.replace(at, tmp.size(), "<tmp>");
    return msg;
  });
  EXPECT_EQ(answer, "open <tmp>: permission denied");
  // The failed write leaves the previous file and no temporary.
  EXPECT_EQ(read_file(path()), before);
  EXPECT_EQ(temporaries(), std::vector<std::string>());
}

TEST_F(StateFileTest, DisplayNameChange) {
  put(doc(R"(,"name":"Old")"));
  StateFile state(path());
  ASSERT_TRUE(state.load().ok());
  // The new name is cleaned first; the cleaned form is returned and written.
  Result<std::string> shown = state.change_display_name("  \u200eNew PC ", "host");
  ASSERT_TRUE(shown.ok());
  EXPECT_EQ(*shown, "New PC");
  EXPECT_NE(read_file(path()).find("\"name\": \"New PC\""), std::string::npos);

  // A name equal to the host name removes the stored name member.
  shown = state.change_display_name("host", "host");  // the host name: nothing stored
  EXPECT_EQ(*shown, "host");
  EXPECT_EQ(read_file(path()).find("\"name\""), std::string::npos);

  shown = state.change_display_name(std::string(70, 'L'), "host");
  EXPECT_EQ(*shown, std::string(64, 'L'));  // cleaning keeps 64 characters

  {
    MutexLock lock(state.lock());
    // Scoped so the lock is no longer held during the call below.
    state.set_handover_in_progress(true);
  }
  Result<std::string> refused = state.change_display_name("Other", "host");
  EXPECT_EQ(refused.message(), "设备状态正在或已交接给系统服务，暂不覆盖用户状态文件");
  MutexLock lock(state.lock());
  // The refused change leaves the record's name as it was.
  EXPECT_EQ(state.record().name, std::string(64, 'L'));
}

// calls logs the hooks in order, undone is set by the function reset_agent_values returns, and
// secret holds the last registered secret.
struct HookLog {
  std::vector<std::string> calls;
  bool undone = false;
  std::string secret;
};

// Every hook captures log by reference, so log must outlive the StateFile that holds them.
StateHooks recording_hooks(HookLog& log) {
  StateHooks h;
  h.stop_remote_work = [&log](const char* reason) {
    log.calls.push_back(std::string("stop:") + reason);
  };
  h.reset_agent_values = [&log]() -> std::function<void()> {
    log.calls.push_back("reset_agent_values");
    return [&log] { log.undone = true; };
  };
  h.key_cleared = [&log] { log.calls.push_back("key_cleared"); };
  h.long_term_ended = [&log] { log.calls.push_back("long_term_ended"); };
  h.register_secret = [&log](std::string_view s) { log.secret = std::string(s); };
  return h;
}

TEST_F(StateFileTest, IdentityReset) {
  put(with_key(R"(,"key_user":"Tech","kept":true,"mode":"full","no_tray":true)"));
  HookLog log;
  StateFile state(path(), recording_hooks(log));
  ASSERT_TRUE(state.load().ok());
  StderrCapture err;
  state.reset_identity();
  std::string notices = err.text();
  // Order: remote work stops, agent values reset, then the long-term session ends; key_cleared is
  // not called.
  EXPECT_EQ(log.calls, (std::vector<std::string>{"stop:设备已重置身份", "reset_agent_values",
                                                 "long_term_ended"}));
  // On success the undo returned by reset_agent_values is not run.
  EXPECT_FALSE(log.undone);
  std::optional<StateRecord> onfile = parse_state(read_file(path()));
  ASSERT_TRUE(onfile.has_value());
  EXPECT_NE(onfile->id, "123456789");
  // The new secret written to the file is the one registered.
  EXPECT_EQ(log.secret, onfile->secret.str());
  EXPECT_EQ(onfile->key.str(), "");
  EXPECT_FALSE(onfile->kept);
  EXPECT_TRUE(onfile->no_tray);  // settings stay
  EXPECT_NE(notices.find("[身份重置] 设备已被移除，已回收旧设备号 123456789 并生成新设备号 " +
                         onfile->id),
            std::string::npos)
      << notices;
}

TEST_F(StateFileTest, IdentityResetRollsBackWhenWriteFails) {
  put(with_key(R"(,"kept":true)"));
  HookLog log;
  StateFile state(path(), recording_hooks(log));
  ASSERT_TRUE(state.load().ok());
  // The rename cannot replace a directory.
  ASSERT_EQ(::unlink(path().c_str()), 0);
  ASSERT_EQ(::mkdir(path().c_str(), 0700), 0);
  StderrCapture err;
  state.reset_identity();
  std::string notices = err.text();
  // When the write fails the undo runs, no secret is registered, long_term_ended is not called and
  // the record keeps its old identity.
  EXPECT_TRUE(log.undone);
  EXPECT_EQ(log.secret, "");
  EXPECT_EQ(log.calls, (std::vector<std::string>{"stop:设备已重置身份", "reset_agent_values"}));
  EXPECT_NE(notices.find("[身份重置] 写入新设备身份到 " + path() + " 失败（已回滚）: rename "),
            std::string::npos)
      << notices;
  MutexLock lock(state.lock());
  EXPECT_EQ(state.record().id, "123456789");
  EXPECT_EQ(state.record().key.str(), kKey);
  EXPECT_TRUE(state.record().kept);
}

TEST_F(StateFileTest, IdentityResetDoesNothingAfterHandOver) {
  put(with_key(R"(,"moved_to_service":"svc")"));
  HookLog log;
  StateFile state(path(), recording_hooks(log));
  ASSERT_TRUE(state.load().ok());
  // After a hand-over both calls do nothing and call no hook, not even the stop.
  state.reset_identity();
  EXPECT_TRUE(state.clear_stored_key().ok());
  EXPECT_TRUE(log.calls.empty());
  MutexLock lock(state.lock());
  EXPECT_EQ(state.record().id, "123456789");
  EXPECT_EQ(state.record().key.str(), kKey);
}

TEST_F(StateFileTest, ClearStoredKey) {
  put(with_key(
      R"(,"key_user":"Tech","kept":true,"mode":"confirm","key_revoked_since":9,"paused":true)"));
  HookLog log;
  StateFile state(path(), recording_hooks(log));
  ASSERT_TRUE(state.load().ok());
  ASSERT_TRUE(state.clear_stored_key().ok());
  // Stop, key_cleared, then long_term_ended; the file keeps only id, secret and the unrelated
  // paused setting.
  EXPECT_EQ(log.calls,
            (std::vector<std::string>{"stop:密钥被服务器拒绝", "key_cleared", "long_term_ended"}));
  EXPECT_EQ(read_file(path()), "{\n  \"id\": \"123456789\",\n  \"secret\": \"" + kSecret32 +
                                   "\",\n  \"paused\": true\n}");

  // Nothing left to clear: no write, no hooks past the stop.
  log.calls.clear();
  ASSERT_EQ(::chmod(path().c_str(), 0640), 0);  // a write would tighten this
  ASSERT_TRUE(state.clear_stored_key().ok());
  // With nothing left to clear, remote work still stops but no file is written, as the unchanged
  // 0640 mode shows.
  EXPECT_EQ(log.calls, (std::vector<std::string>{"stop:密钥被服务器拒绝"}));
  EXPECT_EQ(mode_of(path()), 0640u);
}

TEST_F(StateFileTest, ClearStoredKeyReportsFailedWrite) {
  put(with_key());
  StateFile state(path());
  ASSERT_TRUE(state.load().ok());
  ASSERT_EQ(::unlink(path().c_str()), 0);
  ASSERT_EQ(::mkdir(path().c_str(), 0700), 0);
  StderrCapture err;
  // The failed write is both returned and announced in a notice.
  Status s = state.clear_stored_key();
  std::string notices = err.text();
  EXPECT_FALSE(s.ok());
  EXPECT_NE(notices.find("注意：没能把过期的密钥从 " + path() + " 里清掉: rename "),
            std::string::npos)
      << notices;
}

TEST_F(StateFileTest, DeleteRemovesFileAndLeftovers) {
  put(doc());
  const std::string dir = tmp_.file("cfg/tolvex");
  // Removed are agent.json.<digits>.tmp, agent.json.<digits>.<digits>.tmp and agent.json.bad- with
  // a full stamp; a missing number, letters, empty or doubled dots, a suffix after .tmp, a bare
  // bad- or another file's name keep the entry.
  for (const char* n : {"agent.json.123.tmp", "agent.json.1.22.tmp", "agent.json.tmp",
                        "agent.json.12a.tmp", "agent.json..tmp", "agent.json.1..2.tmp",
                        "agent.json.5.tmp.bak", "other.json.5.tmp", "agent.json.7.tmp",
                        "agent.json.bad-20270115T080000Z", "agent.json.bad-", "other.json.bad-1"}) {
    write_file(dir + "/" + n, "x");
  }
  // This temporary is removed again before the delete runs, so it produces no event.
  ASSERT_EQ(::unlink((dir + "/agent.json.7.tmp").c_str()), 0);
  ASSERT_EQ(::mkdir((dir + "/agent.json.9.tmp").c_str(), 0700), 0);  // cannot be unlinked
  std::vector<std::string> events;
  StateDeleteCallbacks cb;
  cb.removed = [&](const std::string& p, const std::string& e) { events.push_back(p + "|" + e); };
  cb.directory = [&](const std::string& d) { events.push_back("dir " + d); };
  ASSERT_TRUE(delete_state_file(path(), cb).ok());
  // Everything but the last event is sorted, because directory order is unspecified and the
  // directory event always comes last.
  std::sort(events.begin(), events.end() - 1);
  // Each entry reports its path with an empty error on success or the remove error on failure, and
  // the directory is reported last.
  EXPECT_EQ(events,
            (std::vector<std::string>{
                dir + "/agent.json.1.22.tmp|",
                dir + "/agent.json.123.tmp|",
                dir + "/agent.json.9.tmp|remove " + dir + "/agent.json.9.tmp: is a directory",
                dir + "/agent.json.bad-20270115T080000Z|",
                dir + "/agent.json|",
                "dir " + dir,
            }));
  for (const char* kept : {"agent.json.tmp", "agent.json.12a.tmp", "agent.json..tmp",
                           "agent.json.1..2.tmp", "agent.json.5.tmp.bak", "other.json.5.tmp",
                           "agent.json.bad-", "other.json.bad-1"}) {
    EXPECT_TRUE(exists(dir + "/" + kept)) << kept;
  }
  // A second run finds nothing to report but the directory.
  events.clear();
  ASSERT_EQ(::rmdir((dir + "/agent.json.9.tmp").c_str()), 0);
  ASSERT_TRUE(delete_state_file(path(), cb).ok());
  // After the leftovers are gone only the directory is reported.
  EXPECT_EQ(events, (std::vector<std::string>{"dir " + dir}));
}

TEST_F(StateFileTest, StoredMarker) {
  put(doc(",\"tag\":\"" + base64_encode(std::string(80, 't')) + "\""));
  // The tag is returned base64-decoded.
  EXPECT_EQ(read_stored_marker(path()), std::string(80, 't'));
  write_file(path(), doc());
  // No tag or no file gives no value.
  EXPECT_FALSE(read_stored_marker(path()).has_value());
  EXPECT_FALSE(read_stored_marker(tmp_.file("none.json")).has_value());
}

}  // namespace
}  // namespace tolvex
