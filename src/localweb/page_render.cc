/*
 * Builds the HTML for the local page from a PageView snapshot. page_main and page_panel choose
 * their content and self-refresh interval from view.state and consent, and head() supplies the
 * shared document head with its style sheet. Every value taken from the session is passed through
 * html_escape. The main page embeds the panel in an iframe, so the panel refreshes on its own
 * timer while the main page stays put. page_response_bytes turns any PageResponse into a full
 * HTTP/1.1 response carrying the restrictive headers.
 */
#include "localweb/page_render.h"

#include "base/format.h"
#include "localweb/html_escape.h"

namespace tolvex {
namespace {

// The only styling, sent inline because the Content-Security-Policy allows inline styles and
// nothing loaded from elsewhere.
constexpr std::string_view kStyle =
    "body{font-family:'Microsoft YaHei',SimSun,Arial,sans-serif;font-size:15px;background:#f5f3ee;"
    "color:#1b2421;padding:24px 16px}"
    ".box{width:560px;margin:0 auto;background:#fcfbf8;border:1px solid #dfdcd3;padding:22px 28px}"
    "h1{font-size:22px}"
    "h2{font-size:16px;color:#146352}"
    "p{line-height:1.65}"
    ".srv,.small{font-size:13px;color:#6e7b76}"
    ".code{font-family:Consolas,'Courier New',monospace;font-size:44px;font-weight:bold;"
    "letter-spacing:4px;color:#146352}"
    ".err{color:#9d241e;background:#fceceb;border:1px solid #f3c1bd}"
    ".note{color:#4f5d58}"
    ".btn{font-weight:bold;color:#fff;background:#146352;border:1px solid #0f4f41}"
    ".go{display:block;border:2px solid #b86b00;background:#fdf3df;font-size:16px;font-weight:bold;"
    "color:#146352;text-align:center;text-decoration:none}"
    "td{vertical-align:top;font-size:14px}"
    "input.t{font-size:20px;width:200px;border:1px solid #cbc6ba}"
    "iframe{border:0}";

constexpr std::string_view kMainOpen = "<body><div class=\"box\">\n<h1>远程协助 · Tolvex</h1>\n";
constexpr std::string_view kMainClose = "</div></body></html>\n";
constexpr std::string_view kPanelOpen = "<body style=\"margin:0;padding:0;background:#fcfbf8\">\n";
// Also reused by locked_label, which drops its final full stop.
constexpr std::string_view kConfirmText =
    "对方要执行命令、写文件，都会先在这台电脑上问我，我同意了才做。例外：打开终端时会问一次，同意后在这个终"
    "端里敲的命令不再逐条询问。";

// refresh_s of zero or less emits no refresh meta tag, so the page stays until the user acts.
std::string head(int refresh_s) {
  std::string out =
      "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n<html><head>\n"
      "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">\n";
  if (refresh_s > 0) out += string_printf("<meta http-equiv=\"refresh\" content=\"%d\">\n", refresh_s);
  out += "<title>远程协助 · Tolvex</title>\n<style type=\"text/css\">";
  out += kStyle;
  out += "</style></head>\n";
  return out;
}

std::string escaped(std::string_view text) {
  std::string out;
  html_escape(out, text);
  return out;
}

// The server line appears only when a non-default origin is in use, so the user can compare it
// with what the technician said.
void intro(std::string& out, const PageView& v) {
  out += "<p>把下面的协助码告诉帮你的技术人员，或者输入他给你的协助码。</p>\n";
  if (!v.server.empty()) {
    out += "<p class=\"srv\">协助服务器：<b>" + escaped(v.server) + "</b>（请核对是不是技术人员告诉你的地址）</p>\n";
  }
}

void waiting(std::string& out, const PageView& v) {
  intro(out, v);
  // The relative src "panel" resolves under the token path, so the iframe loads the panel route
  // that route_page_request serves as frameable.
  out += "<h2>方法一：把这台电脑的协助码告诉技术人员</h2>\n"
         "<iframe src=\"panel\" width=\"500\" height=\"112\" frameborder=\"0\" scrolling=\"no\"></iframe>\n"
         "<h2>方法二：输入技术人员给你的协助码</h2>\n";
  // The message is shown above the code form. Because the main page reads it with take_message, it
  // appears on one load only.
  if (!v.message.empty()) out += "<p class=\"err\">" + escaped(v.message) + "</p>\n";
  // The form posts the field "code" to "claim", where post_form caps it at 127 bytes. The input's
  // own maxlength is 24.
  out += "<form method=\"post\" action=\"claim\">\n"
         "<input class=\"t\" type=\"text\" name=\"code\" maxlength=\"24\" autocomplete=\"off\"> "
         "<input class=\"btn\" type=\"submit\" value=\"提交\">\n</form>\n"
         "<p class=\"small\">9 位数字，空格和短横线可以不管。</p>\n";
}

struct ModeChoice {
  std::string_view name;
  std::string_view label;
  std::string_view text;
};

// Rendered in this order as radio buttons, and the name field is the value posted as "mode".
constexpr ModeChoice kModes[] = {
    {"confirm", "操作前询问", kConfirmText},
    {"full", "允许对方直接操作，不再询问", "对方可以直接执行命令、修改文件，不会再询问。只给你信任的人。"},
    {"readonly", "只让对方看，不能改", "对方只能看屏幕和文件，不能执行命令，也不能改动任何东西。"},
};

// Any mode other than "readonly" or "confirm" shows the full-access label.
std::string locked_label(std::string_view mode) {
  if (mode == "readonly") return "只让对方看，不能改";
  if (mode == "confirm") {
    std::string text = "操作前询问：" + std::string(kConfirmText);
    // The full-width stop is three bytes in UTF-8, so three bytes are cut from the end of the
    // string.
    text.resize(text.size() - std::string_view("。").size());  // the label ends without the full stop
    return text;
  }
  return "允许对方直接操作，不再询问";
}

void mode_choice(std::string& out, const PageView& v) {
  if (v.mode_locked) {
    out += "<p>权限：<b>" + locked_label(v.mode) + "（启动时已指定）</b></p>\n";
    return;
  }
  out += "<p><b>你想让对方能做什么？</b></p>\n<table>\n";
  for (const ModeChoice& m : kModes) {
    out += "<tr><td><input type=\"radio\" name=\"mode\" value=\"";
    out += m.name;
    // "full" is pre-checked, which matches the default that post_form uses when no mode is posted.
    out += m.name == "full" ? "\" checked></td><td><b>" : "\"></td><td><b>";
    out += std::string(m.label) + "</b><br>" + std::string(m.text) + "</td></tr>\n";
  }
  out += "</table>\n";
}

// There are two separate forms posting to "decide". Only the first carries the mode radios and the
// "accept" button, and the second carries only "reject". post_form therefore sees exactly one of
// the two names.
void matched(std::string& out, const PageView& v) {
  const std::string name = escaped(v.technician);
  out += "<p style=\"font-size:18px\">技术员 <b>" + name + "</b> 请求协助这台电脑。</p>\n";
  if (!v.server.empty()) out += "<p class=\"srv\">协助服务器：" + escaped(v.server) + "</p>\n";
  out += "<form method=\"post\" action=\"decide\">\n";
  mode_choice(out, v);
  out += "<p><input class=\"btn\" type=\"submit\" name=\"accept\" value=\"同意并开始\"></p>\n</form>\n"
         "<form method=\"post\" action=\"decide\"><p><input class=\"btn\" type=\"submit\" name=\"reject\" "
         "value=\"拒绝\"></p></form>\n";
}

// Splits the code into three groups of three, for example "123456789" becomes "123 456 789". A
// shorter code yields short or empty groups, so "12345" becomes "123 45 " with a trailing space.
std::string grouped(std::string_view code) {
  auto part = [&](size_t at) { return at < code.size() ? code.substr(at, 3) : std::string_view(); };
  return std::string(part(0)) + " " + std::string(part(3)) + " " + std::string(part(6));
}

void panel_code(std::string& out, const PageView& v) {
  if (v.code.empty()) {
    out += "<div class=\"note\">正在向服务器申请协助码……</div>\n";
  } else {
    out += "<div class=\"code\">" + escaped(grouped(v.code)) + "</div>\n";
    // The minutes and zero-padded seconds come from seconds_left. For example, 125 prints 2 and
    // 05. Zero or less shows the expired-code text instead.
    if (v.seconds_left > 0) {
      out += string_printf("<div class=\"small\">还剩 %d 分 %02d 秒有效。技术人员输入后，这里会自动更新。</div>\n",
                           int(v.seconds_left / 60), int(v.seconds_left % 60));
    } else {
      out += "<div class=\"small\">这个协助码到期了，正在换新的……</div>\n";
    }
  }
  // The offer thread's error is shown under the code, whether or not a code is held.
  if (!v.offer_error.empty()) out += "<div class=\"note\">" + escaped(v.offer_error) + "</div>\n";
}

// Any status without its own phrase here gets the generic "Error".
const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 303: return "See Other";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    default: return "Error";
  }
}

}  // namespace

std::string page_main(const PageView& v) {
  const bool consented = v.state == 2 && v.consent_given;
  // State 1 refreshes every second while the typed code is checked, and a consented match
  // refreshes every 2 seconds. Every other state has no refresh and waits for user input.
  std::string out = head(v.state == 1 ? 1 : consented ? 2 : 0);
  out += kMainOpen;
  if (v.state == 1) {
    intro(out, v);
    out += "<p class=\"note\">正在验证协助码，请稍候……</p>\n";
  } else if (consented) {
    out += "<p>已同意 <b>" + escaped(v.technician) + "</b> 协助这台电脑，正在连接服务器……</p>\n"
           "<p class=\"small\">本页会自动刷新。</p>\n";
  } else if (v.state == 2) {
    matched(out, v);
  } else if (v.state == 3) {
    out += "<p>已连接，<b>" + escaped(v.technician) + "</b> 正在协助。</p>\n"
           "<p>关掉程序窗口就会断开。这个页面可以关掉了。</p>\n";
  } else {
    waiting(out, v);
  }
  out += kMainClose;
  return out;
}

std::string page_panel(const PageView& v) {
  const bool consented = v.state == 2 && v.consent_given;
  const bool early = v.state == 0 || v.state == 1;
  // States 0 and 1 refresh every 3 seconds so a code typed by the technician shows up, and a
  // consented match refreshes every 2. The link states do not refresh.
  std::string out = head(early ? 3 : consented ? 2 : 0);
  out += kPanelOpen;
  if (early) {
    panel_code(out, v);
  } else if (consented) {
    out += "<div class=\"note\"><b>已同意 " + escaped(v.technician) + " 协助这台电脑，正在连接服务器……</b></div>\n";
  } else {
    // target="_top" makes the link reload the main page in the whole window rather than inside the
    // iframe.
    out += "<a class=\"go\" target=\"_top\" href=\"./\">";
    out += v.state == 2 ? "技术人员已经输入了协助码。点这里继续 &gt;&gt;" : "已连接。点这里查看 &gt;&gt;";
    out += "</a></body></html>\n";
    // This branch writes its own closing tags and returns, so the shared close below is skipped.
    return out;
  }
  out += "</body></html>\n";
  return out;
}

PageResponse page_error(int status, std::string_view message) {
  PageResponse r;
  r.status = status;
  // The defaults leave location empty and frameable false, so error pages are sent with framing
  // denied.
  r.body =
      "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n<html><head><meta "
      "http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\"><title>Tolvex</title></head><body><p>";
  html_escape(r.body, message);
  r.body += "</p></body></html>\n";
  return r;
}

PageResponse page_see_other(std::string_view token) {
  PageResponse r;
  r.status = 303;
  // For example, token "ab12" gives "/ab12/", which sends the browser back to the main page with a
  // GET after a POST.
  r.location = "/" + std::string(token) + "/";
  r.body = "<html><body><a href=\"./\">continue</a></body></html>\n";
  return r;
}

std::string page_response_bytes(const PageResponse& r) {
  std::string out = string_printf("HTTP/1.1 %d %s\r\n", r.status, reason(r.status));
  out += "Content-Type: text/html; charset=utf-8\r\n";
  // The length is the byte size of the body, which follows the head unchanged.
  out += string_printf("Content-Length: %lu\r\n", static_cast<unsigned long>(r.body.size()));
  out += "Connection: close\r\nCache-Control: no-store\r\nPragma: no-cache\r\nReferrer-Policy: same-origin\r\n"
         "X-Content-Type-Options: nosniff\r\n";
  // frameable switches X-Frame-Options and the CSP frame-ancestors together, so both headers allow
  // framing by this origin or forbid it entirely.
  out += r.frameable ? "X-Frame-Options: SAMEORIGIN\r\n" : "X-Frame-Options: DENY\r\n";
  // Nothing may load from elsewhere, only inline styles apply, and forms may submit and frames may
  // load only from this origin.
  out += "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; "
         "frame-src 'self'; base-uri 'none'";
  out += r.frameable ? "; frame-ancestors 'self'\r\n" : "; frame-ancestors 'none'\r\n";
  if (!r.location.empty()) out += "Location: " + r.location + "\r\n";
  out += "\r\n";
  out += r.body;
  return out;
}

}  // namespace tolvex
