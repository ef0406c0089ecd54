// The dispatcher: gate, table, hooks and unknown methods; the params decoder
// and its error texts.
#include "rpc/dispatcher.h"

#include <gtest/gtest.h>

#include "support/fake_request.h"
#include "rpc/params.h"
#include "support/fake_clock.h"

namespace tolvex {
namespace {

using testing::FakeContext;
using testing::run_method;

// --- params decoding ---

struct DecodeCase {
  // Label passed to SCOPED_TRACE so a failing case names itself in the test output.
  const char* name;
  const char* params;  // "" for absent
  // Runs the field reads for one case against the decoder; only the decoder's error state and the
  // reply are checked afterwards, never the values read.
  std::function<void(ParamsDecoder&)> decode;
  const char* error;   // "" for none
};

// Reads one field of each kind (two strings, an integer, a boolean) so that every wrong-typed
// member in the table meets a reader of the matching kind. The returned values are dropped.
void decode_exec(ParamsDecoder& d) {
  d.string("command");
  d.string("shell");
  d.integer("timeout_sec");
  d.boolean("run_as_user");
}

// Each case checks four things together: the decoder's failure flag, the reply's error flag, the
// code (400 on error, 0 otherwise) and the exact message. A null top-level value decodes like
// absent params. A top-level value of the wrong kind names the params type, while a member error
// names "ExecParams.<field>". In "first error wins", command already fails, so shell's wrong type
// does not replace the message.
TEST(ParamsDecoder, ErrorTexts) {
  // The three integer cases show that only plain integer text within int64 is accepted: 1.5, 1e3
  // (although it equals 1000) and a 20-digit number are all refused. Of these messages, only the
  // negative uint64 one quotes the number's text (-5).
  const DecodeCase cases[] = {
      {"absent params", "", decode_exec, ""},
      {"null params", "null", decode_exec, ""},
      {"params as a string", R"("ls")", decode_exec,
       "bad params: json: cannot unmarshal string into Go value of type proto.ExecParams"},
      {"params as a number", "1", decode_exec,
       "bad params: json: cannot unmarshal number into Go value of type proto.ExecParams"},
      {"params as a bool", "true", decode_exec,
       "bad params: json: cannot unmarshal bool into Go value of type proto.ExecParams"},
      {"params as an array", "[]", decode_exec,
       "bad params: json: cannot unmarshal array into Go value of type proto.ExecParams"},
      {"fractional int", R"({"command":"ls","timeout_sec":1.5})", decode_exec,
       "bad params: json: cannot unmarshal number into Go struct field ExecParams.timeout_sec of type int"},
      {"int beyond int64", R"({"timeout_sec":99999999999999999999})", decode_exec,
       "bad params: json: cannot unmarshal number into Go struct field ExecParams.timeout_sec of type int"},
      {"exponent int", R"({"timeout_sec":1e3})", decode_exec,
       "bad params: json: cannot unmarshal number into Go struct field ExecParams.timeout_sec of type int"},
      {"number for a string", R"({"command":5})", decode_exec,
       "bad params: json: cannot unmarshal number into Go struct field ExecParams.command of type string"},
      {"object for a string", R"({"command":{}})", decode_exec,
       "bad params: json: cannot unmarshal object into Go struct field ExecParams.command of type string"},
      {"string for a bool", R"({"run_as_user":"yes"})", decode_exec,
       "bad params: json: cannot unmarshal string into Go struct field ExecParams.run_as_user of type bool"},
      {"first error wins", R"({"command":[],"shell":1})", decode_exec,
       "bad params: json: cannot unmarshal array into Go struct field ExecParams.command of type string"},
      {"null members are absent", R"({"command":null,"timeout_sec":null})", decode_exec, ""},
      {"negative uint64", R"({"offset":-5})", [](ParamsDecoder& d) { d.uint64("offset"); },
       "bad params: json: cannot unmarshal number -5 into Go struct field ExecParams.offset of type uint64"},
      {"fractional uint64", R"({"offset":2.5})", [](ParamsDecoder& d) { d.uint64("offset"); },
       "bad params: json: cannot unmarshal number into Go struct field ExecParams.offset of type uint64"},
      {"string uint64", R"({"offset":"1"})", [](ParamsDecoder& d) { d.uint64("offset"); },
       "bad params: json: cannot unmarshal string into Go struct field ExecParams.offset of type uint64"},
      {"int64 type name", R"({"size":true})", [](ParamsDecoder& d) { d.integer("size", "int64"); },
       "bad params: json: cannot unmarshal bool into Go struct field ExecParams.size of type int64"},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The document stays empty for "" params, so the decoder gets a null root and treats the
    // params as absent. Every non-empty params text must be valid JSON, or value() fails here.
    std::optional<json_document> doc;
    if (*c.params) doc.emplace(std::move(json_parse(c.params).value()));
    Reply reply;
    // "ExecParams" is the type name the decoder puts into its messages. Errors are written into
    // reply, not returned.
    ParamsDecoder d(doc ? &doc->root() : nullptr, "ExecParams", reply);
    c.decode(d);
    EXPECT_EQ(d.failed(), *c.error != 0);
    EXPECT_EQ(reply.has_error, *c.error != 0);
    EXPECT_EQ(reply.error_code, *c.error ? 400 : 0);
    // With no error, the message must equal the empty string, so a successful decode leaves
    // error_message untouched.
    EXPECT_EQ(reply.error_message, c.error);
  }
}

TEST(ParamsDecoder, ValuesAndTheNulFlag) {
  auto doc = json_parse(R"({"command":"a\u0000b","timeout_sec":-7,"offset":18446744073709551615,"n":0})");
  ASSERT_TRUE(doc.ok());
  Reply reply;
  ParamsDecoder d(&doc->root(), "ExecParams", reply);
  EXPECT_FALSE(d.had_nul());
  EXPECT_EQ(d.integer("timeout_sec"), -7);
  // A stored 0 comes back as 0 and is not taken for an absent member.
  EXPECT_EQ(d.uint64("n"), 0u);
  // A missing member gives nullopt.
  EXPECT_FALSE(d.string("missing").has_value());
  EXPECT_EQ(d.string("command"), "ab");
  EXPECT_TRUE(d.had_nul());
  // Larger than int64: not an integer to the reader, so refused like any
  // non-integer number.
  EXPECT_FALSE(d.uint64("offset").has_value());
  // Set by the refused offset read just above.
  EXPECT_TRUE(d.failed());
}

// field() returns the array only when "events" is an array; otherwise it writes an error using the
// given type text, as the plain-object case shows. element() gives each item its own decoder. That
// decoder's errors land in the same reply and make the parent d fail, which is why the loop tests
// d.failed(). A null item decodes without error, and items that are not objects are reported under
// InputParams.events.
TEST(ParamsDecoder, ElementsOfArraysOfRecords) {
  struct Case {
    const char* events;
    const char* error;
  } cases[] = {
      {R"([{"t":"m","x":1},null,{"t":"k"}])", ""},
      {R"([{"t":"m","x":1.5}])",
       "bad params: json: cannot unmarshal number into Go struct field InputEvent.events.x of type int"},
      {R"([{"t":7}])", "bad params: json: cannot unmarshal number into Go struct field InputEvent.events.t of type string"},
      {R"([{"t":"m"},"s"])",
       "bad params: json: cannot unmarshal string into Go struct field InputParams.events of type proto.InputEvent"},
      {R"([[1]])",
       "bad params: json: cannot unmarshal array into Go struct field InputParams.events of type proto.InputEvent"},
      {R"({"t":"m"})",
       "bad params: json: cannot unmarshal object into Go struct field InputParams.events of type []proto.InputEvent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.events);
    // Each case text becomes the value of "events" inside one params object.
    auto doc = json_parse(std::string(R"({"events":)") + c.events + "}");
    ASSERT_TRUE(doc.ok());
    Reply reply;
    ParamsDecoder d(&doc->root(), "InputParams", reply);
    int decoded = 0;
    if (const json_value* events = d.field("events", json_kind::array, "[]proto.InputEvent")) {
      for (const json_value& item : events->items()) {
        ParamsDecoder e = d.element(item, "events", "InputEvent");
        e.string("t");
        e.integer("x");
        // Failure is sticky, so once an item fails, no later item is counted either.
        if (!d.failed()) ++decoded;
      }
    }
    EXPECT_EQ(reply.error_message, c.error);
    EXPECT_EQ(d.failed(), *c.error != 0);
    // Only the success case checks the count: all three items, the null one included. Error cases
    // compare the count with itself.
    EXPECT_EQ(decoded, *c.error ? decoded : 3);
  }
}

// --- the dispatcher ---

struct HookLog {
  bool uninstalling = false;
  bool replacing = false;
  // Calls entered minus calls left. It must return to 0 after every call, so each successful enter
  // has to be paired with a leave.
  int guarded_in_flight = 0;
  // Highest value guarded_in_flight reached. It is 1 when exactly one guarded call ran and 0 when
  // none did.
  int guarded_max = 0;
  // The clock value passed to every idle check, in call order.
  std::vector<int64_t> idle_checks;
  std::vector<std::string> activity;
};

// The lambdas capture log by reference, so the log must outlive the dispatcher. The fixture
// ensures this by declaring log_ before dispatcher_.
DispatchHooks hooks_into(HookLog& log) {
  DispatchHooks h;
  h.uninstalling = [&log] { return log.uninstalling; };
  h.enter_guarded = [&log] {
    // A refusal returns before the counter is touched, so a refused call must not be followed by
    // leave_guarded.
    if (log.replacing) return false;
    // The counter is incremented first, so the peak includes the call now entering.
    log.guarded_max = std::max(log.guarded_max, ++log.guarded_in_flight);
    return true;
  };
  h.leave_guarded = [&log] { --log.guarded_in_flight; };
  h.escalation_idle_check = [&log](int64_t now) { log.idle_checks.push_back(now); };
  h.activity = [&log](std::string_view method) { log.activity.emplace_back(method); };
  return h;
}

class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() : dispatcher_(hooks_into(log_), clock_) {
    // Installs a recording stub for every table method except the service ones, because the
    // dispatcher rejects installs of those names, as UnknownAndServiceMethodsAnswer404 shows.
    for (const MethodSpec& m : kMethodTable) {
      if (is_service_method(m.name)) continue;
      // Each stub records the method and the params type the dispatcher passed, then answers with
      // an empty object.
      EXPECT_TRUE(dispatcher_.install(m.name, [this](const MethodCall& call, Reply& reply) {
        ran_.emplace_back(call.method);
        types_.emplace_back(call.params_type);
        reply.result = "{}";
      }).ok());
    }
  }

  HookLog log_;
  // Starts at 5000 ms, so idle checks see 5000 plus whatever the test advances.
  tolvex::testing::FakeClock clock_{5000};
  Dispatcher dispatcher_;
  std::vector<std::string> ran_;
  std::vector<std::string> types_;
};

TEST_F(DispatcherTest, UnknownAndServiceMethodsAnswer404) {
  // Names are matched exactly: "SYS.STATS" in a different case and "exec " with a trailing space
  // are unknown. Service methods answer like unknown ones.
  for (const char* method : {"service.pause", "service.request", "service.uninstall", "nope", "SYS.STATS", "exec "}) {
    SCOPED_TRACE(method);
    Reply reply = run_method(dispatcher_, method);
    EXPECT_EQ(reply.error_code, 404);
    EXPECT_EQ(reply.error_message, std::string("unknown method: ") + method);
  }
  EXPECT_TRUE(ran_.empty());
  // install refuses both service methods and names outside the table.
  EXPECT_FALSE(dispatcher_.install("service.pause", [](const MethodCall&, Reply&) {}).ok());
  EXPECT_FALSE(dispatcher_.install("nope", [](const MethodCall&, Reply&) {}).ok());
}

TEST_F(DispatcherTest, MethodsWithoutHandlersAreUnknown) {
  // A dispatcher with no handlers. A method in the table but without a handler answers exactly
  // like an unknown one, and installed() only reflects this dispatcher's own installs.
  Dispatcher bare;
  Reply reply = run_method(bare, "fs.list");
  EXPECT_EQ(reply.error_code, 404);
  EXPECT_EQ(reply.error_message, "unknown method: fs.list");
  EXPECT_FALSE(bare.installed("fs.list"));
  EXPECT_TRUE(dispatcher_.installed("fs.list"));
}

TEST_F(DispatcherTest, HandlersGetTheirParamsType) {
  run_method(dispatcher_, "exec");
  run_method(dispatcher_, "agent.rotate_key");
  run_method(dispatcher_, "recording.state");
  // The params type comes from the method table. recording.state has none, so its handler sees "".
  EXPECT_EQ(types_, (std::vector<std::string>{"ExecParams", "AgentRotateKeyParams", ""}));
}

// The uninstalling hook is checked before the method is looked up, so even the unknown "nope" gets
// 503 rather than 404. Only agent.uninstall still reaches its handler.
TEST_F(DispatcherTest, UninstallingRefusesAllButUninstall) {
  log_.uninstalling = true;
  Reply refused = run_method(dispatcher_, "fs.list");
  EXPECT_EQ(refused.error_code, 503);
  EXPECT_EQ(refused.error_message, "this device is uninstalling itself");
  Reply unknown = run_method(dispatcher_, "nope");
  EXPECT_EQ(unknown.error_code, 503);
  Reply uninstall = run_method(dispatcher_, "agent.uninstall");
  EXPECT_FALSE(uninstall.has_error);
  EXPECT_EQ(ran_, (std::vector<std::string>{"agent.uninstall"}));
}

TEST_F(DispatcherTest, GuardedMethodsWaitForNoReplacement) {
  // Runs each installed method once. The peak must be 1 exactly for table entries marked guarded,
  // and the count must drop back to 0 afterwards.
  for (const MethodSpec& m : kMethodTable) {
    if (is_service_method(m.name)) continue;
    log_.guarded_max = 0;
    run_method(dispatcher_, m.name);
    EXPECT_EQ(log_.guarded_max, m.guarded ? 1 : 0) << m.name;
    EXPECT_EQ(log_.guarded_in_flight, 0) << m.name;
  }
  // With enter_guarded refusing, the guarded exec answers 503 and its handler never runs, while
  // the unguarded fs.list still runs.
  log_.replacing = true;
  ran_.clear();
  Reply exec = run_method(dispatcher_, "exec");
  EXPECT_EQ(exec.error_code, 503);
  EXPECT_EQ(exec.error_message, "this device is restarting to update itself, try again in a moment");
  EXPECT_FALSE(run_method(dispatcher_, "fs.list").has_error);
  EXPECT_EQ(ran_, (std::vector<std::string>{"fs.list"}));
}

TEST_F(DispatcherTest, StatisticsAreNotRemoteActivity) {
  // sys.stats and sys.nics call neither the idle check nor the activity hook.
  run_method(dispatcher_, "sys.stats");
  run_method(dispatcher_, "sys.nics");
  EXPECT_TRUE(log_.idle_checks.empty());
  EXPECT_TRUE(log_.activity.empty());
  clock_.advance(7);
  run_method(dispatcher_, "fs.list");
  run_method(dispatcher_, "nope");
  // Every other call calls both hooks, including the unknown "nope". Each idle check gets the
  // clock's current value: 5000 + 7 = 5007.
  EXPECT_EQ(log_.idle_checks, (std::vector<int64_t>{5007, 5007}));
  EXPECT_EQ(log_.activity, (std::vector<std::string>{"fs.list", "nope"}));
}

TEST_F(DispatcherTest, OnlyScreenAckNotificationsAreTaken) {
  Dispatcher bare;
  // A notification is taken only when screen.ack has a handler installed on this dispatcher.
  EXPECT_FALSE(bare.handle_notification("screen.ack", nullptr)) << "nothing takes it without a handler";
  EXPECT_TRUE(dispatcher_.handle_notification("screen.ack", nullptr));
  // fs.list is installed, but it is still not taken as a notification.
  EXPECT_FALSE(dispatcher_.handle_notification("fs.list", nullptr));
  EXPECT_EQ(ran_, (std::vector<std::string>{"screen.ack"}));
}

}  // namespace
}  // namespace tolvex
