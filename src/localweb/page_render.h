// The local page's bytes: the main page and the panel for a session view,
// the short error page, the redirect after a form, and the response head
// with its protective headers. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

#include "localweb/page_host.h"

namespace tolvex {

struct PageResponse {
  int status = 200;
  std::string location;     // sent when not empty
  bool frameable = false;   // the panel, framed by the main page only
  std::string body;
};

std::string page_main(const PageView& view);
std::string page_panel(const PageView& view);
PageResponse page_error(int status, std::string_view message);
PageResponse page_see_other(std::string_view token);

// Head and body, ready to write.
std::string page_response_bytes(const PageResponse& response);

}  // namespace tolvex
