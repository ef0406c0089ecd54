// The response readers over bytes from memory: every limit on both sides of
// its edge, every refusal text, and deadlines and cancellation on a fake
// clock.
#include "net/http_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "support/fake_clock.h"

namespace tolvex {
namespace {

using testing::FakeClock;

// How a MemorySource behaves once its bytes are used up. kClean and kCut return 0 bytes, an end
// reported as clean or not. kHang reports would_block with nothing read.
enum class End { kClean, kCut, kHang };

// Hands out the bytes `slice` at a time, then ends as told. Hanging, it
// moves the fake clock on by each read's time-out, as a real wait would.
class MemorySource final : public http_byte_source {
 public:
  MemorySource(std::string data, size_t slice, End end, FakeClock* clock)
      : data_(std::move(data)), slice_(slice), end_(end), clock_(clock) {}
  // Stores each read's time-out in last_timeout_ms, which the deadline tests use to see how long
  // the last wait slice was.
  Result<size_t> read(void* buf, size_t len, int64_t timeout_ms, bool* would_block) override {
    *would_block = false;
    ++reads;
    last_timeout_ms = timeout_ms;
    if (pos_ < data_.size()) {
      // Gives at most slice bytes per call, so a small slice splits lines and fields across reads.
      const size_t n = std::min({len, slice_, data_.size() - pos_});
      std::memcpy(buf, data_.data() + pos_, n);
      pos_ += n;
      return n;
    }
    if (end_ == End::kHang) {
      // Advancing by the whole time-out plays the part of a wait that got nothing, so deadlines on
      // the fake clock pass as they would in real use.
      if (clock_) clock_->advance(timeout_ms);
      *would_block = true;
    }
    // With would_block unset, a 0 here means the end of the stream.
    return size_t(0);
  }
  // A hang never ends the stream, so only kCut reports an unclean end.
  bool end_was_clean() const override { return end_ != End::kCut; }

  int reads = 0;
  int64_t last_timeout_ms = 0;

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t slice_;
  End end_;
  FakeClock* clock_;
};

struct Outcome {
  std::string error;  // empty on success
  int status = 0;
  std::string body;
  http_head head;
};

// Reads one answer with the API or the streaming limits and a 10000 ms deadline on a private fake
// clock. A limit of -1 puts no cap on the body. The first failure, of either the head or the body,
// becomes error.
Outcome read_response(const std::string& input, bool api, size_t slice, End end = End::kClean,
                      int64_t limit = -1) {
  FakeClock clock;
  MemorySource source(input, slice, end, &clock);
  http_wait wait;
  wait.clock = &clock;
  wait.deadline_ms = clock.monotonic_ms() + 10000;
  http_reader reader(source, api ? http_api_limits() : http_stream_limits(), wait);
  Outcome out;
  auto head = http_read_head(reader);
  if (!head.ok()) {
    out.error = head.message();
    return out;
  }
  out.status = head->status;
  out.head = *head;
  // The consumer appends every piece and never asks to stop.
  Status body = http_read_body(reader, *head, limit, [&](const uint8_t* data, size_t len, bool*) {
    out.body.append(reinterpret_cast<const char*>(data), len);
    return Status::Ok();
  });
  if (!body.ok()) out.error = body.message();
  return out;
}

// Builds n header lines named X-0, X-1 and so on, each with the value v.
std::string header_lines(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += "X-" + std::to_string(i) + ": v\r\n";
  return out;
}

// Builds n 100 Continue answers, each with a header line of its own, to put in front of a final
// answer.
std::string interim(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "HTTP/1.1 100 Continue\r\nX-I: " + std::to_string(i) + "\r\n\r\n";
  return out;
}

// A header of exactly `bytes` bytes counted with CR LF per line: the
// status line, padding lines of at most about 1000 bytes, the blank line.
std::string header_of_size(size_t bytes) {
  std::string head = "HTTP/1.1 200 OK\r\n";
  // Bytes left after the 17-byte status line and the 2-byte blank line. For 16384, that leaves
  // 16365: sixteen lines of 1000 bytes and one of 365.
  size_t left = bytes - head.size() - 2;
  for (int i = 0; left > 0; ++i) {
    // Taking 1000 only while more than 1020 remain keeps the last line long enough for its name
    // and CR LF, for the sizes used here.
    const size_t take = left > 1020 ? 1000 : left;
    const std::string name = "X-P" + std::to_string(i) + ": ";
    // The padding value is the line's size minus its name and CR LF, so each line is exactly take
    // bytes.
    head += name + std::string(take - name.size() - 2, 'p') + "\r\n";
    left -= take;
  }
  return head + "\r\n";
}

// Bits for the limit sets a case runs under; kBoth sets both.
enum Side { kApi = 1, kStream = 2, kBoth = 3 };

// One expectation per case. Status and body are checked only when error is empty. end sets how the
// source finishes, and limit sets the body cap, with -1 for none.
struct Case {
  const char* name;
  std::string input;
  int sides;
  std::string error;  // "" for success
  int status = 0;
  std::string body = {};
  End end = End::kClean;
  int64_t limit = -1;
};

// The refusal texts the reader returns, compared exactly.
const std::string kBadStatus = "服务器的回答格式不对（状态码）";
const std::string kNotHttp = "服务器的回答不是 HTTP";
const std::string kBadHeader = "服务器的回答格式不对（头）";
const std::string kControl = "服务器的回答格式不对（头里有控制字符）";
const std::string kHeaderTooLong = "服务器的回答格式不对（头太长）";
const std::string kLineTooLong = "服务器的回答格式不对（一行太长）";
const std::string kLength = "服务器的回答格式不对（Content-Length）";
const std::string kChunkSize = "服务器的回答格式不对（chunk 大小）";
const std::string kChunkEnd = "服务器的回答格式不对（chunk 结尾）";
const std::string kTrailer = "服务器的回答格式不对（trailer 太长）";
const std::string kIncomplete = "服务器的回答不完整（连接提前断了）";

// Cases mostly come in pairs on either side of a limit, one accepted and one refused. The API and
// streaming limit sets are tried separately wherever they differ.
std::vector<Case> cases() {
  // Most cases start with this status line.
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  // Sizes count CR LF. API lines of 2047 bytes pass and 2048 fail; streaming lines pass at 8703
  // and fail at 8704. The API allows 99 header lines and refuses 100; streaming allows 127 and
  // refuses 128. Content-Length may have 10 digits for the API and 18 for streaming, and chunk
  // sizes 8 and 15 hex digits. Chunk size lines must be under 80 bytes and trailers under 1023.
  // The API accepts no interim answer, streaming up to eight.
  return {
      {"length-delimited", ok + "Content-Length: 5\r\n\r\nhello", kBoth, "", 200, "hello"},
      {"bare LF lines and HTTP/1.0", "HTTP/1.0 201 Created\nContent-Length: 2\n\nhi", kBoth, "", 201, "hi"},
      {"status line without reason", "HTTP/1.1 404\r\nContent-Length: 0\r\n\r\n", kBoth, "", 404, ""},
      {"names ignore case, values lose blanks", ok + "CONTENT-length: \t 3 \t\r\n\r\nabc", kBoth, "", 200, "abc"},
      {"agreeing repeated lengths", ok + "Content-Length: 3\r\ncontent-length: 003\r\n\r\nabc", kBoth, "", 200,
       "abc"},
      {"chunked with extensions and trailer",
       ok + "Transfer-Encoding: Chunked\r\n\r\n4;name=x\r\nWiki\r\n5 \t\r\npedia\r\nE\r\n in\r\n\r\nchunks.\r\n"
            "0;last\r\nX-T: 1\r\n\r\n",
       kBoth, "", 200, "Wikipedia in\r\n\r\nchunks."},
      {"until the end of the stream", ok + "\r\nall of it", kBoth, "", 200, "all of it"},
      {"cut at the end of a body without length", ok + "\r\nall of it", kBoth, kIncomplete, 0, "", End::kCut},
      {"cut after a length-delimited body is fine", ok + "Content-Length: 2\r\n\r\nab", kBoth, "", 200, "ab",
       End::kCut},
      {"204 and 304 have no body", "HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n", kBoth, "", 204, ""},
      {"304", "HTTP/1.1 304 Not Modified\r\n\r\ntrailing", kBoth, "", 304, ""},
      // Status lines.
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", kBoth, kNotHttp},
      {"HTTP/2", "HTTP/2 200\r\n\r\n", kBoth, kNotHttp},
      {"two-digit code, API", "HTTP/1.1 20 OK\r\n\r\n", kApi, kBadStatus},
      {"two-digit code, streaming", "HTTP/1.1 20 OK\r\n\r\n", kStream, kNotHttp},
      {"HTTP/1.2", "HTTP/1.2 200 OK\r\n\r\n", kApi, kBadStatus},
      {"no space after the code", "HTTP/1.1 200OK\r\n\r\n", kStream, kNotHttp},
      {"code below 100", "HTTP/1.1 099 Low\r\n\r\n", kBoth, kBadStatus},
      {"interim answer, API", interim(1) + ok + "Content-Length: 0\r\n\r\n", kApi, kBadStatus},
      {"eight interim answers, streaming", interim(8) + ok + "Content-Length: 1\r\n\r\nz", kStream, "", 200, "z"},
      {"nine interim answers", interim(9) + ok + "Content-Length: 1\r\n\r\nz", kStream, kBadStatus},
      {"101", "HTTP/1.1 101 Switching Protocols\r\n\r\n" + ok + "\r\n", kStream, kBadStatus},
      {"100 then 206", interim(1) + "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-0/9\r\n"
                                    "Content-Length: 1\r\n\r\nq",
       kStream, "", 206, "q"},
      // Header lines.
      {"continuation line", ok + "A: 1\r\n folded\r\n\r\n", kBoth, kBadHeader},
      {"no colon", ok + "Broken\r\n\r\n", kBoth, kBadHeader},
      {"colon first", ok + ": v\r\n\r\n", kBoth, kBadHeader},
      {"control byte", ok + "A: x\x01y\r\n\r\n", kBoth, kControl},
      {"DEL", ok + "A: x\x7fy\r\n\r\n", kBoth, kControl},
      {"bare CR inside", ok + "A: x\ry\r\n\r\n", kBoth, kControl},
      {"tab is fine", ok + "A:\tx\ty\r\nContent-Length: 0\r\n\r\n", kBoth, "", 200, ""},
      {"NUL", ok + std::string("A: x\0y\r\n\r\n", 10), kBoth, "服务器的回答格式不对（里面有 NUL）"},
      {"99 header lines, API", ok + header_lines(98) + "Content-Length: 0\r\n\r\n", kApi, "", 200, ""},
      {"100 header lines, API", ok + header_lines(99) + "Content-Length: 0\r\n\r\n", kApi, kHeaderTooLong},
      {"127 header lines, streaming", ok + header_lines(126) + "Content-Length: 0\r\n\r\n", kStream, "", 200, ""},
      {"128 header lines, streaming", ok + header_lines(127) + "Content-Length: 0\r\n\r\n", kStream, kHeaderTooLong},
      {"line of 2047 bytes, API", ok + "A: " + std::string(2047 - 5, 'a') + "\r\n\r\n", kApi, "", 200, ""},
      {"line of 2048 bytes, API", ok + "A: " + std::string(2048 - 5, 'a') + "\r\n\r\n", kApi, kLineTooLong},
      {"line of 8703 bytes, streaming", ok + "A: " + std::string(8703 - 5, 'a') + "\r\n\r\n", kStream, "", 200, ""},
      {"line of 8704 bytes, streaming", ok + "A: " + std::string(8704 - 5, 'a') + "\r\n\r\n", kStream, kLineTooLong},
      {"end inside the header", ok + "A: 1\r\n", kBoth, kIncomplete},
      {"nothing at all", "", kBoth, kIncomplete},
      // Lengths and codings.
      {"10-digit length, API", ok + "Content-Length: 0000000003\r\n\r\nabc", kApi, "", 200, "abc"},
      {"11-digit length, API", ok + "Content-Length: 00000000003\r\n\r\nabc", kApi, kLength},
      {"18-digit length, streaming", ok + "Content-Length: 000000000000000003\r\n\r\nabc", kStream, "", 200, "abc"},
      {"19-digit length, streaming", ok + "Content-Length: 9223372036854775808\r\n\r\nabc", kStream, kLength},
      {"signed length", ok + "Content-Length: +3\r\n\r\nabc", kBoth, kLength},
      {"empty length", ok + "Content-Length:\r\n\r\n", kBoth, kLength},
      {"two numbers", ok + "Content-Length: 3, 3\r\n\r\nabc", kBoth, kLength},
      {"disagreeing lengths", ok + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", kBoth, kLength},
      {"length and chunked", ok + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       kBoth, "服务器的回答格式不对（Content-Length 和 chunked 同时出现）"},
      {"gzip coding", ok + "Transfer-Encoding: gzip, chunked\r\n\r\n", kBoth, "服务器的回答用了不认识的传输编码"},
      {"identity coding", ok + "Transfer-Encoding: identity\r\n\r\n", kBoth, "服务器的回答用了不认识的传输编码"},
      {"short body", ok + "Content-Length: 9\r\n\r\nabc", kBoth, kIncomplete},
      // Chunks.
      {"8 hex digits, API", ok + "Transfer-Encoding: chunked\r\n\r\n00000001\r\nx\r\n0\r\n\r\n", kApi, "", 200, "x"},
      {"9 hex digits, API", ok + "Transfer-Encoding: chunked\r\n\r\n000000001\r\nx\r\n0\r\n\r\n", kApi, kChunkSize},
      {"15 hex digits, streaming", ok + "Transfer-Encoding: chunked\r\n\r\n000000000000001\r\nx\r\n0\r\n\r\n", kStream,
       "", 200, "x"},
      {"16 hex digits, streaming", ok + "Transfer-Encoding: chunked\r\n\r\n0000000000000001\r\nx\r\n0\r\n\r\n",
       kStream, kChunkSize},
      {"empty size", ok + "Transfer-Encoding: chunked\r\n\r\n;ext\r\nx\r\n0\r\n\r\n", kBoth, kChunkSize},
      {"non-hex size", ok + "Transfer-Encoding: chunked\r\n\r\n1g\r\nx\r\n0\r\n\r\n", kBoth, kChunkSize},
      {"leading blank in size", ok + "Transfer-Encoding: chunked\r\n\r\n 1\r\nx\r\n0\r\n\r\n", kBoth, kChunkSize},
      {"size line of 79 bytes", ok + "Transfer-Encoding: chunked\r\n\r\n1;" + std::string(75, 'e') +
                                    "\r\nx\r\n0\r\n\r\n",
       kBoth, "", 200, "x"},
      {"size line of 80 bytes", ok + "Transfer-Encoding: chunked\r\n\r\n1;" + std::string(76, 'e') +
                                    "\r\nx\r\n0\r\n\r\n",
       kBoth, kChunkSize},
      {"chunk not ended by CR LF", ok + "Transfer-Encoding: chunked\r\n\r\n1\r\nxy\r\n0\r\n\r\n", kBoth, kChunkEnd},
      {"end inside a chunk", ok + "Transfer-Encoding: chunked\r\n\r\n9\r\nxy", kBoth, kIncomplete},
      {"end before the last chunk", ok + "Transfer-Encoding: chunked\r\n\r\n1\r\nx\r\n", kBoth, kIncomplete},
      {"trailer of 1022 bytes", ok + "Transfer-Encoding: chunked\r\n\r\n0\r\nT: " + std::string(1022 - 5, 't') +
                                    "\r\n\r\n",
       kBoth, "", 200, ""},
      {"trailer of 1023 bytes", ok + "Transfer-Encoding: chunked\r\n\r\n0\r\nT: " + std::string(1023 - 5, 't') +
                                    "\r\n\r\n",
       kBoth, kTrailer},
      {"trailer line of 1100 bytes", ok + "Transfer-Encoding: chunked\r\n\r\n0\r\nT: " +
                                          std::string(1100 - 5, 't') + "\r\n\r\n",
       kBoth, kTrailer},
      {"trailer over several lines", ok + "Transfer-Encoding: chunked\r\n\r\n0\r\n" + header_lines(130) + "\r\n",
       kBoth, kTrailer},
      // Body limits.
      {"length at the limit", ok + "Content-Length: 4\r\n\r\nabcd", kBoth, "", 200, "abcd", End::kClean, 4},
      {"length above the limit", ok + "Content-Length: 5\r\n\r\nabcde", kBoth, "服务器的回答太大", 0, "", End::kClean,
       4},
      {"a chunk above the limit", ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n0\r\n\r\n", kBoth,
       "服务器的回答太大", 0, "", End::kClean, 4},
      {"chunks adding up above the limit",
       ok + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", kBoth, "服务器的回答太大", 0, "",
       End::kClean, 4},
      {"unframed body above the limit", ok + "\r\nabcde", kBoth, "服务器的回答太大", 0, "", End::kClean, 4},
  };
}

void check(const Case& c, bool api, size_t slice) {
  // Each call builds its own source and clock, so cases share no state.
  const Outcome out = read_response(c.input, api, slice, c.end, c.limit);
  const std::string where = std::string(c.name) + (api ? " (API" : " (streaming") + ", slice " +
                            std::to_string(slice) + ")";
  // where names the case, the limit set and the slice in any failure message.
  EXPECT_EQ(out.error, c.error) << where;
  // Status and body mean something only when reading succeeded.
  if (c.error.empty()) {
    EXPECT_EQ(out.status, c.status) << where;
    EXPECT_EQ(out.body, c.body) << where;
  }
}

TEST(HttpReader, ResponsesAcrossEveryLimit) {
  std::vector<Case> all = cases();
  // Whole-header limits, counted with CR LF per line.
  all.push_back({"header of 16384 bytes, API", header_of_size(16384), kApi, "", 200, ""});
  // One byte over the API's 16384 is refused; the streaming pair below does the same at 32768.
  all.push_back({"header of 16385 bytes, API", header_of_size(16385), kApi, kHeaderTooLong});
  all.push_back({"header of 32768 bytes, streaming", header_of_size(32768), kStream, "", 200, ""});
  all.push_back({"header of 32769 bytes, streaming", header_of_size(32769), kStream, kHeaderTooLong});
  for (Case& c : all) {
    // A case with no side set is skipped.
    if (c.sides == 0) continue;
    // Slices of 1 byte, 7 bytes and 1 MiB. Every boundary falls between reads for some slice, and
    // with the largest the whole answer comes in one read.
    for (size_t slice : {size_t(1), size_t(7), size_t(1) << 20}) {
      if (c.sides & kApi) check(c, true, slice);
      if (c.sides & kStream) check(c, false, slice);
    }
  }
}

TEST(HttpReader, StreamingHeaderLimitCountsInterimAnswers) {
  // Each answer fits on its own; together they pass 32768 bytes, the bound
  // for the interim answers and the final one together.
  const std::string pad = "X-P: " + std::string(7990, 'p') + "\r\n";
  // Each pad line is 7997 bytes, so this interim answer is 16019 bytes and the final one 24029.
  // The final answer alone fits in 32768, but the two together, 40048 bytes, do not.
  const std::string interim_answer = "HTTP/1.1 100 Continue\r\n" + pad + pad + "\r\n";
  const std::string final_answer = "HTTP/1.1 200 OK\r\n" + pad + pad + pad + "Content-Length: 0\r\n\r\n";
  EXPECT_EQ(read_response(final_answer, false, 4096).error, "");
  EXPECT_EQ(read_response(interim_answer + final_answer, false, 4096).error, kHeaderTooLong);
}

TEST(HttpReader, KeepsTheHeadersTransfersNeed) {
  const std::string etag(300, 'e');
  const std::string range(200, 'r');
  const Outcome out = read_response("HTTP/1.1 302 Found\r\nETag: \"" + etag + "\"\r\nContent-Range: " + range +
                                        "\r\nLocation:  /next?x=1 \r\nContent-Length: 0\r\n\r\n",
                                    false, 1 << 20);
  ASSERT_EQ(out.error, "");
  // The ETag is cut to 255 bytes and Content-Range to 127. The Location value loses its
  // surrounding blanks.
  EXPECT_EQ(out.head.etag.size(), 255u);
  EXPECT_EQ(out.head.etag.substr(0, 2), "\"e");
  EXPECT_EQ(out.head.content_range, range.substr(0, 127));
  ASSERT_TRUE(out.head.location.has_value());
  EXPECT_EQ(*out.head.location, "/next?x=1");
  // A 302 with Content-Length 0 keeps that length in the head.
  EXPECT_EQ(out.head.content_length, 0);
}

struct TimedRead {
  std::string error;
  int64_t elapsed_ms;
  int64_t last_slice_ms;
};

// The source hands out sent 3 bytes at a time without moving the clock, then hangs, and each wait
// moves the clock by the time-out asked for. The deadline is one idle period when there is an idle
// time-out, else the fixed time. The cancel flag, when given, is never raised.
TimedRead read_hanging(const std::string& sent, int64_t idle_ms, int64_t fixed_ms, bool with_cancel) {
  FakeClock clock;
  MemorySource source(sent, 3, End::kHang, &clock);
  std::atomic<bool> cancel{false};
  http_wait wait;
  wait.clock = &clock;
  wait.idle_timeout_ms = idle_ms;
  wait.deadline_ms = clock.monotonic_ms() + (idle_ms > 0 ? idle_ms : fixed_ms);
  wait.cancel_flag = with_cancel ? &cancel : nullptr;
  const int64_t start = clock.monotonic_ms();
  http_reader reader(source, http_stream_limits(), wait);
  auto head = http_read_head(reader);
  Status st = head.ok() ? http_read_body(reader, *head, -1, [](const uint8_t*, size_t, bool*) { return Status::Ok(); })
                        : head.status();
  // elapsed is the fake time from start to the failure, and last_slice_ms is the time-out of the
  // final read.
  return {st.message(), clock.monotonic_ms() - start, source.last_timeout_ms};
}

TEST(HttpReader, DeadlinesOnTheClock) {
  // A fixed deadline runs from the start; the slice is 2000 ms without a
  // cancel flag and 200 ms with one, and never longer than the time left.
  TimedRead fixed = read_hanging("HTTP/1.1 200 OK\r\n", 0, 4500, false);
  EXPECT_EQ(fixed.error, "等服务器回答超时");
  EXPECT_EQ(fixed.elapsed_ms, 4500);
  // 4500 ms in slices of 2000: 2000, 2000, then the remaining 500.
  EXPECT_EQ(fixed.last_slice_ms, 500);
  TimedRead sliced = read_hanging("HTTP/1.1 200 OK\r\n", 0, 4500, true);
  EXPECT_EQ(sliced.elapsed_ms, 4500);
  // In slices of 200, twenty-two of them reach 4400, and the last one gets the remaining 100.
  EXPECT_EQ(sliced.last_slice_ms, 100);
  // An idle time-out is renewed by bytes: the body trickles in 3 bytes per
  // read, then stops, and the reader gives up one idle period later.
  TimedRead idle = read_hanging("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(60, 'b'), 3000, 0,
                                true);
  EXPECT_EQ(idle.error, "等服务器回答超时");
  // The 60 body bytes take no fake time, so the whole wait is the one idle period after the last
  // byte.
  EXPECT_EQ(idle.elapsed_ms, 3000);
}

TEST(HttpReader, CancelFlagAndCallbackStopTheRead) {
  for (bool use_callback : {false, true}) {
    FakeClock clock;
    MemorySource source("HTTP/1.1 200 OK\r\n", 100, End::kHang, &clock);
    std::atomic<bool> flag{false};
    int asked = 0;
    // Answers true on its third call, so the callback case keeps waiting until the third check.
    http_cancel callback = [&] { return ++asked >= 3; };
    http_wait wait;
    wait.clock = &clock;
    wait.deadline_ms = clock.monotonic_ms() + 60000;
    wait.cancel_flag = use_callback ? nullptr : &flag;
    wait.cancel = use_callback ? &callback : nullptr;
    // The flag is already up before reading begins.
    if (!use_callback) flag = true;
    http_reader reader(source, http_stream_limits(), wait);
    auto head = http_read_head(reader);
    ASSERT_FALSE(head.ok());
    EXPECT_EQ(head.message(), "已取消");
    EXPECT_EQ(head.code(), kHttpErrCancelled);
    EXPECT_LT(clock.monotonic_ms() - 1'000'000, 1000) << "noticed within a few slices";
  }
}

TEST(HttpReader, ReadErrorsCarryTheStreamText) {
  class Failing final : public http_byte_source {
   public:
    // Every read fails, and the reader must put its own prefix in front of the stream's text.
    Result<size_t> read(void*, size_t, int64_t, bool*) override { return Error{"read: connection reset by peer", 0}; }
  } failing;
  FakeClock clock;
  http_wait wait;
  wait.clock = &clock;
  wait.deadline_ms = clock.monotonic_ms() + 1000;
  http_reader reader(failing, http_api_limits(), wait);
  auto head = http_read_head(reader);
  ASSERT_FALSE(head.ok());
  EXPECT_EQ(head.message(), "读服务器的回答时出错: read: connection reset by peer");
}

TEST(HttpReader, ConsumerCanStopEarly) {
  FakeClock clock;
  // 100000 body bytes in 4096-byte reads, far more than the consumer wants.
  MemorySource source("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'x'), 4096,
                      End::kClean, &clock);
  http_wait wait;
  wait.clock = &clock;
  wait.deadline_ms = clock.monotonic_ms() + 1000;
  http_reader reader(source, http_stream_limits(), wait);
  auto head = http_read_head(reader);
  ASSERT_TRUE(head.ok());
  size_t seen = 0;
  Status st = http_read_body(reader, *head, -1, [&](const uint8_t*, size_t len, bool* stop) {
    // stop is raised once more than 10000 bytes were seen. If each 4096-byte read reaches the
    // consumer whole, that happens after the third piece, at 12288.
    seen += len;
    *stop = seen > 10000;
    return Status::Ok();
  });
  // Stopping early is not an error.
  EXPECT_TRUE(st.ok());
  EXPECT_GT(seen, 10000u);
  // Reading ended soon after the stop was asked for, well short of the 100000 bytes sent.
  EXPECT_LT(seen, 20000u);
}

}  // namespace
}  // namespace tolvex
