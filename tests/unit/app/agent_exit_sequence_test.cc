// The exit sequence: its order, and the endings that leave the rest to the
// operating system because another thread may still be running.
#include "app/exit_sequence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "support/fake_clock.h"

namespace tolvex {
namespace {

// Creates an agent through agent_create with a setup whose state path is fixed and whose identity
// load does nothing, so no file is read or written; if creation fails, the failure is recorded and
// the helper returns null.
std::shared_ptr<Agent> test_agent() {
  AgentSetup setup;
  setup.locate_state = [](std::string_view) -> Result<std::string> { return std::string("/nowhere/agent.json"); };
  setup.load_identity = [](Agent&) { return Status::Ok(); };
  AgentOptions o;
  o.server = "wss://127.0.0.1:9";
  o.key.assign("key");
  Result<std::shared_ptr<Agent>> made = agent_create(o, setup);
  EXPECT_TRUE(made.ok()) << made.message();
  return made.ok() ? *made : nullptr;
}

// Every step records its name; the pairing answers are scripted.
struct Recorder;

// What a feature sees of the teardown: told to shut down, then asked whether
// a request still holds memory.
class TeardownWatch final : public LifecycleObserver {
 public:
  explicit TeardownWatch(Recorder& r) : r_(r) {}
  void shutting_down(std::string_view) override;
  bool wait_until_idle(int64_t timeout_ms) override;

 private:
  // Held by reference, so the Recorder must outlive every watch it registers on an agent.
  Recorder& r_;
};

// The pairing flows, answering as the case says and writing what was asked.
struct Recorder;
class RecordedFlows final : public PairingFlows {
 public:
  explicit RecordedFlows(Recorder& r) : r_(r) {}
  FlowStop stop_interface() override;
  void forget_interface() override;
  bool isolated() override;
  FlowStop stop_next_retired() override;

 private:
  Recorder& r_;
};

// The scripted answers are interface, isolated, retired and memory_held, each read at the moment
// the step asks; calls keeps the order in which the sequence reached each step.
struct Recorder {
  testing::FakeClock clock;
  RecordedFlows flows{*this};
  bool memory_held = false;
  std::vector<std::string> calls;
  FlowStop interface = FlowStop::kStopped;
  bool isolated = false;
  // Two flows that stop, then an empty queue: a full run makes three "stop retired" calls, and the
  // third gets kNone.
  std::deque<FlowStop> retired{FlowStop::kStopped, FlowStop::kStopped};
  std::shared_ptr<Agent> agent;

  // Each call adds a new TeardownWatch to the agent's lifecycle, so call it once per Recorder and
  // only after agent is set; with no agent, no teardown steps are recorded.
  ExitSteps steps() {
    ExitSteps s;
    s.stop_listener = [this] { calls.push_back("listener"); };
    s.run_uninstall = [this](Agent&) { calls.push_back("uninstall"); };
    s.restore_title = [this] { calls.push_back("title"); };
    s.pairing = &flows;
    s.unpublish_agent = [this] { calls.push_back("unpublish"); };
    // The sequence gets the address of the Recorder's own handle, so it can reset it;
    // EveryStepInOrder checks that it ends up null.
    s.agent = &agent;
    // Three release steps, recorded in this order, which kEveryStep expects after the memory
    // question.
    for (const char* release : {"live request", "tls", "copies"}) {
      s.releases.push_back([this, release] { calls.push_back(release); });
    }
    s.clock = &clock;
    if (agent) agent->lifecycle->add(std::make_shared<TeardownWatch>(*this));
    return s;
  }
};

FlowStop RecordedFlows::stop_interface() {
  r_.calls.push_back("stop interface");
  return r_.interface;
}

void RecordedFlows::forget_interface() { r_.calls.push_back("forget interface"); }

bool RecordedFlows::isolated() {
  r_.calls.push_back("isolated?");
  return r_.isolated;
}

FlowStop RecordedFlows::stop_next_retired() {
  r_.calls.push_back("stop retired");
  // An empty queue answers kNone, which the sequence takes to mean no retired flows are left.
  if (r_.retired.empty()) return FlowStop::kNone;
  const FlowStop next = r_.retired.front();
  r_.retired.pop_front();
  return next;
}

void TeardownWatch::shutting_down(std::string_view) { r_.calls.push_back("agent teardown"); }

bool TeardownWatch::wait_until_idle(int64_t) {
  r_.calls.push_back("memory?");
  // Idle exactly when no request holds memory.
  return !r_.memory_held;
}

// The full order when every step has work: two retired flows stop, and the third question ends the
// loop with kNone.
const std::vector<std::string> kEveryStep = {
    "listener",     "uninstall",    "title",     "stop interface", "forget interface", "isolated?",
    "stop retired", "stop retired", "stop retired", "unpublish",   "agent teardown",   "memory?",
    "live request", "tls",          "copies"};

TEST(ExitSequenceTest, EveryStepInOrder) {
  Recorder r;
  r.agent = test_agent();
  // Without this flag the uninstall step is skipped, as the second block of the next test shows.
  r.agent->uninstall_requested.store(true);
  // The weak pointer shows that the Agent itself was freed, not only that the handle was cleared.
  std::weak_ptr<Agent> watch = r.agent;
  EXPECT_EQ(exit_sequence(2, r.steps()), 2);
  EXPECT_EQ(r.calls, kEveryStep);
  EXPECT_EQ(r.agent, nullptr);
  EXPECT_TRUE(watch.expired());
}

TEST(ExitSequenceTest, StepsWithNothingToDoAreSkipped) {
  {
    Recorder r;  // no agent: no uninstall even when asked for, nothing to tear down
    r.interface = FlowStop::kNone;
    // With no interface and no retired flows, "forget interface" never appears and only one "stop
    // retired" is asked.
    r.retired.clear();
    EXPECT_EQ(exit_teardown(0, r.steps()), ExitTeardown::kComplete);
    EXPECT_EQ(r.calls, (std::vector<std::string>{"listener", "title", "stop interface", "isolated?", "stop retired",
                                                 "unpublish", "live request", "tls", "copies"}));
  }
  {
    Recorder r;  // an agent whose removal was not asked for
    r.agent = test_agent();
    r.retired.clear();
    EXPECT_EQ(exit_teardown(0, r.steps()), ExitTeardown::kComplete);
    // Index 1 is the title step, because uninstall was not requested and is skipped.
    EXPECT_EQ(r.calls[1], "title");
  }
  {
    // Every member is left at its default, and exit_sequence still returns the given code.
    ExitSteps none;  // start-up installed nothing at all
    EXPECT_EQ(exit_sequence(1, none), 1);
  }
}

TEST(ExitSequenceTest, AnotherThreadStillActiveEndsTheTeardownThere) {
  struct Case {
    const char* what;
    FlowStop interface;
    bool isolated;
    std::deque<FlowStop> retired;
    bool request_holds_memory;
    std::string last_call;
  };
  // Each row stops at a different point. In the retired-flow row, for example, the first flow
  // stops and the second is still running, so the teardown ends on the second "stop retired".
  const Case cases[] = {
      {"pairing interface did not stop", FlowStop::kStillRunning, false, {}, false, "stop interface"},
      {"isolated flow", FlowStop::kStopped, true, {}, false, "isolated?"},
      {"retired flow did not stop", FlowStop::kNone, false, {FlowStop::kStopped, FlowStop::kStillRunning}, false,
       "stop retired"},
      {"a request holds memory", FlowStop::kStopped, false, {}, true, "memory?"},
  };
  for (const auto& c : cases) {
    Recorder r;
    r.agent = test_agent();
    r.interface = c.interface;
    r.isolated = c.isolated;
    r.retired = c.retired;
    ExitSteps steps = r.steps();
    r.memory_held = c.request_holds_memory;
    EXPECT_EQ(exit_teardown(1, steps), ExitTeardown::kEndNow) << c.what;
    ASSERT_FALSE(r.calls.empty());
    EXPECT_EQ(r.calls.back(), c.last_call) << c.what;
    EXPECT_NE(r.agent, nullptr) << c.what;  // nothing another thread may use was freed
    for (const char* later : {"forget interface", "live request", "tls", "copies"}) {
      // Where the interface stopped, forgetting it comes before the step that fails, so it is
      // allowed there.
      if (std::string(later) == "forget interface" && c.interface == FlowStop::kStopped) continue;
      EXPECT_EQ(std::count(r.calls.begin(), r.calls.end(), later), 0) << c.what << ": " << later;
    }
  }
}

TEST(ExitSequenceDeathTest, EndsAtOnceWithTheChosenCode) {
  // The threadsafe style runs the death test in a freshly started child process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // If exit_sequence returned, "returned" would reach stderr and the exit code would be 0. If a
  // release ran, "released" would appear. Either would fail the expectation.
  auto end_with_stuck_flow = [] {
    Recorder stuck;
    stuck.interface = FlowStop::kStillRunning;
    ExitSteps steps;
    steps.pairing = &stuck.flows;
    steps.releases.push_back([] { std::fputs("released\n", stderr); });
    (void)exit_sequence(3, steps);
    std::fputs("returned\n", stderr);
    std::exit(0);
  };
  // "^$" requires the child's stderr to be empty, and the exit code must be the 3 passed to
  // exit_sequence.
  EXPECT_EXIT(end_with_stuck_flow(), ::testing::ExitedWithCode(3), "^$");
}

}  // namespace
}  // namespace tolvex
