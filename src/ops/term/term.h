// The terminal methods without the RPC glue: pty.open behind the permission
// gate (the question the person sees in confirm mode, the notices), and the
// result objects of every pty.* method. The sessions themselves are
// PtyManager's.
//
// Threads: term_open runs on the request's thread and blocks it while the
// person is asked and the shell starts; the gate's methods are called on
// that thread only. The text functions are pure; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/status.h"
#include "ops/term/pty_manager.h"

namespace tolvex {

// "PtyOpenParams". The *_had_nul flags: the JSON reader dropped a NUL from
// that text, so it is not what the server meant and is never used.
struct PtyOpenParams {
  std::string shell;
  std::string cwd;
  int64_t cols = 0;
  int64_t rows = 0;
  bool shell_had_nul = false;
  bool cwd_had_nul = false;
};

// The permission gate as pty.open sees it.
class TermGate {
 public:
  virtual ~TermGate() = default;
  // "full", "confirm" or "readonly", read once per open.
  virtual std::string mode() = 0;
  // confirm mode: a verified administrator lets the request pass (the
  // bypass gives its own notice).
  virtual bool admin_bypass(std::string_view title) = 0;
  // confirm mode: asks the person. Ok when allowed, else the error reply.
  virtual Status confirm(std::string_view title, std::string_view kind_word, std::string_view summary,
                         std::string_view body) = 0;
};

struct TermContext {
  TermGate* gate = nullptr;  // required
  std::string home_dir;      // absolute
  std::function<void(const std::string& text)> notice;  // activity_notice when empty
};

// pty.open: the result object {"id":..,"mode":..,"shell":..,"cols":..,
// "rows":..}, or the error reply (400, 403, 404, 500).
Result<std::string> term_open(PtyManager& manager, const PtyOpenParams& params, const TermContext& context);

// The description shown in confirm mode before a terminal opens.
std::string term_confirm_text(std::string_view shell, std::string_view cwd, PtySize size);

std::string pty_open_json(const PtyOpened& opened);
std::string pty_write_json(size_t written);
std::string pty_read_json(const PtyReadResult& result);
std::string pty_size_json(PtySize size);
std::string pty_close_json(bool closed);

}  // namespace tolvex
