// Remote mouse and keyboard control: the "input" method after decoding, the
// record of buttons and keys the technician holds down, and their release
// when the connection ends, the agent exits or a local question pauses
// input.
//
// The input lock serialises every injection and every release, so the
// batches of two calls never interleave. Lock order: the input lock, then
// the consent module's grant lock (taken briefly inside it). The input
// pause check runs outside the input lock, because it releases held input,
// which takes that lock itself. Notices are written with no lock held.
//
// Threads: handle() on request threads, any number at once; the lifecycle
// events and release_held_input from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "consent/consent.h"
#include "consent/consent_gauge.h"
#include "input/input_decode.h"
#include "input/input_platform.h"
#include "rpc/lifecycle.h"
#include "rpc/request.h"

namespace tolvex {

inline constexpr char kInputCancelled[] = "input: the request was cancelled";

struct HeldInput {
  uint8_t buttons = 0;  // bit b: button b (0..2) is down
  int32_t display = 0;  // of the last mouse event carried out
  int32_t x = 0;
  int32_t y = 0;
  size_t key_count = 0;
  std::array<KeyStroke, kInputMaxHeldKeys> keys{};  // as pressed, in order
};

struct RemoteInputOptions {
  std::shared_ptr<Consent> consent;
  std::unique_ptr<InputInjector> injector;           // platform_input_injector() when null
  PromptGauge* gauge = nullptr;                      // local_prompt_gauge() when null
  std::function<void(const std::string&)> notice;    // activity_notice when empty
};

class RemoteInput final : public LifecycleObserver {
 public:
  explicit RemoteInput(RemoteInputOptions options);

  // Steps after decoding: mode, pause, consent, injection. Fills the reply.
  void handle(const RequestContext& request, const InputBatch& batch, Reply& reply)
      TVX_EXCLUDES(input_lock_);
  // Releases whatever is held, with the reason in the notice; nothing held:
  // no call and no notice.
  void release_held_input(std::string_view reason) TVX_EXCLUDES(input_lock_);
  HeldInput held() const TVX_EXCLUDES(input_lock_);

  void disconnected(std::string_view reason, int64_t now_ms) override;
  void end_remote_work(std::string_view reason, unsigned what) override;
  void shutting_down(std::string_view reason) override;

 private:
  struct Walk {
    size_t done = 0;
    int status = 0;
    std::string error;
  };
  bool gate(const RequestContext& request, uint64_t generation, Reply& reply, bool* bypassed);
  // false: the reply is written (cancelled or paused).
  bool inject_batch(const RequestContext& request, const InputBatch& batch, uint64_t generation,
                    Walk& walk, Reply& reply) TVX_EXCLUDES(input_lock_);
  void walk_events(const InputBatch& batch, Walk& walk) TVX_REQUIRES(input_lock_);
  size_t mouse_run(const InputBatch& batch, int32_t display, size_t first, Walk& walk)
      TVX_REQUIRES(input_lock_);
  int keyboard_event(const InputEvent& event, std::string* error) TVX_REQUIRES(input_lock_);
  void track_key(const KeyStroke& stroke) TVX_REQUIRES(input_lock_);
  void notice(const std::string& text) const;

  // Constant after construction.
  const std::shared_ptr<Consent> consent_;
  const std::unique_ptr<InputInjector> injector_;
  PromptGauge& gauge_;
  const std::function<void(const std::string&)> notice_;

  mutable Mutex input_lock_;
  HeldInput held_ TVX_GUARDED_BY(input_lock_);
};

}  // namespace tolvex
