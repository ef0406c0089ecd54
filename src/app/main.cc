#include "app/main.h"

#include <cstdio>

#include "base/build_config.h"

namespace tolvex {

int agent_main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  // Temporary stub: replaced by the command line and start-up sequence.
  std::printf("tolvex-agent %s\n", build::kVersion);
  return 0;
}

}  // namespace tolvex
