/*
 * Feeds parse_page_request whole, cut-off and malformed raw HTTP requests and checks its verdict:
 * complete, incomplete, bad request or method not allowed. The table pins the size limits and
 * refusals the parser enforces, the fields test checks what a complete parse stores, and the
 * prefix test checks that a partial read is only ever incomplete.
 */
#include "localweb/page_request.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvex {
namespace {

// Default Host header line; requests built with it are complete unless a case changes something
// else.
constexpr const char* kHost = "Host: 127.6.6.6:4000\r\n";

// Ends the header block with the blank line, so by default the result is a complete GET.
std::string get(const std::string& target, const std::string& headers = kHost) {
  return "GET " + target + " HTTP/1.1\r\n" + headers + "\r\n";
}

// Always targets /t/claim with a Content-Length equal to the body size; extra header lines go
// before the length.
std::string post(const std::string& body, const std::string& extra = "") {
  return "POST /t/claim HTTP/1.1\r\n" + std::string(kHost) + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct Case {
  const char* name;
  std::string input;
  PageParse expected;
};

TEST(PageRequestTest, Table) {
  // "/" plus 2047 bytes is a 2048-byte target, the longest accepted; "/" plus 2048 is refused.
  const std::string long_target(2048 - 1, 'a');
  const std::string too_long_target(2048, 'a');
  std::string many_headers;
  // These 63 lines plus Host make 64 header lines, the most accepted; one more is refused.
  for (int i = 0; i < 63; ++i) many_headers += "X-A" + std::to_string(i) + ": v\r\n";
  // Beyond the named cases: a bad byte is refused before the line end arrives, so a broken request
  // fails at once instead of waiting; known uppercase methods other than GET and POST get
  // method-not-allowed, other method words bad request; a duplicate Host, Origin or Content-Length
  // is refused; Transfer-Encoding is refused outright; a GET may only carry length 0; a POST needs
  // a length of at most six digits and at most 2048.
  const Case cases[] = {
      {"plain get", get("/"), PageParse::kComplete},
      {"http/1.0", "GET / HTTP/1.0\r\nHost: h\r\n\r\n", PageParse::kComplete},
      {"post with body", post("code=1"), PageParse::kComplete},
      {"post empty body", post(""), PageParse::kComplete},
      {"half a request line", "GET /abc", PageParse::kIncomplete},
      {"line ends in CR only so far", "GET / HTTP/1.1\r", PageParse::kIncomplete},
      {"headers not ended", "GET / HTTP/1.1\r\nHost: x\r\n", PageParse::kIncomplete},
      {"body short", post("code=1").substr(0, post("code=1").size() - 1), PageParse::kIncomplete},
      {"target 2048 bytes", get("/" + long_target), PageParse::kComplete},
      {"target 2049 bytes", get("/" + too_long_target), PageParse::kBadRequest},
      {"control byte before line end", "GET /\x01", PageParse::kBadRequest},
      {"high byte in target", get("/\xC3\xA9"), PageParse::kBadRequest},
      {"no line end within 2068", std::string(2068, 'A'), PageParse::kBadRequest},
      {"lower-case method", get("/").replace(0, 3, "get"), PageParse::kBadRequest},
      {"PUT", "PUT / HTTP/1.1\r\nHost: h\r\n\r\n", PageParse::kMethodNotAllowed},
      {"DELETE", "DELETE / HTTP/1.1\r\n", PageParse::kMethodNotAllowed},
      {"8-letter method", "PROPFIND / HTTP/1.1\r\n", PageParse::kBadRequest},
      {"version 2", "GET / HTTP/2.0\r\n", PageParse::kBadRequest},
      {"target without slash", "GET x HTTP/1.1\r\n", PageParse::kBadRequest},
      {"two spaces", "GET  / HTTP/1.1\r\n", PageParse::kBadRequest},
      {"no host", "GET / HTTP/1.1\r\n\r\n", PageParse::kBadRequest},
      {"second host", get("/", std::string(kHost) + kHost), PageParse::kBadRequest},
      {"host case-insensitive name", get("/", "hOsT: a\r\n"), PageParse::kComplete},
      {"host 127 bytes", get("/", "Host: " + std::string(127, 'h') + "\r\n"), PageParse::kComplete},
      {"host 128 bytes", get("/", "Host: " + std::string(128, 'h') + "\r\n"), PageParse::kBadRequest},
      {"origin 256 bytes", get("/", std::string(kHost) + "Origin: " + std::string(256, 'o') + "\r\n"),
       PageParse::kBadRequest},
      {"second origin", get("/", std::string(kHost) + "Origin: a\r\nOrigin: a\r\n"), PageParse::kBadRequest},
      {"content-type 80 bytes", post("", "Content-Type: " + std::string(80, 'c') + "\r\n"),
       PageParse::kBadRequest},
      {"continuation line", get("/", std::string(kHost) + " folded\r\n"), PageParse::kBadRequest},
      {"tab-started line", get("/", std::string(kHost) + "\tfolded\r\n"), PageParse::kBadRequest},
      {"bad name byte", get("/", std::string(kHost) + "X Y: 1\r\n"), PageParse::kBadRequest},
      {"empty name", get("/", std::string(kHost) + ": 1\r\n"), PageParse::kBadRequest},
      {"no colon", get("/", std::string(kHost) + "NoColon\r\n"), PageParse::kBadRequest},
      {"bare LF in header", get("/", std::string(kHost) + "X: a\nb\r\n"), PageParse::kBadRequest},
      {"DEL in header", get("/", std::string(kHost) + "X: a\x7F\r\n"), PageParse::kBadRequest},
      {"tab in value", get("/", std::string(kHost) + "X: a\tb\r\n"), PageParse::kComplete},
      {"bad byte before header end", "GET / HTTP/1.1\r\nX: \x01", PageParse::kBadRequest},
      {"transfer-encoding", get("/", std::string(kHost) + "Transfer-Encoding: chunked\r\n"),
       PageParse::kBadRequest},
      {"64 header lines", get("/", std::string(kHost) + many_headers), PageParse::kComplete},
      {"65 header lines", get("/", std::string(kHost) + many_headers + "X-Z: v\r\n"), PageParse::kBadRequest},
      {"header area over 8192", get("/", std::string(kHost) + "X: " + std::string(8200, 'v') + "\r\n"),
       PageParse::kBadRequest},
      {"get with body", get("/", std::string(kHost) + "Content-Length: 1\r\n"), PageParse::kBadRequest},
      {"get with zero length", get("/", std::string(kHost) + "Content-Length: 0\r\n"), PageParse::kComplete},
      {"post without length", "POST /t/claim HTTP/1.1\r\nHost: h\r\n\r\n", PageParse::kBadRequest},
      {"length 2049", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 2049\r\n\r\n", PageParse::kBadRequest},
      {"length 7 digits", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0000001\r\n\r\n", PageParse::kBadRequest},
      {"length not digits", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n", PageParse::kBadRequest},
      {"length twice", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx",
       PageParse::kBadRequest},
  };
  for (const Case& c : cases) {
    // A fresh request per case, so fields left by an earlier parse cannot leak into the next.
    PageRequest request;
    EXPECT_EQ(parse_page_request(c.input, request), c.expected) << c.name;
  }
}

// Header names match in any case, the Host value loses its leading tab and space and its trailing
// space, the target keeps its query, and the body is cut to the 6 bytes Content-Length gives.
TEST(PageRequestTest, FieldsAreTakenTrimmedAndBodyCut) {
  PageRequest r;
  const std::string text =
      "POST /tok/decide?x=1 HTTP/1.1\r\nhost: \t127.6.6.6:9 \r\nOrigin: http://a\r\n"
      "REFERER: http://a/tok/\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 6\r\n\r\naccept--ignored";
  ASSERT_EQ(parse_page_request(text, r), PageParse::kComplete);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/tok/decide?x=1");
  EXPECT_EQ(r.host, "127.6.6.6:9");
  EXPECT_EQ(r.origin, "http://a");
  EXPECT_EQ(r.referer, "http://a/tok/");
  EXPECT_EQ(r.content_type, "application/x-www-form-urlencoded");
  EXPECT_EQ(r.content_length, 6u);
  EXPECT_EQ(r.body, "accept");
}

// Every prefix of a good request is only incomplete, never refused: the
// worker parses after each read, wherever the read happened to stop.
TEST(PageRequestTest, PrefixesOfGoodRequestsWait) {
  // n runs from 0, the empty input, to one byte short of the full request.
  for (const std::string& full : {get("/a?b"), post("code=123+456+789", "Origin: http://x\r\n")}) {
    for (size_t n = 0; n < full.size(); ++n) {
      PageRequest r;
      EXPECT_EQ(parse_page_request(std::string_view(full).substr(0, n), r), PageParse::kIncomplete)
          << n << ": " << full.substr(0, n);
    }
  }
}

}  // namespace
}  // namespace tolvex
