// The oss.* methods in the dispatcher, and the transfers' part in the
// agent's lifecycle: a stricter mode, a refused key, an identity reset, a
// stop and shutdown cancel every transfer (their parts are deleted); a lost
// connection aborts them (their parts stay for a resume); revoked grants
// drop the approvals of chunked downloads.
//
// Main thread, once, before the first session opens; the handlers then run
// on request threads.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/status.h"
#include "consent/consent.h"
#include "ops/parts/part_tracker.h"
#include "ops/transfer/oss_worker.h"
#include "ops/transfer/transfer_registry.h"
#include "rpc/dispatcher.h"
#include "rpc/lifecycle.h"

namespace tolvex {

struct TransferOptions {
  std::shared_ptr<Consent> consent;            // required
  std::shared_ptr<PartTracker> parts;          // required
  std::string home_dir;                        // absolute
  std::shared_ptr<TransferRegistry> registry;  // a new one when null
  std::function<void(const std::string& text)> notice;  // activity_notice when empty
  Clock* clock = nullptr;                      // system_clock() when null
  TransferHttp http;                           // the HTTP client when empty
  int64_t idle_timeout_ms = 0;                 // 0: the client's default
};

// Installs oss.put, oss.get and oss.cancel and registers the transfers
// with the lifecycle. Fails when the dispatcher refuses a method.
Status install_transfers(Dispatcher& dispatcher, Lifecycle& lifecycle, TransferOptions options);
// The same with the system's registry, clock, notices and HTTP client.
Status install_transfers(Dispatcher& dispatcher, Lifecycle& lifecycle, std::shared_ptr<Consent> consent,
                         std::shared_ptr<PartTracker> parts, std::string home_dir);

// The handlers, for tests that drive them directly.
struct TransferMethods {
  explicit TransferMethods(TransferOptions options);

  void put(const MethodCall& call, Reply& reply) const;
  void get(const MethodCall& call, Reply& reply) const;
  void cancel(const MethodCall& call, Reply& reply) const;

  TransferOptions options;
};

// The lifecycle observer on its own, for tests.
std::shared_ptr<LifecycleObserver> transfer_lifecycle(std::shared_ptr<TransferRegistry> registry);

}  // namespace tolvex
