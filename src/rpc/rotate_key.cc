#include "rpc/rotate_key.h"

#include "diag/console.h"
#include "json/strbuf.h"
#include "rpc/params.h"

namespace tolvex {

namespace {

struct Snapshot {
  uint64_t grant_generation = 0;
  uint64_t session_count = 0;
};

bool call_or(const std::function<bool()>& hook, bool fallback) { return hook ? hook() : fallback; }
uint64_t call_or(const std::function<uint64_t()>& hook) { return hook ? hook() : 0; }

// The new key from the params, checked; nullopt with the reply's error set.
std::optional<SecretString> new_key_from(const MethodCall& call, Reply& reply) {
  ParamsDecoder params(call.params, call.params_type, reply);
  std::optional<std::string_view> key = params.string("key");
  if (params.failed()) return std::nullopt;
  SecretString copy(std::string(key.value_or("")));
  if (copy.size() < kRotateKeyMin || copy.size() > kRotateKeyMax) {
    reply.set_error(400, "新密钥长度非法（须为 16..128 字节）");
    return std::nullopt;
  }
  // An escaped NUL was dropped by the reader: the key as sent held a
  // control character.
  bool printable = !params.had_nul();
  for (char c : copy.str()) printable = printable && c >= '!' && c <= '~';
  if (!printable) {
    reply.set_error(400, "新密钥包含非法空白或控制字符");
    return std::nullopt;
  }
  log_register_secret(copy.str());
  return copy;
}

// The refusals checked under the agent lock, in order; false when the
// rotation may go ahead.
bool refused_locked(KeyRotationStore& store, const SecretString& key, Reply& reply) {
  if (!store.has_state_file()) {
    reply.set_error(501, "当前运行方式没有持久化状态文件，无法远程自动换新密钥");
  } else if (!store.key_from_state()) {
    reply.set_error(409, "当前设备由命令行参数指定密钥，无法通过远程自动换新覆写");
  } else if (store.service_handover()) {
    reply.set_error(409, "设备状态正在或已交接给系统服务，暂不支持远程换新密钥");
  } else if (store.key_in_use().str() == key.str()) {
    reply.set_error(400, "新密钥与当前密钥相同");
  } else {
    return false;
  }
  return true;
}

// Puts the old key back after a failed or unverified write.
void roll_back_locked(KeyRotationStore& store, const SecretString& old_key, bool file_has_new_key) {
  store.set_stored_key(old_key);
  if (!file_has_new_key) return;
  Status rewritten = store.write_state();
  if (!rewritten.ok()) {
    log_line("远程自动换新密钥回滚旧状态文件告警（rc=%d）：%s", -1,
             rewritten.message().empty() ? "未知错误" : rewritten.message().c_str());
  }
}

// Writes the new key and verifies it by reading the file back. true: the
// key is in use now. false: the old key is back and the reply holds the
// error.
bool write_and_verify_locked(KeyRotationStore& store, const SecretString& key, Reply& reply) {
  const SecretString old_key = store.stored_key();
  store.set_stored_key(key);
  Status written = store.write_state();
  bool verified = false;
  if (written.ok()) {
    std::optional<StoredIdentity> back = store.read_back();
    verified = back && back->device_id == store.device_id() && back->key.str() == key.str();
  }
  if (verified) {
    store.adopt_key(key);
    return true;
  }
  roll_back_locked(store, old_key, written.ok());
  const std::string& error = written.message();
  log_line("远程自动换新密钥失败（未断开当前连接，已保留原密钥）：%s",
           written.ok() ? "回读校验不一致" : (error.empty() ? "写入状态文件失败" : error.c_str()));
  reply.set_error(500, written.ok() ? "新密钥落盘回读校验失败，已保留原密钥"
                                    : (error.empty() ? "写入新密钥到状态文件失败" : error));
  return false;
}

// After the answer went out: give it a moment to reach the server, then
// reconnect with the new key, unless the connection or the permissions
// changed meanwhile or the agent is going away.
void reconnect_when_unchanged(const KeyRotationHooks& hooks, Clock& clock, Snapshot before) {
  auto busy = [&hooks] {
    return call_or(hooks.stop_requested, false) || call_or(hooks.uninstalling_or_updated, false);
  };
  for (int i = 0; i < kRotateReconnectChecks && !busy(); ++i) {
    if (call_or(hooks.grant_generation) != before.grant_generation) return;
    clock.sleep_ms(kRotateReconnectCheckMs);
  }
  if (busy()) return;
  if (call_or(hooks.grant_generation) != before.grant_generation) return;
  if (call_or(hooks.session_count) != before.session_count) return;
  if (hooks.reconnect) hooks.reconnect();
}

void rotate_key(KeyRotationStore& store, const std::shared_ptr<const KeyRotationHooks>& shared_hooks, Clock& clock,
                const MethodCall& call, Reply& reply) {
  const KeyRotationHooks& hooks = *shared_hooks;
  const Snapshot before{call_or(hooks.grant_generation), call_or(hooks.session_count)};
  std::optional<SecretString> key = new_key_from(call, reply);
  if (!key) return;
  if (call_or(hooks.uninstalling_or_updated, false)) {
    reply.set_error(503, "设备正在卸载或自更新中，暂不支持远程换新密钥");
    return;
  }
  const std::string hint = key->str().substr(key->size() - 4);
  {
    MutexLock lock(store.agent_lock());
    if (refused_locked(store, *key, reply)) return;
    if (!write_and_verify_locked(store, *key, reply)) return;
  }
  log_line("远程自动换新密钥成功（新尾号 %s），准备平滑重连", hint.c_str());
  strbuf result;
  result.append("{\"ok\":true,\"hint\":");
  json_write_string(result, hint);
  result.append_byte('}');
  reply.result = result.detach();
  reply.on_sent = [shared_hooks, &clock, before] { reconnect_when_unchanged(*shared_hooks, clock, before); };
}

}  // namespace

Status install_rotate_key(Dispatcher& dispatcher, std::shared_ptr<KeyRotationStore> store, KeyRotationHooks hooks,
                          Clock& clock) {
  auto shared_hooks = std::make_shared<const KeyRotationHooks>(std::move(hooks));
  return dispatcher.install("agent.rotate_key", [store, shared_hooks, &clock](const MethodCall& call, Reply& reply) {
    rotate_key(*store, shared_hooks, clock, call, reply);
  });
}

}  // namespace tolvex
