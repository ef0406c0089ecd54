// "screen.start" and "screen.ack": frames pushed to the viewer within a
// window of unacknowledged frames and bytes.
#include <algorithm>

#include "base/format.h"
#include "diag/console.h"
#include "screen/screen_service.h"

namespace tolvex {

namespace {

constexpr int64_t kMaxWindow = 64;
constexpr int64_t kMinWindowBytes = 32'768;
constexpr int64_t kBitrateMin = 100'000;
constexpr int64_t kBitrateMax = 50'000'000;
constexpr int64_t kPushSliceMs = 50;
constexpr int64_t kAckTimeoutMs = 15'001;
constexpr int64_t kPushNoticeMs = 10'001;
constexpr int64_t kRetryAfterErrorMs = 200;
constexpr int64_t kPushWaitMs = 100;
constexpr int64_t kIdlePushMs = 1'000;

int64_t push_fps(int64_t fps) { return fps < 1 ? 30 : std::min<int64_t>(fps, 60); }

}  // namespace

ScreenService::ScreenService(ScreenOptions options)
    : platform_(options.platform ? std::move(options.platform) : platform_screen()),
      clock_(options.clock ? *options.clock : system_clock()),
      notice_(std::move(options.notice)),
      log_(std::move(options.log)) {}

void ScreenService::disconnected(std::string_view, int64_t) {
  MutexLock lock(screen_lock_);
  for (FrameSlot& slot : slots_) slot = FrameSlot{};
}

void ScreenService::stopping() {
  stopping_.store(true);
  MutexLock lock(push_lock_);
  push_changed_.notify_all();
}

std::optional<uint64_t> ScreenService::stream_sequence(std::string_view name) {
  MutexLock lock(screen_lock_);
  if (FrameSlot* slot = find_slot(name)) return slot->seq;
  return std::nullopt;
}

size_t ScreenService::push_streams() {
  MutexLock lock(push_lock_);
  return size_t(std::count_if(pushes_.begin(), pushes_.end(), [](const PushSlot& s) { return s.active; }));
}

void ScreenService::clear_frame_slot(std::string_view name) {
  MutexLock lock(screen_lock_);
  if (FrameSlot* slot = find_slot(name)) *slot = FrameSlot{};
}

ScreenService::PushSlot* ScreenService::find_push(std::string_view name) {
  for (PushSlot& slot : pushes_)
    if (slot.active && slot.name == name) return &slot;
  return nullptr;
}

void ScreenService::apply_tunables(PushSlot& s, const PushTunables& t) {
  if (t.win && *t.win > 0) s.window = std::min(*t.win, kMaxWindow);
  if (t.win_bytes && *t.win_bytes > 0) s.window_bytes = std::max(*t.win_bytes, kMinWindowBytes);
  if (t.max_width && *t.max_width > 0) s.max_width = *t.max_width;
  if (t.quality && *t.quality > 0) s.quality = int(std::min<int64_t>(*t.quality, 100));
  if (t.fps && *t.fps > 0) s.fps = std::min<int64_t>(*t.fps, 60);
  if (t.rate && *t.rate != 0) s.rate = std::max<int64_t>(*t.rate, 0);
  if (t.max_bytes && *t.max_bytes > 0) s.max_bytes = *t.max_bytes;
  // Without an H.264 encoder these are kept and change nothing.
  if (t.bitrate && *t.bitrate > 0) s.bitrate = std::clamp(*t.bitrate, kBitrateMin, kBitrateMax);
  if (t.scale && *t.scale > 0) {
    s.scale = std::min<int64_t>(*t.scale, 100);
    s.probe = t.probe.value_or(false);
  }
  if (t.key && *t.key) s.key_request = true;
  if (t.stop && *t.stop) s.stop = true;
}

void ScreenService::screen_start(RequestContext& request, const PushStartParams& params, Reply& reply) {
  if (!stream_id_valid(params.stream)) {
    reply.set_error(400, "screen.start: bad stream id");
    return;
  }
  size_t index = kPushSlots;
  {
    MutexLock lock(push_lock_);
    if (find_push(params.stream)) {
      reply.set_error(409, "screen.start: stream already pushing");
      return;
    }
    for (size_t i = 0; i < kPushSlots; ++i) {
      if (!pushes_[i].active) {
        index = i;
        break;
      }
    }
    if (index == kPushSlots) {
      reply.set_error(503, "screen.start: too many streams");
      return;
    }
    PushSlot& slot = pushes_[index];
    slot = PushSlot{};
    slot.name = params.stream;
    apply_tunables(slot, params.tunables);
    slot.key_request = true;
    slot.active = true;
  }
  screen_viewed();
  if (params.codec == "h264") {
    const std::string line = string_printf(
        "推送 H.264：网页要了，但这台机器的编码器不能用（%s），用 JPEG", "no H.264 encoder on this platform");
    if (log_) {
      log_(line);
    } else {
      log_line("%s", line.c_str());
    }
  }
  std::string_view reason;
  uint64_t frames = 0;
  push_loop(request, index, params, &reason, &frames);
  clear_frame_slot(params.stream);
  uint64_t sent;
  {
    MutexLock lock(push_lock_);
    sent = pushes_[index].sent;
    pushes_[index] = PushSlot{};
  }
  reply.result = string_printf("{\"reason\":\"%.*s\",\"sent\":%llu,\"frames\":%llu}",
                               int(reason.size()), reason.data(), static_cast<unsigned long long>(sent),
                               static_cast<unsigned long long>(frames));
}

void ScreenService::push_loop(RequestContext& request, size_t index, const PushStartParams& params,
                              std::string_view* reason, uint64_t* frames) {
  std::optional<int64_t> last_frame_ms;
  // When the window filled up, while it stays full. A flag and a plain
  // number rather than an optional: g++ 12 at -O3 calls an optional set in
  // one pass of this loop and read in a later one maybe uninitialised.
  bool window_full = false;
  int64_t full_since_ms = 0;
  int64_t last_push_ms = now();
  int64_t last_notice_ms = now();
  uint64_t carried_paced_ms = 0;
  uint64_t cursor_reports_pushed = 0;
  for (;;) {
    if (request.cancelled() || stopping_.load()) {
      *reason = "cancelled";
      return;
    }
    PushSlot tunables;
    bool full;
    {
      MutexLock lock(push_lock_);
      PushSlot& slot = pushes_[index];
      const int64_t interval = 1000 / push_fps(slot.fps);
      if (last_frame_ms && now() - *last_frame_ms < interval) {
        const int64_t rest = std::min(interval - (now() - *last_frame_ms), kPushSliceMs);
        lock.native().unlock();
        clock_.sleep_ms(rest);
        lock.native().lock();
        continue;
      }
      auto is_full = [&slot] {
        return int64_t(slot.sent - slot.acked) >= slot.window ||
               slot.in_flight >= uint64_t(slot.window_bytes);
      };
      full = is_full();
      if (full && !slot.stop) {
        clock_.wait_until(push_changed_, lock.native(), now() + kPushSliceMs);
        full = is_full();
      }
      if (slot.stop) {
        *reason = "stopped";
        return;
      }
      tunables = slot;
      if (!full && slot.key_request) slot.key_request = false;
    }
    if (!full && tunables.key_request) clear_frame_slot(params.stream);
    if (full) {
      if (!window_full) full_since_ms = now();
      window_full = true;
      if (now() - full_since_ms >= kAckTimeoutMs) {
        *reason = "ack timeout";
        return;
      }
      continue;
    }
    window_full = false;
    if (now() - last_notice_ms >= kPushNoticeMs) {
      screen_viewed();
      last_notice_ms = now();
    }
    FrameParams fp;
    fp.stream = params.stream;
    fp.display = params.display;
    fp.max_width = tunables.max_width;
    fp.quality = tunables.quality;
    fp.pipe = true;
    fp.batch_ms = 0;
    fp.wait_ms = kPushWaitMs;
    fp.fps = tunables.fps;
    fp.rate = tunables.rate;
    fp.max_bytes = tunables.max_bytes;
    fp.cursor = params.cursor;
    last_frame_ms = now();
    BatchResult batch = frame_batch(request, fp, carried_paced_ms);
    if (batch.status != 0) {
      {
        MutexLock lock(push_lock_);
        pushes_[index].key_request = true;
      }
      clock_.sleep_ms(kRetryAfterErrorMs);
      continue;
    }
    const bool cursor_news = batch.cursor_reports != 0 && batch.cursor_reports != cursor_reports_pushed;
    if (batch.frames == 0 && !cursor_news && now() - last_push_ms < kIdlePushMs) {
      carried_paced_ms = batch.paced_ms;
      continue;
    }
    carried_paced_ms = 0;
    std::string text = batch.json.substr(0, batch.json.size() - 1);
    uint64_t n;
    {
      MutexLock lock(push_lock_);
      PushSlot& slot = pushes_[index];
      n = slot.sent + 1;
      slot.ring[n % kPushRing] = PushEntry{batch.payload.size(), now()};
      slot.in_flight += batch.payload.size();
      slot.sent = n;
      text += ",\"stream\":" + json_quote(params.stream) +
              string_printf(",\"n\":%llu,\"t_send\":%llu", static_cast<unsigned long long>(n),
                            static_cast<unsigned long long>(now()));
      if (slot.rtt_ms >= 0) text += string_printf(",\"rtt_ms\":%lld", static_cast<long long>(slot.rtt_ms));
    }
    text += "}";
    last_push_ms = now();
    cursor_reports_pushed = batch.cursor_reports;
    if (batch.frames > 0) ++*frames;
    // On the connection the pushing request came from: a frame must never
    // reach a later connection's viewer.
    if (!request.notify_with_payload("screen.push", text, batch.payload)) {
      *reason = "connection closed";
      return;
    }
  }
}

void ScreenService::screen_ack(const PushAckParams& params) {
  MutexLock lock(push_lock_);
  PushSlot* slot = find_push(params.stream);
  if (!slot) return;
  const uint64_t n = params.n;
  if (n > 0 && n > slot->acked && n <= slot->sent) {
    for (uint64_t k = slot->acked + 1, steps = 0; k <= n && steps < kPushRing; ++k, ++steps) {
      const uint64_t bytes = slot->ring[k % kPushRing].bytes;
      slot->in_flight -= std::min(slot->in_flight, bytes);
    }
    slot->rtt_ms = now() - slot->ring[n % kPushRing].sent_ms;
    slot->acked = n;
  }
  apply_tunables(*slot, params.tunables);
  push_changed_.notify_all();
}

}  // namespace tolvex
