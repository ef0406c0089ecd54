// The program's entry: command line in, exit code out. Main thread only.
#pragma once

namespace tolvex {

int agent_main(int argc, char** argv);

}  // namespace tolvex
