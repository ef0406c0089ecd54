/*
 * Tests route_page_request, which takes a parsed PageRequest, the PageSite it serves and a
 * PageHost and returns a PageResponse, and the renderers page_main, page_panel,
 * page_response_bytes, page_see_other and page_error. FakeHost records what the router hands on,
 * so tests check both the status and which actions reached the host. Requests are described as Req
 * values and turned into PageRequest by make, so each case changes only the field it is about.
 */
#include "localweb/page_routes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvex {
namespace {

const std::string kToken = "0123456789abcdef0123456789abcdef";
const std::string kHostValue = "127.6.6.6:4100";
const std::string kOrigin = "http://127.6.6.6:4100";

// Serves a fixed PageView; a view that takes the message clears it, so later views show none.
// Codes and decisions are recorded in call order.
class FakeHost final : public PageHost {
 public:
  PageView view(bool take_message) override {
    PageView v = shown;
    if (take_message) shown.message.clear();
    return v;
  }
  void submit_code(std::string_view code) override { codes.emplace_back(code); }
  void decide(bool accept, std::string_view mode) override {
    // Decisions are stored as "yes:" or "no:" followed by the mode, e.g. "yes:full".
    decisions.push_back((accept ? "yes:" : "no:") + std::string(mode));
  }
  // Never lets the page close, so routing never ends the page.
  bool page_may_close() override { return false; }

  PageView shown;
  std::vector<std::string> codes;
  std::vector<std::string> decisions;
};

// The defaults describe an acceptable POST to the claim route: the token path, the site's own
// Host, the form content type and neither Origin nor Referer.
struct Req {
  std::string method = "POST";
  std::string target = "/" + kToken + "/claim";
  std::optional<std::string> host = kHostValue;
  std::optional<std::string> origin;
  std::optional<std::string> referer;
  std::optional<std::string> content_type = "application/x-www-form-urlencoded";
  std::string body;
};

PageRequest make(const Req& q) {
  PageRequest r;
  r.method = q.method;
  r.target = q.target;
  r.host = q.host;
  r.origin = q.origin;
  r.referer = q.referer;
  r.content_type = q.content_type;
  r.body = q.body;
  // Only POST gets a Content-Length, equal to the body size; GET keeps the field's default.
  if (q.method == "POST") r.content_length = q.body.size();
  return r;
}

class PageRoutesTest : public ::testing::Test {
 protected:
  // site_ and host_ live for the whole test, so what the host records accumulates over several
  // route calls.
  PageResponse route(const Req& q) { return route_page_request(make(q), site_, host_); }
  // The Host value must match this host and port, and kToken is the 32-character path token.
  PageSite site_{"127.6.6.6", 4100, kToken};
  FakeHost host_;
};

// An empty name gives the main page at /<token>/; the content type is dropped since GET sends no
// form.
Req get(const std::string& name) {
  Req q;
  q.method = "GET";
  q.target = "/" + kToken + "/" + name;
  q.content_type.reset();
  return q;
}

// Keeps the form content type from the defaults.
Req post(const std::string& name, const std::string& body) {
  Req q;
  q.target = "/" + kToken + "/" + name;
  q.body = body;
  return q;
}

// Works on a copy, so the base request passed in stays unchanged and a table row can vary a single
// field.
template <class F>
Req with(Req q, F change) {
  change(q);
  return q;
}

// Host must equal the site's host and port exactly; a bad token, a missing trailing slash or an
// unknown or nested name gives 404; the main page and panel answer only GET, and claim, decide and
// manage only POST, with 405 for the other method; a query does not change the route.
TEST_F(PageRoutesTest, StatusTable) {
  // Differs from kToken only in its last character.
  const std::string wrong_token = "/0123456789abcdef0123456789abcdee/";
  // For POSTs, Origin must equal scheme, host and port, in any case and with no path, and a
  // Referer must start with the origin followed by /<token>/; with neither header the form is
  // accepted. The type must be form-urlencoded in any case, optionally followed by ';' parameters.
  // Bodies with NUL or broken percent escapes are refused, a code may be at most 127 bytes, decide
  // needs exactly one of accept and reject and a mode under 24 bytes, and manage needs an action.
  struct Case {
    const char* name;
    Req request;
    int status;
  } cases[] = {
      {"main page", get(""), 200},
      {"main page with query", with(get(""), [](Req& q) { q.target += "?x=/panel"; }), 200},
      {"panel", get("panel"), 200},
      {"host localhost", with(get(""), [](Req& q) { q.host = "localhost:4100"; }), 400},
      {"host other port", with(get(""), [](Req& q) { q.host = "127.6.6.6:4101"; }), 400},
      {"host without port", with(get(""), [](Req& q) { q.host = "127.6.6.6"; }), 400},
      {"wrong token", with(get(""), [&](Req& q) { q.target = wrong_token; }), 404},
      {"no token", with(get(""), [](Req& q) { q.target = "/"; }), 404},
      {"token without slash", with(get(""), [](Req& q) { q.target = "/" + kToken; }), 404},
      {"token prefix", with(get(""), [](Req& q) { q.target = "/" + kToken.substr(0, 31) + "/"; }), 404},
      {"unknown name", get("admin"), 404},
      {"nested name", get("panel/x"), 404},
      {"GET claim", get("claim"), 405},
      {"GET decide", get("decide"), 405},
      {"GET manage", get("manage"), 405},
      {"POST main page", post("", "code=1"), 405},
      {"POST panel", post("panel", "code=1"), 405},
      {"claim without origin or referer", post("claim", "code=1"), 303},
      {"claim with own origin", with(post("claim", "code=1"), [](Req& q) { q.origin = kOrigin; }), 303},
      {"origin case ignored", with(post("claim", "code=1"), [](Req& q) { q.origin = "HTTP://127.6.6.6:4100"; }),
       303},
      {"foreign origin", with(post("claim", "code=1"), [](Req& q) { q.origin = "http://127.0.0.1:8080"; }), 400},
      {"origin with path", with(post("claim", "code=1"), [](Req& q) { q.origin = kOrigin + "/"; }), 400},
      {"origin null", with(post("claim", "code=1"), [](Req& q) { q.origin = "null"; }), 400},
      {"own referer", with(post("claim", "code=1"), [](Req& q) { q.referer = kOrigin + "/" + kToken + "/"; }),
       303},
      {"referer without token", with(post("claim", "code=1"), [](Req& q) { q.referer = kOrigin + "/"; }), 400},
      {"foreign referer", with(post("claim", "code=1"), [](Req& q) { q.referer = "http://evil/" + kToken + "/"; }),
       400},
      {"no content type", with(post("claim", "code=1"), [](Req& q) { q.content_type.reset(); }), 400},
      {"multipart", with(post("claim", "code=1"), [](Req& q) { q.content_type = "multipart/form-data"; }), 400},
      {"form type with charset",
       with(post("claim", "code=1"),
            [](Req& q) { q.content_type = "Application/X-WWW-Form-Urlencoded; charset=UTF-8"; }),
       303},
      {"form type run on",
       with(post("claim", "code=1"), [](Req& q) { q.content_type = "application/x-www-form-urlencodedx"; }), 400},
      {"NUL in body", post("claim", std::string("code=1\0", 7)), 400},
      {"bad percent", post("claim", "code=%zz"), 400},
      {"percent at end", post("claim", "code=1%4"), 400},
      {"code 127 bytes", post("claim", "code=" + std::string(127, '1')), 303},
      {"code 128 bytes", post("claim", "code=" + std::string(128, '1')), 400},
      {"decide accept", post("decide", "accept=x"), 303},
      {"decide both", post("decide", "accept=x&reject=y"), 400},
      {"decide neither", post("decide", "mode=full"), 400},
      {"decide mode 24 bytes", post("decide", "reject=&mode=" + std::string(24, 'm')), 400},
      {"manage with action", post("manage", "action=tray"), 303},
      {"manage without action", post("manage", "x=1"), 400},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(route(c.request).status, c.status) << c.name;
  }
}

TEST_F(PageRoutesTest, FormsReachTheSessionDecoded) {
  // Success redirects back to /<token>/; '+' decodes to a space and %2D to '-', and only the first
  // code field is used.
  EXPECT_EQ(route(post("claim", "code=123+456%2D789&code=999")).location, "/" + kToken + "/");
  // A form with no code field still succeeds and submits the empty code, the second entry checked
  // below.
  EXPECT_EQ(route(post("claim", "other=1")).status, 303);
  // The accept value is not looked at; the mode is passed on as given.
  EXPECT_EQ(route(post("decide", "mode=readonly&accept=%E5%90%8C")).status, 303);
  // Without a mode field the decision uses "full".
  EXPECT_EQ(route(post("decide", "accept=1")).status, 303);
  // A bare name with no '=' still counts as reject.
  EXPECT_EQ(route(post("decide", "reject")).status, 303);
  EXPECT_EQ(host_.codes, (std::vector<std::string>{"123 456-789", ""}));
  EXPECT_EQ(host_.decisions, (std::vector<std::string>{"yes:readonly", "yes:full", "no:full"}));
  // A refused form acts on nothing.
  EXPECT_EQ(route(post("decide", "accept=1&reject=1")).status, 400);
  EXPECT_EQ(route(post("claim", "code=%G0")).status, 400);
  // Still 3 decisions and 2 codes: the refused forms reached nothing.
  EXPECT_EQ(host_.decisions.size(), 3u);
  EXPECT_EQ(host_.codes.size(), 2u);
}

// Each error status carries its own paragraph text, and a Host without the site's port yields the
// 400 page.
TEST_F(PageRoutesTest, ErrorPagesCarryTheirTexts) {
  EXPECT_NE(route(get("nope")).body.find("<p>找不到这个页面</p>"), std::string::npos);
  EXPECT_NE(route(get("claim")).body.find("<p>不支持这种请求</p>"), std::string::npos);
  EXPECT_NE(route(with(get(""), [](Req& q) { q.host = "x"; })).body.find("<p>请求不合法</p>"), std::string::npos);
}

// The panel reads the view without taking the message, so the first main page still shows it and
// consumes it and the second shows none. The code is grouped in threes, 125 seconds shows as 2
// minutes and 05 seconds, the panel refreshes every 3 seconds, and the message is HTML-escaped.
TEST_F(PageRoutesTest, MainPageTakesTheMessageOncePanelLeavesIt) {
  host_.shown.code = "123456789";
  host_.shown.seconds_left = 125;
  host_.shown.message = "协助码不对<script>";
  const std::string panel = route(get("panel")).body;
  EXPECT_NE(panel.find("<div class=\"code\">123 456 789</div>\n"), std::string::npos);
  EXPECT_NE(panel.find("还剩 2 分 05 秒有效。"), std::string::npos);
  EXPECT_NE(panel.find("content=\"3\""), std::string::npos);
  const std::string first = route(get("")).body;
  EXPECT_NE(first.find("<p class=\"err\">协助码不对&lt;script&gt;</p>\n"), std::string::npos);
  EXPECT_EQ(route(get("")).body.find("class=\"err\""), std::string::npos);
}

// Only a frameable response, the panel, may be framed by its own origin (SAMEORIGIN,
// frame-ancestors 'self'); every other response gets DENY and 'none'. Content-Length counts body
// bytes, and every response closes the connection and forbids caching.
TEST(PageRenderTest, ResponseHeadFramesOnlyThePanel) {
  PageResponse panel;
  panel.frameable = true;
  panel.body = "abc";
  EXPECT_EQ(page_response_bytes(panel),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 3\r\n"
            "Connection: close\r\nCache-Control: no-store\r\nPragma: no-cache\r\nReferrer-Policy: same-origin\r\n"
            "X-Content-Type-Options: nosniff\r\nX-Frame-Options: SAMEORIGIN\r\n"
            "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; "
            "frame-src 'self'; base-uri 'none'; frame-ancestors 'self'\r\n\r\nabc");
  // page_see_other wraps the name in slashes for Location and adds a small HTML body linking back.
  const std::string other = page_response_bytes(page_see_other("tok"));
  EXPECT_EQ(other.rfind("HTTP/1.1 303 See Other\r\n", 0), 0u);
  EXPECT_NE(other.find("X-Frame-Options: DENY\r\n"), std::string::npos);
  EXPECT_NE(other.find("; frame-ancestors 'none'\r\nLocation: /tok/\r\n\r\n"
                       "<html><body><a href=\"./\">continue</a></body></html>\n"),
            std::string::npos);
  // Each error status gets its status line; 500 uses the reason text "Error".
  for (const auto& [status, line] : std::vector<std::pair<int, std::string>>{
           {400, "HTTP/1.1 400 Bad Request\r\n"}, {404, "HTTP/1.1 404 Not Found\r\n"},
           {405, "HTTP/1.1 405 Method Not Allowed\r\n"}, {500, "HTTP/1.1 500 Error\r\n"}}) {
    EXPECT_EQ(page_response_bytes(page_error(status, "x")).rfind(line, 0), 0u) << status;
  }
}

// What each state shows, and which refresh it asks for.
TEST(PageRenderTest, StatesOfTheMainPageAndPanel) {
  // The technician name holds '<' and '>' to show it is escaped in every state that displays it.
  PageView v;
  v.technician = "<Tech>";
  v.server = "wss://example.test";
  // Consent only matters in state 2 here. The main page refreshes in state 1 every second and in
  // state 2 with consent every 2 seconds, and otherwise not at all; the panel refreshes every 3
  // seconds in states 0 and 1 and every 2 seconds with consent.
  struct Case {
    int state;
    bool consent;
    const char* main_has;
    const char* main_refresh;  // nullptr: none
    const char* panel_has;
    const char* panel_refresh;
  } cases[] = {
      {0, false, "<form method=\"post\" action=\"claim\">", nullptr, "正在向服务器申请协助码……", "3"},
      {1, false, "<p class=\"note\">正在验证协助码，请稍候……</p>\n</div></body></html>\n", "1",
       "正在向服务器申请协助码……", "3"},
      {2, false, "技术员 <b>&lt;Tech&gt;</b> 请求协助这台电脑。", nullptr,
       "技术人员已经输入了协助码。点这里继续 &gt;&gt;</a></body></html>\n", nullptr},
      {2, true, "<p>已同意 <b>&lt;Tech&gt;</b> 协助这台电脑，正在连接服务器……</p>", "2",
       "<div class=\"note\"><b>已同意 &lt;Tech&gt; 协助这台电脑，正在连接服务器……</b></div>\n", "2"},
      {3, false, "<p>已连接，<b>&lt;Tech&gt;</b> 正在协助。</p>", nullptr, "已连接。点这里查看 &gt;&gt;", nullptr},
  };
  for (const Case& c : cases) {
    // One view is reused; each pass sets only state and consent.
    v.state = c.state;
    v.consent_given = c.consent;
    const std::string main = page_main(v);
    const std::string panel = page_panel(v);
    EXPECT_NE(main.find(c.main_has), std::string::npos) << c.state << "\n" << main;
    EXPECT_NE(panel.find(c.panel_has), std::string::npos) << c.state << "\n" << panel;
    const std::string refresh = "<meta http-equiv=\"refresh\" content=\"";
    // The refresh tag must be present exactly when a value is expected, not merely absent from the
    // wrong states.
    EXPECT_EQ(main.find(refresh) != std::string::npos, c.main_refresh != nullptr) << c.state;
    if (c.main_refresh) {
      EXPECT_NE(main.find(refresh + c.main_refresh + "\">"), std::string::npos);
    }
    if (c.panel_refresh) {
      EXPECT_NE(panel.find(refresh + c.panel_refresh + "\">"), std::string::npos);
    }
    EXPECT_EQ(panel.find(refresh) != std::string::npos, c.panel_refresh != nullptr) << c.state;
    // Closed once, whatever the state.
    EXPECT_EQ(main.find("</html>"), main.size() - 8) << c.state;
    EXPECT_EQ(panel.find("</html>"), panel.size() - 8) << c.state;
  }
}

// With the server left at its default no server line appears; the mode choice offers full, confirm
// and readonly with full checked. A locked mode drops the radio buttons and states the chosen mode
// in words. In state 0 a set server is shown HTML-escaped.
TEST(PageRenderTest, ModeChoiceAndServerLine) {
  PageView v;
  v.state = 2;
  const std::string open = page_main(v);
  EXPECT_EQ(open.find("协助服务器"), std::string::npos) << "the default origin is not shown";
  EXPECT_NE(open.find("value=\"full\" checked>"), std::string::npos);
  EXPECT_NE(open.find("value=\"confirm\">"), std::string::npos);
  EXPECT_NE(open.find("value=\"readonly\">"), std::string::npos);
  v.mode_locked = true;
  v.mode = "confirm";
  const std::string locked = page_main(v);
  EXPECT_EQ(locked.find("type=\"radio\""), std::string::npos);
  EXPECT_NE(locked.find("<p>权限：<b>操作前询问：对方要执行命令、写文件，都会先在这台电脑上问我，我同意了才做。例外：打开终"
                        "端时会问一次，同意后在这个终端里敲的命令不再逐条询问（启动时已指定）</b></p>\n"),
            std::string::npos);
  v.state = 0;
  v.server = "http://a\"b";
  EXPECT_NE(page_main(v).find("<p class=\"srv\">协助服务器：<b>http://a&quot;b</b>（请核对是不是技术人员告诉你的地址）</p>\n"),
            std::string::npos);
}

// With 0 seconds left the panel shows the expiry line followed by the offer error; 599 seconds
// show as 9 minutes 59 seconds.
TEST(PageRenderTest, PanelCodeStates) {
  PageView v;
  v.code = "987654321";
  v.seconds_left = 0;
  v.offer_error = "连不上服务器";
  const std::string expired = page_panel(v);
  EXPECT_NE(expired.find("<div class=\"small\">这个协助码到期了，正在换新的……</div>\n"
                         "<div class=\"note\">连不上服务器</div>\n</body></html>\n"),
            std::string::npos);
  v.seconds_left = 599;
  EXPECT_NE(page_panel(v).find("还剩 9 分 59 秒有效。"), std::string::npos);
}

}  // namespace
}  // namespace tolvex
