/*
 * Registers the three settings methods on the dispatcher. Each handler captures its own shared_ptr
 * copy, which keeps Settings alive for as long as the handler exists. Installation stops at the
 * first method the dispatcher refuses, and any methods installed before it stay installed.
 */
#include "settings/settings_install.h"

#include "rpc/params.h"

namespace tolvex {

Status install_settings(Dispatcher& dispatcher, std::shared_ptr<Settings> settings) {
  Status set = dispatcher.install("settings.set", [settings](const MethodCall& call, Reply& reply) {
    ParamsDecoder decoder(call.params, call.params_type, reply);
    const std::string_view key = decoder.string("key").value_or("");
    const std::string_view value = decoder.string("value").value_or("");
    const std::string_view by = decoder.string("by").value_or("");
    // Missing members read as empty strings. When the decoder reports a failure, the handler makes
    // no call and leaves reply as the decoder left it.
    if (!decoder.failed()) settings->set(call.context, key, value, by, reply);
  });
  if (!set.ok()) return set;
  Status keep = dispatcher.install("session.keep", [settings](const MethodCall& call, Reply& reply) {
    ParamsDecoder decoder(call.params, call.params_type, reply);
    const std::string_view by = decoder.string("by").value_or("");
    const std::string_view owner = decoder.string("owner").value_or("");
    if (!decoder.failed()) settings->keep(call.context, by, owner, reply);
  });
  if (!keep.ok()) return keep;
  return dispatcher.install("session.kept", [settings](const MethodCall&, Reply& reply) { settings->kept(reply); });
}

}  // namespace tolvex
