// One stream frame: capture, scale, and a key, delta or unchanged frame
// against the stream's previous picture.
#include <algorithm>

#include "base/format.h"
#include "screen/image_scale.h"
#include "screen/jpeg_encode.h"
#include "screen/screen_service.h"

namespace tolvex {

namespace {

// Bounds wait_for_yield to four sleeps of at most one second each, so yielding delays a capture by
// at most about four seconds.
constexpr int kMaxYieldWaits = 4;
constexpr int64_t kMaxYieldSleepMs = 1'000;
constexpr char kFrameNoMemory[] = "screen_frame: not enough memory";

// Opens the header JSON up to the start of the rects array; every caller closes the array with "]"
// and later the object with "}".
std::string frame_head(uint64_t seq, bool key, int32_t width, int32_t height, int32_t orig_width,
                       int32_t orig_height, int displays) {
  return string_printf(
      "{\"seq\":%llu,\"key\":%s,\"width\":%d,\"height\":%d,\"orig_width\":%d,\"orig_height\":%d,"
      "\"displays\":%d,\"rects\":[",
      static_cast<unsigned long long>(seq), key ? "true" : "false", width, height, orig_width,
      orig_height, displays);
}

// One rects entry: the rectangle in pixels of the sent picture and the byte length of its JPEG, so
// a viewer can split a body of concatenated JPEGs.
std::string rect_text(const FrameRect& r, size_t len) {
  return string_printf("{\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,\"len\":%llu}", r.x, r.y, r.w, r.h,
                       static_cast<unsigned long long>(len));
}

// An unrecognised backend number gives an empty view, which capture_tail takes as leaving the
// backend field out.
std::string_view backend_name(int backend) {
  switch (backend) {
    case 1: return "gdi";
    case 2: return "dxgi";
    case 3: return "test";
    default: return {};
  }
}

// Backend, capture time and yield: the end of every frame header.
std::string capture_tail(const CaptureDetails& details, int64_t capture_ms,
                         const std::optional<Yield>& yield) {
  std::string out;
  if (std::string_view name = backend_name(details.backend); !name.empty())
    out += ",\"backend\":\"" + std::string(name) + "\"";
  // The value is printed unsigned, so a negative duration is written as 0 instead of wrapping.
  out += string_printf(",\"capture_ms\":%llu", static_cast<unsigned long long>(std::max<int64_t>(capture_ms, 0)));
  if (yield)
    out += string_printf(",\"yield\":{\"reason\":\"%.*s\",\"fps\":%d%s}", int(yield->reason.size()),
                         yield->reason.data(), yield->fps, yield->held ? ",\"held\":true" : "");
  return out;
}

}  // namespace

// Accepts 1 to kStreamIdMax characters, each an ASCII digit, letter, underscore or hyphen; an
// empty id is rejected.
bool stream_id_valid(std::string_view id) {
  if (id.empty() || id.size() > kStreamIdMax) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
           c == '-';
  });
}

// Passes the yield policy whether a display state could be read at all, whether it is fullscreen,
// and the request's opt-out.
std::optional<Yield> ScreenService::yield_now(const FrameParams& params) {
  const std::optional<DisplayState> state = platform_->display_state();
  return yield_.compute(state.has_value(), state && state->fullscreen, params.no_yield);
}

// Called with screen_lock_ held; the lock is released only while sleeping, so other requests can
// proceed, and is held again on return.
void ScreenService::wait_for_yield(MutexLock& lock, const FrameParams& params) {
  for (int i = 0; i < kMaxYieldWaits; ++i) {
    const std::optional<Yield> yield = yield_now(params);
    if (!yield || yield->min_interval_ms == 0) return;
    // E.g. last start at 1,000 ms, minimum interval 250 ms and now 1,100 ms leaves 150 ms, which
    // is slept before the yield is asked again, since it may have changed meanwhile.
    const int64_t left = yield_.last_capture_start_ms + yield->min_interval_ms - now();
    if (left <= 0) return;
    lock.native().unlock();
    clock_.sleep_ms(std::min(left, kMaxYieldSleepMs));
    lock.native().lock();
  }
}

// A slot with an empty name is free and never matches.
ScreenService::FrameSlot* ScreenService::find_slot(std::string_view name) {
  for (FrameSlot& slot : slots_)
    if (!slot.name.empty() && slot.name == name) return &slot;
  return nullptr;
}

// A free slot, else the one used least recently, reset for this stream. A
// new slot starts its sequence at the Unix time in milliseconds, so a viewer
// never mistakes it for an earlier stream of the same name.
ScreenService::FrameSlot& ScreenService::take_slot(std::string_view name) {
  FrameSlot* chosen = nullptr;
  for (FrameSlot& slot : slots_) {
    if (slot.name.empty()) {
      chosen = &slot;
      break;
    }
    // Keeps the smallest last_use_ms seen so far; a free slot found later still wins because the
    // loop stops on it.
    if (!chosen || slot.last_use_ms < chosen->last_use_ms) chosen = &slot;
  }
  *chosen = FrameSlot{};
  chosen->name = std::string(name);
  int64_t seconds = 0;
  int32_t nanos = 0;
  clock_.wall_time(&seconds, &nanos);
  // Only whole seconds count: 5 s and 300,000,000 ns give seq 5,000.
  chosen->seq = uint64_t(seconds) * 1000;
  return *chosen;
}

// Only a viewer that holds the stream's current frame may get a delta: one
// that names it in "have", or a batch that has already sent a frame of it.
bool ScreenService::viewer_holds(const FrameSlot& slot, const FrameJob& job) const {
  // A have of 0 never matches, so without a batch that already sent the current frame the viewer
  // gets a key frame.
  if (!slot.has_frame) return false;
  return job.holds_current || (job.params->have != 0 && job.params->have == slot.seq);
}

// Runs under screen_lock_: waits out any yield interval, captures, scales, then encode_frame picks
// an unchanged, delta or key frame; out.result is 1 for unchanged and 0 for an encoded frame.
ScreenService::FrameOut ScreenService::frame_produce(RequestContext& request, const FrameJob& job) {
  const FrameParams& p = *job.params;
  FrameOut out;
  MutexLock lock(screen_lock_);
  wait_for_yield(lock, p);
  const std::optional<Yield> yield = yield_now(p);
  out.capture_start_ms = now();
  // The next request's wait_for_yield measures its interval from this start.
  yield_.last_capture_start_ms = out.capture_start_ms;
  CaptureBracket bracket(*platform_, !p.no_yield);
  FrameSlot* slot = find_slot(p.stream);
  const Image* previous = nullptr;
  // The stored picture goes to the platform only when this viewer holds it, the display is the
  // same, and max_width still scales the slot's original size to the stored size.
  if (slot && viewer_holds(*slot, job) && slot->display == p.display) {
    int32_t w, h;
    scaled_size(slot->orig_width, slot->orig_height, p.max_width, &w, &h);
    if (w == slot->width && h == slot->height) previous = &slot->previous;
  }
  FrameCapture capture;
  if (std::optional<CaptureFailure> failure = platform_->frame_capture(p.display, previous, &capture)) {
    out.status = failure->status;
    out.error = failure->text;
    return out;
  }
  out.capture_end_ms = now();
  // The platform saw no change: only a header repeating the slot's seq and sizes is sent, with an
  // empty rects list.
  if (capture.unchanged && previous) {
    slot->last_use_ms = now();
    out.result = 1;
    out.capture_tail = capture_tail(capture.details, now() - out.capture_start_ms, yield);
    out.header = frame_head(slot->seq, false, slot->width, slot->height, slot->orig_width,
                            slot->orig_height, capture.displays) +
                 "]" + out.capture_tail + "}";
    return out;
  }
  if (!ImageView(capture.image).usable()) {
    out.status = 500;
    out.error = kEmptyCapture;
    return out;
  }
  PictureCharge charge(request);
  const int32_t orig_width = capture.image.width, orig_height = capture.image.height;
  int32_t width, height;
  scaled_size(orig_width, orig_height, p.max_width, &width, &height);
  Image picture;
  if (width != orig_width) {
    std::optional<Image> scaled;
    // Original and scaled copy are alive together, so their sum is covered; e.g. 1920 × 1080 to
    // 960 × 540 needs 8,294,400 + 2,073,600 bytes.
    if (!charge.cover(image_byte_size(orig_width, orig_height) + image_byte_size(width, height)) ||
        !(scaled = image_scale(capture.image, width, height))) {
      out.status = 500;
      out.error = kScaleNoMemory;
      return out;
    }
    picture = std::move(*scaled);
    // The full-size capture is dropped once the scaled picture exists.
    capture.image = Image{};
  } else {
    picture = std::move(capture.image);
  }
  // With no slot for this stream, take_slot claims one, possibly evicting the least recently used
  // stream.
  const bool fresh = slot == nullptr;
  FrameSlot& target = fresh ? take_slot(p.stream) : *slot;
  target.displays = capture.displays;
  target.orig_width = orig_width;
  target.orig_height = orig_height;
  encode_frame(charge, target, fresh, job, std::move(picture), out);
  if (out.result < 0) return out;
  const int64_t capture_ms = now() - out.capture_start_ms;
  out.capture_tail = capture_tail(capture.details, capture_ms, yield);
  out.header += out.capture_tail + "}";
  return out;
}

// Same viewer, display and size let a tile diff choose unchanged, delta or key; every other case
// gets a key frame, and each encoded picture becomes the slot's previous.
void ScreenService::encode_frame(PictureCharge& charge, FrameSlot& slot, bool fresh,
                                 const FrameJob& job, Image picture, FrameOut& out) {
  const FrameParams& p = *job.params;
  slot.last_use_ms = now();
  const bool same_view = !fresh && viewer_holds(slot, job) && slot.display == p.display &&
                         slot.width == picture.width && slot.height == picture.height;
  bool done = false;
  if (same_view) {
    const FrameDiff diff = frame_diff(slot.previous, picture);
    // Seq and the stored picture stay as they are; only an empty rects list goes out.
    if (diff.change == FrameChange::kUnchanged) {
      out.result = 1;
      out.header = frame_head(slot.seq, false, slot.width, slot.height, slot.orig_width,
                              slot.orig_height, slot.displays) +
                   "]";
      return;
    }
    if (diff.change == FrameChange::kDelta) {
      // On failure encode_delta has already reset the slot and set the error, so nothing is
      // stored.
      if (!encode_delta(charge, slot, job, picture, diff.rects, out)) return;
      done = true;
    }
  }
  if (!done) {
    // A fresh slot keeps the seq take_slot gave it; a reused one advances by one.
    if (!fresh) ++slot.seq;
    encode_key(charge, slot, job, picture, out);
    if (out.result < 0) return;
  }
  const bool key = !done;
  slot.display = p.display;
  slot.width = picture.width;
  slot.height = picture.height;
  // Stored after a delta too, since the next diff must compare against what the viewer now shows.
  slot.previous = std::move(picture);
  slot.has_frame = true;
  // Key frames cost a whole encoding whatever the screen does, so they say
  // nothing about how dear captures have become.
  if (!key) yield_.update(now() - out.capture_start_ms, now());
}

void ScreenService::encode_key(PictureCharge& charge, FrameSlot& slot, const FrameJob& job,
                               const Image& picture, FrameOut& out) {
  const int quality = job.params->quality;
  Result<std::vector<uint8_t>> jpeg = jpeg_encode(picture, quality);
  const size_t picture_bytes = image_byte_size(picture.width, picture.height);
  // Twice the raw picture plus the JPEG must be covered; if not, the frame fails like an encoding
  // error.
  if (jpeg.ok() && !charge.cover(2 * picture_bytes + jpeg->size())) jpeg = Error{kJpegNoMemory, 0};
  if (!jpeg.ok()) {
    // Resetting clears the stored picture and the name, so the stream's next frame takes a new
    // slot and is a key frame.
    slot = FrameSlot{};
    out.result = -1;
    out.status = 500;
    out.error = "jpeg encode: " + jpeg.message();
    return;
  }
  const int64_t t_enc = now();
  out.header = frame_head(slot.seq, true, picture.width, picture.height, slot.orig_width,
                          slot.orig_height, slot.displays) +
               rect_text(FrameRect{0, 0, picture.width, picture.height}, jpeg->size()) + "]" +
               string_printf(",\"t_grab\":%llu,\"t_cap\":%llu,\"t_enc\":%llu",
                             static_cast<unsigned long long>(out.capture_start_ms),
                             static_cast<unsigned long long>(out.capture_end_ms),
                             static_cast<unsigned long long>(t_enc));
  out.bytes = std::move(jpeg.value());
  out.result = 0;
}

// Encodes each changed rectangle as its own JPEG, appends them in order to one body and lists
// their lengths; on the first failure the slot is reset and false returned.
bool ScreenService::encode_delta(PictureCharge& charge, FrameSlot& slot, const FrameJob& job,
                                 const Image& picture, const std::vector<FrameRect>& rects,
                                 FrameOut& out) {
  const ImageView whole(picture);
  std::string rect_list;
  std::vector<uint8_t> bytes;
  const size_t base_bytes = 2 * image_byte_size(picture.width, picture.height);
  for (const FrameRect& r : rects) {
    // The view starts x × 4 bytes into row y with the whole picture's stride; e.g. x = 128, y = 64
    // on a 1,280-wide picture is byte 328,192.
    const ImageView part(whole.row(r.y) + size_t(r.x) * 4, r.w, r.h, whole.stride);
    Result<std::vector<uint8_t>> jpeg = jpeg_encode(part, job.params->quality);
    if (!jpeg.ok()) {
      slot = FrameSlot{};
      out.status = 500;
      out.error = "jpeg encode: " + jpeg.message();
      return false;
    }
    // Checked after each rectangle against the two picture copies plus all JPEG bytes so far, so a
    // large delta stops as soon as it no longer fits.
    if (!charge.cover_more(base_bytes, bytes.size() + jpeg->size())) {
      slot = FrameSlot{};
      out.status = 500;
      out.error = kFrameNoMemory;
      return false;
    }
    if (!rect_list.empty()) rect_list += ",";
    rect_list += rect_text(r, jpeg->size());
    bytes.insert(bytes.end(), jpeg->begin(), jpeg->end());
  }
  // A delta advances seq by one; base is the seq of the frame it was diffed against, sent for
  // batches.
  const uint64_t base = slot.seq;
  ++slot.seq;
  out.header = frame_head(slot.seq, false, picture.width, picture.height, slot.orig_width,
                          slot.orig_height, slot.displays) +
               rect_list + "]" +
               string_printf(",\"t_grab\":%llu,\"t_cap\":%llu,\"t_enc\":%llu",
                             static_cast<unsigned long long>(out.capture_start_ms),
                             static_cast<unsigned long long>(out.capture_end_ms),
                             static_cast<unsigned long long>(now()));
  if (job.batching) out.header += string_printf(",\"base\":%llu", static_cast<unsigned long long>(base));
  out.bytes = std::move(bytes);
  out.result = 0;
  return true;
}

}  // namespace tolvex
