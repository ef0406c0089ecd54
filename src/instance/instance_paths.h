// Where the single-instance lock and socket of a state file live.
//
// Beside the state file when its directory is private (a directory owned by
// the effective user with no permission for group or others, looked at
// without following a symbolic link); otherwise, and for a socket path that
// would not fit a socket address, in the runtime directory under names made
// from a hash of the absolute state path, so that two state files never
// share a lock. Filesystem reads and directory creation only; any thread.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.h"

namespace tolvex {

struct InstancePaths {
  std::string lock;
  std::string socket;
};

// What the paths depend on besides the state path.
struct InstanceEnv {
  std::string xdg_runtime_dir;  // the environment value, "" when unset
  std::string tmp_dir = "/tmp";
  std::string cwd;              // for a relative state path
  uid_t euid = 0;
};

// The environment of this process.
InstanceEnv current_instance_env();

// The state path made absolute (against env.cwd) with "." components and
// repeated separators removed; ".." is kept, since symbolic links decide
// what it means.
std::string absolute_state_path(std::string_view state_path, std::string_view cwd);

// Letters A-Z lowered, '/' and '\' both written as '\', runs of separators
// collapsed, a trailing separator removed.
std::string normalize_name_path(std::string_view path);

// The three numbers of the hashed names: a name-based (version 5 layout)
// identifier of the normalised path.
std::array<uint32_t, 3> instance_name_numbers(std::string_view absolute_path);

// A directory owned by euid with no group or other permission bits, looked
// at with lstat (a symbolic link is never private).
bool is_private_directory(const std::string& path, uid_t euid);

// <XDG_RUNTIME_DIR>/tolvex when that is absolute and private, else
// <tmp>/tolvex-run-<euid>; created with mode 0700 and required private.
Result<std::string> instance_runtime_dir(const InstanceEnv& env);

// The lock and socket paths for the resolved state path; creates the state
// directory (0700, with parents) and the runtime directory as needed.
Result<InstancePaths> instance_paths(std::string_view state_path, const InstanceEnv& env);

// The lock file that a running agent with this state path holds (for the
// removal of the program's files); "" when no path can be built.
std::string instance_lock_path(std::string_view state_path);

}  // namespace tolvex
