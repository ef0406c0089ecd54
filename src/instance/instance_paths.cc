/*
 * Works out where the single-instance lock and socket for a state file live, and creates the
 * directories they need. instance_paths makes the state path absolute and strips ".json" from its
 * name. Both files stay beside the state file when that directory is private. Otherwise, or when
 * the socket path would not fit sun_path, they go to the runtime directory under names hashed from
 * the absolute path, so one state file always maps to the same names.
 */
#include "instance/instance_paths.h"

#include <limits.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "crypto/bytes.h"
#include "crypto/sha256.h"

namespace tolvex {
namespace {

// The size includes the terminating NUL, so a usable path must be strictly shorter than this.
constexpr size_t kSocketPathMax = sizeof(sockaddr_un{}.sun_path);  // 108 on Linux

// Creates path and its missing parents with mode 0700; existing ones are
// left as they are.
Status make_directories(const std::string& path) {
  std::string prefix;
  size_t at = 0;
  // The loop runs once more after the last slash so that the full path itself is created, and the
  // empty first prefix of an absolute path is skipped. Example: "/a/b" tries "/a" and then "/a/b".
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    prefix = path.substr(0, slash);
    at = slash + 1;
    if (prefix.empty()) continue;
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      return Status::Fail("mkdir " + prefix, errno);
    }
  }
  return Status::Ok();
}

Result<std::string> private_dir(const std::string& path, uid_t euid) {
  // EEXIST is accepted, so an existing entry of any kind passes here and is judged only by the
  // lstat check that follows.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return Error{"mkdir " + path, errno};
  if (!is_private_directory(path, euid)) return Error{path + " is not private"};
  return path;
}

std::string hashed_name(std::string_view dir, std::string_view absolute_path, std::string_view suffix) {
  const std::array<uint32_t, 3> n = instance_name_numbers(absolute_path);
  char name[64];
  // Gives 16 hex digits between "/tolvex-" and the dot. Example: 0x1234abcd, 0x00ef and 0x5a01
  // with suffix "sock" give "/tolvex-1234abcd00ef5a01.sock". The second and third numbers are
  // below 0x10000, so each fills exactly four digits.
  std::snprintf(name, sizeof name, "/tolvex-%08x%04x%04x.", n[0], n[1], n[2]);
  return std::string(dir) + name + std::string(suffix);
}

}  // namespace

InstanceEnv current_instance_env() {
  InstanceEnv env;
  if (const char* v = std::getenv("XDG_RUNTIME_DIR")) env.xdg_runtime_dir = v;
  char buf[PATH_MAX];
  // A working directory that cannot be read stays empty, so a relative state path then resolves
  // against the root.
  if (::getcwd(buf, sizeof buf) != nullptr) env.cwd = buf;
  env.euid = ::geteuid();
  return env;
}

std::string absolute_state_path(std::string_view state_path, std::string_view cwd) {
  std::string joined = state_path.substr(0, 1) == "/" ? std::string(state_path)
                                                      : std::string(cwd) + "/" + std::string(state_path);
  std::string out;
  size_t at = 0;
  while (at < joined.size()) {
    size_t slash = joined.find('/', at);
    if (slash == std::string::npos) slash = joined.size();
    const std::string_view part = std::string_view(joined).substr(at, slash - at);
    at = slash + 1;
    // Empty parts (from repeated or trailing slashes) and "." parts are dropped, while ".." is
    // kept. Example: "a//./b/" with cwd "/home/u" gives "/home/u/a/b".
    if (part.empty() || part == ".") continue;
    out.push_back('/');
    out.append(part);
  }
  return out.empty() ? "/" : out;
}

std::string normalize_name_path(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == '/' || c == '\\') {
      if (!out.empty() && out.back() == '\\') continue;
      out.push_back('\\');
    } else {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
  }
  if (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

std::array<uint32_t, 3> instance_name_numbers(std::string_view absolute_path) {
  static constexpr char kNamespace[] = "Tolvex.TrayIcon.v1";  // hashed with its NUL
  // sizeof counts the terminating NUL, so the hashed input is the namespace text, a zero byte, and
  // then the normalised path.
  std::string input(kNamespace, sizeof kNamespace);
  input += normalize_name_path(absolute_path);
  std::array<uint8_t, kSha256Size> d{};
  (void)sha256(as_bytes(input), d);
  const uint32_t first = (uint32_t{d[0]} << 24) | (uint32_t{d[1]} << 16) | (uint32_t{d[2]} << 8) | d[3];
  const uint32_t second = (uint32_t{d[4]} << 8) | d[5];
  // The top four bits are fixed at 5 and the low twelve come from the hash, as the version 5
  // layout requires. Example: d[6]=0xA7 and d[7]=0x3C give 0x573C.
  const uint32_t third = 0x5000u | (uint32_t{d[6] & 0x0Fu} << 8) | d[7];
  return {first, second, third};
}

bool is_private_directory(const std::string& path, uid_t euid) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  // Any group or other permission bit (mode & 077) makes the directory not private.
  return S_ISDIR(st.st_mode) && st.st_uid == euid && (st.st_mode & 077) == 0;
}

Result<std::string> instance_runtime_dir(const InstanceEnv& env) {
  const std::string& xdg = env.xdg_runtime_dir;
  // A relative or non-private XDG_RUNTIME_DIR is passed over in favour of the per-user directory
  // under tmp_dir.
  if (!xdg.empty() && xdg[0] == '/' && is_private_directory(xdg, env.euid)) {
    return private_dir(xdg + "/tolvex", env.euid);
  }
  return private_dir(env.tmp_dir + "/tolvex-run-" + std::to_string(static_cast<unsigned long>(env.euid)),
                     env.euid);
}

Result<InstancePaths> instance_paths(std::string_view state_path, const InstanceEnv& env) {
  const std::string absolute = absolute_state_path(state_path, env.cwd);
  const size_t cut = absolute.rfind('/');
  // cut is never npos because the absolute path starts with '/', and a file directly under the
  // root gets dir "/".
  std::string dir = cut == 0 ? "/" : absolute.substr(0, cut);
  std::string name = absolute.substr(cut + 1);
  if (name.empty()) name = "agent.json";
  // Example: "state.json" becomes "state". A name of exactly ".json" is kept, because only names
  // longer than five characters are stripped. The path "/" has an empty name, which becomes
  // "agent.json" and then "agent".
  if (name.size() > 5 && name.substr(name.size() - 5) == ".json") name.resize(name.size() - 5);
  if (name.empty() || name.size() > 127) name = "agent";
  if (Status made = make_directories(dir); !made.ok()) return Error{made.message(), made.code()};

  InstancePaths paths;
  if (is_private_directory(dir, env.euid)) {
    const std::string base = (dir == "/" ? std::string() : dir) + "/" + name;
    paths.lock = base + ".lock";
    paths.socket = base + ".sock";
    // Only the socket moves to the runtime directory when it would not fit; the lock stays beside
    // the state file.
    if (paths.socket.size() < kSocketPathMax) return paths;
    Result<std::string> runtime = instance_runtime_dir(env);
    if (!runtime.ok()) return runtime.error();
    paths.socket = hashed_name(*runtime, absolute, "sock");
  } else {
    Result<std::string> runtime = instance_runtime_dir(env);
    if (!runtime.ok()) return runtime.error();
    paths.lock = hashed_name(*runtime, absolute, "lock");
    paths.socket = hashed_name(*runtime, absolute, "sock");
  }
  // Even the hashed socket name can be too long when the runtime directory path is itself long.
  if (paths.socket.size() >= kSocketPathMax) return Error{"socket path too long"};
  return paths;
}

std::string instance_lock_path(std::string_view state_path) {
  Result<InstancePaths> paths = instance_paths(state_path, current_instance_env());
  // Any failure, including a failure to create a directory, yields the empty string.
  return paths.ok() ? paths->lock : std::string();
}

}  // namespace tolvex
