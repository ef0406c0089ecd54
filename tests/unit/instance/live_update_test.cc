/*
 * Tests live_update, which applies a decoded LiveRequest to a running agent through LiveUpdateHost
 * and returns one of the kAnswer codes. Requests with a key or binding ID are also stored in a
 * PendingLiveRequest, to be taken once later. FakeHost appends each action call to calls as a
 * short string, so the tests check both the answer and the exact order of side effects. Its public
 * flags choose what each query reports and which step fails.
 */
#include "instance/live_update.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "instance/instance_args.h"

namespace tolvex {
namespace {

// Records what the live update asked for, in order.
class FakeHost final : public LiveUpdateHost {
 public:
  // By default the agent is ready, not in a connection pass, not connected, has no pairing flow
  // and no local page, and every change succeeds.
  bool is_ready = true;
  bool connection_pass = false;
  bool is_connected = false;
  bool pairing = false;
  bool waits_for_code = false;
  bool name_fails = false;
  bool mode_refused = false;
  bool code_refused = false;
  LocalPage page = LocalPage::kNone;
  std::vector<std::string> calls;
  std::string name = "host";
  std::string current_mode = "full";

  bool ready() override { return is_ready; }
  bool in_connection_pass() override { return connection_pass; }
  bool connected() override { return is_connected; }
  bool pairing_exists() override { return pairing; }
  bool pairing_waits_for_code() override { return waits_for_code; }
  // The call is recorded before the failure check, so a failed step still shows in calls; the name
  // changes only on success.
  Result<std::string> change_name(const std::string& n) override {
    calls.push_back("name " + n);
    if (name_fails) return Error{"disk full"};
    name = n;
    return n;
  }
  bool change_mode(const std::string& m) override {
    calls.push_back("mode " + m);
    if (mode_refused) return false;
    current_mode = m;
    return true;
  }
  // Appends " link" and " auto" so the tests can see which flags reached the waiting flow.
  bool submit_code(const SecretString& code, bool from_link, bool auto_consent) override {
    calls.push_back("code " + code.str() + (from_link ? " link" : "") + (auto_consent ? " auto" : ""));
    return !code_refused;
  }
  void stop_connection() override { calls.push_back("stop connection"); }
  void wake_pairing() override { calls.push_back("wake pairing"); }
  void request_reconnect() override { calls.push_back("reconnect"); }
  std::string display_name() override { return name; }
  std::string mode() override { return current_mode; }
  void show() override { calls.push_back("show"); }
  LocalPage local_page() override { return page; }
  void open_local_page() override { calls.push_back("open page"); }
};

LiveRequest named(const std::string& n) {
  LiveRequest r;
  r.name = n;
  return r;
}

LiveRequest with_code() {
  LiveRequest r;
  r.code.emplace("123456789");
  return r;
}

// Also carries a mode and unattended, so key tests see the mode applied before the pairing flow is
// woken.
LiveRequest with_key() {
  LiveRequest r;
  r.key.emplace("new-key");
  r.mode = "readonly";
  r.unattended = true;
  return r;
}

// Every case must answer without a single host call and without leaving anything pending.
TEST(LiveUpdateTest, AnswersWithoutChanges) {
  struct Case {
    const char* what;
    LiveRequest request;
    void (*set)(FakeHost&);
    uint32_t answer;
  };
  LiveRequest both = with_key();
  both.code.emplace("123456789");
  LiveRequest bind_and_code = with_code();
  bind_and_code.bind.emplace("K7QF-2M9X-HT4C");
  LiveRequest web;
  web.web = true;
  // Not ready fails first; key or binding ID with a code is invalid; an empty request only reports
  // running; a code is refused during a connection pass even if a flow waits, or when the flow
  // does not wait; a key needs a pass or flow; web needs an available page.
  const Case cases[] = {
      {"no agent yet", named("x"), [](FakeHost& h) { h.is_ready = false; }, kAnswerFailed},
      {"key and code", both, [](FakeHost&) {}, kAnswerInvalid},
      {"binding ID and code", bind_and_code, [](FakeHost&) {}, kAnswerInvalid},
      {"no content", LiveRequest{}, [](FakeHost&) {}, kAnswerRunning},
      {"code while connected", with_code(),
       [](FakeHost& h) {
         h.connection_pass = true;
         h.waits_for_code = true;
       },
       kAnswerBusy},
      {"code while nothing waits", with_code(), [](FakeHost& h) { h.pairing = true; }, kAnswerBusy},
      {"key before any pairing flow", with_key(), [](FakeHost&) {}, kAnswerBusy},
      {"web with the page off", web, [](FakeHost& h) { h.page = LocalPage::kSwitchedOff; }, kAnswerNoPage},
      {"web without a page", web, [](FakeHost&) {}, kAnswerNoPage},
  };
  for (const Case& c : cases) {
    FakeHost host;
    c.set(host);
    PendingLiveRequest pending;
    EXPECT_EQ(live_update(c.request, host, pending), c.answer) << c.what;
    // gtest evaluates the streamed message only on failure, so front() is reached only when calls
    // is not empty.
    EXPECT_TRUE(host.calls.empty()) << c.what << ": " << host.calls.front();
    EXPECT_FALSE(pending.pending()) << c.what;
  }
}

TEST(LiveUpdateTest, NameAloneReconnectsOnlyWhenConnected) {
  for (bool connected : {false, true}) {
    FakeHost host;
    host.is_connected = connected;
    PendingLiveRequest pending;
    EXPECT_EQ(live_update(named("Tisch"), host, pending), kAnswerUpdated);
    std::vector<std::string> expected{"name Tisch"};
    // A name change alone reconnects only an agent that is connected.
    if (connected) expected.push_back("reconnect");
    EXPECT_EQ(host.calls, expected);
  }
}

TEST(LiveUpdateTest, NameAndModeAreAppliedInOrderWithoutReconnect) {
  FakeHost host;
  host.is_connected = true;
  LiveRequest r = named("Tisch");
  r.mode = "confirm";
  PendingLiveRequest pending;
  EXPECT_EQ(live_update(r, host, pending), kAnswerUpdated);
  // With a mode in the same request, name then mode are applied and no reconnect follows, although
  // the host is connected.
  EXPECT_EQ(host.calls, (std::vector<std::string>{"name Tisch", "mode confirm"}));
}

TEST(LiveUpdateTest, FailuresStopAtTheirStep) {
  FakeHost host;
  host.name_fails = true;
  LiveRequest r = named("Tisch");
  r.mode = "confirm";
  PendingLiveRequest pending;
  EXPECT_EQ(live_update(r, host, pending), kAnswerFailed);
  // A failed name change answers Failed and the mode is never tried.
  EXPECT_EQ(host.calls, (std::vector<std::string>{"name Tisch"}));

  FakeHost refusing;
  refusing.mode_refused = true;
  r.name.reset();
  // The same request without its name now reaches the mode step, and a refused mode answers
  // Invalid.
  EXPECT_EQ(live_update(r, refusing, pending), kAnswerInvalid);

  FakeHost waiting;
  waiting.pairing = waiting.waits_for_code = waiting.code_refused = true;
  // A code the waiting flow refuses answers Busy.
  EXPECT_EQ(live_update(with_code(), waiting, pending), kAnswerBusy);
}

TEST(LiveUpdateTest, CodeGoesToTheWaitingFlowWithItsFlags) {
  FakeHost host;
  host.pairing = host.waits_for_code = true;
  LiveRequest r = with_code();
  r.auto_consent = true;
  PendingLiveRequest pending;
  EXPECT_EQ(live_update(r, host, pending), kAnswerUpdated);
  r.auto_consent = false;
  r.code_from_link = true;
  EXPECT_EQ(live_update(r, host, pending), kAnswerUpdated);
  // Each code goes to the host with its own flags, and both calls are recorded in order.
  EXPECT_EQ(host.calls, (std::vector<std::string>{"code 123456789 auto", "code 123456789 link"}));
}

TEST(LiveUpdateTest, KeyIsQueuedAndEndsTheCurrentPass) {
  for (bool connection_pass : {false, true}) {
    FakeHost host;
    host.connection_pass = connection_pass;
    host.pairing = !connection_pass;
    PendingLiveRequest pending;
    // The mode is applied first, the connection is stopped only during a connection pass, then
    // pairing is woken.
    EXPECT_EQ(live_update(with_key(), host, pending), kAnswerUpdated);
    std::vector<std::string> expected{"mode readonly"};
    if (connection_pass) expected.push_back("stop connection");
    expected.push_back("wake pairing");
    EXPECT_EQ(host.calls, expected);
    std::optional<PendingRequest> taken = pending.take();
    ASSERT_TRUE(taken);
    EXPECT_TRUE(taken->has_key && !taken->has_bind);
    EXPECT_EQ(taken->key.str(), "new-key");
    // The request set only unattended, yet the queued entry has auto consent as well.
    EXPECT_TRUE(taken->unattended && taken->auto_consent);
    EXPECT_EQ(taken->mode, "readonly");
    EXPECT_FALSE(pending.pending());  // taken once
  }
}

// The second request replaces the first entirely: key cleared, mode gone, unattended false.
TEST(LiveUpdateTest, ALaterRequestReplacesThePendingOne) {
  FakeHost host;
  host.pairing = true;
  PendingLiveRequest pending;
  LiveRequest bind;
  bind.bind.emplace("K7QF-2M9X-HT4C");
  bind.auto_consent = true;
  ASSERT_EQ(live_update(with_key(), host, pending), kAnswerUpdated);
  ASSERT_EQ(live_update(bind, host, pending), kAnswerUpdated);
  std::optional<PendingRequest> taken = pending.take();
  ASSERT_TRUE(taken);
  EXPECT_TRUE(taken->has_bind && !taken->has_key && taken->key.empty());
  EXPECT_TRUE(taken->auto_consent && !taken->unattended);
  EXPECT_FALSE(taken->mode);
}

TEST(LiveUpdateTest, ShowAndWeb) {
  FakeHost host;
  LiveRequest show;
  show.show = true;
  PendingLiveRequest pending;
  EXPECT_EQ(live_update(show, host, pending), kAnswerUpdated);
  LiveRequest web;
  web.web = true;
  host.page = LocalPage::kAvailable;
  // show calls show; web with the page available calls open_local_page.
  EXPECT_EQ(live_update(web, host, pending), kAnswerUpdated);
  EXPECT_EQ(host.calls, (std::vector<std::string>{"show", "open page"}));
  // A change made in the same request still counts without a page.
  FakeHost no_page;
  web.name = "x";
  EXPECT_EQ(live_update(web, no_page, pending), kAnswerUpdated);
}

}  // namespace
}  // namespace tolvex
