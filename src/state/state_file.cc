// StateFile: loading at set-up, writing, and the changes that rewrite the
// whole file.
#include "state/state_file.h"

#include "diag/console.h"
#include "sys/fs.h"
#include "sys/paths.h"

namespace tolvex {
namespace {

inline constexpr char kWriteRefused[] = "设备状态正在或已交接给系统服务，暂不覆盖用户状态文件";
inline constexpr char kReadFailed[] = "读取设备身份失败: ";

}  // namespace

StateFile::StateFile(std::string path, StateHooks hooks)
    : path_(std::move(path)), hooks_(std::move(hooks)) {}

// Refused while the hand-over flag is set or once the record names the service it moved to.
bool StateFile::handed_over() const { return handover_ || !record_.moved_to_service.empty(); }

Result<bool> StateFile::load() {
  MutexLock lock(lock_);
  Result<std::string> text = fs_read_file(path_);
  // A missing file is not an error; it falls through to making a new identity.
  if (!text.ok() && error_class(text.status()) != kErrNotFound) {
    return Status::Fail(kReadFailed + text.message());
  }
  std::optional<StateRecord> parsed;
  std::string kept_copy;
  if (text.ok()) {
    parsed = parse_state(*text);
    // Only content that fails to parse is copied aside; parsed content leaves the kept copy empty.
    Result<std::string> kept = parsed ? Result<std::string>(std::string()) : keep_unusable(*text);
    // The raw text, which holds the secret, is wiped before either result is used or any early
    // return.
    secure_wipe(*text);
    // Failing to keep the old content returns before the new identity is written, so the file
    // stays as it was.
    if (!kept.ok()) return Status::Fail(kReadFailed + kept.message());
    kept_copy = std::move(kept.value());
  }
  if (parsed) {
    record_ = std::move(*parsed);
    tighten_with_notice();
    return false;
  }
  // No old number to avoid, so any device number may be drawn.
  Result<DeviceIdentity> identity = new_device_identity("", random_);
  if (!identity.ok()) return Status::Fail(kReadFailed + identity.message());
  record_ = StateRecord();
  record_.id = identity->id;
  record_.secret = std::move(identity->secret);
  if (Status s = write_locked(); !s.ok()) return Status::Fail(kReadFailed + s.message());
  // A file that was simply missing gets no notice.
  if (!kept_copy.empty()) {
    activity_notice("保存设备号和密钥的文件 %s 内容不能用，已经换成新的设备身份；原来的文件留在 %s",
                    path_.c_str(), kept_copy.c_str());
  }
  return true;
}

Result<std::string> StateFile::keep_unusable(std::string_view text) const {
  int64_t seconds = 0;
  int32_t nanoseconds = 0;
  // Only the whole seconds name the kept copy.
  clock_->wall_time(&seconds, &nanoseconds);
  return keep_bad_state_file(path_, text, seconds);
}

Status StateFile::save() { return write_locked(); }

Status StateFile::write_locked() {
  // Checked first, so nothing is created on disk while handed over.
  if (handed_over()) return Status::Fail(kWriteRefused);
  if (Status s = fs_mkdir_all(path_dir(path_), 0700); !s.ok()) return s;
  strbuf text = serialize_state(record_);
  if (Status s = fs_write_atomic(path_, text.view(), 0600); !s.ok()) return s;
  // The serialized text holds the secret and is wiped once written.
  text.wipe();
  tighten_with_notice();
  return Status::Ok();
}

void StateFile::tighten_with_notice() const {
  const TightenOutcome t = fs_tighten_file_mode(path_);
  // Other outcomes stay silent.
  if (t.kind == TightenOutcome::kTightened) {
    activity_notice(
        "保存设备号和密钥的文件 %s 原来别的用户也能访问（权限 %04o），已经收紧为只有当前用户能读写",
        path_.c_str(), unsigned(t.old_mode));
  } else if (t.kind == TightenOutcome::kFailed) {
    activity_notice(
        "注意：保存设备号和密钥的文件 %s 别的用户也能访问（权限 %04o），收紧权限没有成功",
        path_.c_str(), unsigned(t.old_mode));
  }
}

Result<std::string> StateFile::change_display_name(std::string_view name,
                                                   std::string_view host_name) {
  MutexLock lock(lock_);
  std::string cleaned = clean_display_name(name);
  // A name equal to the host name is stored as none, so the display follows the host name.
  if (cleaned == host_name) cleaned.clear();
  std::string previous = std::exchange(record_.name, cleaned);
  if (Status s = write_locked(); !s.ok()) {
    // Restores the previous name so memory matches the file that stayed on disk.
    record_.name = std::move(previous);
    return s.error();
  }
  return cut_display_name(cleaned.empty() ? host_name : std::string_view(cleaned));
}

}  // namespace tolvex
