// Runs a piece of a test in a forked child: as an unprivileged user (uid and
// gid 65534 by default, no supplementary groups) for permission-denied paths,
// in a private mount namespace for failures a real file system only gives
// on demand there (a full disk, a read-only mount), or with a controlling
// terminal. The child's answer is a
// text; what it cannot set up comes back as "SKIP: <reason>".
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace tolvex::testing {

inline constexpr uid_t kNobody = 65534;

// Whether this process may switch users and mount (tests run as root in CI).
bool can_switch_user();

// fn's text, or "child failed: ..." when the child did not finish normally.
std::string run_as_user(const std::function<std::string()>& fn, uid_t uid = kNobody,
                        gid_t gid = kNobody);

// fn runs as root in a new mount namespace, where it may mount freely.
std::string run_in_mount_namespace(const std::function<std::string()>& fn);

// fn runs as the leader of a new session whose controlling terminal is a
// fresh pseudo-terminal (opening /dev/tty works there), as it does for an
// agent started in a terminal window.
std::string run_with_controlling_terminal(const std::function<std::string()>& fn);

}  // namespace tolvex::testing
