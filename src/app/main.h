// The program's entry: command line in, exit code out. Main thread only.
//
// Exit codes: 0 success or orderly stop, 1 ended by an error after start-up,
// 2 start-up failure or failed pairing (or whatever a running copy answered).
#pragma once

#include <string_view>

namespace tolvex {

int agent_main(int argc, char** argv);

// Reports a start failure: "启动失败: <reason>\n" and the usage line on
// standard error, and the log line. Returns the exit code, 2.
int report_start_failure(std::string_view reason);

}  // namespace tolvex
