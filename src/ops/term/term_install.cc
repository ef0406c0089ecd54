#include "ops/term/term_install.h"

#include <cstdio>
#include <optional>
#include <utility>

#include "diag/console.h"
#include "ops/term/term.h"
#include "rpc/params.h"

namespace tolvex {
namespace {

// What a pty.read holds of the memory budget: the largest payload and its
// copy, with room.
constexpr size_t kReadReserveBytes = 266'240;

using Notice = std::function<void(const std::string& text)>;

class ConsentTermGate final : public TermGate {
 public:
  ConsentTermGate(Consent& consent, const RequestContext& request) : consent_(consent), request_(request) {}
  std::string mode() override { return std::string(mode_name(consent_.permission_mode())); }
  bool admin_bypass(std::string_view title) override { return consent_.admin_bypass_check(request_, title, false); }
  Status confirm(std::string_view title, std::string_view kind_word, std::string_view summary,
                 std::string_view body) override {
    return consent_.confirm_operation(request_, title, kind_word, summary, body);
  }

 private:
  Consent& consent_;
  const RequestContext& request_;
};

void give(const Notice& notice, const std::string& text) {
  if (notice) {
    notice(text);
  } else {
    activity_notice("%s", text.c_str());
  }
}

template <class T>
void answer(Reply& reply, const Result<T>& result, std::string (*json)(T)) {
  if (result.ok()) {
    reply.result = json(*result);
  } else {
    reply.set_error(result.code(), result.message());
  }
}

bool had_nul(const ParamsDecoder& decoder, std::string_view name) {
  const json_value* value = json_get(decoder.object(), name);
  return value != nullptr && value->had_nul();
}

std::string text_of(const ParamsDecoder&, std::optional<std::string_view> v) {
  return v ? std::string(*v) : std::string();
}

struct Methods {
  std::shared_ptr<PtyManager> manager;
  std::shared_ptr<Consent> consent;
  std::string home_dir;
  Notice notice;

  void open(const MethodCall& call, Reply& reply) const {
    ParamsDecoder d(call.params, call.params_type, reply);
    PtyOpenParams params;
    params.shell = text_of(d, d.string("shell"));
    params.cwd = text_of(d, d.string("cwd"));
    params.cols = d.integer("cols").value_or(0);
    params.rows = d.integer("rows").value_or(0);
    if (d.failed()) return;
    params.shell_had_nul = had_nul(d, "shell");
    params.cwd_had_nul = had_nul(d, "cwd");
    ConsentTermGate gate(*consent, call.context);
    answer<std::string>(reply, term_open(*manager, params, TermContext{&gate, home_dir, notice}),
                        [](std::string json) { return json; });
  }

  void write(const MethodCall& call, Reply& reply) const {
    ParamsDecoder d(call.params, call.params_type, reply);
    std::string id = text_of(d, d.string("id"));
    if (d.failed()) return;
    answer<size_t>(reply, manager->write(id, call.payload), pty_write_json);
  }

  void read(const MethodCall& call, Reply& reply) const {
    ParamsDecoder d(call.params, call.params_type, reply);
    std::string id = text_of(d, d.string("id"));
    const uint64_t offset = d.uint64("offset").value_or(0);
    const int64_t wait_ms = d.integer("wait_ms").value_or(0);
    const int64_t max = d.integer("max").value_or(0);
    if (d.failed()) return;
    if (!call.context.reserve_more(kReadReserveBytes)) {
      reply.set_error(500, "too many concurrent requests");
      return;
    }
    RequestContext& context = call.context;
    Result<PtyReadResult> read =
        manager->read(id, offset, wait_ms, max, [&context] { return context.cancelled(); });
    if (!read.ok()) {
      reply.set_error(read.code(), read.message());
      return;
    }
    reply.result = pty_read_json(*read);
    reply.payload = std::move(read->bytes);
  }

  void resize(const MethodCall& call, Reply& reply) const {
    ParamsDecoder d(call.params, call.params_type, reply);
    std::string id = text_of(d, d.string("id"));
    const int64_t cols = d.integer("cols").value_or(0);
    const int64_t rows = d.integer("rows").value_or(0);
    if (d.failed()) return;
    answer<PtySize>(reply, manager->resize(id, pty_window_size(cols, rows)), pty_size_json);
  }

  void close(const MethodCall& call, Reply& reply) const {
    ParamsDecoder d(call.params, call.params_type, reply);
    std::string id = text_of(d, d.string("id"));
    if (d.failed()) return;
    reply.result = pty_close_json(manager->close(id));
  }

  void signal(const MethodCall& call, Reply& reply) const {
    ParamsDecoder d(call.params, call.params_type, reply);
    std::string id = text_of(d, d.string("id"));
    std::string sig = text_of(d, d.string("sig"));
    if (d.failed()) return;
    Status sent = manager->signal(id, sig);
    if (sent.ok()) {
      reply.result = "{\"ok\":true}";
    } else {
      reply.set_error(sent.code(), sent.message());
    }
  }
};

class TermLifecycle final : public LifecycleObserver {
 public:
  TermLifecycle(std::shared_ptr<PtyManager> manager, Notice notice)
      : manager_(std::move(manager)), notice_(std::move(notice)) {}

  void end_remote_work(std::string_view reason, unsigned what) override {
    if ((what & kRemoteTerminals) != 0) report(reason, manager_->end_all());
  }
  void shutting_down(std::string_view reason) override {
    report(reason, manager_->end_all());
    manager_->shutdown();
  }
  // An exited shell's session still counts: its output is still being read.
  bool helping() override { return manager_->session_count() > 0; }

 private:
  void report(std::string_view reason, int ended) const {
    if (ended <= 0) return;
    char count[64];
    std::snprintf(count, sizeof count, "，已经结束了 %d 个终端会话", ended);
    give(notice_, "[终端] " + std::string(reason) + count);
  }

  const std::shared_ptr<PtyManager> manager_;
  const Notice notice_;
};

}  // namespace

Status install_term_methods(Dispatcher& dispatcher, std::shared_ptr<PtyManager> manager,
                            std::shared_ptr<Consent> consent, std::string home_dir, Notice notice) {
  auto methods = std::make_shared<const Methods>(
      Methods{std::move(manager), std::move(consent), std::move(home_dir), std::move(notice)});
  using Member = void (Methods::*)(const MethodCall&, Reply&) const;
  const std::pair<std::string_view, Member> table[] = {
      {"pty.open", &Methods::open},     {"pty.write", &Methods::write}, {"pty.read", &Methods::read},
      {"pty.resize", &Methods::resize}, {"pty.close", &Methods::close}, {"pty.signal", &Methods::signal},
  };
  for (const auto& entry : table) {
    const Member member = entry.second;
    Status installed = dispatcher.install(
        entry.first, [methods, member](const MethodCall& call, Reply& reply) { ((*methods).*member)(call, reply); });
    if (!installed.ok()) return installed;
  }
  return Status::Ok();
}

std::shared_ptr<LifecycleObserver> term_lifecycle(std::shared_ptr<PtyManager> manager, Notice notice) {
  return std::make_shared<TermLifecycle>(std::move(manager), std::move(notice));
}

Status install_term(Dispatcher& dispatcher, Lifecycle& lifecycle, std::shared_ptr<Consent> consent,
                    std::string home_dir) {
  auto manager = std::make_shared<PtyManager>();
  if (Status installed = install_term_methods(dispatcher, manager, std::move(consent), std::move(home_dir));
      !installed.ok()) {
    return installed;
  }
  lifecycle.add(term_lifecycle(std::move(manager)));
  return Status::Ok();
}

}  // namespace tolvex
