/*
 * Routes a parsed request for the local page. Host must match the listener's address and port.
 * page_name requires the secret token as the first path segment, compared in constant time, and
 * recognises five page names. GET serves the main page or the frameable panel from a fresh
 * PageView. POST is allowed only for the form names, passes the Origin, Referer and Content-Type
 * checks, and then hands the decoded fields to the PageHost. Every accepted POST ends in a 303
 * back to the main page.
 */
#include "localweb/page_routes.h"

#include <optional>

#include "base/wipe.h"

namespace tolvex {
namespace {

constexpr size_t kCodeFieldMax = 127;
constexpr size_t kModeFieldMax = 23;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Expects input already passed by well_formed_form, because a '%' is assumed to have two hex
// digits after it. For example, "a%41+b" decodes to "aA b".
std::string form_decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%') {  // checked well-formed before
      out += char(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool well_formed_form(std::string_view body) {
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '%') continue;
    // A '%' needs two hex digits after it, so "%4" at the end or "%zz" fails.
    if (i + 2 >= body.size() || hex_value(body[i + 1]) < 0 || hex_value(body[i + 2]) < 0) return false;
  }
  return true;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (lower(text[i]) != lower(prefix[i])) return false;
  }
  return true;
}

// A token guessed byte by byte must not be told apart by timing.
bool token_equal(std::string_view a, std::string_view b) {
  // Only the contents are compared in constant time. A size mismatch returns at once.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The page name after "/<token>/", or none.
std::optional<std::string_view> page_name(std::string_view target, const PageSite& site) {
  // The query string is dropped before matching.
  const std::string_view path = target.substr(0, target.find('?'));
  const size_t token_size = site.token.size();
  // For example, with token "ab" the path must start "/ab/". "/ab" alone is too short, and "/abc/"
  // has no '/' at offset 3.
  if (path.size() < token_size + 2 || path[0] != '/' || path[token_size + 1] != '/') return std::nullopt;
  if (!token_equal(path.substr(1, token_size), site.token)) return std::nullopt;
  const std::string_view name = path.substr(token_size + 2);
  // An empty name is the main page at "/<token>/". Any other name is refused.
  if (name.empty() || name == "panel" || name == "claim" || name == "decide" || name == "manage") return name;
  return std::nullopt;
}

bool same_site_post(const PageRequest& r, const PageSite& site) {
  const std::string origin = "http://" + site.address + ":" + std::to_string(site.port);
  if (r.origin && !(r.origin->size() == origin.size() && starts_with_nocase(*r.origin, origin))) return false;
  if (r.referer && r.referer->rfind(origin + "/" + site.token + "/", 0) != 0) return false;
  constexpr std::string_view kForm = "application/x-www-form-urlencoded";
  if (!r.content_type || !starts_with_nocase(*r.content_type, kForm)) return false;
  const std::string_view rest = std::string_view(*r.content_type).substr(kForm.size());
  // Parameters after the media type are allowed only behind ';' or a space, so
  // "application/x-www-form-urlencodedX" is refused.
  if (!rest.empty() && rest.front() != ';' && rest.front() != ' ') return false;
  // A body containing a NUL byte is refused.
  return r.body.find('\0') == std::string::npos;
}

// 303 when the form was acceptable, else the error page.
PageResponse post_form(std::string_view name, const PageRequest& r, const PageSite& site, PageHost& host) {
  const PageResponse bad = page_error(400, kPageBadRequest);
  if (name == "claim") {
    FormField code;
    // Both a malformed form and an oversized code give 400. A missing "code" field reaches
    // submit_code as an empty string.
    if (!form_field(r.body, "code", code) || code.value.size() > kCodeFieldMax) return bad;
    host.submit_code(code.value);
    // The typed code is wiped once the host has taken it.
    secure_wipe(code.value);
  } else if (name == "decide") {
    FormField accept, reject, mode;
    // Exactly one of "accept" and "reject" must be present. When no mode is posted, "full" is
    // passed, which is the same default the radio buttons show.
    if (!form_field(r.body, "accept", accept) || !form_field(r.body, "reject", reject) ||
        !form_field(r.body, "mode", mode) || accept.present == reject.present ||
        mode.value.size() > kModeFieldMax) {
      return bad;
    }
    host.decide(accept.present, mode.present ? std::string_view(mode.value) : std::string_view("full"));
  } else {
    // The actions belong to a tray icon and a main window this build lacks.
    FormField action;
    if (!form_field(r.body, "action", action) || !action.present) return bad;
  }
  return page_see_other(site.token);
}

}  // namespace

// Returns false only for malformed percent escapes. An absent field returns true with present
// false and an empty value. The first pair with a matching key wins, and a key without '=' gives
// an empty value.
bool form_field(std::string_view body, std::string_view name, FormField& field) {
  field = FormField{};
  if (!well_formed_form(body)) return false;
  size_t at = 0;
  // Using <= lets an empty body or a trailing '&' yield one final empty pair, which the
  // pair.empty() test skips.
  while (at <= body.size()) {
    size_t end = body.find('&', at);
    if (end == std::string_view::npos) end = body.size();
    const std::string_view pair = body.substr(at, end - at);
    const size_t eq = pair.find('=');
    // The key is decoded before comparing, so "c%6Fde" matches "code".
    std::string key = form_decode(pair.substr(0, eq));
    if (!pair.empty() && key == name) {
      field.present = true;
      field.value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
      return true;
    }
    at = end + 1;
  }
  return true;
}

PageResponse route_page_request(const PageRequest& r, const PageSite& site, PageHost& host) {
  // Host must equal "address:port" exactly, as stated by the listener's own PageSite.
  if (!r.host || *r.host != site.address + ":" + std::to_string(site.port)) {
    return page_error(400, kPageBadRequest);
  }
  const std::optional<std::string_view> name = page_name(r.target, site);
  if (!name) return page_error(404, kPageNotFound);
  const bool page = name->empty() || *name == "panel";
  // GET is allowed only for the main page and panel, and POST only for the form names. Any
  // mismatch gets 405.
  if (page != (r.method == "GET")) return page_error(405, kPageWrongMethod);
  if (page) {
    PageResponse response;
    const bool panel = *name == "panel";
    // The panel does not take the message, so its timed refreshes never use up the message the
    // main page shows once.
    const PageView view = host.view(/*take_message=*/!panel);
    response.body = panel ? page_panel(view) : page_main(view);
    response.frameable = panel;
    return response;
  }
  // Each POST must pass the same-site checks before any form is read.
  if (!same_site_post(r, site)) return page_error(400, kPageBadRequest);
  return post_form(*name, r, site, host);
}

}  // namespace tolvex
