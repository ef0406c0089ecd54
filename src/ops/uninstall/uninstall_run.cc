// The removal itself. The running program deletes its own file and goes on
// from memory to the end of the exit sequence.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/format.h"
#include "diag/console.h"
#include "ops/uninstall/uninstall.h"
#include "state/state_file.h"
#include "sys/errors.h"
#include "sys/fs.h"

namespace tolvex {
namespace {

constexpr size_t kLinkBufferSize = 32767;
// Linux appends this to the /proc/self/exe target once the program file has been unlinked; such a
// name no longer leads to the running file.
constexpr std::string_view kDeletedSuffix = " (deleted)";
constexpr char kIncomplete[] = "卸载没有全部完成（见上面），退出";

// Holds a reference to the plan, so it must not outlive the plan passed to uninstall_run.
class Reporter {
 public:
  explicit Reporter(const UninstallPlan& plan) : plan_(plan) {}
  void operator()(const std::string& text) const {
    if (plan_.message) {
      plan_.message(text);
      return;
    }
    log_line("%s", text.c_str());
    console_write(2, text + "\n");
  }

 private:
  const UninstallPlan& plan_;
};

std::optional<std::string> read_self_link(const std::string& self_exe) {
  std::vector<char> buffer(kLinkBufferSize);
  const ssize_t n = ::readlink(self_exe.c_str(), buffer.data(), buffer.size());
  // readlink does not terminate its output. A length of 32767 fills the buffer and may be
  // truncated, so it is refused like an error or an empty target.
  if (n < 1 || size_t(n) > kLinkBufferSize - 1) return std::nullopt;
  std::string target(buffer.data(), size_t(n));
  if (target.size() >= kDeletedSuffix.size() &&
      target.compare(target.size() - kDeletedSuffix.size(), kDeletedSuffix.size(), kDeletedSuffix) == 0) {
    return std::nullopt;
  }
  return target;
}

// Unlinking a name that no longer leads to the running program (replaced,
// or a link to it) would delete something else.
bool is_running_program(const std::string& candidate, const std::optional<FileIdentity>& running) {
  if (!running) return false;
  const std::optional<FileIdentity> found = fs_lstat_identity(candidate);
  // The candidate is examined without following links, while the running identity comes from
  // following self_exe. A symlink candidate therefore never matches, and only the regular file
  // itself is deleted.
  return found && *found == *running && S_ISREG(found->type);
}

}  // namespace

std::optional<std::string> uninstall_program_path(const std::string& self_exe, const std::string& argv0) {
  const std::optional<FileIdentity> running = fs_stat_identity(self_exe);
  if (std::optional<std::string> linked = read_self_link(self_exe); linked && is_running_program(*linked, running)) {
    return linked;
  }
  // argv0 is tried only after the link target fails, and only when it holds a slash, since a bare
  // name was looked up elsewhere and does not name the file from here.
  if (!argv0.empty() && argv0.find('/') != std::string::npos && is_running_program(argv0, running)) return argv0;
  return std::nullopt;
}

int uninstall_run(const UninstallPlan& plan) {
  const Reporter say(plan);
  say("开始卸载：停止运行，删除本机的密钥、配置和程序文件");
  // The key is cleared before any file goes, so remote work ends even when a later deletion fails.
  if (plan.clear_key) plan.clear_key();
  if (!plan.default_location) {
    say(string_printf("这个被控端用的是 -state 指定的状态文件 %s：只删它，共用的诊断日志和 Tolvex 目录留给这台电脑上的其他被控端",
                      plan.state_path.c_str()));
  }

  bool incomplete = false;
  // Reports each file the state-file deletion handles. Any error marks the run incomplete, but the
  // removal goes on.
  auto removed = [&](const std::string& path, const std::string& error) {
    if (error.empty()) {
      say("已删除状态文件 " + path);
    } else {
      say("卸载：没能删除状态文件 " + path + ": " + error);
      incomplete = true;
    }
  };
  std::string state_dir;
  StateDeleteCallbacks callbacks;
  callbacks.removed = removed;
  // Records the state file's directory for the empty-directory removal below.
  callbacks.directory = [&](const std::string& dir) { state_dir = dir; };
  if (Status deleted = delete_state_file(plan.state_path, callbacks); !deleted.ok()) {
    say("卸载：没能删除状态文件 " + plan.state_path + ": " + deleted.message());
    incomplete = true;
  }
  for (const std::string& file : plan.companion_files) {
    Status s = fs_remove_file(file);
    // A companion that is already gone counts as removed.
    if (!s.ok() && error_class(s) != kErrNotFound) {
      say("卸载：没能删除状态文件 " + file + ": " + (s.message().empty() ? "删除失败" : s.message()));
      incomplete = true;
    }
  }
  // Only the agent's own directory goes, and only when empty; the directory
  // of a -state file belongs to whoever chose it.
  const bool own_directory = plan.default_location || plan.state_path.empty();
  // rmdir fails on a non-empty directory and its result is ignored, so files left there keep the
  // directory.
  if (own_directory && !state_dir.empty()) (void)::rmdir(state_dir.c_str());

  const std::optional<std::string> program = uninstall_program_path(plan.self_exe, plan.argv0);
  // Returns -1 without the incomplete notice; earlier failures have already been reported line by
  // line.
  if (!program) {
    say("卸载：找不到程序文件的位置，没有删除程序文件");
    return -1;
  }
  if (!fs_remove_file(*program).ok()) {
    say("卸载：没能删除程序文件 " + *program);
    say(kIncomplete);
    return -1;
  }
  say("已删除程序文件 " + *program);
  say(incomplete ? kIncomplete : "卸载完成，退出");
  // -1 when any state file or companion failed, even though the program file went.
  return incomplete ? -1 : 0;
}

}  // namespace tolvex
