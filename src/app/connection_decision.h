// What the connection loop does after each pass, and how it gives a key up.
// Pure functions over snapshots of the agent's flags, so that every branch
// can be tested with a table.
//
// Any thread.
#pragma once

#include <string_view>

namespace tolvex {

inline constexpr std::string_view kKeyRefusedReason = "服务器拒绝了连接：接入密钥不正确";
inline constexpr std::string_view kDeviceRefusedMark = "拒绝了这台设备";
inline constexpr std::string_view kKeyWrongMark = "接入密钥不正确";

// The three flags of the last pass.
struct PassFlags {
  bool connection_failure = false;  // the dial or the hello failed
  bool key_problem = false;         // the server refused the key or the device
  bool deleted = false;             // the server said the device was deleted
};

struct DecisionInputs {
  PassFlags pass;
  bool stop_requested = false;
  bool uninstalling = false;
  bool moved = false;                 // the state went to a system service
  bool handover_in_progress = false;  // ... and is going there now
  bool update_handed_over = false;    // the self-update handed over
  bool reconnect_requested = false;
  bool self_update_child = false;
  bool hello_succeeded_once = false;
  bool before_child_deadline = false;
  std::string_view reason;
};

enum class Decision {
  kEnd,             // end the loop (result 0)
  kHandoverWait,    // sleep 50 ms, delay back to 1000 ms, next pass
  kReconnectNow,    // delay back to 1000 ms, next pass at once
  kReconnectLater,  // wait the randomised delay, next pass
  kGiveUp,          // give the connection up
};

Decision decide_after_pass(const DecisionInputs& in);

// How the key is given up (after the hand-over checks of that step).
enum class GiveUp {
  kFail,              // result 1, nothing touched
  kStoredKeyRefused,  // reset the identity when allowed (else, or when it fails, clear the stored
                      // key); result 2
  kDeletedKeepState,  // -key device deleted, the state file holds another key: notice, result 1
  kDeletedResetOnly,  // -key device deleted: reset the identity, result 1
  kDeletedStoredKey,  // stored-key device deleted: reset (clear the key when that fails); result 2
};

struct GiveUpInputs {
  PassFlags pass;
  bool key_from_state = false;
  std::string_view reason;
  // For a deleted device with a key from -key or the environment: the state
  // file holds a non-empty device key other than the one in use.
  bool file_holds_other_key = false;
};

GiveUp decide_give_up(const GiveUpInputs& in);

}  // namespace tolvex
