// The part files' share of the agent's lifecycle: a lost connection marks
// every tracked part, and the due parts are deleted then and at every step
// of the wait to reconnect; a refused key or an identity reset deletes them
// all.
#pragma once

#include <memory>

#include "ops/parts/part_tracker.h"
#include "rpc/lifecycle.h"

namespace tolvex {

class PartsLifecycle final : public LifecycleObserver {
 public:
  explicit PartsLifecycle(std::shared_ptr<PartTracker> parts) : parts_(std::move(parts)) {}

  void disconnected(std::string_view, int64_t) override {
    parts_->mark_disconnect();
    parts_->cleanup(false);
  }
  void between_connections() override { parts_->cleanup(false); }
  void end_remote_work(std::string_view, unsigned what) override {
    if ((what & kRemotePartFiles) != 0) parts_->cleanup(true);
  }

 private:
  const std::shared_ptr<PartTracker> parts_;
};

}  // namespace tolvex
