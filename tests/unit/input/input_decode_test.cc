#include "input/input_decode.h"

#include <gtest/gtest.h>

#include <string>

#include "json/json.h"

namespace tolvex {
namespace {

struct Decoded {
  bool ok = false;
  std::string error;
  size_t count = 0;
};

Decoded decode(const std::string& params) {
  json_document doc = std::move(json_parse(params).value());
  Reply reply;
  std::unique_ptr<InputBatch> batch = input_decode(&doc.root(), "InputParams", reply);
  Decoded d;
  d.ok = batch != nullptr;
  if (batch) d.count = batch->count;
  if (reply.has_error) d.error = std::to_string(reply.error_code) + " " + reply.error_message;
  return d;
}

std::string repeat_events(size_t n, const std::string& event) {
  std::string out = "{\"events\":[";
  for (size_t i = 0; i < n; ++i) out += (i ? "," : "") + event;
  return out + "]}";
}

struct ErrorCase {
  const char* name;
  std::string params;
  std::string error;
};

TEST(InputDecode, RefusesWithTheExactTexts) {
  const std::string k = "bad params: json: cannot unmarshal ";
  const ErrorCase cases[] = {
      {"events not an array", R"({"events":{}})",
       "400 " + k + "object into Go struct field InputParams.events of type []proto.InputEvent"},
      {"bool element", R"({"events":[true]})",
       "400 " + k + "bool into Go struct field InputParams.events of type proto.InputEvent"},
      {"number element", R"({"events":[{"t":"move"},3]})",
       "400 " + k + "number into Go struct field InputParams.events of type proto.InputEvent"},
      {"string element", R"({"events":["move"]})",
       "400 " + k + "string into Go struct field InputParams.events of type proto.InputEvent"},
      {"array element", R"({"events":[[]]})",
       "400 " + k + "array into Go struct field InputParams.events of type proto.InputEvent"},
      {"t a number", R"({"events":[{"t":1}]})",
       "400 " + k + "number into Go struct field InputEvent.events.t of type string"},
      {"x a string", R"({"events":[{"t":"move","x":"1"}]})",
       "400 " + k + "string into Go struct field InputEvent.events.x of type int"},
      {"b a fraction", R"({"events":[{"t":"down","b":1.5}]})",
       "400 " + k + "number into Go struct field InputEvent.events.b of type int"},
      {"members read in order: y before c", R"({"events":[{"c":5,"y":true}]})",
       "400 " + k + "bool into Go struct field InputEvent.events.y of type int"},
      {"display a string", R"({"display":"0"})",
       "400 " + k + "string into Go struct field InputParams.display of type int"},
      {"null element has no type", R"({"events":[null]})", "400 input: event 0: bad type"},
      {"capital Move", R"({"events":[{"t":"Move"}]})", "400 input: event 0: bad type"},
      {"type with escaped NUL", R"({"events":[{"t":"move\u0000"}]})", "400 input: event 0: bad type"},
      {"no type on the second", R"({"events":[{"t":"move"},{}]})", "400 input: event 1: bad type"},
      {"button 3", R"({"events":[{"t":"down","b":3}]})", "400 input: event 0: bad button"},
      {"button -1", R"({"events":[{"t":"up","b":-1}]})", "400 input: event 0: bad button"},
      {"button 2^32+1 is not button 1", R"({"events":[{"t":"down","b":4294967297}]})",
       "400 input: event 0: bad button"},
      {"wheel 12001", R"({"events":[{"t":"wheel","d":12001}]})", "400 input: event 0: bad wheel delta"},
      {"wheel -12001", R"({"events":[{"t":"wheel","d":-12001}]})", "400 input: event 0: bad wheel delta"},
      {"wheel 2^32 + 100", R"({"events":[{"t":"wheel","d":4294967396}]})",
       "400 input: event 0: bad wheel delta"},
      {"key missing", R"({"events":[{"t":"kd"}]})", "400 input: event 0: bad key code"},
      {"key empty", R"({"events":[{"t":"ku","c":""}]})", "400 input: event 0: bad key code"},
      {"key with a hyphen", R"({"events":[{"t":"kd","c":"Key-A"}]})", "400 input: event 0: bad key code"},
      {"key with NUL", R"({"events":[{"t":"kd","c":"KeyA\u0000"}]})", "400 input: event 0: bad key code"},
      {"key of 33 bytes", R"({"events":[{"t":"kd","c":")" + std::string(33, 'A') + R"("}]})",
       "400 input: event 0: bad key code"},
      {"text missing", R"({"events":[{"t":"text"}]})", "400 input: event 0: bad text"},
      {"text empty", R"({"events":[{"t":"text","s":""}]})", "400 input: event 0: bad text"},
      {"text of 513 bytes", R"({"events":[{"t":"text","s":")" + std::string(513, 'a') + R"("}]})",
       "400 input: event 0: bad text"},
      {"257 events", repeat_events(257, R"({"t":"move"})"), "400 input: too many events (max 256)"},
      {"301 events, the 300th a number",
       repeat_events(299, R"({"t":"move"})").substr(0, repeat_events(299, R"({"t":"move"})").size() - 2) +
           R"(,5,{"t":"move"}]})",
       "400 " + k + "number into Go struct field InputParams.events of type proto.InputEvent"},
      {"kind error after a bad type still wins", R"({"events":[{"t":"bogus"},{"t":"move","x":[]}]})",
       "400 " + k + "array into Go struct field InputEvent.events.x of type int"},
  };
  for (const ErrorCase& c : cases) {
    const Decoded d = decode(c.params);
    EXPECT_FALSE(d.ok) << c.name;
    EXPECT_EQ(d.error, c.error) << c.name;
  }
}

TEST(InputDecode, AcceptsTheEdges) {
  const char* cases[] = {
      R"({})",
      R"({"events":null})",
      R"({"events":[]})",
      R"({"events":[{"t":"wheel","d":12000},{"t":"wheel","d":-12000}]})",
      R"({"events":[{"t":"down","b":2},{"t":"up"}]})",
      R"({"events":[{"t":"kd","c":"NotInTheTable9"}]})",
      R"({"events":[{"t":"text","s":"\u0000\u0000"}]})",
      R"({"events":[{"t":"sas","c":null,"s":null}]})",
  };
  for (const char* c : cases) EXPECT_TRUE(decode(c).ok) << c << " " << decode(c).error;
  const std::string full = R"({"events":[{"t":"text","s":")" + std::string(512, 'x') + R"("}]})";
  EXPECT_TRUE(decode(full).ok);
  EXPECT_EQ(decode(repeat_events(256, R"({"t":"move"})")).count, 256u);
}

TEST(InputDecode, ClampsCoordinatesAndDisplay) {
  json_document doc = std::move(
      json_parse(R"({"display":-9999999999,"events":[{"t":"move","x":-2147483648,"y":9999999999}]})").value());
  Reply reply;
  std::unique_ptr<InputBatch> batch = input_decode(&doc.root(), "InputParams", reply);
  ASSERT_NE(batch, nullptr);
  EXPECT_EQ(batch->display, -2147483647);
  EXPECT_EQ(batch->events[0].x, -2147483647);
  EXPECT_EQ(batch->events[0].y, 2147483647);
}

}  // namespace
}  // namespace tolvex
