// The job.* methods in the dispatcher, and the jobs' part in the agent's
// lifecycle: the technician's work ending (a stricter mode, a refused key,
// an identity reset) and shutdown kill the running jobs.
//
// Main thread, once, before the first session opens; the handlers then run
// on request threads.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/status.h"
#include "consent/consent.h"
#include "ops/exec/job_manager.h"
#include "rpc/dispatcher.h"
#include "rpc/lifecycle.h"

namespace tolvex {

struct JobMethodsOptions {
  std::shared_ptr<Consent> consent;  // required
  std::string home_dir;              // absolute
  JobManager::Options manager;       // defaults: the system's
  // The manager to use, when the caller also asks it (the self-update asks
  // whether jobs exist); a new one from `manager` when null.
  std::shared_ptr<JobManager> instance;
};

// Installs job.start, job.output, job.kill and job.list, and registers the
// manager with the lifecycle. Fails when the dispatcher refuses a method.
Status install_jobs(Dispatcher& dispatcher, Lifecycle& lifecycle, JobMethodsOptions options);

// The handlers on a given manager, for tests that drive it directly.
struct JobMethods {
  std::shared_ptr<JobManager> manager;
  std::shared_ptr<Consent> consent;
  std::string home_dir;
  std::function<void(const std::string& text)> notice;  // activity_notice when empty

  void start(const MethodCall& call, Reply& reply) const;
  void output(const MethodCall& call, Reply& reply) const;
  void kill(const MethodCall& call, Reply& reply) const;
  void list(const MethodCall& call, Reply& reply) const;
};

}  // namespace tolvex
