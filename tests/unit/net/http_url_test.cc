#include <gtest/gtest.h>

#include <string>

#include "net/http.h"

namespace tolvex {
namespace {

TEST(HttpUrl, ParsesWhatDownloadsAndUploadsUse) {
  struct Case {
    std::string url;
    bool https;
    const char* host;
    const char* authority;
    const char* port;
    const char* path;
  } cases[] = {
      {"HTTPS://EXAMPLE.test", true, "EXAMPLE.test", "EXAMPLE.test", "443", "/"},
      {"http://example.test", false, "example.test", "example.test", "80", "/"},
      {"http://[::1]:8080/a?b=1#frag", false, "::1", "[::1]:8080", "8080", "/a?b=1"},
      {"https://[::ffff:127.0.0.1]/x", true, "::ffff:127.0.0.1", "[::ffff:127.0.0.1]", "443", "/x"},
      {"https://h:65535?q=1", true, "h", "h:65535", "65535", "/?q=1"},
      {"https://h:1#only-a-fragment", true, "h", "h:1", "1", "/"},
      {"http://h/p/q/?x#y?z", false, "h", "h", "80", "/p/q/?x"},
      {"http://h:00080/", false, "h", "h:00080", "00080", "/"},
      {"http://\xe4\xb8\xad.test/\xe6\x96\x87", false, "\xe4\xb8\xad.test", "\xe4\xb8\xad.test", "80",
       "/\xe6\x96\x87"},
      {"http://h/" + std::string(8190, 'a'), false, "h", "h", "80", nullptr},  // 8191 bytes of path
  };
  for (const Case& c : cases) {
    auto u = parse_http_url(c.url);
    ASSERT_TRUE(u.ok()) << c.url << ": " << u.message();
    EXPECT_EQ(u->https, c.https) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->authority, c.authority) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    if (c.path) {
      EXPECT_EQ(u->path, c.path) << c.url;
    }
  }
}

TEST(HttpUrl, RefusesWithItsTexts) {
  const std::string long_host(256, 'h');
  struct Case {
    std::string url;
    const char* text;
  } cases[] = {
      {"", "URL 为空"},
      {"http://h/a b", "URL 含有空白或控制字符"},
      {"http://h/\x7f", "URL 含有空白或控制字符"},
      {"http://h/\t", "URL 含有空白或控制字符"},
      {"ftp://h/", "仅支持 http:// 或 https:// 协议"},
      {"http:/h/", "仅支持 http:// 或 https:// 协议"},
      {"//h/", "仅支持 http:// 或 https:// 协议"},
      {"http:///path", "URL 缺少主机名"},
      {"http://?q", "URL 缺少主机名"},
      {"http://" + std::string(272, 'a'), "URL 主机名过长"},
      {"http://user:pw@h/", "URL 不支持内嵌认证信息"},
      {"http://@h/", "URL 不支持内嵌认证信息"},
      {"http://[::1/", "URL IPv6 主机格式不对"},
      {"http://[]:80/", "URL IPv6 主机格式不对"},
      {"http://[::g]/", "URL IPv6 地址含非法字符"},
      {"http://[fe80::1%25lo]/", "URL IPv6 地址含非法字符"},
      {"http://[::1]x/", "URL IPv6 端口格式不对"},
      {"http://[::1]:/", "URL 端口不合法"},
      {"http://[::1]:0/", "URL 端口不合法"},
      {"http://h:1:2/", "URL 主机格式不对"},
      {"http://::1/", "URL 主机格式不对"},
      {"http://:80/", "URL 主机名不合法"},
      {"http://a]b/", "URL 主机名不合法"},
      {"http://h:0/", "URL 端口不合法"},
      {"http://h:65536/", "URL 端口不合法"},
      {"http://h:/", "URL 端口不合法"},
      {"http://h:8x/", "URL 端口不合法"},
      {"http://h:123456/", "URL 端口不合法"},
      {"http://h:1234567890123456/", "URL 端口过长"},
      {"http://" + long_host + "/", "URL 主机名过长"},
      {"http://[" + std::string(256, 'a') + "]/", "URL 主机名过长"},
      {"http://h?" + std::string(8190, 'q'), "URL 查询串过长"},
      {"http://h/" + std::string(8191, 'p'), "URL 路径与查询串过长"},
  };
  for (const Case& c : cases) {
    auto u = parse_http_url(c.url);
    ASSERT_FALSE(u.ok()) << c.url << " parsed to " << u->host << " " << u->path;
    EXPECT_EQ(u.message(), c.text) << c.url;
  }
}

TEST(HttpUrl, ResolvesRedirects) {
  auto current = parse_http_url("https://files.test:8443/dir/sub/name.bin?sig=abc#f");
  ASSERT_TRUE(current.ok());
  struct Case {
    std::string location;
    const char* want;  // scheme://authority path, or the refusal text
    bool ok;
  } cases[] = {
      {"other.bin", "https://files.test:8443 /dir/sub/other.bin", true},  // drops the current query
      {"other.bin?x=1#frag", "https://files.test:8443 /dir/sub/other.bin?x=1", true},
      {"../up", "https://files.test:8443 /dir/sub/../up", true},
      {"/root?q", "https://files.test:8443 /root?q", true},
      {"?sig=new", "https://files.test:8443 /dir/sub/name.bin?sig=new", true},
      {"//cdn.test/a", "https://cdn.test /a", true},
      {"HTTP://cdn.test:81/b", "http://cdn.test:81 /b", true},
      {"https://[::1]/c", "https://[::1] /c", true},
      {"", "重定向地址为空", false},
      {"/a b", "重定向地址含有空白或控制字符", false},
      {"ftp:x", "重定向仅支持 http:// 或 https:// 协议", false},
      {"mailto:a@b", "重定向仅支持 http:// 或 https:// 协议", false},
      {"ftp://h/", "仅支持 http:// 或 https:// 协议", false},
      {"//user@h/", "URL 不支持内嵌认证信息", false},
      {"/" + std::string(8191, 'p'), "重定向路径过长", false},
      {"?" + std::string(8180, 'q'), "重定向查询串过长", false},
      {std::string(8190, 'r'), "重定向相对路径过长", false},
  };
  for (const Case& c : cases) {
    auto next = resolve_redirect(*current, c.location);
    ASSERT_EQ(next.ok(), c.ok) << c.location.substr(0, 40) << ": " << (next.ok() ? next->path : next.message());
    if (!c.ok) {
      EXPECT_EQ(next.message(), c.want) << c.location.substr(0, 40);
      continue;
    }
    const std::string got = std::string(next->https ? "https://" : "http://") + next->authority + " " + next->path;
    EXPECT_EQ(got, c.want) << c.location;
  }
}

TEST(HttpUrl, RelativeRedirectFromAPathWithoutSlashOrWithOnlyAQuery) {
  http_url bare;
  bare.host = bare.authority = "h";
  bare.port = "80";
  bare.path = "?q";  // never made by the parser, but a redirect must still give a path from "/"
  auto next = resolve_redirect(bare, "x");
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->path, "/x");
  auto root = parse_http_url("http://h/?q=1");
  ASSERT_TRUE(root.ok());
  next = resolve_redirect(*root, "y");
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->path, "/y");
}

}  // namespace
}  // namespace tolvex
