#include "app/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <new>

#include "base/wipe.h"

namespace tolvex {

namespace {

std::optional<SecretString> env_copy(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  SecretString copy;
  copy.assign(std::string(value));
  return copy;
}

}  // namespace

ArgumentCopy::~ArgumentCopy() {
  for (std::string& arg : args_) secure_wipe(arg);
}

void prepare_descriptors_and_signals() {
  {
    MutexLock lock(fd_lock());
    // Opening /dev/null fills the lowest free slot: repeat until one above 2
    // comes back, so a closed 0, 1 or 2 can never be taken by a later file.
    while (true) {
      const int fd = ::open("/dev/null", O_RDWR);
      if (fd < 0) break;
      if (fd > 2) {
        ::close(fd);
        break;
      }
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGCHLD, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  sigaddset(&set, SIGCHLD);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

std::optional<ArgumentCopy> copy_arguments(int argc, char** argv) {
  // The new-handler is not installed yet, so a failed copy reaches us as
  // bad_alloc and gets its own message from the caller.
  try {
    std::vector<std::string> args;
    args.reserve(argc > 0 ? size_t(argc) : 1);
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
    if (args.empty()) args.emplace_back();
    return ArgumentCopy(std::move(args));
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

EnvValues read_env_values() {
  EnvValues env;
  env.key = env_copy("TOLVEX_AGENT_KEY");
  env.code = env_copy("TOLVEX_CODE");
  return env;
}

}  // namespace tolvex
