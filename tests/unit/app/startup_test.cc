#include "app/startup.h"

#include <gtest/gtest.h>

namespace tolvex {
namespace {

TEST(ConsoleBannerTest, ExactBytes) {
  BannerInputs in;
  in.device_id = "340106788";
  in.display_name = "desk";
  in.server = "ws://127.0.0.1:8765";
  in.origin_note = "（从内嵌标记读出，签名有效）";
  in.build_commit = "abc123";
  struct Case {
    const char* mode;
    const char* line;
  };
  const Case cases[] = {
      {"full", "完全控制"},
      {"readonly", "只读（只能看文件和屏幕，不能执行命令、不能写文件）"},
      {"confirm",
       "操作前询问（执行命令、写文件前会在这个终端窗口里询问你，请不要关掉它；打开终端时问一次，同"
       "意后终端里的命令不再逐"
       "条询问）"},
  };
  for (const Case& c : cases) {
    in.mode = c.mode;
    EXPECT_EQ(
        console_banner(in),
        std::string("Tolvex 被控端 v0.2.118 发布版（提交 abc123）\n"
                    "  设备号    340 106 788\n"
                    "  设备名    desk\n"
                    "  权限模式  ") +
            c.line +
            "\n"
            "  服务器    ws://127.0.0.1:8765（从内嵌标记读出，签名有效）\n"
            "这台电脑现在可以被远程协助。所有远程操作都会显示在下面，按 Ctrl+C 随时断开。\n\n");
  }
}

TEST(ConsoleBannerTest, BuildWithoutCommitLeavesItOut) {
  BannerInputs in;
  in.device_id = "340106788";
  in.display_name = "desk";
  in.mode = "full";
  in.server = "ws://h";
  EXPECT_EQ(console_banner(in).substr(0, console_banner(in).find('\n') + 1), "Tolvex 被控端 v0.2.118 发布版\n");
  in.build_commit = "0f1e2d";
  EXPECT_EQ(console_banner(in).substr(0, console_banner(in).find('\n') + 1),
            "Tolvex 被控端 v0.2.118 发布版（提交 0f1e2d）\n");
}

TEST(KeySourceTest, Texts) {
  EXPECT_EQ(key_source_text(KeySource::kEnvironment), "环境变量 TOLVEX_AGENT_KEY");
  EXPECT_EQ(key_source_text(KeySource::kCommandLine), "-key 参数");
  EXPECT_EQ(key_source_text(KeySource::kStored), "上次配对存下的");
  EXPECT_EQ(key_source_text(KeySource::kNone), "没有，要配对");
}

}  // namespace
}  // namespace tolvex
