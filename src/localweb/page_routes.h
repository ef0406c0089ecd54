// Routing of one parsed request: the Host, token, method and cross-site
// checks, the form fields, and the page or action they lead to. The only
// effects are the host's submit_code and decide.
// Any thread (the host serialises what it must).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "localweb/page_host.h"
#include "localweb/page_render.h"
#include "localweb/page_request.h"

namespace tolvex {

inline constexpr std::string_view kPageBadRequest = "请求不合法";
inline constexpr std::string_view kPageNotFound = "找不到这个页面";
inline constexpr std::string_view kPageWrongMethod = "不支持这种请求";

struct PageSite {
  std::string address;  // "127.6.6.6"
  uint16_t port = 0;
  std::string token;    // 32 lower-case hexadecimal characters
};

PageResponse route_page_request(const PageRequest& request, const PageSite& site, PageHost& host);

// The decoded value of the first field called name in an
// application/x-www-form-urlencoded body. false: the body is malformed (a
// "%" without two hexadecimal digits). Exposed for tests.
struct FormField {
  bool present = false;
  std::string value;
};
bool form_field(std::string_view body, std::string_view name, FormField& field);

}  // namespace tolvex
