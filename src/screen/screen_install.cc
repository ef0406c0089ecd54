#include "screen/screen_install.h"

#include <algorithm>

#include "rpc/params.h"

namespace tolvex {

namespace {

int32_t clamp_int32(int64_t v) { return int32_t(std::clamp<int64_t>(v, -2'147'483'647, 2'147'483'647)); }

PushTunables decode_tunables(ParamsDecoder& d) {
  PushTunables t;
  t.win = d.integer("win");
  t.win_bytes = d.integer("win_bytes");
  t.max_width = d.integer("max_width");
  t.quality = d.integer("quality");
  t.fps = d.integer("fps");
  t.rate = d.integer("rate");
  t.max_bytes = d.integer("max_bytes");
  t.bitrate = d.integer("bitrate");
  t.scale = d.integer("scale");
  t.probe = d.boolean("probe");
  if (const json_value* pad = d.field("pad", json_kind::object, "proto.PadProbe")) {
    const json_value* bps = json_get(pad, "bps");
    const json_value* ms = json_get(pad, "ms");
    t.pad = bps && ms && bps->is_number() && ms->is_number() &&
            (bps->is_integer() ? bps->int_value() > 0 : bps->real_value() > 0) &&
            (ms->is_integer() ? ms->int_value() > 0 : ms->real_value() > 0);
  }
  t.key = d.boolean("key");
  t.stop = d.boolean("stop");
  return t;
}

}  // namespace

std::optional<ScreenshotParams> decode_screenshot(const json_value* params, Reply& reply) {
  ParamsDecoder d(params, "ScreenshotParams", reply);
  ScreenshotParams p;
  if (auto v = d.integer("display")) p.display = clamp_int32(*v);
  if (auto v = d.integer("max_width")) p.max_width = *v;
  if (auto v = d.integer("quality")) p.quality = *v;
  if (auto v = d.string("target")) p.target = std::string(*v);
  if (d.failed()) return std::nullopt;
  return p;
}

std::optional<FrameParams> decode_frame(const json_value* params, Reply& reply) {
  ParamsDecoder d(params, "ScreenFrameParams", reply);
  FrameParams p;
  if (auto v = d.string("stream")) p.stream = std::string(*v);
  if (auto v = d.uint64("have")) p.have = *v;
  if (auto v = d.integer("display")) p.display = clamp_int32(*v);
  if (auto v = d.integer("max_width")) p.max_width = *v;
  int64_t quality = 0;
  if (auto v = d.integer("quality")) quality = *v;
  p.quality = quality < 1 ? 75 : int(std::min<int64_t>(quality, 100));
  p.no_yield = d.boolean("no_yield").value_or(false);
  p.pipe = d.boolean("pipe").value_or(false);
  p.batch_ms = d.integer("batch_ms").value_or(0);
  p.wait_ms = d.integer("wait_ms").value_or(0);
  p.fps = d.integer("fps").value_or(0);
  p.rate = d.integer("rate").value_or(0);
  p.max_bytes = d.integer("max_bytes").value_or(0);
  p.cursor = d.boolean("cursor").value_or(false);
  if (auto v = d.uint64("cursor_need")) p.cursor_need = uint32_t(*v);
  p.cursor_only = d.boolean("cursor_only").value_or(false);
  if (d.failed()) return std::nullopt;
  return p;
}

std::optional<PushStartParams> decode_push_start(const json_value* params, Reply& reply) {
  ParamsDecoder d(params, "ScreenStartParams", reply);
  PushStartParams p;
  if (auto v = d.string("stream")) p.stream = std::string(*v);
  if (auto v = d.integer("display")) p.display = clamp_int32(*v);
  p.cursor = d.boolean("cursor").value_or(false);
  if (auto v = d.string("codec")) p.codec = std::string(*v);
  p.tunables = decode_tunables(d);
  if (d.failed()) return std::nullopt;
  return p;
}

std::optional<PushAckParams> decode_push_ack(const json_value* params, Reply& reply) {
  ParamsDecoder d(params, "ScreenAckParams", reply);
  PushAckParams p;
  if (auto v = d.string("stream")) p.stream = std::string(*v);
  if (auto v = d.uint64("n")) p.n = *v;
  p.tunables = decode_tunables(d);
  if (d.failed()) return std::nullopt;
  return p;
}

Status install_screen(Dispatcher& dispatcher, Lifecycle& lifecycle, ScreenOptions options) {
  auto screen = std::make_shared<ScreenService>(std::move(options));
  lifecycle.add(screen);
  Status installed = dispatcher.install("screenshot", [screen](const MethodCall& call, Reply& reply) {
    if (auto p = decode_screenshot(call.params, reply)) screen->screenshot(call.context, *p, reply);
  });
  if (!installed.ok()) return installed;
  installed = dispatcher.install("screen_frame", [screen](const MethodCall& call, Reply& reply) {
    if (auto p = decode_frame(call.params, reply)) screen->screen_frame(call.context, *p, reply);
  });
  if (!installed.ok()) return installed;
  installed = dispatcher.install("screen.start", [screen](const MethodCall& call, Reply& reply) {
    if (auto p = decode_push_start(call.params, reply)) screen->screen_start(call.context, *p, reply);
  });
  if (!installed.ok()) return installed;
  return dispatcher.install("screen.ack", [screen](const MethodCall& call, Reply& reply) {
    if (auto p = decode_push_ack(call.params, reply)) {
      screen->screen_ack(*p);
      reply.result = "{}";
    }
  });
}

}  // namespace tolvex
