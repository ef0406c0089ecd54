// Screenshots and screen streams of one agent: the "screenshot",
// "screen_frame", "screen.start" and "screen.ack" methods after decoding,
// with the state they share.
//
// Locks: the screen lock guards captures, the frame-stream table, the guard
// table and the yield state; sleeps happen with it released. The push lock
// guards the push-stream table, with one condition variable that
// "screen.ack" and a stop use to wake pushing threads. The notice lock (a
// leaf) guards the screen-viewed notice time. No two are held together.
//
// Memory: the pictures a request captures, scales and encodes are charged
// to that request's share of the memory budget; a request that cannot have
// them fails with the "not enough memory" text of its step.
//
// Threads: every method from request threads, any number at once; the
// lifecycle events from the threads they name.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/status.h"
#include "base/thread_annotations.h"
#include "rpc/lifecycle.h"
#include "rpc/request.h"
#include "screen/frame_diff.h"
#include "screen/image.h"
#include "screen/screen_common.h"
#include "screen/screen_platform.h"
#include "screen/yield_state.h"

namespace tolvex {

inline constexpr size_t kFrameSlots = 4;
inline constexpr size_t kPushSlots = 4;
inline constexpr size_t kPushRing = 128;
inline constexpr size_t kStreamIdMax = 64;
inline constexpr int64_t kScreenNoticeIntervalMs = 30'000;

inline constexpr char kStreamDropped[] = "screen_frame: stream was dropped, start over";

// 1..64 of digits, ASCII letters, "_" and "-".
bool stream_id_valid(std::string_view id);

struct ScreenshotParams {
  int32_t display = 0;
  int64_t max_width = 0;
  int64_t quality = 0;
  std::string target;  // "" means the screen
};

struct FrameParams {
  std::string stream;
  uint64_t have = 0;
  int32_t display = 0;
  int64_t max_width = 0;
  int quality = 75;
  bool no_yield = false;
  bool pipe = false;
  int64_t batch_ms = 0;
  int64_t wait_ms = 0;
  int64_t fps = 0;
  int64_t rate = 0;
  int64_t max_bytes = 0;
  bool cursor = false;
  std::optional<uint32_t> cursor_need;
  bool cursor_only = false;
};

// The tunables of screen.start and screen.ack; absent members are nullopt.
struct PushTunables {
  std::optional<int64_t> win, win_bytes, max_width, quality, fps, rate, max_bytes, bitrate, scale;
  std::optional<bool> probe, key, stop;
  bool pad = false;  // a pad-probe request (accepted, no H.264 here)
};

struct PushStartParams {
  std::string stream;
  int32_t display = 0;
  bool cursor = false;
  std::string codec;
  PushTunables tunables;
};

struct PushAckParams {
  std::string stream;
  uint64_t n = 0;
  PushTunables tunables;
};

struct ScreenOptions {
  std::unique_ptr<ScreenPlatform> platform;        // platform_screen() when null
  Clock* clock = nullptr;                          // system_clock() when null
  std::function<void(const std::string&)> notice;  // activity_notice when empty
  std::function<void(const std::string&)> log;     // log_line when empty
};

class ScreenService final : public LifecycleObserver {
 public:
  explicit ScreenService(ScreenOptions options);

  void screenshot(RequestContext& request, const ScreenshotParams& params, Reply& reply);
  void screen_frame(RequestContext& request, const FrameParams& params, Reply& reply);
  void screen_start(RequestContext& request, const PushStartParams& params, Reply& reply);
  void screen_ack(const PushAckParams& params);

  // "[截屏] 远程正在查看屏幕", unless the screen was accessed in the last 30 s.
  void screen_viewed() TVX_EXCLUDES(notice_lock_);

  // Frame slots go with the connection that built them: a new viewer starts
  // from a key frame.
  void disconnected(std::string_view reason, int64_t now_ms) override;
  void stopping() override;

  // For tests: the sequence number of a stream's frame slot.
  std::optional<uint64_t> stream_sequence(std::string_view name) TVX_EXCLUDES(screen_lock_);
  // For tests: how many push streams are running.
  size_t push_streams() TVX_EXCLUDES(push_lock_);

 private:
  struct CursorTrack {
    uint64_t reports = 0;
    bool known = false;
    int32_t x = 0, y = 0;
    bool visible = false;
    uint32_t shape_id = 0;
    int64_t reported_ms = 0;
    std::array<uint32_t, 8> shapes_sent{};
    size_t shapes_count = 0;
    size_t shapes_next = 0;
  };
  struct FrameSlot {
    std::string name;  // empty: free
    uint64_t seq = 0;
    bool has_frame = false;
    int32_t display = 0;
    int32_t width = 0, height = 0;
    int32_t orig_width = 0, orig_height = 0;
    int displays = 0;
    Image previous;
    int64_t last_use_ms = 0;
    int64_t paced_until_ms = 0;
    CursorTrack cursor;
  };
  struct PushEntry {
    uint64_t bytes = 0;
    int64_t sent_ms = 0;
  };
  struct PushSlot {
    bool active = false;
    std::string name;
    uint64_t sent = 0;
    uint64_t acked = 0;
    uint64_t in_flight = 0;
    std::array<PushEntry, kPushRing> ring{};
    int64_t rtt_ms = -1;
    int64_t window = 4;
    int64_t window_bytes = 4'194'304;
    int64_t max_width = 0;
    int quality = 75;
    int64_t fps = 30;
    int64_t rate = 0;
    int64_t max_bytes = 0;
    int64_t bitrate = 0, scale = 0;
    bool probe = false;
    bool key_request = true;
    bool stop = false;
  };

  // What frame_produce works on and gives back.
  struct FrameJob {
    const FrameParams* params = nullptr;
    bool holds_current = false;  // the batch already sent a frame of this stream
    bool batching = false;
  };
  struct FrameOut {
    int result = -1;  // −1 error, 0 frame, 1 unchanged
    int status = 0;
    std::string error;
    std::string header;
    std::vector<uint8_t> bytes;
    int64_t capture_start_ms = 0;
    int64_t capture_end_ms = 0;
    std::string capture_tail;  // backend, capture_ms and yield of this frame
  };
  struct BatchResult {
    int status = 0;  // 0: the batch reply is in json and payload
    std::string error;
    std::string json;
    std::vector<uint8_t> payload;
    size_t frames = 0;
    uint64_t paced_ms = 0;
    uint64_t cursor_reports = 0;
  };

  FrameOut frame_produce(RequestContext& request, const FrameJob& job) TVX_EXCLUDES(screen_lock_);
  std::optional<Yield> yield_now(const FrameParams& params) TVX_REQUIRES(screen_lock_);
  void wait_for_yield(MutexLock& lock, const FrameParams& params) TVX_REQUIRES(screen_lock_);
  FrameSlot* find_slot(std::string_view name) TVX_REQUIRES(screen_lock_);
  FrameSlot& take_slot(std::string_view name) TVX_REQUIRES(screen_lock_);
  bool viewer_holds(const FrameSlot& slot, const FrameJob& job) const;
  void encode_frame(PictureCharge& charge, FrameSlot& slot, bool fresh, const FrameJob& job,
                    Image picture, FrameOut& out) TVX_REQUIRES(screen_lock_);
  void encode_key(PictureCharge& charge, FrameSlot& slot, const FrameJob& job, const Image& picture,
                  FrameOut& out) TVX_REQUIRES(screen_lock_);
  bool encode_delta(PictureCharge& charge, FrameSlot& slot, const FrameJob& job,
                    const Image& picture, const std::vector<FrameRect>& rects, FrameOut& out)
      TVX_REQUIRES(screen_lock_);
  int64_t cursor_interval(const FrameParams& params) TVX_EXCLUDES(screen_lock_);
  BatchResult frame_batch(RequestContext& request, const FrameParams& params,
                          uint64_t carried_paced_ms);
  void cursor_only(const FrameParams& params, Reply& reply);
  bool cursor_changed(FrameSlot& slot, const CursorInfo& now, int64_t interval_ms)
      TVX_REQUIRES(screen_lock_);
  std::string cursor_block(FrameSlot& slot, const CursorInfo& info, const FrameParams& params)
      TVX_REQUIRES(screen_lock_);
  bool guard_enter(std::string_view name) TVX_EXCLUDES(screen_lock_);
  void guard_leave(std::string_view name) TVX_EXCLUDES(screen_lock_);

  PushSlot* find_push(std::string_view name) TVX_REQUIRES(push_lock_);
  void apply_tunables(PushSlot& slot, const PushTunables& t) TVX_REQUIRES(push_lock_);
  void push_loop(RequestContext& request, size_t index, const PushStartParams& params,
                 std::string_view* reason, uint64_t* frames) TVX_EXCLUDES(push_lock_);
  void clear_frame_slot(std::string_view name) TVX_EXCLUDES(screen_lock_);

  void notice(const std::string& text) const;
  int64_t now() const { return clock_.monotonic_ms(); }

  // Constant after construction.
  const std::unique_ptr<ScreenPlatform> platform_;
  Clock& clock_;
  const std::function<void(const std::string&)> notice_;
  const std::function<void(const std::string&)> log_;
  std::atomic<bool> stopping_{false};

  Mutex screen_lock_;
  std::array<FrameSlot, kFrameSlots> slots_ TVX_GUARDED_BY(screen_lock_);
  std::array<std::string, kFrameSlots> guards_ TVX_GUARDED_BY(screen_lock_);
  YieldState yield_ TVX_GUARDED_BY(screen_lock_);

  Mutex push_lock_;
  std::condition_variable push_changed_;
  std::array<PushSlot, kPushSlots> pushes_ TVX_GUARDED_BY(push_lock_);

  Mutex notice_lock_;
  std::optional<int64_t> last_viewed_ms_ TVX_GUARDED_BY(notice_lock_);
};

}  // namespace tolvex
