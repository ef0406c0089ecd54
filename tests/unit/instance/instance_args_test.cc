#include "instance/instance_args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pairing/pair_ids.h"

namespace tolvex {
namespace {

// A stand-in for the command line's link reader: "tolvex://pair?code=" and
// nine digits is valid, any other "tolvex://" text invalid.
LinkParse test_link(std::string_view text) {
  LinkParse link;
  if (text.substr(0, 9) != "tolvex://") return link;
  link.kind = LinkKind::kInvalid;
  const std::string_view digits = text.substr(9);
  if (digits.substr(0, 10) == "pair?code=" && digits.size() == 19) {
    link.kind = LinkKind::kValid;
    link.code.assign(std::string(digits.substr(10)));
  }
  return link;
}

std::optional<bool> test_bool(std::string_view v) {
  if (v == "true" || v == "1") return true;
  if (v == "false" || v == "0") return false;
  return std::nullopt;
}

ArgumentRules rules() {
  ArgumentRules r;
  r.ids = IdRules{normalize_assist_code, normalize_binding_id};
  r.link = test_link;
  r.boolean = test_bool;
  return r;
}

std::vector<std::string> argv(std::initializer_list<std::string> rest) {
  std::vector<std::string> out{"tolvex-agent"};
  out.insert(out.end(), rest);
  return out;
}

constexpr char kLink[] = "tolvex://pair?code=123456789";

TEST(RoleScanTest, DecidesWhoTakesPart) {
  struct Case {
    std::vector<std::string> args;
    bool link;
    bool takes_part;
  };
  const Case cases[] = {
      {argv({}), false, true},
      {argv({"-name", "x", "--mode=full"}), false, true},
      {argv({"-name", "x", "extra"}), false, false},
      {argv({kLink}), true, true},
      {argv({kLink, "more"}), true, false},
      {argv({"-version"}), false, false},
      {argv({"--help"}), false, false},
      {argv({"-h"}), false, false},
      {argv({"-service-install"}), false, false},
      {argv({"--svc-run=1"}), false, false},
      {argv({"-ui-helper"}), false, false},
      {argv({"-versions"}), false, true},  // not exactly "version"
      {argv({"-su-child", "-version"}), false, true},
      {argv({"-server", "x"}), false, false},  // -server does not take a value here
      {argv({"--", "-version"}), false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(takes_part(scan_roles(c.args), c.link), c.takes_part) << testing::PrintToString(c.args);
  }
}

TEST(RoleScanTest, FindsStateValueAndRoles) {
  RoleScan s = scan_roles(argv({"-state", "/a/b.json", "-show", "-web=1", "--autostart", "-su-old", "-state"}));
  EXPECT_EQ(s.state, "/a/b.json");
  EXPECT_TRUE(s.show && s.autostart && s.other_flags);
  EXPECT_FALSE(s.web);  // with a value it is not the role
  EXPECT_EQ(s.positional, 0);  // "-state" was -su-old's value
  EXPECT_EQ(scan_roles(argv({"--state=/c.json"})).state, "/c.json");
}

TEST(LiveRequestFromArgsTest, RefusalsInTheirOrder) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {argv({"---x"}), "命令行参数语法不正确"},
      {argv({"-=x"}), "命令行参数语法不正确"},
      {argv({"-name", "x", "pos"}), "包含不支持的位置参数"},
      {argv({"-server", "x"}), "不支持的参数：-server"},
      {argv({"--bogus=1"}), "不支持的参数：-bogus"},
      {argv({"-y=maybe"}), "-y 布尔参数格式不正确"},
      {argv({"-auto=2"}), "-auto 布尔参数格式不正确"},
      {argv({"-unattended=x"}), "-unattended 布尔参数格式不正确"},
      {argv({"-no-browser=x"}), "-no-browser 布尔参数格式不正确"},
      {argv({"-show=x"}), "-show 布尔参数格式不正确"},
      {argv({"-web=x"}), "-web 布尔参数格式不正确"},
      {argv({"-autostart=x"}), "-autostart 布尔参数格式不正确"},
      {argv({"-name"}), "-name 缺少参数值"},
      {argv({"-name", std::string(300, 'a')}), "-name 设备名过长或包含非法控制字符"},
      {argv({"-name", "a\nb"}), "-name 设备名过长或包含非法控制字符"},
      {argv({"-mode", "root"}), "-mode 只支持 full、confirm 或 readonly"},
      {argv({"-code", "12345"}), "协助码应该是 9 位数字（空格和短横线可以有）"},
      {argv({"-key", "ab cd"}), "-key 设备密钥格式不正确"},
      {argv({"-key", "  "}), "-key 设备密钥格式不正确"},
      {argv({"-bind", "nope"}), "-bind 的绑定 ID 格式不对：应该是 12 个字母或数字，像 K7QF-2M9X-HT4C"},
      {argv({"-state", ""}), "-state 缺少路径参数"},
      {argv({"tolvex://pair?code=12"}), "协议链接里的协助码格式不正确"},
      {argv({kLink, "-bind", "K7QF2M9XHT4C"}), "-bind 不能和 tolvex:// 链接一起用"},
      {argv({"-bind", "K7QF2M9XHT4C", "-key", "abc"}), "-bind 不能和 -key、-code 一起用，请二选一"},
      {argv({"-bind", "K7QF2M9XHT4C", "-code", "123456789"}), "-bind 不能和 -key、-code 一起用，请二选一"},
      {argv({"-key", "abc", "-code", "123456789"}), "-key 和 -code 不能同时使用，请二选一"},
      // The first refusal wins.
      {argv({"-mode", "x", "-key", "a b"}), "-mode 只支持 full、confirm 或 readonly"},
  };
  for (const Case& c : cases) {
    Result<LiveRequest> r = live_request_from_args(c.args, rules());
    ASSERT_FALSE(r.ok()) << testing::PrintToString(c.args);
    EXPECT_EQ(r.message(), c.message) << testing::PrintToString(c.args);
  }
}

TEST(LiveRequestFromArgsTest, CollectsNormalisedValues) {
  Result<LiveRequest> r = live_request_from_args(
      argv({"--name=Tisch 3", "-mode", "readonly", "-key", "  k-1 ", "-y", "-no-browser", "-state", "/s.json"}),
      rules());
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(*r->name, "Tisch 3");
  EXPECT_EQ(*r->mode, "readonly");
  EXPECT_EQ(r->key->str(), "k-1");
  EXPECT_TRUE(r->auto_consent && r->no_browser);
  EXPECT_FALSE(r->code);

  r = live_request_from_args(argv({"-bind", "k7qf 2m9x ht4c", "-unattended"}), rules());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->bind->str(), "K7QF-2M9X-HT4C");
  EXPECT_TRUE(r->unattended);
  EXPECT_FALSE(r->auto_consent);

  r = live_request_from_args(argv({"-code", "123 456-789", "-auto"}), rules());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->code->str(), "123456789");
  EXPECT_FALSE(r->code_from_link);
}

TEST(LiveRequestFromArgsTest, LinkCodeClearsAutoConsentUnlessAKeyOrCodeIsGiven) {
  Result<LiveRequest> r = live_request_from_args(argv({kLink, "-y"}), rules());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->code->str(), "123456789");
  EXPECT_TRUE(r->code_from_link);
  EXPECT_FALSE(r->auto_consent);

  r = live_request_from_args(argv({kLink, "-code", "987654321"}), rules());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->code->str(), "987654321");
  EXPECT_FALSE(r->code_from_link);
}

TEST(LiveRequestFromArgsTest, ContentDecidesWhetherToSend) {
  struct Case {
    std::vector<std::string> args;
    bool content;
  };
  const Case cases[] = {
      {argv({}), false},
      {argv({"-no-browser", "-autostart", "-state", "/x.json"}), false},
      {argv({"-y=false"}), false},
      {argv({"-y"}), true},
      {argv({"-unattended"}), true},
      {argv({"-name="}), true},  // an empty name goes back to the host name
      {argv({"-mode", "full"}), true},
  };
  for (const Case& c : cases) {
    Result<LiveRequest> r = live_request_from_args(c.args, rules());
    ASSERT_TRUE(r.ok()) << testing::PrintToString(c.args);
    EXPECT_EQ(r->has_content(), c.content) << testing::PrintToString(c.args);
  }
}

TEST(AnswerOutputTest, TextStreamAndExitCode) {
  struct Case {
    uint32_t code;
    std::string_view text;
    int stream;
    int exit_code;
  };
  const Case cases[] = {
      {257, "已更新运行中 Tolvex 的参数\n", 1, 0},
      {258, "Tolvex 已在运行\n", 1, 0},
      {259, "Tolvex 当前正在协助或验证中，无法应用该参数；请先断开当前协助后再试\n", 2, 1},
      {260, "参数无效，未修改运行中的 Tolvex\n", 2, 2},
      {261, "系统服务模式下不支持通过普通命令行修改该参数，请通过网页控制台或管理员操作\n", 2, 1},
      {262, "更新运行中 Tolvex 的参数失败\n", 2, 1},
      {263, "当前运行的 Tolvex 版本较旧，不支持通过命令行在线更新参数；请先退出后再启动\n", 2, 1},
      {264, "当前运行中的 Tolvex 没有可打开的本机页面（例如命令行 -key 启动或本地网页已关闭）\n", 2, 1},
      {0, "无法更新运行中 Tolvex 的参数\n", 2, 1},
      {256, "无法更新运行中 Tolvex 的参数\n", 2, 1},
      {265, "无法更新运行中 Tolvex 的参数\n", 2, 1},
  };
  for (const Case& c : cases) {
    const AnswerOutput out = answer_output(c.code);
    EXPECT_EQ(out.text, c.text) << c.code;
    EXPECT_EQ(out.stream, c.stream) << c.code;
    EXPECT_EQ(out.exit_code, c.exit_code) << c.code;
  }
}

}  // namespace
}  // namespace tolvex
