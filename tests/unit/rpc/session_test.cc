// The JSON-RPC session over a real WebSocket on loopback: the agent's client
// on one end, a scripted in-process server (ws_peer.h) on the other.
#include "rpc/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/alloc_failure.h"
#include "base/clock.h"
#include "json/arena.h"
#include "support/fake_clock.h"
#include "ws_peer.h"

namespace tolvex {
namespace {

using testing::PeerFrame;
using testing::WsPeer;

// A handler that records what it saw and can be held until released.
struct HandlerProbe {
  std::mutex mu;
  std::condition_variable cv;
  // Counts handler entries under mu; wait_entered compares against it.
  int entered = 0;
  // True by default so handlers return at once; a test that must keep requests running clears it
  // before sending.
  bool release = true;
  // Methods and ids are recorded in entry order, which is the order the request threads got the
  // lock, not the order the frames were sent.
  std::vector<std::string> methods;
  std::vector<uint64_t> ids;

  // Records the request and wakes wait_entered, then blocks the request thread until release is
  // true; cv.wait drops mu while blocked, so other handlers can still enter.
  void enter(const IncomingRequest& request) {
    std::unique_lock<std::mutex> lock(mu);
    ++entered;
    methods.emplace_back(request.method);
    ids.push_back(request.id);
    cv.notify_all();
    cv.wait(lock, [this] { return release; });
  }
  // Returns false if fewer than n handlers entered within ms of real time.
  bool wait_entered(int n, int64_t ms = 5000) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return entered >= n; });
  }
  // notify_all wakes every handler blocked in enter as well as any wait_entered caller.
  void set_release(bool on) {
    std::lock_guard<std::mutex> lock(mu);
    release = on;
    cv.notify_all();
  }
};

class SessionTest : public ::testing::Test {
 protected:
  // A failing ASSERT inside this void helper ends only the helper, not the calling test.
  void open(SessionHandlers handlers, SessionTiming timing = {}) {
    WebSocketPtr ws = peer_.connect();
    ASSERT_NE(ws, nullptr);
    // Passing clock_ makes every timing rule of the session follow the fake clock.
    owner_ = rpc_open(std::move(ws), std::move(handlers), budget_, timing, clock_);
    ASSERT_TRUE(owner_);
  }
  // Handlers whose request handler is run by `body` after the probe saw it.
  SessionHandlers probe_handlers(std::function<Status(RequestContext&, const IncomingRequest&, Reply&)> body = {}) {
    SessionHandlers h;
    // The probe records the request and may hold it before body runs, so body sees only released
    // requests.
    h.request = [this, body](RequestContext& context, const IncomingRequest& request, Reply& reply) {
      probe_.enter(request);
      return body ? body(context, request, reply) : Status::Ok();
    };
    return h;
  }
  // Valid only after open() succeeded.
  Session& session() { return *owner_; }
  // Polls every 10 ms on real monotonic time, not on clock_, since the close happens on the
  // session's own threads.
  void wait_closed_within(int64_t ms) {
    const int64_t end = monotonic_ms() + ms;
    while (!rpc_closed(session()) && monotonic_ms() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(rpc_closed(session()));
  }
  // Releasing the probe first lets held handlers return; otherwise their reservations stay and
  // wait_idle would time out.
  void TearDown() override {
    probe_.set_release(true);
    rpc_destroy(owner_);
    // Request threads are detached: they end once their handlers return.
    EXPECT_TRUE(budget_->wait_idle(5000));
  }

  // The session's time rules run on clock_; it stands still unless a test
  // moves it. The budget keeps real time: TearDown waits on it.
  testing::FakeClock clock_;
  WsPeer peer_;
  // Shared with the session, whose request threads can outlive it.
  std::shared_ptr<MemoryBudget> budget_ = std::make_shared<MemoryBudget>();
  HandlerProbe probe_;
  SessionOwner owner_;
};

// Ids 0, negative, fractional, string and missing all reach the handler as id 0 and get no answer.
TEST_F(SessionTest, RequestsWithoutAUsableIdRunButAreNotAnswered) {
  open(probe_handlers());
  const char* requests[] = {
      R"({"id":0,"method":"a"})",   R"({"id":-3,"method":"b"})", R"({"id":1.5,"method":"c"})",
      R"({"id":"7","method":"d"})", R"({"method":"e"})",
  };
  for (const char* r : requests) peer_.send_text(r);
  ASSERT_TRUE(probe_.wait_entered(5));
  // A valid request used as a marker: its answer proves the earlier ones were all handled first.
  peer_.send_text(R"({"id":42,"method":"probe"})");
  // The first message the server sees is the answer to the probe: none of
  // the others was answered.
  EXPECT_EQ(peer_.read_json(), R"({"id":42,"result":null})");
  // read_json returns an empty string on timeout, so this proves nothing else was sent within 300
  // ms.
  EXPECT_EQ(peer_.read_json(300), "");
  // Five zeros for the five unusable ids, then the probe's 42.
  std::vector<uint64_t> want(5, 0);
  want.push_back(42);
  EXPECT_EQ(probe_.ids, want);
}

TEST_F(SessionTest, MalformedFramesEndTheConnectionWithTheirReason) {
  // Each case names the frame type, its bytes and the close reason the session must report.
  struct Case {
    bool binary;
    std::string bytes;
    std::string reason;
  } cases[] = {
      {true, std::string("\0\0\0\0{}", 6), "bad binary frame: header length out of range"},
      {true, std::string("\0\0", 2), "bad binary frame: too short"},
      {true, std::string("\0\0\0\x09{}", 6), "bad binary frame: header length out of range"},
      {true, std::string("\0\0\0\x02[]", 6), "bad binary frame header: not a JSON object"},
      {true, std::string("\0\0\0\x02{x", 6), "bad binary frame header: expected string"},
      {false, "[1]", "bad text frame: not a JSON object"},
      {false, "{\"id\":1,", "bad text frame: expected string"},
      {false, std::string(kRpcMaxJsonText + 1, ' '),
       "bad text frame: 2097153 bytes of JSON (the limit is 2097152)"},
  };
  // Every case gets its own peer and session, since each one ends its connection.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    WsPeer peer;
    WebSocketPtr ws = peer.connect();
    ASSERT_NE(ws, nullptr);
    // No timing or clock is passed, so this session runs on its defaults.
    SessionOwner owner = rpc_open(std::move(ws), probe_handlers(), budget_);
    peer.send_frame(c.binary ? kWsBinary : kWsText, c.bytes);
    // Blocks until the session has closed on the bad frame.
    rpc_wait_closed(*owner);
    EXPECT_EQ(rpc_close_reason(*owner), c.reason);
  }
  // None of the malformed frames reached the request handler.
  EXPECT_EQ(probe_.entered, 0);
}

TEST_F(SessionTest, SeventeenthRunningRequestIsRefusedAtOnce) {
  // Held handlers keep all sixteen requests running while the seventeenth arrives.
  probe_.set_release(false);
  open(probe_handlers());
  for (int id = 1; id <= 16; ++id) peer_.send_text("{\"id\":" + std::to_string(id) + ",\"method\":\"hold\"}");
  ASSERT_TRUE(probe_.wait_entered(16));
  peer_.send_text(R"({"id":17,"method":"hold"})");
  // The refusal comes straight from the reader; the handler is never entered for id 17.
  EXPECT_EQ(peer_.read_json(), R"({"id":17,"error":{"code":500,"message":"too many concurrent requests"}})");
  EXPECT_EQ(probe_.entered, 16);
  probe_.set_release(true);
  // The sixteen answers may come in any order, so only their shape is checked.
  for (int i = 0; i < 16; ++i) EXPECT_NE(peer_.read_json().find("\"result\":null"), std::string::npos);
  // The slots are free again.
  peer_.send_text(R"({"id":18,"method":"again"})");
  EXPECT_EQ(peer_.read_json(), R"({"id":18,"result":null})");
}

// Holds each request twice, by id: in its handler until the test lets it
// answer, and in its completion callback (after the answer went out) until
// the test lets it end. Waits are bounded so that a fault fails the test
// instead of hanging it.
struct Relay {
  std::mutex mu;
  std::condition_variable cv;
  // entered holds ids whose handler started; may_answer ids may return from the handler; may_end
  // ids may finish their completion callback.
  std::set<uint64_t> entered, may_answer, may_end;
  // Opens every wait at once, used when a round fails and at the end.
  bool open_all = false;

  // Gives up silently after 10 s, so a request that was never allowed still ends and a fault shows
  // up as a failed check.
  void wait_for(const std::set<uint64_t>& allowed, uint64_t id) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return open_all || allowed.count(id) > 0; });
  }
  // Records the id under the lock, then drops it before waiting, because wait_for takes mu again
  // and std::mutex is not recursive.
  void enter(uint64_t id) {
    {
      std::lock_guard<std::mutex> lock(mu);
      entered.insert(id);
      cv.notify_all();
    }
    wait_for(may_answer, id);
  }
  void allow(std::set<uint64_t>& allowed, uint64_t id) {
    std::lock_guard<std::mutex> lock(mu);
    allowed.insert(id);
    cv.notify_all();
  }
  // Returns false if the handler for id has not started within ms.
  bool wait_entered(uint64_t id, int64_t ms) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return entered.count(id) > 0; });
  }
  void release_all() {
    std::lock_guard<std::mutex> lock(mu);
    open_all = true;
    cv.notify_all();
  }
};

// A server that keeps the limit in flight sends its next request the moment
// it reads an answer. The answered request is held right after its answer
// went out, so the new request always arrives while the old one has not
// ended yet: the slot and the budget share must already be free then.
TEST_F(SessionTest, ARequestSentUponAnAnswerFindsItsSlotFree) {
  // Each case fills one limit and checks that answering a request frees its share of that limit
  // before its thread ends.
  struct Case {
    const char* what;
    size_t other_holders;  // reservations held by other sessions' requests
    // Number of requests kept running at once throughout the rounds.
    uint64_t in_flight;
  } cases[] = {
      {"the session's 16 slots", 0, kRpcMaxRunningRequests},
      {"the budget's 64 holders", kBudgetMaxHolders - 15, 15},
  };
  constexpr uint64_t kRounds = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A zero-byte reservation still takes one holder.
    for (size_t i = 0; i < c.other_holders; ++i) ASSERT_TRUE(budget_->reserve_first(0));
    // Shared with the request threads, which may outlive this iteration.
    auto shared_relay = std::make_shared<Relay>();
    Relay& relay = *shared_relay;
    SessionHandlers h;
    // Held first in enter until the test allows the answer, then in on_sent, which runs after the
    // answer is out, until the test allows the end.
    h.request = [shared_relay](RequestContext&, const IncomingRequest& request, Reply& reply) {
      shared_relay->enter(request.id);
      // The callback keeps its own copy of shared_relay so the relay stays alive while it waits.
      reply.on_sent = [shared_relay, id = request.id] {
        shared_relay->wait_for(shared_relay->may_end, id);
      };
      return Status::Ok();
    };
    WsPeer peer;
    WebSocketPtr ws = peer.connect();
    ASSERT_NE(ws, nullptr);
    SessionOwner owner = rpc_open(std::move(ws), std::move(h), budget_);
    auto request = [](uint64_t id) {
      return "{\"id\":" + std::to_string(id) + ",\"method\":\"m\"}";
    };
    for (uint64_t id = 1; id <= c.in_flight; ++id) peer.send_text(request(id));
    for (uint64_t id = 1; id <= c.in_flight; ++id) ASSERT_TRUE(relay.wait_entered(id, 5000)) << id;
    // Each round lets the oldest request answer and sends the next one on reading that answer.
    // With sixteen in flight, round 1 answers id 1 and sends id 17, which must start while id 1 is
    // still held in on_sent.
    for (uint64_t answered = 1; answered <= kRounds; ++answered) {
      const uint64_t next = answered + c.in_flight;
      relay.allow(relay.may_answer, answered);
      ASSERT_EQ(peer.read_json(), "{\"id\":" + std::to_string(answered) + ",\"result\":null}");
      peer.send_text(request(next));
      // Nothing else can be sent meanwhile: a refusal would be next.
      if (!relay.wait_entered(next, 5000)) {
        // Opens every wait before failing so the held request threads can end.
        relay.release_all();
        FAIL() << "request " << next << " was not run; the server got " << peer.read_json(1000);
      }
      // Only now may the answered request finish its callback and give back its slot.
      relay.allow(relay.may_end, answered);
    }
    // Lets the requests still in flight answer and end.
    relay.release_all();
    for (uint64_t i = 0; i < c.in_flight; ++i)
      EXPECT_NE(peer.read_json().find("\"result\":null"), std::string::npos);
    rpc_destroy(owner);
    // Gives back the extra holders and waits for the budget to empty before the next case reuses
    // it.
    for (size_t i = 0; i < c.other_holders; ++i) budget_->release(0);
    EXPECT_TRUE(budget_->wait_idle(5000));
  }
}

TEST_F(SessionTest, CancelReachesTheRunningRequestWhichStillAnswers) {
  std::atomic<int> seen_state{-1};
  // The handler polls for cancellation on real time for up to 5 s, then answers regardless.
  open(probe_handlers([&](RequestContext& context, const IncomingRequest&, Reply& reply) {
    const int64_t end = monotonic_ms() + 5000;
    while (!context.cancelled() && monotonic_ms() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Stays -1 until the handler has finished polling.
    seen_state = int(context.cancel_state());
    reply.result = "\"done\"";
    return Status::Ok();
  }));
  peer_.send_text(R"({"id":5,"method":"slow"})");
  ASSERT_TRUE(probe_.wait_entered(1));
  peer_.send_text(R"({"method":"$/cancel","params":{"id":6}})");
  // Leaves the reader time to act on the cancel for id 6; a wrong match would have ended the
  // handler's loop.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(seen_state.load(), -1) << "a cancel for another id touched the request";
  peer_.send_text(R"({"method":"$/cancel","params":{"id":5}})");
  EXPECT_EQ(peer_.read_json(), R"({"id":5,"result":"done"})");
  // The handler ended through the server's cancel, not its 5 s limit, and still sent its result.
  EXPECT_EQ(seen_state.load(), int(CancelState::kCancelledByServer));
  // "$/cancel" is taken as a notification; only the one real request entered.
  EXPECT_EQ(probe_.entered, 1) << "$/cancel reached the request handler";
}

TEST_F(SessionTest, AnswersFollowTheCodeRule) {
  struct Case {
    std::string method;
    std::string answer;
  } cases[] = {
      {"code403", R"({"id":1,"error":{"code":403,"message":"no"}})"},
      {"code42", R"({"id":2,"error":{"code":500,"message":"no"}})"},
      {"code700", R"({"id":3,"error":{"code":500,"message":"no"}})"},
      {"code599", R"({"id":4,"error":{"code":599,"message":"no"}})"},
      {"nomessage", R"({"id":5,"error":{"code":404,"message":"internal error"}})"},
      {"failed", R"({"id":6,"error":{"code":500,"message":"internal error"}})"},
      {"result", R"({"id":7,"result":{"a":"<"}})"},
  };
  open(probe_handlers([](RequestContext&, const IncomingRequest& request, Reply& reply) {
    // "code403" gives substr(4) = "403", so reply_error is called with 403.
    if (request.method.starts_with("code")) reply_error(reply, std::stoi(std::string(request.method.substr(4))), "no");
    if (request.method == "nomessage") reply.set_error(404, "");
    // The Status text "anything" never reaches the server.
    if (request.method == "failed") return Status::Fail("anything");
    if (request.method == "result") reply.result = R"({"a":"<"})";
    return Status::Ok();
  }));
  // Ids count up from 1 to match the expected answers.
  uint64_t id = 0;
  for (const Case& c : cases) {
    peer_.send_text("{\"id\":" + std::to_string(++id) + ",\"method\":\"" + c.method + "\"}");
    EXPECT_EQ(peer_.read_json(), c.answer);
  }
}

TEST_F(SessionTest, PayloadsTravelInBinaryFramesBothWays) {
  std::string got_payload;
  // The handler copies the incoming payload and sends a payload of its own.
  open(probe_handlers([&](RequestContext&, const IncomingRequest& request, Reply& reply) {
    got_payload.assign(request.payload.begin(), request.payload.end());
    reply.result = "{}";
    reply.payload = {0, 1, 2, 255};
    return Status::Ok();
  }));
  // The payload begins with a NUL byte, so it must be carried as raw bytes, not as text.
  peer_.send_binary(R"({"id":9,"method":"up"})", std::string("\0xyz", 4));
  // read skips ping and pong frames and returns the first data frame.
  std::optional<PeerFrame> frame = peer_.read(5000);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->opcode, kWsBinary);
  // The answer travels in a binary frame because it carries a payload.
  EXPECT_EQ(binary_json(*frame), R"({"id":9,"result":{}})");
  EXPECT_EQ(binary_payload(*frame), std::string("\0\1\2\xff", 4));
  EXPECT_EQ(got_payload, std::string("\0xyz", 4));
}

TEST_F(SessionTest, ReservationIsPayloadPlusFourEstimatesPlusOverhead) {
  probe_.set_release(false);
  open(probe_handlers([](RequestContext& context, const IncomingRequest&, Reply&) {
    // These checks run on the request thread: a reservation of the whole budget is refused, a
    // small one is granted.
    EXPECT_FALSE(context.reserve_more(kBudgetMaxBytes));
    EXPECT_TRUE(context.reserve_more(1000));
    return Status::Ok();
  }));
  const std::string json = R"({"id":3,"method":"m"})";
  // The estimate is taken from the same JSON text the request carries.
  const size_t estimate = json_parse(json)->memory_estimate();
  peer_.send_binary(json, "12345");
  ASSERT_TRUE(probe_.wait_entered(1));
  EXPECT_EQ(budget_->holders(), 1u);
  // With the five payload bytes: 5 + 4 × estimate + kRpcRequestOverhead, before the handler's
  // extra 1000 bytes.
  EXPECT_EQ(budget_->reserved_bytes(), 5 + 4 * estimate + kRpcRequestOverhead);
  probe_.set_release(true);
  EXPECT_EQ(peer_.read_json(), R"({"id":3,"result":null})");
  EXPECT_TRUE(budget_->wait_idle(2000));
  // The extra 1000 bytes were given back with the rest when the request ended.
  EXPECT_EQ(budget_->reserved_bytes(), 0u);
}

TEST_F(SessionTest, RefusedByTheBudgetLikeTooManyRequests) {
  // Leaves only 100 bytes free, less than a request reserves.
  ASSERT_TRUE(budget_->reserve_first(kBudgetMaxBytes - 100));  // another session's request
  open(probe_handlers());
  peer_.send_text(R"({"id":1,"method":"m"})");
  // A budget refusal uses the same error as the slot limit.
  EXPECT_EQ(peer_.read_json(), R"({"id":1,"error":{"code":500,"message":"too many concurrent requests"}})");
  // Given back so that TearDown's wait_idle can succeed.
  budget_->release(kBudgetMaxBytes - 100);
  EXPECT_EQ(probe_.entered, 0);
}

TEST_F(SessionTest, CallsGetTheirAnswersAndLateAnswersAreDropped) {
  open(probe_handlers());
  // A call that times out; its answer arrives afterwards and is dropped. Its
  // deadline is set once it has been sent, so time moves in small steps
  // until it gives up.
  std::atomic<bool> returned{false};
  // Starts as an error so a call that never assigned it cannot pass.
  Result<json_document> timed_out = Error{"not returned"};
  std::thread caller([&] {
    // Waits 100 ms on the fake clock, which moves only in the loop below.
    timed_out = rpc_call(session(), "slow", std::nullopt, 100);
    returned = true;
  });
  // The call is sent with id 1 and no params.
  EXPECT_EQ(peer_.read_json(), R"({"id":1,"method":"slow"})");
  int64_t moved = 0;
  // Moves fake time 10 ms per step until the call returns, up to 30000 ms so a stuck call cannot
  // hang the test.
  while (!returned && moved < 30000) {
    clock_.advance(10);
    moved += 10;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // paces the steps only
  }
  caller.join();
  EXPECT_GE(moved, 100) << "the call gave up before its time";
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.message(), "context deadline exceeded");
  // An answer for id 1 after its call gave up; the session must drop it.
  peer_.send_text(R"({"id":1,"result":"late"})");

  // The server runs on its own thread because rpc_call blocks until its answer arrives.
  std::thread server([this] {
    std::string call = peer_.read_json();
    EXPECT_EQ(call, R"({"id":2,"method":"hello","params":{"x":1}})");
    peer_.send_text(R"({"id":2,"result":"fresh"})");
  });
  // The next call gets id 2, and its params go out as the raw text given.
  Result<json_document> answered = rpc_call(session(), "hello", std::string_view(R"({"x":1})"), 5000);
  server.join();
  ASSERT_TRUE(answered.ok()) << answered.message();
  EXPECT_EQ(json_get_string(&answered->root(), "result"), "fresh");
  // Neither answer was passed to the request handler.
  EXPECT_EQ(probe_.entered, 0) << "an answer was taken for a request";
}

TEST_F(SessionTest, ClosingEndsWaitingCallsWithTheReason) {
  open(probe_handlers());
  std::thread closer([this] {
    // Waits until the call has gone out, so the close happens while it waits.
    peer_.read_json();
    rpc_close(session(), "first reason");
    // A second close keeps the first reason.
    rpc_close(session(), "second reason");
  });
  Result<json_document> r = rpc_call(session(), "wait", std::nullopt, 0);  // 15000 ms
  closer.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "first reason");
  // After the close, a new call fails at once with the same reason.
  Result<json_document> after = rpc_call(session(), "again", std::nullopt, 1000);
  EXPECT_EQ(after.message(), "first reason");
  EXPECT_FALSE(rpc_notify(session(), "n", std::nullopt).ok());
}

TEST_F(SessionTest, NotificationsGoOutWithAndWithoutPayload) {
  open(probe_handlers());
  // params are given as raw JSON text and sent as written.
  ASSERT_TRUE(rpc_notify(session(), "oss.progress", std::string_view(R"({"p":1})")).ok());
  EXPECT_EQ(peer_.read_json(), R"({"method":"oss.progress","params":{"p":1}})");
  const uint8_t frame[] = {9, 8, 7};
  // A payload with no params sends a binary frame whose JSON has no params key.
  ASSERT_TRUE(rpc_notify(session(), "screen.push", std::nullopt, frame).ok());
  std::optional<PeerFrame> f = peer_.read(5000);
  ASSERT_TRUE(f);
  EXPECT_EQ(binary_json(*f), R"({"method":"screen.push"})");
  EXPECT_EQ(binary_payload(*f), "\x09\x08\x07");
}

TEST_F(SessionTest, AHandlerNotifiesOnItsConnectionBeforeItsAnswer) {
  std::atomic<bool> sent{false};
  open(probe_handlers([&](RequestContext& context, const IncomingRequest&, Reply& reply) {
    // context.notify reports whether the notification went out.
    sent = context.notify("oss.progress", R"({"task_id":"t","transferred":1,"total":2})");
    reply.result = "1";
    return Status::Ok();
  }));
  peer_.send_text(R"({"id":3,"method":"oss.get"})");
  // The notification arrives before the answer on the same connection.
  EXPECT_EQ(peer_.read_json(), R"({"method":"oss.progress","params":{"task_id":"t","transferred":1,"total":2}})");
  EXPECT_EQ(peer_.read_json(), R"({"id":3,"result":1})");
  EXPECT_TRUE(sent.load());
}

TEST_F(SessionTest, AHandlerNotifiesWithAPayloadInOneBinaryFrame) {
  std::atomic<bool> sent{false};
  open(probe_handlers([&](RequestContext& context, const IncomingRequest&, Reply& reply) {
    const uint8_t picture[] = {0xff, 0xd8, 0x00, 0xff, 0xd9};
    // JSON and picture go in one binary frame, not in two messages.
    sent = context.notify_with_payload("screen.push", R"({"stream":"s","n":1})", picture);
    reply.result = "1";
    return Status::Ok();
  }));
  peer_.send_text(R"({"id":4,"method":"screen.start"})");
  std::optional<PeerFrame> f = peer_.read(5000);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->opcode, kWsBinary);
  EXPECT_EQ(binary_json(*f), R"({"method":"screen.push","params":{"stream":"s","n":1}})");
  EXPECT_EQ(binary_payload(*f), std::string("\xff\xd8\x00\xff\xd9", 5));
  EXPECT_EQ(peer_.read_json(), R"({"id":4,"result":1})");
  EXPECT_TRUE(sent.load());
}

TEST_F(SessionTest, SilenceEndsTheConnectionButAnyFrameCounts) {
  // The reader waits for the socket in real time: on a clock moved by hand
  // it must look again now and then to see the silence.
  SessionTiming timing;
  // A short poll lets the reader look at the fake clock every 20 ms of real time.
  timing.read_poll_ms = 20;
  open(probe_handlers(), timing);
  // The default limit; the steps below count from it.
  const int64_t limit = SessionTiming{}.silence_limit_ms;
  ASSERT_EQ(limit, 40001);
  // One ms short of the limit since the connection opened.
  clock_.advance(limit - 1);
  // A pong counts as much as any frame. Once the ping after it is answered
  // the reader has taken both.
  peer_.send_frame(kWsPong, "");
  peer_.send_frame(kWsPing, "p");
  // Reading the pong to our ping with want_control proves the reader has taken the pong sent
  // before it.
  for (;;) {  // the keep-alive's own pings may come first
    std::optional<PeerFrame> f = peer_.read(5000, true);
    ASSERT_TRUE(f);
    if (f->opcode == kWsPong) break;
  }
  // Silence is measured from the last frame at limit - 1, so the connection must stay open after
  // another limit - 1.
  clock_.advance(limit - 1);
  EXPECT_FALSE(rpc_closed(session()));
  // One more ms reaches the limit counted from the last frame, so the session closes.
  clock_.advance(1);
  wait_closed_within(5000);
  EXPECT_EQ(rpc_close_reason(session()), "read tcp: i/o timeout");
}

TEST_F(SessionTest, KeepAliveSendsAPingEveryTenSeconds) {
  open(probe_handlers());
  const int64_t interval = SessionTiming{}.ping_interval_ms;
  ASSERT_EQ(interval, 10000);
  auto next_control = [this] {
    std::optional<PeerFrame> f = peer_.read(5000, true);
    return f ? std::make_pair(int(f->opcode), f->payload) : std::make_pair(-1, std::string());
  };
  // Three rounds show the interval restarts from the last keep-alive ping.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // One ms short of the interval: no keep-alive ping is due yet.
    clock_.advance(interval - 1);
    // Not due yet: the answer to the server's own ping comes first.
    peer_.send_frame(kWsPing, "x");
    // The pong is the next control frame, so no keep-alive ping was sent before it.
    EXPECT_EQ(next_control(), std::make_pair(int(kWsPong), std::string("x")));
    clock_.advance(1);
    // One more ms makes the interval due, and the keep-alive sends a ping with an empty payload.
    EXPECT_EQ(next_control(), std::make_pair(int(kWsPing), std::string()));
  }
}

TEST_F(SessionTest, ServerCloseCodeIsKept) {
  open(probe_handlers());
  // A close frame with code 4010 and no reason text.
  peer_.send_close(4010);
  rpc_wait_closed(session());
  EXPECT_EQ(rpc_close_code(session()), 4010);
  // rfind at position 0 checks that the reason starts with the given prefix.
  EXPECT_EQ(rpc_close_reason(session()).rfind("websocket: close 4010", 0), 0u) << rpc_close_reason(session());
}

TEST_F(SessionTest, OutOfMemoryFlagDropsTheConnectionOnce) {
  open(probe_handlers());
  // The session notices the budget's flag on its own and drops the connection.
  budget_->set_out_of_memory();
  wait_closed_within(2000);
  EXPECT_EQ(rpc_close_reason(session()), "out of memory: dropping the connection to release what its requests hold");
  // The session consumed the flag, so a later connection is not dropped for the same event.
  EXPECT_FALSE(budget_->take_out_of_memory()) << "the next connection would be dropped too";
}

// The reader drops the connection when memory runs out, so it must not wait
// for memory itself: its allocations fail, and a failure ends the connection
// instead of the thread or the process. Request threads may wait.
TEST_F(SessionTest, TheReaderFailsItsAllocationsAndDropsTheConnection) {
  std::atomic<int> reader_marked{-1};
  std::atomic<int> request_marked{-1};
  SessionHandlers h = probe_handlers([&](RequestContext&, const IncomingRequest&, Reply&) {
    // Records whether allocations fail on the request thread.
    request_marked = allocations_fail_here();
    return Status::Ok();
  });
  // Notifications run on the reader thread, so their marks show what the reader sees.
  h.notification = [&](std::string_view method, const json_value*) {
    if (method == "mark") reader_marked = allocations_fail_here();
    // The throw stands in for a failed allocation on the reader thread.
    if (method == "fail") throw std::bad_alloc();  // as an allocation on the reader would
    return true;
  };
  open(std::move(h));
  peer_.send_text(R"({"method":"mark"})");
  peer_.send_text(R"({"id":1,"method":"m"})");
  EXPECT_EQ(peer_.read_json(), R"({"id":1,"result":null})");
  // On the reader allocations fail; on the request thread they do not.
  EXPECT_EQ(reader_marked.load(), 1);
  EXPECT_EQ(request_marked.load(), 0);
  peer_.send_text(R"({"method":"fail"})");
  wait_closed_within(5000);
  EXPECT_EQ(rpc_close_reason(session()),
            "out of memory: dropping the connection to release what its requests hold");
}

// "$/cancel" names a request by its id; 0 stands for every request that had
// none, so it names nothing.
TEST_F(SessionTest, CancelOfIdZeroTouchesNoRequest) {
  std::atomic<int> seen_state{-1};
  std::atomic<bool> go{false};
  open(probe_handlers([&](RequestContext& context, const IncomingRequest&, Reply&) {
    while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    seen_state = int(context.cancel_state());
    return Status::Ok();
  }));
  // A request without an id runs as id 0.
  peer_.send_text(R"({"method":"no.id"})");
  ASSERT_TRUE(probe_.wait_entered(1));
  peer_.send_text(R"({"method":"$/cancel","params":{"id":0}})");
  // A cancel without an id names no request either.
  peer_.send_text(R"({"method":"$/cancel","params":{}})");
  // Frames are taken in order: once this one runs, both cancels were seen.
  peer_.send_text(R"({"id":2,"method":"after"})");
  ASSERT_TRUE(probe_.wait_entered(2));
  go = true;
  EXPECT_EQ(peer_.read_json(), R"({"id":2,"result":null})");
  // wait_idle makes sure the first request has ended too, so seen_state holds its final value.
  EXPECT_TRUE(budget_->wait_idle(5000));
  // Neither cancel reached the request with no id.
  EXPECT_EQ(seen_state.load(), int(CancelState::kRunning));
}

TEST_F(SessionTest, NotificationHandlerTakesWhatItWants) {
  SessionHandlers h = probe_handlers();
  std::vector<std::string> offered;
  h.notification = [&](std::string_view method, const json_value* params) {
    offered.emplace_back(method);
    // Takes only screen.ack with params; any other offered notification is declined and runs as a
    // request.
    return method == "screen.ack" && params != nullptr;
  };
  open(std::move(h));
  peer_.send_text(R"({"method":"screen.ack","params":{}})");
  peer_.send_text(R"({"method":"other"})");
  // A message with a payload or an id is never offered to the notification handler.
  peer_.send_binary(R"({"method":"screen.ack","params":{}})", "x");  // a payload: not offered
  peer_.send_text(R"({"id":4,"method":"screen.ack","params":{}})");   // an id: not offered
  // Three reach the request handler: the declined "other", the binary screen.ack and the one with
  // id 4.
  ASSERT_TRUE(probe_.wait_entered(3));
  EXPECT_EQ(peer_.read_json(), R"({"id":4,"result":null})");
  EXPECT_EQ(offered, (std::vector<std::string>{"screen.ack", "other"}));
  std::vector<std::string> ran = probe_.methods;  // request threads run in any order
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran, (std::vector<std::string>{"other", "screen.ack", "screen.ack"}));
}

TEST_F(SessionTest, AdministratorCheckSeesOnlyWellFormedRequests) {
  struct Seen {
    std::string method, raw;
  };
  std::mutex mu;
  std::vector<Seen> checks;
  std::map<uint64_t, std::pair<bool, std::string>> verified;
  SessionHandlers h;
  // Only three requests get this check. It returns true only for an object in admin_auth, and
  // gives a name longer than the session keeps.
  h.admin_check = [&](const AdminCheckInput& input, std::string* name) {
    std::lock_guard<std::mutex> lock(mu);
    checks.push_back({std::string(input.method), std::string(input.raw_params)});
    *name = std::string(200, 'n');
    return input.admin_auth->is_object();
  };
  h.request = [&](RequestContext& context, const IncomingRequest& request, Reply&) {
    std::lock_guard<std::mutex> lock(mu);
    verified[request.id] = {context.admin_verified(), context.admin_name()};
    return Status::Ok();
  };
  open(std::move(h));
  // The raw params, spaces included, reach the check byte for byte.
  peer_.send_text(R"({"id":1,"method":"exec","params":{ "cmd" : "ls" },"admin_auth":{}})");
  // Repeated keys and a NUL inside the method keep requests 2 to 5 from being checked.
  peer_.send_text(R"({"id":2,"method":"exec","admin_auth":{},"admin_auth":{}})");
  peer_.send_text(R"({"id":3,"method":"exec","method":"exec","admin_auth":{}})");
  peer_.send_text(R"({"id":4,"method":"exec","params":{},"params":{},"admin_auth":{}})");
  peer_.send_text(R"({"id":5,"method":"exec\u0000","admin_auth":{}})");
  // admin_auth is not an object: the check runs but refuses.
  peer_.send_text(R"({"id":6,"method":"fs.list","admin_auth":"x"})");
  // Without admin_auth there is no check at all.
  peer_.send_text(R"({"id":7,"method":"fs.list"})");
  // The signed text never covers a payload: with one the request is not
  // checked at all; an empty payload changes nothing.
  peer_.send_binary(R"({"id":8,"method":"fs.write","admin_auth":{}})", "bytes");
  peer_.send_binary(R"({"id":9,"method":"fs.write","admin_auth":{}})", "");
  // Nine answers mean every request handler has run.
  for (int i = 0; i < 9; ++i) peer_.read_json();
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(checks.size(), 3u);
  EXPECT_EQ(checks[0].method, "exec");
  EXPECT_EQ(checks[0].raw, R"({ "cmd" : "ls" })");
  EXPECT_EQ(checks[1].method, "fs.list");
  // A request without params gives an empty raw text.
  EXPECT_EQ(checks[1].raw, "");
  EXPECT_EQ(checks[2].method, "fs.write");
  // The 200-character name is cut to kRpcAdminNameMax.
  EXPECT_EQ(verified[1], std::make_pair(true, std::string(kRpcAdminNameMax, 'n')));
  EXPECT_EQ(verified[9], std::make_pair(true, std::string(kRpcAdminNameMax, 'n')));
  // Ids 2 to 8 were refused or never checked, so they carry no name.
  for (uint64_t id = 2; id <= 8; ++id) EXPECT_EQ(verified[id], std::make_pair(false, std::string())) << id;
}

TEST_F(SessionTest, DestroyWhileRequestsRunLeavesThemToEndOnTheirOwn) {
  std::atomic<int> seen_state{-1};
  std::atomic<bool> go{false};
  // The handler waits until go, so the session is destroyed while it runs.
  open(probe_handlers([&](RequestContext& context, const IncomingRequest&, Reply& reply) {
    while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    seen_state = int(context.cancel_state());
    reply.result = "1";
    // The context is still valid here, but what the request held is
    // already given back: nothing more can be reserved.
    reply.on_sent = [&] { EXPECT_FALSE(context.reserve_more(1)); };
    return Status::Ok();
  }));
  peer_.send_text(R"({"id":1,"method":"m"})");
  ASSERT_TRUE(probe_.wait_entered(1));
  // Observed through a weak pointer so the test does not keep the session alive itself.
  std::weak_ptr<Session> weak = owner_.session();
  rpc_destroy(owner_);
  EXPECT_FALSE(weak.expired()) << "the running request holds the session";
  go = true;
  // Reservations return to zero once the running request ends.
  EXPECT_TRUE(budget_->wait_idle(5000));
  EXPECT_EQ(budget_->reserved_bytes(), 0u);
  // The request sees that its session was closed.
  EXPECT_EQ(seen_state.load(), int(CancelState::kSessionClosed));
  const int64_t end = monotonic_ms() + 2000;
  while (!weak.expired() && monotonic_ms() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(weak.expired());
}

// What the parsed messages' storage held when it was freed.
struct ReleasedSecrets {
  static constexpr std::string_view kRotated = "NEWKEY-rotated-0123456789";
  static constexpr std::string_view kOther = "NEWKEY-other-0123456789";
  // Static members let a plain function pointer reach the shared state without a capture.
  static inline std::mutex mu;
  static inline bool rotated_seen = false;
  static inline bool other_seen = false;
  static inline bool zeroed_seen = false;

  // Called with each arena block when it is freed; it records whether the block held either string
  // or was entirely zero.
  static void observe(const char* data, size_t size) {
    const std::string_view block(data, size);
    std::lock_guard<std::mutex> lock(mu);
    rotated_seen = rotated_seen || block.find(kRotated) != std::string_view::npos;
    other_seen = other_seen || block.find(kOther) != std::string_view::npos;
    zeroed_seen = zeroed_seen || block.find_first_not_of('\0') == std::string_view::npos;
  }
  // The wait ends once the other message is freed and the key rotation block was freed either way,
  // wiped or not.
  static bool both_released() {
    std::lock_guard<std::mutex> lock(mu);
    return other_seen && (zeroed_seen || rotated_seen);
  }
};

TEST_F(SessionTest, KeyRotationMessageIsWipedWhenItsRequestIsDone) {
  // Installed before open so that every parsed message's storage is observed.
  json_set_arena_release_observer(ReleasedSecrets::observe);
  open(probe_handlers());
  peer_.send_text(R"({"id":1,"method":"agent.rotate_key","params":{"key":")" +
                  std::string(ReleasedSecrets::kRotated) + R"("}})");
  EXPECT_EQ(peer_.read_json(), R"({"id":1,"result":null})");
  peer_.send_text(R"({"id":2,"method":"other","params":{"key":")" + std::string(ReleasedSecrets::kOther) +
                  R"("}})");
  EXPECT_EQ(peer_.read_json(), R"({"id":2,"result":null})");
  const int64_t end = monotonic_ms() + 5000;
  while (!ReleasedSecrets::both_released() && monotonic_ms() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Removed before checking, so no later free changes the flags.
  json_set_arena_release_observer(nullptr);
  std::lock_guard<std::mutex> lock(ReleasedSecrets::mu);
  EXPECT_TRUE(ReleasedSecrets::other_seen) << "a message without a key is freed as it is";
  EXPECT_TRUE(ReleasedSecrets::zeroed_seen);
  // The rotated key never appeared in freed storage.
  EXPECT_FALSE(ReleasedSecrets::rotated_seen);
}

// wait_idle looks at least every 100 ms and gives up on the budget's clock.
TEST(MemoryBudget, WaitIdleEndsOnReleaseOrAfterItsTime) {
  testing::FakeClock clock;
  // The budget runs on the fake clock, so wait_idle's time passes only in the loop below.
  MemoryBudget budget(clock);
  ASSERT_TRUE(budget.reserve_first(10));
  std::atomic<int> idle{-1};
  // -1 marks that wait_idle has not returned yet.
  std::thread waiter([&] { idle = budget.wait_idle(1000); });
  int64_t moved = 0;
  // Moves fake time 100 ms per step until the waiter returns, up to 60000 ms.
  while (idle == -1 && moved < 60000) {
    clock.advance(100);
    moved += 100;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // paces the steps only
  }
  waiter.join();
  // 0 means wait_idle gave up with the reservation still held.
  EXPECT_EQ(idle.load(), 0);
  EXPECT_GE(moved, 1000);
  std::thread released([&] { idle = budget.wait_idle(1000); });
  // The release may come before or after the waiter starts; either way wait_idle returns 1.
  budget.release(10);
  released.join();
  EXPECT_EQ(idle.load(), 1);
}

}  // namespace
}  // namespace tolvex
