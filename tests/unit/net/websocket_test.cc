// WebSocket framing and handshake text: frame headers and masking, the frame
// reader with fragmentation, control frames and limits, the accept value and
// the key-refusal rules.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "net/websocket_frame.h"
#include "net/websocket_handshake.h"

namespace tolvex {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string text_of(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// A frame as a server would send it: unmasked unless a key is given.
Bytes server_frame(uint8_t first_byte, const Bytes& payload, const uint8_t* mask = nullptr) {
  Bytes f{first_byte};
  const uint8_t mask_bit = mask ? 0x80 : 0;
  const size_t n = payload.size();
  if (n < 126) {
    f.push_back(mask_bit | uint8_t(n));
  } else if (n < 65536) {
    f.insert(f.end(), {uint8_t(mask_bit | 126), uint8_t(n >> 8), uint8_t(n)});
  } else {
    f.push_back(mask_bit | 127);
    for (int i = 7; i >= 0; --i) f.push_back(uint8_t(uint64_t(n) >> (8 * i)));
  }
  if (mask) f.insert(f.end(), mask, mask + 4);
  for (size_t i = 0; i < n; ++i) f.push_back(mask ? payload[i] ^ mask[i % 4] : payload[i]);
  return f;
}

Bytes header_only_64(uint8_t first_byte, uint64_t length) {
  Bytes f{first_byte, 127};
  for (int i = 7; i >= 0; --i) f.push_back(uint8_t(length >> (8 * i)));
  return f;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Feeds a buffer to a reader the way ws_read does and records each event.
struct Feed {
  WsFrameReader reader;
  Bytes buffer;
  size_t pos = 0;

  WsEvent next() {
    size_t consumed = 0;
    WsEvent e = reader.next(std::span<uint8_t>(buffer.data() + pos, buffer.size() - pos), &consumed);
    pos += consumed;
    return e;
  }
  // Events until one that is not kNothing/kPing, collecting ping payloads.
  WsEvent until_result(std::vector<std::string>* pings = nullptr) {
    for (;;) {
      WsEvent e = next();
      if (e.kind == WsEvent::kPing && pings) pings->push_back(text_of(e.payload));
      if (e.kind != WsEvent::kNothing && e.kind != WsEvent::kPing) return e;
    }
  }
};

// --- building frames ---

TEST(WsFrameHeader, LengthForms) {
  const uint8_t mask[4] = {0xA1, 0xB2, 0xC3, 0xD4};
  struct Case {
    uint64_t length;
    Bytes expected;
  };
  const Case cases[] = {
      {0, {0x81, 0x80, 0xA1, 0xB2, 0xC3, 0xD4}},
      {125, {0x81, 0x80 | 125, 0xA1, 0xB2, 0xC3, 0xD4}},
      {126, {0x81, 0x80 | 126, 0x00, 0x7E, 0xA1, 0xB2, 0xC3, 0xD4}},
      {65535, {0x81, 0x80 | 126, 0xFF, 0xFF, 0xA1, 0xB2, 0xC3, 0xD4}},
      {65536, {0x81, 0xFF, 0, 0, 0, 0, 0, 1, 0, 0, 0xA1, 0xB2, 0xC3, 0xD4}},
      {67108864, {0x81, 0xFF, 0, 0, 0, 0, 4, 0, 0, 0, 0xA1, 0xB2, 0xC3, 0xD4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    uint8_t out[kWsMaxFrameHeader];
    size_t n = ws_build_frame_header(kWsText, c.length, mask, out);
    EXPECT_EQ(Bytes(out, out + n), c.expected);
  }
  uint8_t out[kWsMaxFrameHeader];
  ws_build_frame_header(kWsPong, 3, mask, out);
  EXPECT_EQ(out[0], 0x8A);
}

TEST(WsMask, MatchesBytewiseMaskingAtEveryOffset) {
  const uint8_t mask[4] = {0x12, 0x34, 0x56, 0x78};
  Bytes plain(67);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = uint8_t(i * 7 + 1);
  for (size_t start = 0; start < 9; ++start) {
    for (size_t len = 0; start + len <= plain.size(); len += 5) {
      Bytes data(plain.begin() + long(start), plain.begin() + long(start + len));
      ws_mask(data.data(), data.size(), mask, start);
      for (size_t i = 0; i < len; ++i) {
        ASSERT_EQ(data[i], plain[start + i] ^ mask[(start + i) % 4]) << start << "+" << i;
      }
    }
  }
}

// --- reading frames ---

TEST(WsFrameReader, SingleFramesOfEachLengthForm) {
  const uint8_t mask[4] = {1, 2, 3, 4};
  for (size_t n : {size_t(0), size_t(125), size_t(126), size_t(65535), size_t(65536),
                   size_t(kWsMaxIncomingMessage)}) {
    for (bool masked : {false, true}) {
      SCOPED_TRACE(std::to_string(n) + (masked ? " masked" : ""));
      Bytes payload(n);
      for (size_t i = 0; i < n; ++i) payload[i] = uint8_t(i % 251);
      Feed f;
      f.buffer = server_frame(0x82, payload, masked ? mask : nullptr);
      WsEvent e = f.next();
      ASSERT_EQ(e.kind, WsEvent::kMessage) << e.error;
      EXPECT_EQ(e.opcode, kWsBinary);
      EXPECT_TRUE(std::equal(e.payload.begin(), e.payload.end(), payload.begin(), payload.end()));
      EXPECT_EQ(f.pos, f.buffer.size());
      // A single-frame message is not copied: it points into the input.
      if (n > 0) {
        EXPECT_GE(e.payload.data(), f.buffer.data());
        EXPECT_LT(e.payload.data(), f.buffer.data() + f.buffer.size());
      }
    }
  }
}

TEST(WsFrameReader, WaitsForWholeFrameByteByByte) {
  const uint8_t mask[4] = {9, 8, 7, 6};
  const Bytes whole = server_frame(0x81, bytes_of(std::string(300, 'x')), mask);
  Feed f;
  for (size_t i = 0; i < whole.size(); ++i) {
    f.buffer.assign(whole.begin(), whole.begin() + long(i));
    ASSERT_EQ(f.next().kind, WsEvent::kNeedMore) << "after " << i << " bytes";
    ASSERT_EQ(f.pos, 0u);
  }
  f.buffer = whole;
  WsEvent e = f.next();
  ASSERT_EQ(e.kind, WsEvent::kMessage);
  EXPECT_EQ(text_of(e.payload), std::string(300, 'x'));
}

TEST(WsFrameReader, FragmentedMessageWithPingBetweenFragments) {
  Feed f;
  f.buffer = concat({server_frame(0x01, bytes_of("Hel")), server_frame(0x89, bytes_of("p1")),
                     server_frame(0x00, bytes_of("lo, ")), server_frame(0x80, bytes_of("world")),
                     server_frame(0x82, bytes_of("next"))});
  std::vector<std::string> pings;
  WsEvent e = f.until_result(&pings);
  ASSERT_EQ(e.kind, WsEvent::kMessage) << e.error;
  EXPECT_EQ(e.opcode, kWsText);
  EXPECT_EQ(text_of(e.payload), "Hello, world");
  EXPECT_EQ(pings, std::vector<std::string>{"p1"});
  EXPECT_FALSE(f.reader.in_message());
  e = f.until_result();
  ASSERT_EQ(e.kind, WsEvent::kMessage);
  EXPECT_EQ(text_of(e.payload), "next");
}

TEST(WsFrameReader, Refusals) {
  const Bytes big_control(126, 'p');
  struct Case {
    const char* what;
    Bytes input;
    const char* error;
  };
  const Case cases[] = {
      {"continuation without a message", server_frame(0x80, bytes_of("x")),
       "websocket: bad fragmentation"},
      {"text inside a fragmented message",
       concat({server_frame(0x01, bytes_of("a")), server_frame(0x81, bytes_of("b"))}),
       "websocket: bad fragmentation"},
      {"binary inside a fragmented message",
       concat({server_frame(0x02, bytes_of("a")), server_frame(0x02, bytes_of("b"))}),
       "websocket: bad fragmentation"},
      {"opcode 3", server_frame(0x83, bytes_of("x")), "websocket: unknown opcode"},
      {"opcode 7", server_frame(0x87, {}), "websocket: unknown opcode"},
      {"RSV1", server_frame(0xC1, bytes_of("x")), "websocket: unexpected reserved bits"},
      {"RSV3 on a ping", server_frame(0x99, {}), "websocket: unexpected reserved bits"},
      {"ping of 126 bytes", server_frame(0x89, big_control), "websocket: bad control frame"},
      {"close of 126 bytes", server_frame(0x88, big_control), "websocket: bad control frame"},
      {"ping without FIN", server_frame(0x09, bytes_of("x")), "websocket: bad control frame"},
      {"64-bit length of 5 MiB, no payload yet", header_only_64(0x82, 5u << 20),
       "websocket: read limit exceeded"},
      {"64-bit length 4 MiB + 1", header_only_64(0x81, kWsMaxIncomingMessage + 1),
       "websocket: read limit exceeded"},
      {"64-bit length with the top bit", header_only_64(0x81, uint64_t(1) << 63),
       "websocket: read limit exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Feed f;
    f.buffer = c.input;
    WsEvent e = f.until_result();
    ASSERT_EQ(e.kind, WsEvent::kError);
    EXPECT_EQ(e.error, c.error);
  }
}

TEST(WsFrameReader, ControlFramesUpTo125BytesPass) {
  Feed f;
  const Bytes payload(125, 'q');
  f.buffer = concat({server_frame(0x89, payload), server_frame(0x8A, bytes_of("pong")),
                     server_frame(0x8B, {}), server_frame(0x8F, {})});
  WsEvent e = f.next();
  ASSERT_EQ(e.kind, WsEvent::kPing);
  EXPECT_EQ(text_of(e.payload), std::string(125, 'q'));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(f.next().kind, WsEvent::kNothing);
  EXPECT_EQ(f.pos, f.buffer.size());
}

TEST(WsFrameReader, ReassembledMessageLimit) {
  const Bytes chunk(1 << 20, 'z');
  Feed f;
  f.buffer = concat({server_frame(0x01, chunk), server_frame(0x00, chunk), server_frame(0x00, chunk),
                     server_frame(0x00, chunk), server_frame(0x80, {})});
  WsEvent e = f.until_result();
  ASSERT_EQ(e.kind, WsEvent::kMessage) << e.error;
  EXPECT_EQ(e.payload.size(), kWsMaxIncomingMessage);

  f.buffer = concat({server_frame(0x01, chunk), server_frame(0x00, chunk), server_frame(0x00, chunk),
                     server_frame(0x00, chunk), server_frame(0x80, bytes_of("!"))});
  f.pos = 0;
  e = f.until_result();
  ASSERT_EQ(e.kind, WsEvent::kError);
  EXPECT_EQ(e.error, "websocket: read limit exceeded");
}

TEST(WsFrameReader, ReleaseForgetsMessageInProgress) {
  Feed f;
  f.buffer = server_frame(0x01, bytes_of("part"));
  EXPECT_EQ(f.next().kind, WsEvent::kNothing);
  EXPECT_TRUE(f.reader.in_message());
  f.reader.release();
  EXPECT_FALSE(f.reader.in_message());
  f.buffer = server_frame(0x81, bytes_of("whole"));
  f.pos = 0;
  WsEvent e = f.next();
  ASSERT_EQ(e.kind, WsEvent::kMessage);
  EXPECT_EQ(text_of(e.payload), "whole");
}

TEST(WsFrameReader, CloseFrames) {
  struct Case {
    Bytes payload;
    int code;
    bool had_code;
    int answer;  // never a code that only stands for a local condition
    const char* message;
  };
  const Case cases[] = {
      {{0x03, 0xE8, 'b', 'y', 'e'}, 1000, true, 1000, "websocket: close 1000 (normal): bye"},
      {{0x0F, 0xAA}, 4010, true, 4010, "websocket: close 4010 (device deleted)"},
      {{}, 1005, false, 1000, "websocket: close 1005 (no status)"},
      {{0x03}, 1005, false, 1000, "websocket: close 1005 (no status)"},
      {{0x03, 0xEC}, 1004, true, 1004, "websocket: close 1004"},
      {{0x03, 0xF2, 'x'}, 1010, true, 1010, "websocket: close 1010: x"},
      {{0x03, 0xF3}, 1011, true, 1011, "websocket: close 1011 (internal server error)"},
      {{0x0B, 0xB8, 'o', 'k'}, 3000, true, 3000, "websocket: close 3000: ok"},
      {{0x03, 0xED}, 1005, true, 1000, "websocket: close 1005 (no status)"},
      {{0x03, 0xEE, 'x'}, 1006, true, 1000, "websocket: close 1006 (abnormal closure): x"},
      {{0x03, 0xF7}, 1015, true, 1000, "websocket: close 1015"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Feed f;
    f.buffer = server_frame(0x88, c.payload);
    WsEvent e = f.next();
    ASSERT_EQ(e.kind, WsEvent::kClose);
    EXPECT_EQ(e.close_code, c.code);
    EXPECT_EQ(e.close_had_code, c.had_code);
    EXPECT_EQ(e.close_answer_code, c.answer);
    EXPECT_EQ(e.error, c.message);
  }
}

TEST(WsCloseCodeName, Table) {
  const std::pair<int, const char*> cases[] = {
      {1000, " (normal)"},           {1001, " (going away)"},
      {1002, " (protocol error)"},   {1003, " (unsupported data)"},
      {1005, " (no status)"},        {1006, " (abnormal closure)"},
      {1007, " (invalid payload data)"}, {1008, " (policy violation)"},
      {1009, " (message too big)"},  {1011, " (internal server error)"},
      {1012, " (service restart)"},  {1013, " (try again later)"},
      {4010, " (device deleted)"},   {1004, ""},
      {1010, ""},                    {0, ""},
  };
  for (const auto& [code, name] : cases) EXPECT_EQ(ws_close_code_name(code), name) << code;
}

// --- handshake text ---

TEST(WsHandshake, AcceptValueAndRequest) {
  // The example of RFC 6455, section 1.3.
  EXPECT_EQ(ws_expected_accept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  const uint8_t sixteen[16] = {'t', 'h', 'e', ' ', 's', 'a', 'm', 'p',
                               'l', 'e', ' ', 'n', 'o', 'n', 'c', 'e'};
  EXPECT_EQ(ws_handshake_key(sixteen), "dGhlIHNhbXBsZSBub25jZQ==");
  EXPECT_EQ(ws_upgrade_request("/ws/agent?x=1", "h.test:8443", "KEY==", "tok"),
            "GET /ws/agent?x=1 HTTP/1.1\r\n"
            "Host: h.test:8443\r\n"
            "Upgrade: websocket\r\n"
            "Connection: Upgrade\r\n"
            "Sec-WebSocket-Key: KEY==\r\n"
            "Sec-WebSocket-Version: 13\r\n"
            "Authorization: Bearer tok\r\n"
            "\r\n");
}

TEST(WsHandshake, UpgradeHeaderChecks) {
  const std::string accept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
  auto header = [](const std::string& lines) {
    return "HTTP/1.1 101 Switching Protocols\r\n" + lines + "\r\n";
  };
  const std::string good_lines =
      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + accept + "\r\n";
  struct Case {
    const char* what;
    std::string header;
    bool ok;
  };
  const Case cases[] = {
      {"all three", header(good_lines), true},
      {"names and tokens in other case, tabs",
       header("upgrade:\tWebSocket\r\nCONNECTION: keep-alive, UPGRADE\r\nsec-websocket-accept: " +
              accept + "\r\n"),
       true},
      {"no accept", header("Upgrade: websocket\r\nConnection: Upgrade\r\n"), false},
      {"wrong accept",
       header("Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: x" + accept +
              "\r\n"),
       false},
      {"accept in other case",
       header("Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: S3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"),
       false},
      {"connection without upgrade",
       header("Upgrade: websocket\r\nConnection: keep-alive\r\nSec-WebSocket-Accept: " + accept +
              "\r\n"),
       false},
      {"upgrade to something else",
       header("Upgrade: h2c\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + accept + "\r\n"),
       false},
      {"lines after the blank line do not count",
       "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\n\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
           accept + "\r\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ws_upgrade_headers_ok(c.header, accept), c.ok);
  }
  // A digest that failed leaves nothing to compare with: an empty accept
  // line must not pass for it.
  EXPECT_FALSE(ws_upgrade_headers_ok(
      header("Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: \r\n"), ""));
}

TEST(WsHandshake, HeaderValueLookup) {
  const std::string long_value(200, 'v');
  const std::string h = "HTTP/1.1 401 Unauthorized\r\nX-Tolvex-Key-Reason: \t deleted \t\r\n"
                        "X-Long: " + long_value + "\r\nEmpty:\r\nx-dup: first\r\nX-Dup: second\r\n\r\n"
                        "X-After: body\r\n";
  EXPECT_EQ(ws_header_value(h, "x-tolvex-key-reason"), "deleted");
  EXPECT_EQ(ws_header_value(h, "X-Long"), std::string(127, 'v'));
  EXPECT_EQ(ws_header_value(h, "Empty"), "");
  EXPECT_EQ(ws_header_value(h, "X-Dup"), "first");
  EXPECT_EQ(ws_header_value(h, "X-After"), std::nullopt);
  EXPECT_EQ(ws_header_value(h, "HTTP/1.1 401 Unauthorized"), std::nullopt);
}

TEST(WsHandshake, KeyRejected) {
  const std::string json = "Content-Type: application/json; charset=utf-8\r\n";
  auto header = [](int status, const std::string& lines) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + lines + "\r\n";
  };
  struct Case {
    const char* what;
    int status;
    std::string header;
    std::string body;
    bool rejected;
  };
  const Case cases[] = {
      {"marker header 1", 401, header(401, "X-Tolvex-Key-Rejected: 1\r\n"), "", true},
      {"marker header 1 on 403", 403, header(403, "x-tolvex-key-rejected:  1 \r\n"), "", true},
      {"marker header 0 beats a JSON body", 401, header(401, "X-Tolvex-Key-Rejected: 0\r\n" + json),
       R"({"error":"bad key"})", false},
      {"marker header true is not 1", 401, header(401, "X-Tolvex-Key-Rejected: true\r\n"), "", false},
      {"JSON body with a string error", 403, header(403, json), R"({"error":"invalid key"})", true},
      {"JSON type in upper case", 401, header(401, "Content-Type: APPLICATION/JSON\r\n"),
       "\r\n {\"error\":\"x\"} \n", true},
      {"chunked JSON body", 401, header(401, json + "Transfer-Encoding: chunked\r\n"),
       "13\r\n{\"error\":\"denied\"}\r\n0\r\n\r\n", true},
      {"error is not a string", 401, header(401, json), R"({"error":401})", false},
      {"no error member", 401, header(401, json), R"({"message":"x"})", false},
      {"text outside the object", 401, header(401, json), R"(oops {"error":"x"})", false},
      {"not JSON between the braces", 401, header(401, json), R"({"error":"x",})", false},
      {"JSON body without a content type", 401, header(401, ""), R"({"error":"x"})", false},
      {"HTML body from an intermediary", 401, header(401, "Content-Type: text/html\r\n"),
       "<html><body>401 Authorization Required</body></html>", false},
      {"JSON type, empty body", 401, header(401, json), "", false},
      {"other status", 500, header(500, "X-Tolvex-Key-Rejected: 1\r\n" + json),
       R"({"error":"x"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ws_key_rejected(c.status, c.header, c.body), c.rejected);
  }
  EXPECT_TRUE(ws_key_reason_deleted(header(401, "X-Tolvex-Key-Reason: Deleted\r\n")));
  EXPECT_FALSE(ws_key_reason_deleted(header(401, "X-Tolvex-Key-Reason: revoked\r\n")));
  EXPECT_FALSE(ws_key_reason_deleted(header(401, "")));
}

}  // namespace
}  // namespace tolvex
