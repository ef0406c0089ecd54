// The local pairing page of an interactive pairing session: the page
// server of src/localweb, reading the session through its snapshot and
// acting through its own two operations.
#pragma once

#include <memory>
#include <string>

#include "pairing/pair_session.h"

namespace tolvex {

// server_text: shown on the page; empty for the built-in default origin.
// The session must outlive the page (it owns it through set_page).
std::unique_ptr<PairPage> make_local_page(PairSession& session, std::string server_text);

}  // namespace tolvex
