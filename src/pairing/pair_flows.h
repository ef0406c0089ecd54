// The two one-shot ways to a device key: the binding flow (a binding ID
// registers the computer as a long-term device, retried until the server
// answers) and the code flow (a technician's code given at start, then the
// person at the console is asked).
//
// Both run on the start-up thread and end early when the client's cancel
// flag is set. Results: 0 done, 1 cancelled, 2 failed (after a message on
// standard error that ends the program).
#pragma once

#include <functional>
#include <string>

#include "base/status.h"
#include "base/wipe.h"
#include "pairing/pair_client.h"
#include "pairing/pair_console.h"

namespace tolvex {

inline constexpr int kFlowDone = 0;
inline constexpr int kFlowCancelled = 1;
inline constexpr int kFlowFailed = 2;

struct BindRequest {
  std::string server_text;  // shown in the first message
  SecretString bind_id;
  std::string device_id;
  SecretString device_secret;
  std::string name;
  bool unattended = false;
  // Stores the key as the long-term device key with the account name.
  std::function<Status(const PairResult& result)> store;
};

int bind_flow(const PairClient& client, PairConsole& console, BindRequest& request);

struct CodeRequest {
  std::string server_text;
  SecretString code;  // as given; normalised here
  std::string device_id;
  std::string name;
  bool consent_needed = false;
  // Nobody can be asked (no terminal): a code that needs consent is
  // refused without reading.
  bool console_interactive = false;
};

int code_flow(const PairClient& client, PairConsole& console, const CodeRequest& request,
              PairResult& result);

// Text of a remote value as the person sees it inside a line.
std::string shown_remote(std::string_view text);

}  // namespace tolvex
