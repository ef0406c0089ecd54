#include "net/proxy.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "net/stream.h"

namespace tolvex {
namespace {

using Env = std::map<std::string, std::string>;

env_lookup table_env(const Env& env) {
  return [&env](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
}

// What proxy_for decides: "" for direct, else "host:port".
std::string choice(const Env& env, bool tls, const char* host, const char* port) {
  auto r = proxy_for(tls, host, port, table_env(env));
  if (!r.ok()) return "error: " + r.message();
  if (!r->has_value()) return "";
  return (*r)->host + ":" + (*r)->port;
}

TEST(ProxyChoice, VariableOrderAndScheme) {
  struct Case {
    Env env;
    bool tls;
    std::string want;
  } cases[] = {
      {{}, true, ""},
      {{{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:2"}}, true, "upper:1"},
      {{{"HTTPS_PROXY", ""}, {"https_proxy", "http://lower:2"}}, true, "lower:2"},
      {{{"HTTP_PROXY", "http://plain:3"}}, true, ""},  // a TLS target reads only the https variables
      {{{"HTTP_PROXY", "http://plain:3"}, {"HTTPS_PROXY", "http://s:4"}}, false, "plain:3"},
      {{{"http_proxy", "http://plain:3"}}, false, "plain:3"},
      {{{"HTTPS_PROXY", "proxy.test:3128"}}, true, "proxy.test:3128"},  // no scheme
      {{{"HTTPS_PROXY", "proxy.test"}}, true, "proxy.test:80"},         // no port
      {{{"HTTPS_PROXY", "HTTP://proxy.test:/path?q#f"}}, true, "proxy.test:80"},
      {{{"HTTPS_PROXY", "http://[::1]:8080"}}, true, "::1:8080"},
      {{{"HTTPS_PROXY", "http://[fd00::5]"}}, true, "fd00::5:80"},
      {{{"HTTPS_PROXY", "http://u:p@h.test:9"}}, true, "h.test:9"},
      {{{"HTTPS_PROXY", "https://proxy.test:443"}}, true,
       "error: proxy https://proxy.test:443: only http:// proxies are supported"},
      {{{"HTTPS_PROXY", "socks5://proxy.test:1080"}}, true,
       "error: proxy socks5://proxy.test:1080: only http:// proxies are supported"},
      // A password never reaches the console in clear.
      {{{"HTTPS_PROXY", "https://bob:pa:ss@proxy.test:443/x@y"}}, true,
       "error: proxy https://bob:xxxxx@proxy.test:443/x@y: only http:// proxies are supported"},
      {{{"HTTPS_PROXY", "https://bob@proxy.test"}}, true,
       "error: proxy https://bob@proxy.test: only http:// proxies are supported"},
      {{{"HTTPS_PROXY", "http://:8080"}}, true, "error: proxy address has no host"},
      {{{"HTTPS_PROXY", "http://user@"}}, true, "error: proxy address has no host"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choice(c.env, c.tls, "server.example.test", "443"), c.want)
        << (c.env.empty() ? "(empty)" : c.env.begin()->first + "=" + c.env.begin()->second);
  }
}

TEST(ProxyChoice, LoopbackIsNeverProxied) {
  const Env env = {{"HTTPS_PROXY", "http://proxy.test:3128"}};
  for (const char* host : {"localhost", "LocalHost", "127.0.0.1", "127.6.6.6", "127.255.255.254", "::1"}) {
    EXPECT_EQ(choice(env, true, host, "443"), "") << host;
  }
  for (const char* host : {"128.0.0.1", "127.0.0.1.example.test", "localhost.example.test", "::2", "1127.0.0.1"}) {
    EXPECT_EQ(choice(env, true, host, "443"), "proxy.test:3128") << host;
  }
}

TEST(ProxyChoice, NoProxyForms) {
  struct Case {
    const char* no_proxy;
    const char* host;
    const char* port;
    bool bypass;
  } cases[] = {
      {"*", "anything.test", "443", true},
      {" , *", "anything.test", "443", true},
      {"example.test", "example.test", "443", true},
      {"example.test", "a.b.example.test", "443", true},
      {"example.test", "badexample.test", "443", false},  // merely the same letters at the end
      {"EXAMPLE.test", "Api.Example.TEST", "443", true},
      {".example.test", "example.test", "443", false},  // leading dot: subdomains only
      {".example.test", "api.example.test", "443", true},
      {"*.example.test", "example.test", "443", false},
      {"*.example.test", "api.example.test", "443", true},
      {"example.test:443", "example.test", "443", true},
      {"example.test:443", "example.test", "8443", false},  // a port limits the entry to that port
      {".example.test:8443", "api.example.test", "8443", true},
      {"10.0.0.0/8", "10.200.3.4", "443", true},
      {"10.0.0.0/8", "11.0.0.1", "443", false},
      {"10.0.0.0/8", "ten.example.test", "443", false},
      {"192.168.1.0/24:443", "192.168.1.77", "443", true},
      {"192.168.1.0/24:443", "192.168.1.77", "80", false},
      {"0.0.0.0/0", "203.0.113.9", "443", true},
      {"0.0.0.0/0", "host.test", "443", false},
      {"203.0.113.9/32", "203.0.113.9", "443", true},
      {"203.0.113.9/33", "203.0.113.9", "443", false},
      {"203.0.113.9/x", "203.0.113.9", "443", false},
      {"203.0.113.9", "203.0.113.9", "443", true},
      {"203.0.113.9", "203.0.113.10", "443", false},
      {"203.0.113.9", "203.0.113.9.example.test", "443", false},
      {"a.test, b.test ,\tc.test", "c.test", "443", true},
      {"a.test,,b.test", "d.test", "443", false},
      {"fd00::1", "fd00::1", "443", true},  // several colons: not a port, compared as a name
  };
  for (const Case& c : cases) {
    EXPECT_EQ(no_proxy_matches(c.no_proxy, c.host, c.port), c.bypass)
        << "NO_PROXY=" << c.no_proxy << " host=" << c.host << " port=" << c.port;
  }
}

TEST(ProxyChoice, NoProxyVariableOrder) {
  Env env = {{"HTTPS_PROXY", "http://p.test:1"}, {"NO_PROXY", "a.test"}, {"no_proxy", "b.test"}};
  EXPECT_EQ(choice(env, true, "a.test", "443"), "");
  EXPECT_EQ(choice(env, true, "b.test", "443"), "p.test:1");  // the upper-case list wins
  env["NO_PROXY"] = "";
  EXPECT_EQ(choice(env, true, "b.test", "443"), "");
}

TEST(ProxyChoice, DottedIpv4Syntax) {
  uint32_t ip = 0;
  EXPECT_TRUE(parse_dotted_ipv4("1.2.3.4", &ip));
  EXPECT_EQ(ip, 0x01020304u);
  EXPECT_TRUE(parse_dotted_ipv4("255.255.255.255", &ip));
  EXPECT_TRUE(parse_dotted_ipv4("010.0.0.1", &ip));
  EXPECT_EQ(ip, 0x0a000001u);
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.4 ", "1..3.4", "0001.2.3.4", "a.b.c.d",
                          "1.2.3.-4"}) {
    EXPECT_FALSE(parse_dotted_ipv4(bad, &ip)) << bad;
  }
}

TEST(ProxyAuthorization, PercentDecodedUserInfo) {
  EXPECT_EQ(percent_decode("a%3Ab%40c%25"), "a:b@c%");
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");  // not two hex digits: kept
  EXPECT_EQ(percent_decode("%61%62"), "ab");
  EXPECT_EQ(percent_decode(""), "");

  struct Case {
    const char* setting;
    const char* authorization;
  } cases[] = {
      {"http://user:pass@p.test:3128", "Basic dXNlcjpwYXNz"},
      // %3A and %40 decode to ':' and '@' inside the password; the first
      // literal colon still separates user from password.
      {"http://us%3Aer:p%40ss@p.test", "Basic dXM6ZXI6cEBzcw=="},
      // The last at sign ends the user information.
      {"http://a@b:c@p.test", "Basic YUBiOmM="},
      {"http://user@p.test", "Basic dXNlcg=="},
      {"http://p.test:1", ""},
  };
  for (const Case& c : cases) {
    auto r = parse_proxy_setting(c.setting);
    ASSERT_TRUE(r.ok()) << c.setting;
    EXPECT_EQ(r->authorization.str(), c.authorization) << c.setting;
    EXPECT_EQ(r->host, "p.test") << c.setting;
  }
}

TEST(ProxyChoice, OverlongFieldsAreCut) {
  const std::string host(300, 'h');
  auto r = parse_proxy_setting("http://" + host + ":12345678901234567890");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->host, std::string(255, 'h'));
  EXPECT_EQ(r->port, "123456789012345");
  // The authority is kept to 511 bytes, so a port past that is lost.
  auto cut = parse_proxy_setting("http://" + std::string(520, 'x') + ":99");
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(cut->port, "80");
}

TEST(HeaderText, StatusCode) {
  struct Case {
    const char* header;
    int code;
  } cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", 200},
      {"HTTP/1.0 407 Proxy Authentication Required\r\n", 407},
      {"HTTP/1.1 101\r\n", 101},
      {"http/1.1 200 OK\r\n", 0},
      {"ICY 200 OK\r\n", 0},
      {"HTTP/1.1\r\n", 0},
      {"HTTP/1.1 abc\r\n", 0},
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(header_status_code(c.header), c.code) << c.header;
}

TEST(HeaderText, ContainsToken) {
  struct Case {
    const char* value;
    const char* token;
    bool has;
  } cases[] = {
      {"Upgrade", "upgrade", true},
      {"keep-alive, Upgrade", "upgrade", true},
      {" \tWebSocket\t ", "websocket", true},
      {"upgraded", "upgrade", false},
      {"keep-alive upgrade", "upgrade", false},
      {"", "upgrade", false},
      {",,", "upgrade", false},
  };
  for (const Case& c : cases) EXPECT_EQ(header_has_token(c.value, c.token), c.has) << c.value;
  const std::string long_token(64, 'a');
  EXPECT_FALSE(header_has_token(long_token, long_token));  // items of 64 bytes or more never match
  EXPECT_TRUE(header_has_token(long_token.substr(1), long_token.substr(1)));
}

}  // namespace
}  // namespace tolvex
