// The self-update's is-idle as the agent answers it: each thing that holds
// the switch, alone, with the real settings and consent queue behind it.
#include <gtest/gtest.h>

#include <future>

#include "app/agent.h"
#include "app/startup_update.h"
#include "consent/consent_fixture.h"
#include "settings/settings.h"

namespace tolvex::testing {
namespace {

class PlainHost final : public SettingsHost {
 public:
  SettingsSnapshot snapshot() override { return {}; }
  Status set_local_web(bool) override { return Status::Ok(); }
  bool official_origin() override { return false; }
  bool long_term() override { return false; }
  std::string state_path() override { return "/state/agent.json"; }
  std::optional<Status> apply_long_term(bool, std::string_view) override { return std::nullopt; }
};

class Helping final : public LifecycleObserver {
 public:
  bool helping() override { return on.load(); }
  std::atomic<bool> on{false};
};

class UpdateIdleTest : public ConsentFixture {
 protected:
  UpdateIdleTest() {
    make(PermissionMode::kConfirm);
    SettingsOptions options;
    options.consent = consent_;
    options.host = std::make_shared<PlainHost>();
    options.notice = [](const std::string&) {};
    settings_ = std::make_shared<Settings>(std::move(options));
    agent_.lifecycle->add(helping_);
  }

  // A settings request that waits for the person until the test answers.
  std::future<void> waiting_request(bool keep) {
    return std::async(std::launch::async, [this, keep] {
      Reply reply;
      if (keep) settings_->keep(request_, "李工", "", reply);
      else settings_->set(request_, "mode", "full", "李工", reply);
    });
  }

  Agent agent_;
  std::shared_ptr<Helping> helping_ = std::make_shared<Helping>();
  std::shared_ptr<Settings> settings_;
  FakeRequest request_;
};

TEST_F(UpdateIdleTest, EachCriticalPhaseHoldsTheSwitch) {
  enum What { kNothing, kSettingsChange, kKeepRequest, kUninstall, kFeatureHelping, kQuestionOnScreen };
  struct Case {
    const char* what;
    What holder;
    bool idle;
  };
  const Case cases[] = {
      {"nobody helped", kNothing, true},
      {"settings change waiting for the person", kSettingsChange, false},
      {"keep request waiting for the person", kKeepRequest, false},
      {"removal requested", kUninstall, false},
      {"a feature helping someone", kFeatureHelping, false},
      {"a consent question on screen", kQuestionOnScreen, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The settings' own wait is asked without the consent probe: a question
    // on screen would hold the switch anyway and hide a missing check.
    UpdateIdleProbes probes;
    probes.settings = settings_;
    if (c.holder == kQuestionOnScreen) probes.consent = consent_;
    const size_t shown = presenter_.shown().size();
    std::future<void> request;
    switch (c.holder) {
      case kNothing: break;
      case kSettingsChange:
      case kKeepRequest:
      case kQuestionOnScreen:
        request = waiting_request(c.holder == kKeepRequest);
        ASSERT_TRUE(presenter_.wait_shown(shown + 1));
        break;
      case kUninstall: agent_.uninstall_requested.store(true); break;
      case kFeatureHelping: helping_->on.store(true); break;
    }
    EXPECT_EQ(update_idle(agent_, probes), c.idle);
    if (request.valid()) {
      presenter_.answer(ConfirmAnswer::kDeclined);
      request.get();
      ASSERT_TRUE(eventually([&] { return !consent_->prompt_busy(); }));
    }
    agent_.uninstall_requested.store(false);
    helping_->on.store(false);
    EXPECT_TRUE(update_idle(agent_, probes)) << "the switch stays held after the phase ended";
  }
}

}  // namespace
}  // namespace tolvex::testing
