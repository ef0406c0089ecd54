// agent.rotate_key: the server gives the device a new key while connected.
// The key is checked, written to the state file under the agent lock and
// read back; only a verified write makes it the key in use, and after the
// answer has gone out the connection is closed so that the connection loop
// reconnects at once with the new key. A failed or unverified write puts the
// old key back (in memory and, when needed, in the file) and keeps the
// connection.
//
// What the method needs of the agent record and its state file comes in
// through KeyRotationStore (implemented by the application) and
// KeyRotationHooks. Threads: the handler runs on a request thread; the
// completion step on the same thread after the answer was sent.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/status.h"
#include "base/wipe.h"
#include "rpc/dispatcher.h"

namespace tolvex {

inline constexpr size_t kRotateKeyMin = 16;
inline constexpr size_t kRotateKeyMax = 128;
inline constexpr int kRotateReconnectChecks = 15;
inline constexpr int64_t kRotateReconnectCheckMs = 10;

// The device number and key of the state file as read back.
struct StoredIdentity {
  std::string device_id;
  SecretString key;
};

// The agent record and its state file as the method sees them. Every method
// but agent_lock() is called with agent_lock() held, and the lock is held
// from the first check through the write and the read-back: it is the lock
// every other change of the stored key takes too.
class KeyRotationStore {
 public:
  virtual ~KeyRotationStore() = default;
  virtual Mutex& agent_lock() = 0;

  virtual bool has_state_file() = 0;
  // The key in use is the stored key of the state file (not from -key or the
  // environment).
  virtual bool key_from_state() = 0;
  // A hand-over of the state file to a system service is in progress or done.
  virtual bool service_handover() = 0;
  virtual SecretString key_in_use() = 0;
  virtual std::string device_id() = 0;

  virtual SecretString stored_key() = 0;
  virtual void set_stored_key(const SecretString& key) = 0;
  // Writes the state file from the stored values.
  virtual Status write_state() = 0;
  // Reads the state file back and parses it; nullopt when it cannot be read
  // or is not acceptable.
  virtual std::optional<StoredIdentity> read_back() = 0;
  // The new key becomes the key in use; the key-revoked time is cleared.
  virtual void adopt_key(const SecretString& key) = 0;
};

struct KeyRotationHooks {
  // The device is uninstalling itself or the self-update has handed over.
  std::function<bool()> uninstalling_or_updated;
  std::function<bool()> stop_requested;
  std::function<uint64_t()> grant_generation;  // the consent module's counter
  std::function<uint64_t()> session_count;     // sessions that ended
  // Sets reconnect requested and closes the current session.
  std::function<void()> reconnect;
};

Status install_rotate_key(Dispatcher& dispatcher, std::shared_ptr<KeyRotationStore> store, KeyRotationHooks hooks,
                          Clock& clock = system_clock());

}  // namespace tolvex
