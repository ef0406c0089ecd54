#include "settings/session_events.h"

#include <algorithm>

#include <chrono>

#include "json/json.h"
#include "json/strbuf.h"

namespace tolvex {

std::string session_event_params(const SessionEvent& event) {
  strbuf out;
  out.append("{\"type\":");
  json_write_string(out, event.type);
  out.append(",\"from\":");
  json_write_string(out, event.from);
  out.append(",\"to\":");
  json_write_string(out, event.to);
  out.append("}");
  return std::string(out.view());
}

void SessionEvents::request_report() {
  {
    MutexLock lock(lock_);
    report_wanted_ = true;
  }
  wake_.notify_all();
}

void SessionEvents::start(SessionEventsSource source) {
  stop();
  {
    MutexLock lock(lock_);
    stop_ = false;
    report_wanted_ = true;
  }
  thread_ = std::thread([this, source = std::move(source)] { run(source); });
}

void SessionEvents::stop() {
  if (!thread_.joinable()) return;
  {
    MutexLock lock(lock_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void SessionEvents::run(const SessionEventsSource& source) {
  for (;;) {
    bool wanted;
    {
      MutexLock lock(lock_);
      if (!stop_ && !report_wanted_) {
        // Sleeps until the idle work is due rather than looking every slice:
        // an idle connection then costs no wake-ups.
        const int64_t wait_ms = source.idle_due_in_ms ? std::max<int64_t>(1, source.idle_due_in_ms()) : slice_ms_;
        wake_.wait_for(lock.native(), std::chrono::milliseconds(wait_ms));
      }
      if (stop_) return;
      // Cleared before the list is built: a change made while this report
      // is on its way wants a report of its own.
      wanted = report_wanted_;
      report_wanted_ = false;
    }
    if (!wanted) {
      if (source.idle) source.idle();
      continue;
    }
    for (const SessionEvent& event : source.take_events()) {
      source.call("session.event", session_event_params(event));
    }
    source.call("settings.report", source.settings_list());
  }
}

}  // namespace tolvex
