/*
 * Tests the command-line layer. parse_flags turns an argument vector plus environment values into
 * either StartOptions or a CmdlineExit. parse_command_line adds the checks that follow parsing,
 * and the first refusal among them wins. Every test builds argv through with_program, so case
 * tables list only what follows argv[0]. Further tests fix the exact help text from usage_text and
 * the start-failure text. They also check how relaunch_arguments and relaunch_environment rebuild
 * argv and the environment as ExecStrings, which exposes both the strings and a null-terminated
 * pointer array.
 */
#include "app/cmdline.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tolvex {
namespace {

using Kind = CmdlineExit::Kind;
using Args = std::vector<std::string>;

// An absent optional leaves the field unset, but a present empty string still sets it. The key and
// code tests depend on that difference: env_with("", "") yields empty values that still report the
// environment as their source.
EnvValues env_with(std::optional<std::string> key, std::optional<std::string> code) {
  EnvValues env;
  if (key) env.key = SecretString(*key);
  if (code) env.code = SecretString(*code);
  return env;
}

// Puts a program path in front so argv[0] is never read as a flag, and the tables below read like
// what a user typed.
Args with_program(Args rest) {
  rest.insert(rest.begin(), "/opt/tolvex-agent");
  return rest;
}

// Parse errors and help: what the parser stops with.
TEST(ParseFlagsTest, Stops) {
  // A stop case gives the arguments, the exit kind parse_flags must return and its exact message;
  // help cases expect an empty message.
  struct Case {
    Args args;
    Kind kind;
    std::string message;
  };
  // Help wins even after a valid flag and before an undefined one, and a value given to -help is
  // ignored. Boolean values must match exactly, so a trailing tab or tRUE is refused, and the
  // message quotes the value with escapes. Messages always print the name with one dash, even for
  // --x=1. Three dashes or an empty name is bad syntax. -version does not stop parsing, so an
  // undefined flag after it still fails.
  const Case cases[] = {
      {{"-h"}, Kind::kHelp, ""},
      {{"--help"}, Kind::kHelp, ""},
      {{"-help=1"}, Kind::kHelp, ""},
      {{"-y", "-h", "-x"}, Kind::kHelp, ""},
      {{"-x"}, Kind::kFlagError, "flag provided but not defined: -x\n"},
      {{"--x=1"}, Kind::kFlagError, "flag provided but not defined: -x\n"},
      {{"-Mode", "full"}, Kind::kFlagError, "flag provided but not defined: -Mode\n"},
      {{"-autostart"}, Kind::kFlagError, "flag provided but not defined: -autostart\n"},
      {{"-web"}, Kind::kFlagError, "flag provided but not defined: -web\n"},
      {{"-y=maybe"}, Kind::kFlagError, "invalid boolean value \"maybe\" for -y: parse error\n"},
      {{"-y="}, Kind::kFlagError, "invalid boolean value \"\" for -y: parse error\n"},
      {{"-auto=yes\t"}, Kind::kFlagError, "invalid boolean value \"yes\\t\" for -auto: parse error\n"},
      {{"-y=tRUE"}, Kind::kFlagError, "invalid boolean value \"tRUE\" for -y: parse error\n"},
      {{"-code"}, Kind::kFlagError, "flag needs an argument: -code\n"},
      {{"-y", "--mode"}, Kind::kFlagError, "flag needs an argument: -mode\n"},
      {{"---y"}, Kind::kFlagError, "bad flag syntax: ---y\n"},
      {{"-=y"}, Kind::kFlagError, "bad flag syntax: -=y\n"},
      {{"--=x"}, Kind::kFlagError, "bad flag syntax: --=x\n"},
      {{"-version", "-x"}, Kind::kFlagError, "flag provided but not defined: -x\n"},
  };
  // Each list must end in a CmdlineExit; the first argument labels any failure.
  for (const auto& c : cases) {
    const CmdlineResult result = parse_flags(with_program(c.args), EnvValues{});
    const auto* exit = std::get_if<CmdlineExit>(&result);
    ASSERT_NE(exit, nullptr) << c.args.front();
    EXPECT_EQ(exit->kind, c.kind) << c.args.front();
    EXPECT_EQ(exit->message, c.message) << c.args.front();
  }
}

// Accepted command lines and what they set.
TEST(ParseFlagsTest, Values) {
  struct Case {
    Args args;
    std::function<bool(const StartOptions&)> check;
    const char* what;
  };
  // Defaults keep mode at "full" without marking it given, so mode_fixed is false. -y alone both
  // consents and fixes the mode, and so does an explicit -mode full. When a flag repeats, the
  // later value wins, and spellings such as True, t, 1 and FALSE are accepted. A string flag takes
  // the next argument even when it looks like a flag, and an inline value splits only at its first
  // =. Parsing ends at a plain word, a lone dash or --, so nothing after them is read, not even
  // the undefined -x.
  const Case cases[] = {
      {{}, [](const StartOptions& o) { return o.mode == "full" && !o.mode_given && !o.mode_fixed(); },
       "defaults"},
      {{"-y"}, [](const StartOptions& o) { return o.y && o.auto_consent() && o.mode_fixed(); }, "-y"},
      {{"--y"}, [](const StartOptions& o) { return o.y; }, "--y"},
      {{"-y=True"}, [](const StartOptions& o) { return o.y; }, "-y=True"},
      {{"-y", "-y=0"}, [](const StartOptions& o) { return !o.y; }, "later wins"},
      {{"-auto=t"}, [](const StartOptions& o) { return o.auto_flag && o.auto_consent(); }, "-auto"},
      {{"-unattended=1"}, [](const StartOptions& o) { return o.unattended && o.auto_consent(); }, "unattended"},
      {{"-unattended=FALSE"}, [](const StartOptions& o) { return !o.unattended && !o.auto_consent(); },
       "FALSE"},
      {{"-mode", "full"}, [](const StartOptions& o) { return o.mode == "full" && o.mode_given && o.mode_fixed(); },
       "-mode full is given"},
      {{"-mode=confirm"}, [](const StartOptions& o) { return o.mode == "confirm"; }, "inline value"},
      {{"-mode="}, [](const StartOptions& o) { return o.mode.empty() && o.mode_given; }, "empty inline"},
      {{"-name", "-y"}, [](const StartOptions& o) { return o.name == "-y" && !o.y; }, "value consumed"},
      {{"-name=a=b"}, [](const StartOptions& o) { return o.name == "a=b"; }, "split at first ="},
      {{"-state", "/s", "-no-browser", "-su-child", "-su-old", "/o", "-su-ack=/a", "-server", "wss://h"},
       [](const StartOptions& o) {
         return o.state == "/s" && o.no_browser && o.su_child && o.su_old == "/o" && o.su_ack == "/a" &&
                o.server == "wss://h";
       },
       "the rest"},
      {{"tolvex://pair?code=123456789", "-y"}, [](const StartOptions& o) { return !o.y; },
       "a link ends flag parsing"},
      {{"-", "-y"}, [](const StartOptions& o) { return !o.y; }, "lone dash ends parsing"},
      {{"--", "-y"}, [](const StartOptions& o) { return !o.y; }, "-- ends parsing"},
      {{"x", "-x"}, [](const StartOptions& o) { return !o.y; }, "non-flag ends parsing"},
      {{"-version"}, [](const StartOptions& o) { return o.version; }, "-version"},
  };
  // Each accepted line must yield StartOptions; the what text labels a failed check.
  for (const auto& c : cases) {
    const CmdlineResult result = parse_flags(with_program(c.args), EnvValues{});
    const auto* options = std::get_if<StartOptions>(&result);
    ASSERT_NE(options, nullptr) << c.what;
    EXPECT_TRUE(c.check(*options)) << c.what;
  }
}

TEST(ParseFlagsTest, KeyAndCodeRememberTheirSource) {
  struct Case {
    Args args;
    EnvValues env;
    std::string key;
    bool key_from_env;
    std::string code;
    bool code_from_env;
  };
  // The environment supplies key or code only when no flag gives one. A flag wins even with the
  // same text, as with -key k-env, which then reports no environment source. An empty inline -key=
  // still replaces the environment key, and an environment value that is set but empty still
  // reports the environment as its source.
  Case cases[] = {
      {{}, env_with("k-env", "c-env"), "k-env", true, "c-env", true},
      {{"-key", "k-env"}, env_with("k-env", std::nullopt), "k-env", false, "", false},
      {{"-key=k2", "-code", "c2"}, env_with("k-env", "c-env"), "k2", false, "c2", false},
      {{"-key="}, env_with("k-env", std::nullopt), "", false, "", false},
      {{}, env_with("", ""), "", true, "", true},
  };
  for (const auto& c : cases) {
    const CmdlineResult result = parse_flags(with_program(c.args), c.env);
    // std::get throws if a CmdlineExit came back instead, which fails the test.
    const auto& o = std::get<StartOptions>(result);
    EXPECT_EQ(o.key.str(), c.key);
    EXPECT_EQ(o.key_from_env, c.key_from_env);
    EXPECT_EQ(o.code.str(), c.code);
    EXPECT_EQ(o.code_from_env, c.code_from_env);
  }
}

// Whole refusal messages are compared, so any change to this wording must be repeated here.
const char kServerRefusal[] =
    "发布版不支持 -server 参数：请从技术人员给的网页下载专用的“tolvex.exe”再运行（不用带 -server）";
const char kBindTogether[] =
    "-bind 不能和 -key、-code、tolvex:// 链接一起用：-bind 是用账号的绑定 ID 注册这台电脑，二选一";
const char kBindFormat[] =
    "-bind 的绑定 ID 格式不对：应该是 12 个字母或数字，像 K7QF-2M9X-HT4C（以前 tvb_ "
    "开头的也认）。请从网页控制台的「设备与密钥」里复制安装命令";
const char kKeyAndCode[] =
    "-key 和 -code 不能同时给：-key 是这台设备已有的密钥，-code 是技术人员给的协助码，二选一";
const char kCodeFormat[] = "协助码应该是 9 位数字（空格和短横线可以有）";
// The code is split into three groups by dashes; the link-code test expects only the nine digits.
const char kLink[] = "tolvex://pair?code=111-222-333";

// The checks after parsing, in order: the first refusal wins.
TEST(CheckStartOptionsTest, RefusalOrder) {
  struct Case {
    Args args;
    EnvValues env;
    std::optional<Kind> kind;  // nullopt: accepted
    std::string message;
  };
  // The cases trace the check order. -version exits first. Next comes the -server refusal, which a
  // self-update child skips. Then an unknown mode, matched case-sensitively and quoted with
  // escapes, while an empty mode passes. Then -bind together with a key, a code from flag or
  // environment, or a link. Then the bind ID format, where case and dashes do not matter but the
  // ID ending in U is still refused. Then key with code, then the code format. A self-update child
  // skips the bind and code checks, and an empty key or code counts as absent.
  Case cases[] = {
      {{"-version", "-server", "x", "-mode", "bad", "-key", "k", "-code", "1"}, {}, Kind::kVersion, "0.2.118\n"},
      {{"-server", "wss://x", "-mode", "bad"}, {}, Kind::kStartFailure, kServerRefusal},
      {{"-su-child", "-server", "wss://x"}, {}, std::nullopt, ""},
      {{"-mode", "Full"}, {}, Kind::kStartFailure, "未知的权限模式 \"Full\"（可选 full / confirm / readonly）"},
      {{"-mode", "x\"y", "-bind", "bad", "-key", "k"}, {},
       Kind::kStartFailure, "未知的权限模式 \"x\\\"y\"（可选 full / confirm / readonly）"},
      {{"-mode="}, {}, std::nullopt, ""},
      {{"-mode", "readonly"}, {}, std::nullopt, ""},
      {{"-bind", "K7QF-2M9X-HT4C", "-key", "k"}, {}, Kind::kStartFailure, kBindTogether},
      {{"-bind", "K7QF-2M9X-HT4C"}, env_with(std::nullopt, "123456789"), Kind::kStartFailure, kBindTogether},
      {{"-bind", "bad", "-code", "1"}, {}, Kind::kStartFailure, kBindTogether},
      {{kLink, "-bind", "K7QF-2M9X-HT4C"}, {}, std::nullopt, ""},  // flags after the link are not parsed
      {{"-bind", "K7QF-2M9X-HT4U"}, {}, Kind::kStartFailure, kBindFormat},
      {{"-bind", "k7qf2m9xht4c"}, {}, std::nullopt, ""},
      {{"-su-child", "-bind", "bad", "-key", "k"}, {}, std::nullopt, ""},
      {{"-key", "k", "-code", "123456789"}, {}, Kind::kStartFailure, kKeyAndCode},
      {{"-key", "k"}, env_with(std::nullopt, "123456789"), Kind::kStartFailure, kKeyAndCode},
      {{"-key", "k", "-code", "x"}, {}, Kind::kStartFailure, kKeyAndCode},
      // A self-update child counts as having no code.
      {{"-su-child", "-key", "k", "-code", "1"}, {}, std::nullopt, ""},
      {{"-su-child", "-code", "12"}, {}, std::nullopt, ""},
      {{"-su-child"}, env_with("k", "123456789"), std::nullopt, ""},
      {{"-code", "12345678"}, {}, Kind::kStartFailure, kCodeFormat},
      {{"-code", "1234567890"}, {}, Kind::kStartFailure, kCodeFormat},
      {{}, env_with(std::nullopt, "abc"), Kind::kStartFailure, kCodeFormat},
      {{"-code", "123 456-789"}, {}, std::nullopt, ""},
      {{"-key", "k"}, env_with(std::nullopt, ""), std::nullopt, ""},
      {{"-key", ""}, env_with(std::nullopt, "123456789"), std::nullopt, ""},
      {{kLink}, env_with("k", std::nullopt), std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const Args args = with_program(c.args);
    const CmdlineResult result = parse_command_line(args, c.env);
    const auto* exit = std::get_if<CmdlineExit>(&result);
    // Names the case by its first user argument, or (none) when there are none.
    const std::string what = args.size() > 1 ? args[1] : "(none)";
    // Accepted cases only require that no exit came back; an unexpected refusal's message is
    // printed to explain it.
    if (!c.kind) {
      EXPECT_EQ(exit, nullptr) << what << ": " << (exit ? exit->message : "");
      continue;
    }
    ASSERT_NE(exit, nullptr) << what;
    EXPECT_EQ(exit->kind, *c.kind) << what;
    EXPECT_EQ(exit->message, c.message) << what;
  }
}

TEST(CheckStartOptionsTest, LinkCodeOnlyFromArgumentOne) {
  struct Case {
    Args args;
    std::string link_code;
  };
  // A link yields a code only as the first argument. Scheme and host match in any case, a slash
  // before the query and %20 spaces are allowed, and separators are stripped. An eight-digit code
  // yields an empty link code but no refusal, since std::get below still finds StartOptions.
  const Case cases[] = {
      {{kLink}, "111222333"},
      {{kLink, "-y"}, "111222333"},
      {{"TOLVEX://PAIR/?code=111%20222%20333"}, "111222333"},
      {{"tolvex://pair?code=11122233"}, ""},
      {{"-y", kLink}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    const CmdlineResult result = parse_command_line(with_program(c.args), EnvValues{});
    const auto& o = std::get<StartOptions>(result);
    EXPECT_EQ(o.link_code.str(), c.link_code);
  }
}

TEST(UsageTextTest, ListsOnlyPublicFlags) {
  const std::string usage = usage_text("prog");
  // rfind at position 0 only matches at the start, so the text must open with the usage line and
  // -auto as its first flag.
  EXPECT_EQ(usage.rfind("Usage of prog:\n  -auto\n    \t", 0), 0u);
  EXPECT_NE(usage.find("\n  -mode string\n    \t"), std::string::npos);
  EXPECT_NE(usage.find("（同意窗口里只写出来） (default \"full\")\n"), std::string::npos);
  EXPECT_NE(usage.find("%ProgramData%\\Tolvex\\agent.json）\n"), std::string::npos);
  // The -su- and -server flags and any empty default must not appear in the help.
  EXPECT_EQ(usage.find("-su-"), std::string::npos);
  EXPECT_EQ(usage.find("-server"), std::string::npos);
  EXPECT_EQ(usage.find("(default \"\")"), std::string::npos);
}

TEST(StartFailureTest, Text) {
  // The reason is prefixed, then followed by a one-line usage summary ending in a newline.
  EXPECT_EQ(start_failure_text("原因"),
            "启动失败: 原因\n用法: tolvex-agent [-key <设备接入密钥>] [-code <协助码>] "
            "[-bind <绑定 ID> [-unattended]] [-mode full|confirm|readonly]\n");
}

TEST(RelaunchTest, Arguments) {
  StartOptions all;
  all.server = "wss://s";
  all.mode = "confirm";
  all.name = "n";
  all.state = "/st";
  all.unattended = true;
  all.no_browser = true;
  all.su_old = "/old";
  all.su_ack = "/ack";
  all.key.assign("secret-key");
  // Pairs come in a fixed order after the program path, and -su-child is always appended. The
  // unattended choice is passed on as -y, while the key set on all is left out of the list.
  EXPECT_EQ(relaunch_arguments("/bin/a", all).items(),
            (Args{"/bin/a", "-server", "wss://s", "-mode", "confirm", "-name", "n", "-state", "/st", "-y",
                  "-no-browser", "-su-child", "-su-old", "/old", "-su-ack", "/ack"}));

  StartOptions plain;
  // With mode cleared, no -mode pair is emitted, so empty string options produce no arguments.
  plain.mode.clear();
  ExecStrings minimal = relaunch_arguments("/bin/a", plain);
  EXPECT_EQ(minimal.items(), (Args{"/bin/a", "-su-child"}));
  // pointers() is an execv-style array: one entry per item, then a null terminator.
  char* const* argv = minimal.pointers();
  EXPECT_STREQ(argv[0], "/bin/a");
  EXPECT_STREQ(argv[1], "-su-child");
  EXPECT_EQ(argv[2], nullptr);
}

TEST(RelaunchTest, EnvironmentCarriesOnlyTheKeyInUse) {
  const char* env[] = {"PATH=/bin",         "TOLVEX_AGENT_KEY=old", "TOLVEX_CODE=123456789",
                       "TOLVEX_SERVER=x",   "TOLVEX_CODEX=keep",    "HOME=/h",
                       "TOLVEX_AGENT_KEY2=keep", nullptr};
  // The agent-key, code and server variables are dropped only by exact name, so names that merely
  // share a prefix or add a suffix stay. Kept entries keep their order, and the new key is
  // appended last.
  ExecStrings out = relaunch_environment(env, "new-key");
  EXPECT_EQ(out.items(),
            (Args{"PATH=/bin", "TOLVEX_CODEX=keep", "HOME=/h", "TOLVEX_AGENT_KEY2=keep", "TOLVEX_AGENT_KEY=new-key"}));
  // Index 5 is the terminator after the five entries.
  EXPECT_EQ(out.pointers()[5], nullptr);
}

}  // namespace
}  // namespace tolvex
