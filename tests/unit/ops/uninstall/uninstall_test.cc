// The removal runs only inside each test's own temporary tree: the "running
// program" is a file there, reached through a link standing in for the
// process's own executable link.
#include "ops/uninstall/uninstall.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "support/fake_request.h"
#include "support/stderr_capture.h"
#include "support/temp_dir.h"

namespace tolvex {
namespace {

using ::testing::ElementsAre;
using tolvex::testing::read_file;
using tolvex::testing::run_method;
using tolvex::testing::TempDir;
using tolvex::testing::write_file;

// Uses lstat rather than stat, so a dangling symbolic link still counts as existing. The checks
// therefore see links as well as files.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// uninstall_operator keeps a name of up to 128 bytes, including one with a plain space and
// non-ASCII text. It falls back to the administrator label when the name is absent, empty,
// contains a tab, is 129 bytes long, or is a lone 0xff byte that is not valid UTF-8.
TEST(UninstallOperator, NameRuleOrAdministrator) {
  const std::string long_ok(128, 'a');
  const std::string too_long(129, 'a');
  struct Case {
    std::optional<std::string_view> by;
    std::string expected;
  } cases[] = {
      {std::nullopt, "管理员"}, {"", "管理员"},           {"T1", "T1"},
      {"a\tb", "管理员"},       {long_ok, long_ok},        {too_long, "管理员"},
      {"\xff", "管理员"},       {"技术员 王", "技术员 王"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(uninstall_operator(c.by), c.expected) << (c.by ? std::string(*c.by) : "<absent>");
  }
}

// The dispatcher's uninstalling hook reads the flag that the method's callback sets. Once
// agent.uninstall has run, every other method is refused with 503, while agent.uninstall itself
// still answers ok.
TEST(UninstallMethod, SetsTheFlagAndThenOnlyItselfRuns) {
  std::atomic<bool> requested{false};
  DispatchHooks hooks;
  hooks.uninstalling = [&] { return requested.load(); };
  Dispatcher dispatcher(hooks);
  ASSERT_TRUE(install_uninstall(dispatcher, [&] { requested = true; }).ok());
  ASSERT_TRUE(dispatcher.install("fs.list", [](const MethodCall&, Reply& reply) { reply.result = "[]"; }).ok());

  tolvex::testing::StderrCapture capture;
  // The "by" value contains a control character, so the stderr notice names the administrator
  // fallback, and the call still succeeds.
  Reply first = run_method(dispatcher, "agent.uninstall", R"({"by":"T\u0001x"})");
  const std::string notice = capture.text();
  EXPECT_FALSE(first.has_error);
  EXPECT_EQ(first.result, R"({"ok":true})");
  EXPECT_TRUE(requested.load());
  EXPECT_NE(notice.find("服务器要求从这台电脑上卸载被控端（操作人 管理员）：断开后删除本机的密钥、配置和程序文件，然后退出"),
            std::string::npos)
      << notice;

  Reply other = run_method(dispatcher, "fs.list");
  EXPECT_TRUE(other.has_error);
  EXPECT_EQ(other.error_code, 503);
  EXPECT_EQ(other.error_message, "this device is uninstalling itself");
  // A repeated uninstall request is answered ok again rather than being refused by the 503 gate.
  Reply again = run_method(dispatcher, "agent.uninstall");
  EXPECT_FALSE(again.has_error);
  EXPECT_EQ(again.result, R"({"ok":true})");
}

// A "by" value that is not a string gets an error reply, and the request callback is never called.
TEST(UninstallMethod, BadParamsAreAnsweredAndNothingIsRequested) {
  bool requested = false;
  Dispatcher dispatcher;
  ASSERT_TRUE(install_uninstall(dispatcher, [&] { requested = true; }).ok());
  Reply reply = run_method(dispatcher, "agent.uninstall", R"({"by":5})");
  EXPECT_TRUE(reply.has_error);
  EXPECT_FALSE(requested);
}

// Each test gets a program file under bin/ and a self-exe symbolic link to it inside its own
// TempDir. uninstall_run is pointed at that link, so it deletes only files in this tree.
class UninstallRun : public ::testing::Test {
 protected:
  UninstallRun() {
    ::mkdir(dir_.file("bin").c_str(), 0700);
    write_file(program_, "program");
    EXPECT_EQ(::symlink(program_.c_str(), self_.c_str()), 0);
  }

  // Both the key-clearing callback and the message callback append to messages_, so a test can
  // check the order of the steps as well as their texts.
  UninstallPlan plan(const std::string& state_path, bool default_location) {
    UninstallPlan p;
    p.state_path = state_path;
    p.default_location = default_location;
    p.clear_key = [this] { messages_.push_back("<key cleared>"); };
    p.argv0 = "tolvex-agent";
    p.self_exe = self_;
    p.message = [this](const std::string& text) { messages_.push_back(text); };
    return p;
  }

  TempDir dir_;
  const std::string program_ = dir_.file("bin/tolvex-agent");
  const std::string self_ = dir_.file("self-exe");
  std::vector<std::string> messages_;
};

// With default_location true, the state file, its leftover temporary copy and the companion lock
// file are all deleted, and the emptied directory goes too. The expected messages show the key is
// cleared before any file, the program file is deleted last, and the companion file gets no
// message of its own.
TEST_F(UninstallRun, OwnDirectoryHoldingOnlyTheStateGoesWithIt) {
  const std::string own = dir_.file("tolvex");
  ASSERT_EQ(::mkdir(own.c_str(), 0700), 0);
  write_file(own + "/state.json", "{}");
  write_file(own + "/state.json.123.tmp", "{}");
  write_file(own + "/agent.lock", "");
  UninstallPlan p = plan(own + "/state.json", true);
  p.companion_files = {own + "/agent.lock"};

  EXPECT_EQ(uninstall_run(p), 0);
  EXPECT_FALSE(exists(own));
  EXPECT_FALSE(exists(program_));
  EXPECT_THAT(messages_, ElementsAre("开始卸载：停止运行，删除本机的密钥、配置和程序文件", "<key cleared>",
                                     "已删除状态文件 " + own + "/state.json",
                                     "已删除状态文件 " + own + "/state.json.123.tmp",
                                     "已删除程序文件 " + program_, "卸载完成，退出"));
}

// With default_location false, only the named state file is removed and a sibling file in the same
// directory is left untouched. The third message explains why shared files stay.
TEST_F(UninstallRun, StateOptionInASharedDirectoryRemovesOnlyItsFiles) {
  const std::string shared = dir_.file("shared");
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  write_file(shared + "/mine.json", "{}");
  write_file(shared + "/other.json", "{}");
  EXPECT_EQ(uninstall_run(plan(shared + "/mine.json", false)), 0);
  EXPECT_FALSE(exists(shared + "/mine.json"));
  EXPECT_EQ(read_file(shared + "/other.json"), "{}");
  ASSERT_GE(messages_.size(), 3u);
  EXPECT_EQ(messages_[2], "这个被控端用的是 -state 指定的状态文件 " + shared +
                              "/mine.json：只删它，共用的诊断日志和 Tolvex 目录留给这台电脑上的其他被控端");
  EXPECT_EQ(messages_.back(), "卸载完成，退出");
}

// A -state file's directory was chosen by someone else: it stays even when
// the removal leaves it empty.
TEST_F(UninstallRun, EmptiedStateOptionDirectoryStays) {
  const std::string chosen = dir_.file("chosen");
  ASSERT_EQ(::mkdir(chosen.c_str(), 0700), 0);
  write_file(chosen + "/state.json", "{}");
  EXPECT_EQ(uninstall_run(plan(chosen + "/state.json", false)), 0);
  EXPECT_FALSE(exists(chosen + "/state.json"));
  EXPECT_TRUE(exists(chosen));
}

// Removing the state file fails here, so uninstall_run returns -1 and the last message reports an
// incomplete run. The program file is still deleted and the state path remains.
TEST_F(UninstallRun, StateThatCannotBeRemovedLeavesItIncompleteButTheProgramGoes) {
  // A directory where the file should be: unlink refuses it, as root too.
  const std::string own = dir_.file("tolvex");
  ASSERT_EQ(::mkdir(own.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((own + "/state.json").c_str(), 0700), 0);
  EXPECT_EQ(uninstall_run(plan(own + "/state.json", true)), -1);
  EXPECT_FALSE(exists(program_));
  ASSERT_GE(messages_.size(), 3u);
  // rfind at position 0 checks only that the message starts with this prefix, because the system
  // error text after the colon can vary.
  EXPECT_EQ(messages_[2].rfind("卸载：没能删除状态文件 " + own + "/state.json: ", 0), 0u) << messages_[2];
  EXPECT_EQ(messages_.back(), "卸载没有全部完成（见上面），退出");
  EXPECT_TRUE(exists(own + "/state.json"));
}

// Without a readable self link the program file cannot be located. Nothing is deleted, the program
// stays, and the result is -1.
TEST_F(UninstallRun, NoProgramPathEndsWithoutDeletingAnything) {
  ASSERT_EQ(::unlink(self_.c_str()), 0);  // the link cannot be read
  UninstallPlan p = plan("", false);
  p.state_path = dir_.file("none.json");
  EXPECT_EQ(uninstall_run(p), -1);
  EXPECT_TRUE(exists(program_));
  EXPECT_EQ(messages_.back(), "卸载：找不到程序文件的位置，没有删除程序文件");
}

// A self link that resolves to an existing file yields that file, whatever argv0 says. A missing
// link, or one whose target ends in " (deleted)" and no longer exists, yields nothing, even when
// argv0 names a real file.
TEST(UninstallProgramPath, OnlyTheRunningFileItself) {
  TempDir dir;
  const std::string program = dir.file("agent");
  const std::string other = dir.file("other");
  const std::string self = dir.file("self-exe");
  const std::string deleted_self = dir.file("deleted-exe");
  const std::string alias = dir.file("alias");
  write_file(program, "p");
  write_file(other, "o");
  ASSERT_EQ(::symlink(program.c_str(), self.c_str()), 0);
  ASSERT_EQ(::symlink(program.c_str(), alias.c_str()), 0);
  // What the process's link reads once its file was replaced: the named
  // path no longer leads to it (here it leads nowhere at all).
  ASSERT_EQ(::symlink((program + " (deleted)").c_str(), deleted_self.c_str()), 0);

  struct Case {
    std::string self_exe, argv0;
    std::optional<std::string> expected;
  } cases[] = {
      {self, "", program},
      {self, other, program},
      {dir.file("missing"), program, std::nullopt},  // nothing to compare argv0 with
      {deleted_self, program, std::nullopt},
      {self, "agent", program},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(uninstall_program_path(c.self_exe, c.argv0), c.expected) << c.self_exe << " " << c.argv0;
  }

  // Through argv0 alone: the link reads as a replaced file, yet still leads
  // to the running one (a file named so here). argv0 must be that very file:
  // a hard link to it is, a symbolic link to it or another file is not.
  const std::string running = dir.file("run (deleted)");
  const std::string hard = dir.file("hard");
  const std::string soft = dir.file("soft");
  const std::string replaced_self = dir.file("replaced-exe");
  write_file(running, "r");
  ASSERT_EQ(::link(running.c_str(), hard.c_str()), 0);
  ASSERT_EQ(::symlink(running.c_str(), soft.c_str()), 0);
  ASSERT_EQ(::symlink(running.c_str(), replaced_self.c_str()), 0);
  // The target name ends in " (deleted)", so it is not returned itself even though a file by that
  // name exists. argv0 is accepted only when it contains a slash, is not a symbolic link, and is
  // the same file as the target, and it is returned as given.
  EXPECT_EQ(uninstall_program_path(replaced_self, hard), hard);
  EXPECT_EQ(uninstall_program_path(replaced_self, soft), std::nullopt);
  EXPECT_EQ(uninstall_program_path(replaced_self, other), std::nullopt);
  EXPECT_EQ(uninstall_program_path(replaced_self, "hard"), std::nullopt);  // no slash
}

}  // namespace
}  // namespace tolvex
