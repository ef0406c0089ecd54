// Administrator verification: the key check, the exchange and the request
// codes against vectors computed without our code
// (tests/data/admin/gen_admin_vectors.py), the strict "admin_auth" decoder,
// and the session's sequence window.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "consent/admin_auth.h"
#include "consent/admin_derive.h"
#include "consent/admin_key.h"
#include "consent/admin_verifier.h"
#include "crypto/sha3.h"
#include "json/json.h"
#include "rpc/message.h"

namespace tolvex {
namespace {

std::string read_file(const std::string& relative) {
  std::ifstream in(std::string(TOLVEX_SOURCE_DIR) + "/" + relative, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

AdminKey test_key() {
  const std::string mlkem = read_file("tests/data/admin-test-key/mlkem-public.bin");
  Result<AdminKey> key = admin_key_from_parts(
      trimmed(read_file("tests/data/admin-test-key/key-id.txt")),
      trimmed(read_file("tests/data/admin-test-key/ec-public.hex")),
      ByteView(reinterpret_cast<const uint8_t*>(mlkem.data()), mlkem.size()));
  EXPECT_TRUE(key.ok());
  return key.ok() ? key.value() : AdminKey{};
}

std::vector<uint8_t> unhex(std::string_view text) {
  std::vector<uint8_t> out(text.size() / 2);
  EXPECT_TRUE(decode_hex(text, out)) << text;
  return out;
}

// The records of admin_vectors.txt: "name = value" lines, blank-separated.
std::vector<std::map<std::string, std::string>> vectors() {
  std::istringstream in(read_file("tests/data/admin/admin_vectors.txt"));
  std::vector<std::map<std::string, std::string>> out;
  std::map<std::string, std::string> record;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') {
      if (!record.empty()) out.push_back(std::move(record));
      record.clear();
      continue;
    }
    const size_t eq = line.find(" =");
    std::string value = eq + 3 <= line.size() ? line.substr(eq + 3) : "";
    record[line.substr(0, eq)] = value;
  }
  if (!record.empty()) out.push_back(std::move(record));
  return out;
}

template <size_t N>
void fill(std::array<uint8_t, N>& out, const std::string& hex) {
  ASSERT_TRUE(decode_hex(hex, out)) << hex;
}

TEST(AdminDerive, MatchesIndependentVectors) {
  const AdminKey key = test_key();
  ASSERT_TRUE(admin_key_check(key).ok()) << admin_key_check(key).message();
  int derivations = 0, codes = 0;
  for (const auto& v : vectors()) {
    if (v.count("derive")) {
      AdminDeriveRandomness r;
      fill(r.nonce, v.at("nonce"));
      fill(r.mlkem_m, v.at("m"));
      fill(r.ec_scalar, v.at("scalar"));
      Result<AdminDerived> d = admin_derive(key, v.at("device"), r);
      ASSERT_TRUE(d.ok()) << v.at("derive") << ": " << d.message();
      EXPECT_EQ(d->kex, v.at("kex")) << v.at("derive");
      EXPECT_EQ(lower_hex(d->session_key), v.at("key")) << v.at("derive");
      EXPECT_EQ(d->nonce_hex, v.at("nonce"));
      ++derivations;
    } else if (v.count("code")) {
      std::array<uint8_t, 32> mac{};
      const std::vector<uint8_t> k = unhex(v.at("key"));
      ASSERT_TRUE(admin_request_mac(k, v.at("device"), v.at("nonce"), std::stoull(v.at("seq")), v.at("method"),
                                    v.at("params"), v.at("actor"), mac)
                      .ok());
      EXPECT_EQ(lower_hex(mac), v.at("mac")) << v.at("code");
      ++codes;
    }
  }
  EXPECT_EQ(derivations, 3);
  EXPECT_EQ(codes, 4);
}

TEST(AdminDerive, RefusesUnfitDeviceIdentifiersAndScalars) {
  const AdminKey key = test_key();
  AdminDeriveRandomness r;
  r.ec_scalar[31] = 1;
  for (const std::string& device : std::vector<std::string>{"", std::string(33, '1'), "12|3", "12\n3", "12\r3"}) {
    EXPECT_FALSE(admin_derive(key, device, r).ok()) << device;
  }
  EXPECT_TRUE(admin_derive(key, std::string(32, '1'), r).ok());
  AdminDeriveRandomness zero;  // scalar 0 is no private key
  EXPECT_FALSE(admin_derive(key, "123456789", zero).ok());
}

TEST(AdminKeyCheck, UsableOnlyWithAWellFormedSet) {
  const AdminKey good = test_key();
  EXPECT_TRUE(admin_key_check(good).ok());
  struct Case {
    const char* what;
    void (*spoil)(AdminKey&);
  };
  const Case cases[] = {
      {"short id", [](AdminKey& k) { k.key_id.pop_back(); }},
      {"upper-case id", [](AdminKey& k) { k.key_id = "ABCDEF0123456789"; }},
      {"id with g", [](AdminKey& k) { k.key_id = "abcdef012345678g"; }},
      {"coefficient 3329", [](AdminKey& k) { k.mlkem_key[0] = 0x01; k.mlkem_key[1] = (k.mlkem_key[1] & 0xf0) | 0x0d; }},
      {"short ML-KEM key", [](AdminKey& k) { k.mlkem_key.pop_back(); }},
      {"point off the curve", [](AdminKey& k) { k.ec_point[64] ^= 1; }},
      {"compressed prefix", [](AdminKey& k) { k.ec_point[0] = 0x02; }},
      {"empty set", [](AdminKey& k) { k = AdminKey{}; }},
  };
  for (const Case& c : cases) {
    AdminKey k = good;
    c.spoil(k);
    EXPECT_FALSE(admin_key_check(k).ok()) << c.what;
  }
}

TEST(AdminKeyCheck, TextsThatDoNotParseAreRefused) {
  const uint8_t none[1] = {0};
  EXPECT_FALSE(admin_key_from_parts("0123456789abcdef", std::string(129, 'a'), ByteView(none, 0)).ok());
  EXPECT_FALSE(admin_key_from_parts("0123456789abcdef", "04" + std::string(127, 'a') + "x", ByteView(none, 0)).ok());
}

// Decodes the admin_auth member of {"admin_auth":<auth>}.
std::optional<AdminAuth> decode(const std::string& auth) {
  const std::string text = "{\"admin_auth\":" + auth + "}";
  Result<json_document> doc = json_parse(text);
  if (!doc.ok()) return std::nullopt;
  const json_value* v = json_get(doc->root(), "admin_auth");
  return admin_auth_decode(*v, text);
}

const std::string kMac(64, 'a');

TEST(AdminAuthDecode, AcceptsOnlyTheTabledForm) {
  struct Case {
    std::string auth;
    bool valid;
  };
  const std::string m = "\"mac\":\"" + kMac + "\"";
  const Case cases[] = {
      {"{\"v\":1,\"seq\":1," + m + "}", true},
      {"{" + m + ",\"seq\":7,\"v\":1,\"actor\":\"ops\"}", true},
      {"{\"v\":1,\"seq\":18446744073709551615," + m + "}", true},
      {"{\"v\":1,\"seq\":1," + m + ",\"actor\":\"" + std::string(128, 'x') + "\"}", true},
      {"{\"v\":1,\"seq\":1," + m + ",\"actor\":\"\"}", true},
      {"{\"v\":2,\"seq\":1," + m + "}", false},
      {"{\"v\":1.0,\"seq\":1," + m + "}", false},
      {"{\"v\":\"1\",\"seq\":1," + m + "}", false},
      {"{\"v\":1,\"seq\":0," + m + "}", false},
      {"{\"v\":1,\"seq\":-1," + m + "}", false},
      {"{\"v\":1,\"seq\":1.0," + m + "}", false},
      {"{\"v\":1,\"seq\":1e0," + m + "}", false},
      {"{\"v\":1,\"seq\":18446744073709551616," + m + "}", false},
      {"{\"v\":1,\"seq\":99999999999999999999," + m + "}", false},
      {"{\"v\":1,\"seq\":\"1\"," + m + "}", false},
      {"{\"v\":1,\"seq\":1," + m + ",\"extra\":1}", false},
      {"{\"v\":1,\"seq\":1,\"seq\":2," + m + "}", false},
      {"{\"v\":1,\"v\":1,\"seq\":1," + m + "}", false},
      {"{\"v\":1,\"seq\":1," + m + "," + m + "}", false},
      {"{\"v\":1,\"seq\":1,\"mac\":\"" + std::string(64, 'A') + "\"}", false},
      {"{\"v\":1,\"seq\":1,\"mac\":\"" + std::string(63, 'a') + "\"}", false},
      {"{\"v\":1,\"seq\":1,\"mac\":\"" + std::string(65, 'a') + "\"}", false},
      {"{\"v\":1,\"seq\":1,\"mac\":\"\\u0000" + kMac + "\"}", false},
      {"{\"v\":1,\"seq\":1,\"mac\":1}", false},
      {"{\"v\":1,\"seq\":1," + m + ",\"actor\":\"" + std::string(129, 'x') + "\"}", false},
      {"{\"v\":1,\"seq\":1," + m + ",\"actor\":\"a\\nb\"}", false},
      {"{\"v\":1,\"seq\":1," + m + ",\"actor\":\"a\\rb\"}", false},
      {"{\"v\":1,\"seq\":1," + m + ",\"actor\":\"a\\u0000\"}", false},
      {"{\"v\":1,\"seq\":1," + m + ",\"actor\":null}", false},
      {"{\"seq\":1," + m + "}", false},
      {"{\"v\":1," + m + "}", false},
      {"{\"v\":1,\"seq\":1}", false},
      {"[1]", false},
      {"\"x\"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(decode(c.auth).has_value(), c.valid) << c.auth;
  std::optional<AdminAuth> a = decode("{\"v\":1,\"seq\":18446744073709551615," + m + ",\"actor\":\"ops\"}");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->seq, UINT64_MAX);
  EXPECT_EQ(a->actor, "ops");
  EXPECT_EQ(a->mac[0], 0xaa);
}

TEST(AdminAuthDecode, SeqDigits) {
  EXPECT_EQ(parse_seq_digits("1"), 1u);
  EXPECT_EQ(parse_seq_digits("18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"", "0", "01", "18446744073709551616", "184467440737095516150", "1.0", "1e0", "-1", "+1"}) {
    EXPECT_FALSE(parse_seq_digits(bad)) << bad;
  }
}

// Random bytes from a fixed SHAKE stream, so the test can repeat the
// derivation the verifier made and learn its session key.
class StreamRandom {
 public:
  explicit StreamRandom(uint8_t label) { label_ = label; }
  bool operator()(void* buf, size_t len) {
    std::vector<uint8_t> block(offset_ + len);
    const uint8_t seed[2] = {label_, 0x5a};
    shake256(ByteView(seed, 2), block);
    std::memcpy(buf, block.data() + offset_, len);
    offset_ += len;
    return true;
  }

 private:
  uint8_t label_;
  size_t offset_ = 0;
};

class AdminVerifierTest : public ::testing::Test {
 protected:
  void make(bool allowed = true) {
    AdminVerifierOptions options;
    options.key = test_key();
    options.bypass_allowed = [this] { return allowed_; };
    options.random = [this](void* buf, size_t len) { return verifier_random_(buf, len); };
    allowed_ = allowed;
    verifier_ = std::make_unique<AdminVerifier>(std::move(options));
  }
  // Derives a session on the verifier and learns its key.
  std::optional<std::string> connect(uint8_t label, const std::string& device = "123456789") {
    verifier_random_ = StreamRandom(label);
    std::optional<std::string> kex = verifier_->derive(device);
    StreamRandom replay(label);
    AdminDeriveRandomness r;
    EXPECT_TRUE(admin_draw_randomness(std::ref(replay), r).ok());
    Result<AdminDerived> d = admin_derive(test_key(), device, r);
    EXPECT_TRUE(d.ok());
    key_ = d->session_key;
    nonce_ = d->nonce_hex;
    device_ = device;
    if (kex) {
      EXPECT_EQ(*kex, d->kex);
    }
    return kex;
  }
  std::string mac(uint64_t seq, const std::string& method, const std::string& params, const std::string& actor = "") {
    std::array<uint8_t, 32> code{};
    EXPECT_TRUE(admin_request_mac(key_, device_, nonce_, seq, method, params, actor, code).ok());
    return lower_hex(code);
  }
  std::string auth(uint64_t seq, const std::string& mac_hex, const std::string& actor = "") {
    std::string a = "{\"v\":1,\"seq\":" + std::to_string(seq) + ",\"mac\":\"" + mac_hex + "\"";
    if (!actor.empty()) a += ",\"actor\":\"" + actor + "\"";
    return a + "}";
  }
  // The reader's view of a request text, through the session's own check.
  bool verify(const std::string& text, std::string* name = nullptr) {
    Result<json_document> doc = json_parse(text);
    if (!doc.ok()) return false;
    std::optional<AdminCheckInput> input = rpc_admin_check_input(doc->root(), text);
    if (!input) return false;
    std::string got;
    const bool ok = verifier_->verify(*input, &got);
    if (name) *name = got;
    return ok;
  }
  std::string request(const std::string& method, const std::string& params, const std::string& auth_text) {
    return "{\"id\":1,\"method\":\"" + method + "\",\"params\":" + params + ",\"admin_auth\":" + auth_text + "}";
  }
  bool signed_call(uint64_t seq, const std::string& params = "{\"cmd\":\"id\"}") {
    return verify(request("exec", params, auth(seq, mac(seq, "exec", params))));
  }

  bool allowed_ = true;
  StreamRandom verifier_random_{0};
  std::unique_ptr<AdminVerifier> verifier_;
  std::array<uint8_t, 32> key_{};
  std::string nonce_, device_;
};

TEST_F(AdminVerifierTest, SignedRequestsPassOnceEachInIncreasingOrder) {
  make();
  ASSERT_TRUE(verifier_->key_usable());
  ASSERT_TRUE(connect(1));
  std::string name;
  const std::string params = "{\"cmd\":\"id\"}";
  EXPECT_TRUE(verify(request("exec", params, auth(1, mac(1, "exec", params, "ops"), "ops")), &name));
  EXPECT_EQ(name, "ops");
  EXPECT_FALSE(signed_call(1)) << "replayed seq";
  EXPECT_TRUE(signed_call(5));
  EXPECT_FALSE(signed_call(4)) << "seq below the last accepted";
  EXPECT_TRUE(signed_call(6));
}

TEST_F(AdminVerifierTest, AnythingTheCodeDoesNotCoverFails) {
  make();
  ASSERT_TRUE(connect(2));
  const std::string params = "{\"cmd\":\"id\"}";
  const std::string good = mac(1, "exec", params);
  std::string upper = good;
  for (char& c : upper) c = char(std::toupper(c));
  EXPECT_FALSE(verify(request("exec", "{\"cmd\": \"id\"}", auth(1, good)))) << "one extra space";
  EXPECT_FALSE(verify(request("exec", params, auth(1, upper)))) << "upper-case mac";
  EXPECT_FALSE(verify(request("exec.x", params, auth(1, good)))) << "other method";
  EXPECT_FALSE(verify(request("exec", params, auth(1, good, "someone")))) << "actor added";
  EXPECT_FALSE(verify(request("exec", params, auth(2, good)))) << "other seq";
  EXPECT_FALSE(verify(request("exec", params, "{\"v\":1,\"seq\":1,\"mac\":\"" + good + "\",\"x\":0}")));
  EXPECT_FALSE(verify(request("exec", params, "{\"v\":2,\"seq\":1,\"mac\":\"" + good + "\"}")));
  EXPECT_TRUE(verify(request("exec", params, auth(1, good)))) << "the failures above moved nothing";
}

TEST_F(AdminVerifierTest, OnlyAMatchingCodeMovesTheWindow) {
  make();
  ASSERT_TRUE(connect(3));
  const std::string params = "{}";
  EXPECT_FALSE(verify(request("exec", params, auth(UINT64_MAX, std::string(64, '0')))));
  EXPECT_TRUE(signed_call(2, params));
  EXPECT_TRUE(verify(request("exec", params, auth(UINT64_MAX, mac(UINT64_MAX, "exec", params)))));
  EXPECT_FALSE(verify(request("exec", params, auth(UINT64_MAX, mac(UINT64_MAX, "exec", params))))) << "accepted once";
}

TEST_F(AdminVerifierTest, RequestsWithoutParamsSignTheEmptyText) {
  make();
  ASSERT_TRUE(connect(4));
  const std::string text = "{\"id\":1,\"method\":\"sys.info\",\"admin_auth\":" + auth(1, mac(1, "sys.info", "")) + "}";
  EXPECT_TRUE(verify(text));
}

TEST_F(AdminVerifierTest, MethodsThatCannotBeSignedAreRefused) {
  make();
  ASSERT_TRUE(connect(5));
  for (const std::string& method : std::vector<std::string>{"a|b", std::string(129, 'm')}) {
    EXPECT_FALSE(verify(request(method, "{}", auth(1, mac(1, method, "{}"))))) << method;
  }
  const std::string longest(128, 'm');
  EXPECT_TRUE(verify(request(longest, "{}", auth(1, mac(1, longest, "{}")))));
}

TEST_F(AdminVerifierTest, NewSessionStartsOverAndTheOldKeyStopsWorking) {
  make();
  ASSERT_TRUE(connect(6));
  const std::string params = "{}";
  const std::string old_mac = mac(1, "exec", params);
  EXPECT_TRUE(signed_call(1, params));
  verifier_->reset();
  EXPECT_FALSE(signed_call(2, params)) << "no session after a reset";
  ASSERT_TRUE(connect(7));
  EXPECT_FALSE(verify(request("exec", params, auth(1, old_mac)))) << "the old session's code";
  EXPECT_TRUE(signed_call(1, params)) << "seq starts again from 0";
}

TEST_F(AdminVerifierTest, NothingWithoutTheOfficialOrigin) {
  make(false);
  EXPECT_FALSE(connect(8)) << "no admin_kex";
  EXPECT_FALSE(signed_call(1));
  allowed_ = true;
  ASSERT_TRUE(connect(9));
  allowed_ = false;
  EXPECT_FALSE(signed_call(1)) << "checked at every request";
}

TEST_F(AdminVerifierTest, UnusableKeySendsNoExchange) {
  AdminVerifierOptions options;
  options.key = test_key();
  options.key.ec_point[64] ^= 1;
  options.bypass_allowed = [] { return true; };
  AdminVerifier verifier(std::move(options));
  EXPECT_FALSE(verifier.key_usable());
  EXPECT_FALSE(verifier.derive("123456789"));
}

TEST_F(AdminVerifierTest, DeviceIdentifierUnfitForTheExchangeSendsNone) {
  make();
  verifier_random_ = StreamRandom(10);
  EXPECT_FALSE(verifier_->derive("12|34"));
  EXPECT_FALSE(signed_call(1));
}

// A pairing offer's exchange: derived like a connection's, learnt by the
// test the same way, and checked over the acceptance statement.
class AdminOfferTest : public AdminVerifierTest {
 protected:
  std::optional<AdminOfferExchange> offer(uint8_t label, const std::string& device = "123456789") {
    verifier_random_ = StreamRandom(label);
    std::optional<AdminOfferExchange> x = verifier_->derive_offer(device);
    StreamRandom replay(label);
    AdminDeriveRandomness r;
    EXPECT_TRUE(admin_draw_randomness(std::ref(replay), r).ok());
    Result<AdminDerived> d = admin_derive(test_key(), device, r);
    EXPECT_TRUE(d.ok());
    key_ = d->session_key;
    nonce_ = d->nonce_hex;
    device_ = device;
    if (x) {
      EXPECT_EQ(x->kex, d->kex);
    }
    return x;
  }
  bool check(const AdminOfferSecret& secret, std::string_view purpose, std::string_view statement, uint64_t seq,
             const std::string& actor, const std::string& mac_hex) {
    AdminOfferAuth auth;
    auth.seq = seq;
    auth.actor = actor;
    auth.mac_hex = mac_hex;
    return verifier_->verify_offer(secret, purpose, statement, auth);
  }
};

const char kStatement[] =
    R"({"code":"123456789","device_id":"123456789","key":"abcdefghijklmnopqrst","mode":"full","admin_bypass":true})";

TEST_F(AdminOfferTest, AcceptanceVerifiesOnlyAsSigned) {
  make();
  std::optional<AdminOfferExchange> x = offer(20);
  ASSERT_TRUE(x);
  const std::string good = mac(3, "pair.accept", kStatement, "ops");
  std::string upper = good;
  for (char& c : upper) c = char(std::toupper(c));
  EXPECT_TRUE(check(x->secret, "pair.accept", kStatement, 3, "ops", good));
  EXPECT_TRUE(check(x->secret, "pair.accept", kStatement, 3, "ops", good)) << "an offer has no window to move";
  struct Case {
    const char* name;
    std::string purpose, statement, actor, mac;
    uint64_t seq;
  };
  std::string other_mode = kStatement;
  other_mode.replace(other_mode.find("full"), 4, "conf");
  const std::string zero = mac(0, "pair.accept", kStatement, "ops");
  const std::string broken_actor = mac(3, "pair.accept", kStatement, "o\nps");
  const Case cases[] = {
      {"other purpose", "exec", kStatement, "ops", good, 3},
      {"other statement", "pair.accept", other_mode, "ops", good, 3},
      {"other seq", "pair.accept", kStatement, "ops", good, 4},
      {"other actor", "pair.accept", kStatement, "op", good, 3},
      {"upper-case mac", "pair.accept", kStatement, "ops", upper, 3},
      {"short mac", "pair.accept", kStatement, "ops", good.substr(2), 3},
      {"seq 0, even signed", "pair.accept", kStatement, "ops", zero, 0},
      {"actor with LF, even signed", "pair.accept", kStatement, "o\nps", broken_actor, 3},
      {"purpose with |", "pair|accept", kStatement, "ops", mac(3, "pair|accept", kStatement, "ops"), 3},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(check(x->secret, c.purpose, c.statement, c.seq, c.actor, c.mac)) << c.name;
  }
}

TEST_F(AdminOfferTest, OfferExchangeLeavesTheConnectionSessionAlone) {
  make();
  ASSERT_TRUE(connect(21));
  const std::string params = "{}";
  const std::string connection_mac = mac(1, "exec", params);
  std::optional<AdminOfferExchange> x = offer(22);
  ASSERT_TRUE(x);
  EXPECT_NE(x->secret.nonce_hex, "");
  // The connection's session still verifies its own request...
  EXPECT_TRUE(verify(request("exec", params, auth(1, connection_mac))));
  // ...and the offer's secret is not the connection's.
  EXPECT_FALSE(check(x->secret, "exec", params, 1, "", connection_mac));
}

TEST_F(AdminOfferTest, NothingWithoutTheOfficialOriginOrAfterAWipe) {
  make(false);
  EXPECT_FALSE(offer(23)) << "no exchange for another server";
  allowed_ = true;
  std::optional<AdminOfferExchange> x = offer(24);
  ASSERT_TRUE(x);
  const std::string good = mac(1, "pair.accept", kStatement);
  allowed_ = false;
  EXPECT_FALSE(check(x->secret, "pair.accept", kStatement, 1, "", good)) << "checked again at the acceptance";
  allowed_ = true;
  AdminOfferSecret moved = std::move(x->secret);
  EXPECT_FALSE(check(x->secret, "pair.accept", kStatement, 1, "", good)) << "moved-from secret is wiped";
  EXPECT_TRUE(check(moved, "pair.accept", kStatement, 1, "", good));
  moved.wipe();
  EXPECT_FALSE(check(moved, "pair.accept", kStatement, 1, "", good));
}

}  // namespace
}  // namespace tolvex
