// What the local page needs from the pairing session it serves: a view to
// show, and the session's own two operations. The page never changes the
// session any other way.
//
// Threads: every call comes from a page worker or the accept thread, beside
// the session's own threads; implementations take the session's lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvex {

struct PageView {
  int state = 0;             // 0 waiting, 1 checking a typed code, 2 matched, 3 assisting
  std::string code;          // nine digits, or empty while none is held
  int64_t seconds_left = 0;  // of the code, rounded up
  std::string message;       // the session message, or empty
  std::string offer_error;   // the offer thread's last error, or empty
  std::string technician;
  bool consent_given = false;  // state 2 and the person said yes
  bool mode_locked = false;    // the mode was fixed at start
  std::string mode;            // the mode in force when locked
  std::string server;          // empty when the built-in default origin is used
};

class PageHost {
 public:
  virtual ~PageHost() = default;
  // take_message: the message is cleared by this reading (the main page
  // shows it once).
  virtual PageView view(bool take_message) = 0;
  virtual void submit_code(std::string_view code) = 0;
  virtual void decide(bool accept, std::string_view mode) = 0;
  // The session stops, the page was closed, or the assistance has run long
  // enough that nobody needs the page.
  virtual bool page_may_close() = 0;
};

}  // namespace tolvex
