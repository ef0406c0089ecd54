// Server origin: address parsing, origin comparison, the signed marker and the
// decision between the origin's sources.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/pk.h>
#include <mbedtls/sha256.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/build_config.h"
#include "base/random.h"
#include "state/marker.h"
#include "state/origin.h"
#include "support/temp_dir.h"

namespace tolvex {
namespace {

using ::tolvex::testing::TempDir;
using ::tolvex::testing::write_file;

// Tests how the server origin is chosen: parsing of server addresses, origin equality, the signed
// marker at the end of a program file, and decide_server_origin weighing the program's own marker,
// a previous program's marker, a stored copy and a default. TestKey loads the TEST EC key pair
// from tests/data and signs payloads. marker_with and le32 lay out marker bytes as payload,
// 64-byte signature, little-endian 32-bit length and magic. MarkerTest fails in SetUp when the key
// does not load, and OriginDecision adds a temp directory and baseline inputs on top of it. The
// key path, tools/sign-marker and the cmake script are all resolved relative to the working
// directory.
constexpr const char* kTestKeyPath = "tests/data/marker-test-key.pem";

// The TEST marker key pair from tests/data, for signing markers here.
class TestKey {
 public:
  TestKey() {
    mbedtls_pk_init(&pk_);
    // Only an EC key is accepted, because the public point is exported below through
    // mbedtls_pk_ec; ok_ stays false on any failure and the later methods assume it is true.
    ok_ = mbedtls_pk_parse_keyfile(&pk_, kTestKeyPath, nullptr) == 0 &&
          mbedtls_pk_get_type(&pk_) == MBEDTLS_PK_ECKEY;
    if (!ok_) return;
    const mbedtls_ecp_keypair* kp = mbedtls_pk_ec(pk_);
    size_t len = 0;
    // The buffer is sized first so the write gets exactly kMarkerKeySize bytes of room, and len
    // must then show the uncompressed point filled all of them.
    public_.resize(kMarkerKeySize);
    ok_ = mbedtls_ecp_point_write_binary(&kp->grp, &kp->Q, MBEDTLS_ECP_PF_UNCOMPRESSED, &len,
                                         public_.data(), public_.size()) == 0 &&
          len == kMarkerKeySize;
  }
  // pk_ is initialised in the constructor even when parsing fails, so this free always has a
  // matching init.
  ~TestKey() { mbedtls_pk_free(&pk_); }

  bool ok() const { return ok_; }
  MarkerKey public_key() const { return public_; }

  // r || s, 32 bytes each, over SHA-256 of payload.
  std::string sign(const std::string& payload) {
    // The final 0 argument selects SHA-256 rather than SHA-224, which gives the 32-byte digest
    // that is signed.
    unsigned char digest[32];
    mbedtls_sha256_ret(reinterpret_cast<const unsigned char*>(payload.data()), payload.size(),
                       digest, 0);
    mbedtls_ecp_keypair* kp = mbedtls_pk_ec(pk_);
    mbedtls_mpi r, s;
    mbedtls_mpi_init(&r);
    mbedtls_mpi_init(&s);
    // mbedtls expects an RNG callback that returns 0 on success, so the boolean from random_bytes
    // is mapped to 0 or -1 and a failed draw makes the signing fail.
    auto rng = [](void*, unsigned char* out, size_t n) { return random_bytes(out, n) ? 0 : -1; };
    std::string sig(64, '\0');
    int rc = mbedtls_ecdsa_sign(&kp->grp, &r, &s, &kp->d, digest, sizeof digest, rng, nullptr);
    auto* out = reinterpret_cast<unsigned char*>(sig.data());
    // Each half is written big-endian and left-padded to exactly 32 bytes; once one step fails the
    // later writes are skipped, so rc keeps the first error.
    if (rc == 0) rc = mbedtls_mpi_write_binary(&r, out, 32);
    if (rc == 0) rc = mbedtls_mpi_write_binary(&s, out + 32, 32);
    mbedtls_mpi_free(&r);
    mbedtls_mpi_free(&s);
    // A failed signing is recorded as a test failure, but the buffer is still returned so the
    // calling test runs on.
    EXPECT_EQ(rc, 0);
    return sig;
  }

 private:
  mbedtls_pk_context pk_;
  std::vector<uint8_t> public_;
  bool ok_ = false;
};

// Little-endian: 0x01020304 becomes the bytes 04 03 02 01.
std::string le32(uint32_t n) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[size_t(i)] = char((n >> (8 * i)) & 0xFF);
  return out;
}

// The length field is taken as given rather than from the payload, so framing tests can write one
// that disagrees with the bytes before it.
std::string marker_with(const std::string& payload, const std::string& signature,
                        uint32_t length) {
  return payload + signature + le32(length) + std::string(kMarkerMagic);
}

// The usual case: the length field equals the payload size.
std::string marker_with(const std::string& payload, const std::string& signature) {
  return marker_with(payload, signature, uint32_t(payload.size()));
}

std::string payload_for(const std::string& server, const std::string& extra = "") {
  return R"({"v":1,"server":")" + server + "\"" + extra + "}";
}

class MarkerTest : public ::testing::Test {
 protected:
  // Every marker test needs the key, so a load failure stops the test before any signing happens.
  void SetUp() override { ASSERT_TRUE(key_.ok()) << "cannot load " << kTestKeyPath; }
  // A marker whose signature covers exactly these payload bytes.
  std::string signed_marker(const std::string& payload) {
    return marker_with(payload, key_.sign(payload));
  }
  TestKey key_;
};

// --- server addresses ---

struct UrlCase {
  // host loses the IPv6 brackets, host_header keeps any port as written, and display is the
  // rewritten ws or wss form of the address.
  const char* text;
  bool tls;
  const char* host;
  const char* host_header;
  const char* port;
  const char* path;
  const char* display;
};

TEST(ParseServerUrl, AcceptedForms) {
  // Rules the rows trace: no scheme means ws on port 80 with path /ws/agent; http and https map to
  // ws and wss in any case; surrounding whitespace is trimmed; an empty or bare / path becomes
  // /ws/agent; the fragment is dropped even when a ? follows it; userinfo stays in the display
  // form but not in host_header; an empty port keeps its colon in host_header but uses the default
  // port.
  const UrlCase cases[] = {
      {"example.test", false, "example.test", "example.test", "80", "/ws/agent",
       "ws://example.test/ws/agent"},
      {"https://Example.test/a/b?x=1#frag", true, "Example.test", "Example.test", "443",
       "/a/b?x=1", "wss://Example.test/a/b?x=1"},
      {"  wss://h.test:8443/ \t\n", true, "h.test", "h.test:8443", "8443", "/ws/agent",
       "wss://h.test:8443/ws/agent"},
      {"HTTP://h.test", false, "h.test", "h.test", "80", "/ws/agent", "ws://h.test/ws/agent"},
      {"ws://user:pw@h.test:1/x", false, "h.test", "h.test:1", "1", "/x",
       "ws://user:pw@h.test:1/x"},
      {"ws://[::1]:9000/x", false, "::1", "[::1]:9000", "9000", "/x", "ws://[::1]:9000/x"},
      {"wss://[::1]", true, "::1", "[::1]", "443", "/ws/agent", "wss://[::1]/ws/agent"},
      {"ws://h.test:?q=1", false, "h.test", "h.test:", "80", "/ws/agent?q=1",
       "ws://h.test:/ws/agent?q=1"},
      {"ws://h.test/p#f?x", false, "h.test", "h.test", "80", "/p", "ws://h.test/p"},
      {"ws://h.test#f", false, "h.test", "h.test", "80", "/ws/agent", "ws://h.test/ws/agent"},
  };
  for (const UrlCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = parse_server_url(c.text);
    // ASSERT ends the whole test at the first refused input, because the field checks below would
    // read an error result.
    ASSERT_TRUE(url.ok()) << url.message();
    EXPECT_EQ(url->tls, c.tls);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->host_header, c.host_header);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->display_url, c.display);
  }
}

TEST(ParseServerUrl, RefusedForms) {
  // The one message shared by every bad host or port.
  const std::string bad = "服务器地址不合法: 主机名或端口格式不对";
  // Covered: empty or blank input, unknown schemes quoted with their own case, non-numeric or
  // negative ports, junk after or an unclosed IPv6 bracket, the characters <, a quote, a space and
  // DEL in the host, and an empty host even when userinfo precedes it.
  const std::pair<std::string, std::string> cases[] = {
      {"", "缺少服务器地址（-server）"},
      {" \t ", "缺少服务器地址（-server）"},
      {"ftp://h.test", "服务器地址不合法: 不支持的协议 ftp"},
      {"Gopher://h.test", "服务器地址不合法: 不支持的协议 Gopher"},
      {"ws://h.test:8x", bad},
      {"ws://h.test:-1", bad},
      {"ws://[::1]x/", bad},
      {"ws://[::1", bad},
      {"ws://a<b.test", bad},
      {"ws://a\"b.test", bad},
      {"ws://a b.test/", bad},
      {"ws://a\x7f.test/", bad},
      {"ws://:80", "服务器地址不合法: 缺少主机名"},
      {"ws:///path", "服务器地址不合法: 缺少主机名"},
      {"ws://user@/x", "服务器地址不合法: 缺少主机名"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    auto url = parse_server_url(text);
    ASSERT_FALSE(url.ok());
    EXPECT_EQ(url.message(), message);
  }
}

TEST(ParseServerUrl, UnsupportedSchemeIsShownSafely) {
  // The scheme carries an escape sequence; the message must not hold the ESC byte, yet the part of
  // the scheme before it is still quoted.
  auto url = parse_server_url("a\x1b[2Jb://h.test");
  ASSERT_FALSE(url.ok());
  EXPECT_EQ(url.message().find('\x1b'), std::string::npos) << url.message();
  // StartsWith checks only up to the leading a, so how the bytes after it are rendered is left
  // open.
  EXPECT_THAT(url.message(), ::testing::StartsWith("服务器地址不合法: 不支持的协议 a"));
}

TEST(SameOrigin, Table) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // Equal: host case, the default port, one trailing dot, path and query, https against wss, and a
  // bare host against ws on port 80. Different: http against https, another port, a longer host,
  // two trailing dots and any userinfo. An unsupported scheme or empty text never matches, not
  // even itself.
  const Case cases[] = {
      {"https://EXAMPLE.test:443", "https://example.test", true},
      {"wss://example.test./x?y", "https://example.test/ws/agent", true},
      {"example.test", "ws://example.test:80/", true},
      {"https://example.test", "http://example.test", false},
      {"https://example.test:8443", "https://example.test", false},
      {"https://example.test", "https://example.test.evil.test", false},
      {"https://example.test..", "https://example.test", false},
      {"https://u@example.test", "https://example.test", false},
      {"https://example.test", "https://u:p@example.test", false},
      {"ftp://example.test", "ftp://example.test", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    // Both orders are checked because the relation must be symmetric.
    EXPECT_EQ(same_origin(c.a, c.b), c.same);
    EXPECT_EQ(same_origin(c.b, c.a), c.same);
  }
}

// --- the marker ---

TEST_F(MarkerTest, SignatureStatus) {
  // Every case here is kFound; only the signature verdict changes, and the payload's server, code
  // and iat are read in all of them.
  const std::string payload = payload_for("wss://srv.test", R"(,"code":"123456789","iat":17)");
  Marker m;
  ASSERT_EQ(parse_stored_marker(signed_marker(payload), key_.public_key(), &m), MarkerStatus::kFound);
  EXPECT_EQ(m.signature, MarkerSignature::kValid);
  EXPECT_EQ(m.server, "wss://srv.test");
  EXPECT_EQ(m.code, "123456789");
  EXPECT_EQ(m.iat, 17);

  // A signature field of 64 zero bytes reads as kUnsigned rather than kInvalid.
  ASSERT_EQ(parse_stored_marker(marker_with(payload, std::string(64, '\0')), key_.public_key(), &m),
            MarkerStatus::kFound);
  EXPECT_EQ(m.signature, MarkerSignature::kUnsigned);

  // One payload byte changed, signature kept.
  std::string tampered = payload_for("wss://srv.test", R"(,"code":"123456780","iat":17)");
  // The signature covers the original payload, so the altered code digit makes it kInvalid.
  ASSERT_EQ(parse_stored_marker(marker_with(tampered, key_.sign(payload)), key_.public_key(), &m),
            MarkerStatus::kFound);
  EXPECT_EQ(m.signature, MarkerSignature::kInvalid);

  // A build without a key trusts no signature.
  ASSERT_EQ(parse_stored_marker(signed_marker(payload), MarkerKey(), &m), MarkerStatus::kFound);
  EXPECT_EQ(m.signature, MarkerSignature::kInvalid);
}

TEST_F(MarkerTest, PayloadRules) {
  // The 255-byte prefix is accepted and the full 256 bytes refused, so 255 bytes is the longest
  // server a marker may name.
  const std::string long_server = "https://" + std::string(248, 'a');  // 256 bytes
  struct Case {
    std::string payload;
    MarkerStatus status;
  };
  // Rules the rows show: v must be the integer 1; server is required and must be an http, https,
  // ws or wss URL with a lower-case scheme, a host, no space, NUL or non-ASCII character; code,
  // when present, is a string of exactly 9 digits or empty; iat must be an integer; unknown
  // members, a non-object and truncated JSON are refused.
  const Case cases[] = {
      {payload_for("ws://h"), MarkerStatus::kFound},
      {payload_for("http://h", R"(,"code":"")"), MarkerStatus::kFound},
      {payload_for(long_server.substr(0, 255)), MarkerStatus::kFound},
      {payload_for(long_server), MarkerStatus::kMalformed},
      {R"({"v":2,"server":"ws://h"})", MarkerStatus::kMalformed},
      {R"({"v":"1","server":"ws://h"})", MarkerStatus::kMalformed},
      {R"({"v":1.0,"server":"ws://h"})", MarkerStatus::kMalformed},
      {R"({"server":"ws://h"})", MarkerStatus::kMalformed},
      {R"({"v":1})", MarkerStatus::kMalformed},
      {payload_for("ftp://h"), MarkerStatus::kMalformed},
      {payload_for("https://"), MarkerStatus::kMalformed},
      {payload_for("HTTPS://h"), MarkerStatus::kMalformed},
      {payload_for("https://a b"), MarkerStatus::kMalformed},
      {payload_for("https://a\\u0000b"), MarkerStatus::kMalformed},
      {payload_for("https://\\u00e9"), MarkerStatus::kMalformed},
      {payload_for("ws://h", R"(,"code":"12345678")"), MarkerStatus::kMalformed},
      {payload_for("ws://h", R"(,"code":"12345678a")"), MarkerStatus::kMalformed},
      {payload_for("ws://h", R"(,"code":123456789)"), MarkerStatus::kMalformed},
      {payload_for("ws://h", R"(,"iat":"now")"), MarkerStatus::kMalformed},
      {payload_for("ws://h", R"(,"iat":1.5)"), MarkerStatus::kMalformed},
      {payload_for("ws://h", R"(,"extra":true)"), MarkerStatus::kMalformed},
      {R"(["ws://h"])", MarkerStatus::kMalformed},
      {R"({"v":1,"server":"ws://h")", MarkerStatus::kMalformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    Marker m;
    // Every payload is properly signed, so only the payload rules decide the status.
    EXPECT_EQ(parse_stored_marker(signed_marker(c.payload), key_.public_key(), &m), c.status);
  }
}

TEST_F(MarkerTest, Framing) {
  const std::string payload = payload_for("wss://srv.test");
  const std::string good = signed_marker(payload);
  const std::string sig(64, '\0');
  struct Case {
    const char* what;
    std::string file;
    MarkerStatus status;
  };
  // The trailer is read from the end of the file. A different magic or a file too short for a
  // trailer is kNone, not an error. Length 0, length 4097, a length reaching before the file
  // start, or one that takes in bytes before the payload are all kMalformed; the 5000 spaces keep
  // the 4097 case from also reaching past the file start.
  const Case cases[] = {
      {"program bytes before the marker", "\x7f" "ELF program" + good, MarkerStatus::kFound},
      {"no magic", "program" + payload + sig + le32(uint32_t(payload.size())) + "TVXTAG02",
       MarkerStatus::kNone},
      {"shorter than a trailer", "TVXTAG01", MarkerStatus::kNone},
      {"length 0", "program" + marker_with("", sig, 0), MarkerStatus::kMalformed},
      {"length 4097", std::string(5000, ' ') + marker_with("", sig, 4097), MarkerStatus::kMalformed},
      {"length past the file start", marker_with(payload, sig, uint32_t(payload.size() + 1)),
       MarkerStatus::kMalformed},
      {"length cuts the payload", "xx" + marker_with(payload, sig, uint32_t(payload.size() + 2)),
       MarkerStatus::kMalformed},
  };
  // All cases reuse the same file name inside one temp directory, each write replacing the last.
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.file("program");
    write_file(path, c.file);
    Marker m;
    std::string raw;
    EXPECT_EQ(read_marker(path, key_.public_key(), &m, &raw), c.status);
    // raw holds the marker bytes alone, so the program bytes before it are not part of it and it
    // equals good.
    if (c.status == MarkerStatus::kFound) {
      EXPECT_EQ(raw, good);
    }
  }
  Marker m;
  // A missing file means no marker rather than an error, and the raw output may be null.
  EXPECT_EQ(read_marker(dir.file("missing"), key_.public_key(), &m, nullptr), MarkerStatus::kNone);
  // A stored copy must be exactly one whole marker.
  EXPECT_EQ(parse_stored_marker("x" + good, key_.public_key(), &m), MarkerStatus::kMalformed);
  EXPECT_EQ(parse_stored_marker(good, key_.public_key(), &m), MarkerStatus::kFound);
}

TEST_F(MarkerTest, LargestPayloadIsRead) {
  // Spaces inserted before the closing brace pad the payload to exactly kMarkerMaxPayload bytes
  // while keeping it valid JSON.
  std::string payload = payload_for("ws://h", R"(,"iat":1)");
  payload.insert(payload.size() - 1, std::string(kMarkerMaxPayload - payload.size(), ' '));
  ASSERT_EQ(payload.size(), kMarkerMaxPayload);
  TempDir dir;
  write_file(dir.file("p"), "prog" + signed_marker(payload));
  Marker m;
  std::string raw;
  ASSERT_EQ(read_marker(dir.file("p"), key_.public_key(), &m, &raw), MarkerStatus::kFound);
  EXPECT_EQ(m.signature, MarkerSignature::kValid);
  // raw spans payload, signature, length and magic, so the largest marker as a whole is
  // kMarkerMaxSize bytes.
  EXPECT_EQ(raw.size(), kMarkerMaxSize);
}

// The Python signer and this verifier agree.
TEST_F(MarkerTest, SignMarkerToolOutputVerifies) {
  // The signer is a Python tool, so the test is skipped where that interpreter is missing.
  if (std::system("test -x /usr/bin/python3") != 0) GTEST_SKIP() << "no /usr/bin/python3";
  TempDir dir;
  write_file(dir.file("in"), std::string("\x7f" "ELF and more", 12));
  // Signs the input with the TEST key for the given server and code and writes the result to out;
  // the tool path is relative to the working directory.
  const std::string cmd = "/usr/bin/python3 tools/sign-marker sign --key " + std::string(kTestKeyPath) +
                          " --server https://srv.test/x --code 987654321 " + dir.file("in") + " " +
                          dir.file("out");
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  Marker m;
  ASSERT_EQ(read_marker(dir.file("out"), key_.public_key(), &m, nullptr), MarkerStatus::kFound);
  EXPECT_EQ(m.signature, MarkerSignature::kValid);
  EXPECT_EQ(m.server, "https://srv.test/x");
  EXPECT_EQ(m.code, "987654321");
  // No iat is passed on the command line, so only its presence is checked.
  EXPECT_TRUE(m.iat.has_value());
}

// The initial-cache script that lets a test build trust the TEST key names
// the same key as the fixture.
TEST_F(MarkerTest, TestKeyCacheScriptMatchesTheFixture) {
  const std::string script = ::tolvex::testing::read_file("tools/sign-marker-test-key.cmake");
  ASSERT_FALSE(script.empty());
  std::string hex;
  // Lower-case hex of the public point, two digits per byte; the script must contain the exact
  // set() line carrying this value.
  for (uint8_t b : key_.public_key()) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  EXPECT_NE(script.find("set(TOLVEX_MARKER_PUBKEY \"" + hex + "\""), std::string::npos) << hex;
}

// The built-in key is what the build set: none by default, so that no marker
// verifies; the TEST key in a build configured with the cache script above.
TEST_F(MarkerTest, BuiltInKeyFollowsTheBuildSetting) {
  const std::string payload = payload_for("wss://srv.test");
  Marker m;
  ASSERT_EQ(parse_stored_marker(signed_marker(payload), builtin_marker_key(), &m),
            MarkerStatus::kFound);
  // The built-in key counts as the TEST key only when the build hex has the full 2 *
  // kMarkerKeySize digits and the resulting key equals the fixture's; any other setting must leave
  // the signature kInvalid.
  const bool test_key_built_in =
      std::string_view(build::kMarkerPubkeyHex).size() == 2 * kMarkerKeySize &&
      std::equal(builtin_marker_key().begin(), builtin_marker_key().end(),
                 key_.public_key().begin(), key_.public_key().end());
  EXPECT_EQ(m.signature, test_key_built_in ? MarkerSignature::kValid : MarkerSignature::kInvalid);
  // An empty build setting must give an empty key.
  if (std::string_view(build::kMarkerPubkeyHex).empty()) {
    EXPECT_TRUE(builtin_marker_key().empty());
  }
}

// --- the decision ---

class OriginDecision : public MarkerTest {
 protected:
  // Writes a program file ending in `marker` ("" for none) and returns its path.
  std::string program(const std::string& name, const std::string& marker) {
    std::string path = dir_.file(name);
    write_file(path, "program bytes" + marker);
    return path;
  }
  // Baseline inputs: the fixture key and a default origin, with every other source empty until a
  // test sets it.
  OriginInputs inputs() {
    OriginInputs in;
    in.marker_key = key_.public_key();
    in.default_origin = "https://default.test";
    return in;
  }
  std::string signed_for(const std::string& server, const std::string& extra = "") {
    return signed_marker(payload_for(server, extra));
  }
  TempDir dir_;
};

TEST_F(OriginDecision, ProgramMarkerWins) {
  const std::string marker = signed_for("wss://mine.test", R"(,"code":"123456789")");
  const std::string path = program("p", marker);
  OriginInputs in = inputs();
  in.program_path = path;
  std::string stored = signed_for("wss://stored.test");
  in.stored_marker = stored;
  in.want_assist_code = true;
  // The program's own valid marker wins over a valid stored copy.
  auto o = decide_server_origin(in);
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->origin, "wss://mine.test");
  EXPECT_EQ(o->source, OriginSource::kThisProgram);
  EXPECT_TRUE(o->signature_valid);
  EXPECT_EQ(o->assist_code, "123456789");
  // marker_copy holds the program's marker bytes exactly, and notes stay empty because nothing was
  // refused.
  EXPECT_EQ(o->marker_copy, marker);
  EXPECT_EQ(o->notes, "");
  EXPECT_EQ(origin_label(o->source, o->signature_valid), "（从内嵌标记读出，签名有效）");

  // The code is returned only when it is asked for.
  in.want_assist_code = false;
  EXPECT_EQ(decide_server_origin(in)->assist_code, "");
}

TEST_F(OriginDecision, RefusedMarkersFallBackWithNotes) {
  const std::string payload = payload_for("wss://mine.test");
  std::string tampered = marker_with(payload, key_.sign(payload));
  // The byte sits inside the server name after signing, so the JSON still parses but the signature
  // no longer matches.
  tampered[payload.find("mine")] = 'n';  // still well-formed
  struct Case {
    const char* what;
    std::string marker;
    const char* note;
  };
  // Each note names the outcome: a bad signature, no signature, or damage; the same note appears
  // whether the fallback is the stored copy or the default.
  const Case cases[] = {
      {"tampered", tampered, "注意: 程序末尾的内嵌标记（没有签名）签名验不过，已忽略\n"},
      {"unsigned", marker_with(payload, std::string(64, '\0')),
       "注意: 程序末尾的内嵌标记（没有签名）没有签名，发布版不认，已忽略\n"},
      {"length 0", marker_with("", std::string(64, '\0'), 0),
       "注意: 程序末尾的内嵌标记（没有签名）损坏，已忽略\n"},
      {"length 4097", marker_with(std::string(4097, ' '), std::string(64, '\0')),
       "注意: 程序末尾的内嵌标记（没有签名）损坏，已忽略\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = program("p", c.marker);
    OriginInputs in = inputs();
    in.program_path = path;
    const std::string stored = signed_for("wss://stored.test");
    in.stored_marker = stored;
    auto o = decide_server_origin(in);
    ASSERT_TRUE(o.ok());
    EXPECT_EQ(o->source, OriginSource::kStateFile);
    EXPECT_EQ(o->origin, "wss://stored.test");
    EXPECT_EQ(o->marker_copy, "") << "the stored copy is already stored";
    EXPECT_EQ(o->notes, c.note);

    // Without a stored copy the default origin is used, and the note about the program's marker is
    // still given.
    in.stored_marker = {};
    o = decide_server_origin(in);
    ASSERT_TRUE(o.ok());
    EXPECT_EQ(o->source, OriginSource::kDefault);
    EXPECT_EQ(o->origin, "https://default.test");
    EXPECT_EQ(o->notes, c.note);
  }
}

TEST_F(OriginDecision, PreviousProgramOnlyDuringHandOver) {
  const std::string marker = signed_for("wss://old.test");
  const std::string old_path = program("old", marker);
  OriginInputs in = inputs();
  const std::string new_path = program("new", "");
  in.program_path = new_path;
  in.previous_program_path = old_path;
  // The stored copy is unsigned, so it is refused with a note of its own.
  const std::string stored_unsigned = marker_with(payload_for("wss://s.test"), std::string(64, '\0'));
  in.stored_marker = stored_unsigned;

  // Without self_update_child the previous program's marker is not consulted, so the default is
  // used.
  auto o = decide_server_origin(in);
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->source, OriginSource::kDefault);
  EXPECT_EQ(o->notes, "注意: 状态文件里存的内嵌标记（没有签名）没有签名，发布版不认，已忽略\n");

  // As a self-update child the old program's valid marker is used, ahead of the refused stored
  // copy and the default, and its bytes become marker_copy.
  in.self_update_child = true;
  o = decide_server_origin(in);
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->source, OriginSource::kPreviousProgram);
  EXPECT_EQ(o->origin, "wss://old.test");
  EXPECT_EQ(o->marker_copy, marker);
  EXPECT_EQ(origin_source_name(o->source, o->signature_valid),
            "旧版本（-su-old）末尾的内嵌标记（签名有效）");
}

TEST_F(OriginDecision, NoSourceAtAll) {
  OriginInputs in = inputs();
  // With no default and no program or stored marker the result is still ok, but with kNone and an
  // empty origin.
  in.default_origin = {};
  auto o = decide_server_origin(in);
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->source, OriginSource::kNone);
  EXPECT_EQ(o->origin, "");
  EXPECT_EQ(origin_source_name(o->source, false), "没有");
}

TEST_F(OriginDecision, ServerFlagNeedsATrustedOrigin) {
  const std::string stored = signed_for("wss://stored.test/ws/agent");
  const std::string stored_unsigned =
      marker_with(payload_for("wss://stored.test"), std::string(64, '\0'));
  struct Case {
    const char* flag;
    std::string stored;
    bool accepted;
    OriginSource source;
    const char* origin;
  };
  // A server flag is accepted only when it is the same origin as the default or a validly signed
  // stored marker; the default case reports the default's own text, the stored case keeps the
  // flag's path. Another host, another scheme or an unsigned stored marker is refused, even though
  // the program's marker always names the flag itself.
  const Case cases[] = {
      {"https://DEFAULT.test:443", "", true, OriginSource::kDefault, "https://default.test"},
      {"https://default.test.", "", true, OriginSource::kDefault, "https://default.test"},
      {"https://other.test", "", false, OriginSource::kNone, ""},
      {"http://default.test", "", false, OriginSource::kNone, ""},
      {"wss://stored.test/elsewhere", stored, true, OriginSource::kStateFile,
       "wss://stored.test/elsewhere"},
      {"wss://stored.test", stored_unsigned, false, OriginSource::kNone, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag);
    OriginInputs in = inputs();
    in.server_flag = c.flag;
    in.stored_marker = c.stored;
    const std::string path = program("p", signed_for(c.flag));  // never trusted for -server
    in.program_path = path;
    auto o = decide_server_origin(in);
    ASSERT_EQ(o.ok(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(o.message(), kServerFlagRefused);
      continue;
    }
    EXPECT_TRUE(o->from_server_flag);
    EXPECT_EQ(o->source, c.source);
    EXPECT_EQ(o->origin, c.origin);
  }
}

TEST_F(OriginDecision, ServerFlagMatchesPreviousProgramFirst) {
  OriginInputs in = inputs();
  const std::string marker = signed_for("wss://old.test");
  in.self_update_child = true;
  const std::string old_path = program("old", marker);
  in.previous_program_path = old_path;
  const std::string stored = signed_for("wss://old.test");
  in.stored_marker = stored;
  in.server_flag = "wss://old.test";
  // The previous program and the stored copy name the same origin, and the previous program is
  // reported as the source with its own bytes as marker_copy.
  auto o = decide_server_origin(in);
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->source, OriginSource::kPreviousProgram);
  EXPECT_EQ(o->marker_copy, marker);
}

}  // namespace
}  // namespace tolvex
