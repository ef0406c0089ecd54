// The one place where the handlers of every existing method are installed
// into the dispatcher, with what each needs of the agent record, its state
// file and the other per-agent objects.
//
// Main thread, once, before the first session opens.
#pragma once

#include <memory>

#include "app/agent.h"
#include "base/status.h"

namespace tolvex {

class Consent;
class JobManager;
class Dispatcher;
class RecordingState;
class Settings;
class StateFile;

struct WireContext {
  std::shared_ptr<Agent> agent;
  std::shared_ptr<StateFile> state;
  std::shared_ptr<RecordingState> recording;
  std::shared_ptr<Consent> consent;
  std::shared_ptr<Settings> settings;
  std::shared_ptr<JobManager> jobs;  // null: the jobs get a manager of their own
};

// Fails, naming the method, when a handler cannot be installed: a build that
// would silently answer one of its methods as unknown must not start.
Status wire_handlers(Dispatcher& dispatcher, const WireContext& context);

}  // namespace tolvex
