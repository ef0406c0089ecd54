// Giving the connection up: the server refused the key or deleted the
// device. A refused stored key goes back to pairing (with a new identity
// when allowed); a refused -key key ends the process; a deleted device gets
// a new identity unless the state file belongs to another key.
#include "diag/console.h"
#include "sys/fs.h"
#include "app/connection_delay.h"
#include "app/connection_loop.h"
#include "state/state_file.h"

namespace tolvex {

ConnectionLoop::Next ConnectionLoop::give_up() {
  bool key_from_state = false;
  bool reset_allowed = false;
  {
    MutexLock lock(agent_.agent_lock);
    key_from_state = agent_.key_from_state;
    reset_allowed = agent_.identity_reset_allowed;
  }
  const HandoverState h = handover();
  if (h.moved) {
    result_ = kConnectionEnded;
    return Next::kResult;
  }
  if (h.in_progress) {
    sleep_step();
    delay_ms_ = kReconnectFirstDelayMs;
    return Next::kContinue;
  }
  log_line("不再重连: %s", reason_.c_str());
  exit_message_ = reason_;
  GiveUpInputs in;
  in.pass = pass_;
  in.key_from_state = key_from_state;
  in.reason = reason_;
  if (pass_.deleted && !key_from_state) in.file_holds_other_key = file_holds_other_key();
  switch (decide_give_up(in)) {
    case GiveUp::kFail:
      result_ = kConnectionGaveUp;
      return Next::kResult;
    case GiveUp::kStoredKeyRefused: {
      const bool reset = reset_allowed && reset_identity();
      if (!reset) clear_stored_key();
      return drop_key(reset);
    }
    case GiveUp::kDeletedKeepState:
      agent_.deleted.store(true);
      notice_and_log(
          "[身份重置] 显式 -key "
          "密钥已被删除，本地状态文件存有无关设备密钥，跳过覆写以保护本地凭据与自启");
      result_ = kConnectionGaveUp;
      return Next::kResult;
    case GiveUp::kDeletedResetOnly:
      agent_.deleted.store(true);
      (void)reset_identity();
      result_ = kConnectionGaveUp;
      return Next::kResult;
    case GiveUp::kDeletedStoredKey: {
      agent_.deleted.store(true);
      const bool reset = reset_identity();
      if (!reset) clear_stored_key();
      return drop_key(reset);
    }
  }
  result_ = kConnectionGaveUp;
  return Next::kResult;
}

// True when a new identity was written (the device number changed).
bool ConnectionLoop::reset_identity() {
  if (!env_.state) return false;
  std::string before;
  {
    MutexLock lock(env_.state->lock());
    before = env_.state->record().id;
  }
  env_.state->reset_identity();
  MutexLock lock(env_.state->lock());
  return env_.state->record().id != before;
}

void ConnectionLoop::clear_stored_key() {
  if (env_.state) (void)env_.state->clear_stored_key();
}

// The device key in the state file on disk, when the file is readable and
// acceptable, is not empty and differs from the key in use.
bool ConnectionLoop::file_holds_other_key() {
  if (agent_.state_path.empty()) return false;
  Result<std::string> text = fs_read_file(agent_.state_path);
  if (!text.ok()) return false;
  std::optional<StateRecord> record = parse_state(*text);
  secure_wipe(*text);
  if (!record || record->key.empty()) return false;
  MutexLock lock(agent_.agent_lock);
  return record->key.str() != agent_.key.str();
}

ConnectionLoop::Next ConnectionLoop::drop_key(bool identity_reset) {
  const HandoverState h = handover();
  if (h.in_progress) {
    exit_message_.reset();
    sleep_step();
    delay_ms_ = kReconnectFirstDelayMs;
    return Next::kContinue;
  }
  if (h.moved) {
    result_ = kConnectionEnded;
    return Next::kResult;
  }
  if (!identity_reset) {
    MutexLock lock(agent_.agent_lock);
    agent_.key.clear();
    agent_.key_from_state = false;
  }
  result_ = kConnectionKeyDropped;
  return Next::kResult;
}

}  // namespace tolvex
