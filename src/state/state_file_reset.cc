// The two changes that take a stored key away: the identity reset after the
// server reported the device deleted, and clearing a key the server
// rejected. Remote work that hangs on the key is stopped first, outside the
// agent lock, so the features called back may take that lock themselves;
// the hand-over check is repeated once the lock is held again.
#include "diag/console.h"
#include "state/state_file.h"

namespace tolvex {
namespace {

// The key and everything that depends on it.
void forget_key(StateRecord& r) {
  r.key.clear();
  r.key_user.clear();
  r.kept = false;
  r.mode.clear();
  r.temp_mode.clear();
  r.key_revoked_since = 0;
}

}  // namespace

void StateFile::reset_identity() {
  std::string old_id;
  {
    MutexLock lock(lock_);
    if (handed_over()) return;
    old_id = record_.id;
  }
  if (hooks_.stop_remote_work) hooks_.stop_remote_work("设备已重置身份");
  Result<DeviceIdentity> identity = new_device_identity(old_id, random_);
  if (!identity.ok()) {
    notice_and_log("[身份重置] 生成新设备身份失败: %s", identity.message().c_str());
    return;
  }
  bool was_kept = false;
  Status written;
  {
    MutexLock lock(lock_);
    if (handed_over()) return;
    StateRecord previous = record_;
    was_kept = record_.kept;
    record_.id = identity->id;
    record_.secret = identity->secret;
    forget_key(record_);
    std::function<void()> undo;
    if (hooks_.reset_agent_values) undo = hooks_.reset_agent_values();
    written = write_locked();
    if (!written.ok()) {
      record_ = std::move(previous);
      if (undo) undo();
    }
  }
  if (!written.ok()) {
    notice_and_log("[身份重置] 写入新设备身份到 %s 失败（已回滚）: %s", path_.c_str(),
                   written.message().c_str());
    return;
  }
  if (hooks_.register_secret) {
    hooks_.register_secret(identity->secret.str());
  } else {
    log_register_secret(identity->secret.str());
  }
  if (was_kept && hooks_.long_term_ended) hooks_.long_term_ended();
  notice_and_log("[身份重置] 设备已被移除，已回收旧设备号 %s 并生成新设备号 %s", old_id.c_str(),
                 identity->id.c_str());
}

Status StateFile::clear_stored_key() {
  {
    MutexLock lock(lock_);
    if (handed_over()) return Status::Ok();
  }
  if (hooks_.stop_remote_work) hooks_.stop_remote_work("密钥被服务器拒绝");
  bool was_kept = false;
  Status written;
  {
    MutexLock lock(lock_);
    if (handed_over()) return Status::Ok();
    if (record_.key.empty() && record_.key_user.empty()) return Status::Ok();
    was_kept = record_.kept;
    forget_key(record_);
    if (hooks_.key_cleared) hooks_.key_cleared();
    written = write_locked();
  }
  if (was_kept && hooks_.long_term_ended) hooks_.long_term_ended();
  if (!written.ok()) {
    activity_notice("注意：没能把过期的密钥从 %s 里清掉: %s", path_.c_str(),
                    written.message().c_str());
  }
  return written;
}

}  // namespace tolvex
