// The screen methods in the dispatcher ("screenshot", "screen_frame",
// "screen.start", "screen.ack"), with their parameters decoded, and the
// screen's part in the lifecycle (frame slots dropped at disconnect, push
// streams ended when the agent stops).
//
// Main thread, once, before the first session opens.
#pragma once

#include <memory>

#include "base/status.h"
#include "rpc/dispatcher.h"
#include "rpc/lifecycle.h"
#include "screen/screen_service.h"

namespace tolvex {

Status install_screen(Dispatcher& dispatcher, Lifecycle& lifecycle, ScreenOptions options = {});

// The decoders, for tests. Null with a 400 in the reply on a decoding error.
std::optional<ScreenshotParams> decode_screenshot(const json_value* params, Reply& reply);
std::optional<FrameParams> decode_frame(const json_value* params, Reply& reply);
std::optional<PushStartParams> decode_push_start(const json_value* params, Reply& reply);
std::optional<PushAckParams> decode_push_ack(const json_value* params, Reply& reply);

}  // namespace tolvex
