#include "ops/sysinfo/statistics_methods.h"

namespace tolvex {

namespace {

// A failure to collect is a failure to allocate the interface list or the
// sample: the server sees 500 with the collector's text.
void reply_with(Result<std::string> result, Reply& reply) {
  if (!result.ok()) {
    reply.set_error(500, result.message().empty() ? "out of memory" : result.message());
    return;
  }
  reply.result = std::move(result.value());
}

}  // namespace

Status install_statistics_methods(Dispatcher& dispatcher, SysPaths paths, Clock& clock) {
  Status stats = dispatcher.install("sys.stats", [paths, &clock](const MethodCall&, Reply& reply) {
    reply_with(sys_stats_result(paths, clock), reply);
  });
  if (!stats.ok()) return stats;
  return dispatcher.install("sys.nics", [paths, &clock](const MethodCall&, Reply& reply) {
    reply_with(sys_nics_result(paths, clock), reply);
  });
}

}  // namespace tolvex
