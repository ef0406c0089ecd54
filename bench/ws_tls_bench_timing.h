// Timing helpers of ws_tls_bench: wall and thread CPU time of one call, and
// the in-memory costs that bound what the client adds to TLS per message
// (masking it, copying it once) beside the cipher's own cost.
//
// Threads: the caller's thread only.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace tolvex::bench {

struct Timing {
  double wall = 0;  // steady-clock seconds
  double cpu = 0;   // CPU seconds of the calling thread, user and system
};

// What run() took. The thread CPU time is what the client side itself spent
// (crypto, copies, system calls), which other load on the machine does not
// inflate the way it inflates wall time.
Timing time_of(const std::function<void()>& run);

// Prints {"kind":"micro","what":W,"bytes":N,"mib_s":X}, the best of a few
// trials, for W = "ws_mask" (masking one message of message_size bytes in
// place) and "memcpy" (copying it once).
void print_micro(size_t message_size);

// The same for W = "aead_encrypt": the suite's record cipher alone sealing
// 16 KiB records with mbedTLS. False when the suite is unknown.
bool print_aead_micro(const std::string& suite);

}  // namespace tolvex::bench
