/*
 * Serves the settings.set, session.keep and session.kept requests and the server's long-term
 * verdict. set and keep each claim their own "waiting" mark under waiting_lock_ for the whole
 * request, so a second request of the same kind is refused with 409 and change_under_way can see
 * one in progress. set takes a snapshot, maps the key and both values to option indexes of the
 * catalogue entry, and routes by comparing them. Equal indexes leave the setting unchanged, a
 * lower index is applied at once, and a higher one goes through ask_or_bypass. apply changes the
 * mode through Consent or the local web page through SettingsHost, and asks for a settings report
 * when it succeeds. Each outcome goes to the notice sink and into a JSON reply that carries the
 * fresh settings list.
 */
#include "settings/settings.h"

#include "base/format.h"
#include "diag/console.h"
#include "diag/safe_display.h"
#include "json/json.h"
#include "json/strbuf.h"
#include "rpc/request.h"
#include "state/state_file.h"

namespace tolvex {
namespace {

constexpr char kUnknownTechnician[] = "（未知）";
constexpr char kLongTermModeNote[] = "这台电脑是长期设备，改了以后记在这台电脑上，重启后也照旧。";
constexpr char kRefuseStranger[] = "如果不认识这位技术员，或者不是你找来的人，请拒绝。";

// Runs f when the scope ends: the "waiting for the person" marks are
// cleared however a request ends.
template <class F>
class OnScopeExit {
 public:
  explicit OnScopeExit(F f) : f_(std::move(f)) {}
  // The destructor runs f on every way out of the scope, including the early error returns.
  // Because destructors are noexcept by default, an f that throws would terminate the program.
  ~OnScopeExit() { f_(); }
  OnScopeExit(const OnScopeExit&) = delete;
  OnScopeExit& operator=(const OnScopeExit&) = delete;

 private:
  F f_;
};

// Renders remote-supplied text into a fresh string through render_path_line. The question bodies
// use this form for the technician name or the state path instead of showing the raw text.
std::string marked(std::string_view remote) {
  std::string out;
  render_path_line(out, remote);
  return out;
}

// Appends name verbatim, then value as a JSON string. name therefore carries its own punctuation,
// as in "{\"status\":" or ",\"message\":".
void append_string_member(strbuf& out, const char* name, std::string_view value) {
  out.append(name);
  json_write_string(out, value);
}

}  // namespace

// The state of one settings.set request as it passes through ask_or_bypass and apply. Both option
// pointers point into entry->options. confirmed, bypassed and message are filled in on the way and
// end up in the notice and the reply.
struct Settings::Change {
  const SettingEntry* entry = nullptr;
  std::string technician;
  std::string value;
  const SettingOption* old_option = nullptr;
  const SettingOption* new_option = nullptr;
  bool long_term = false;
  bool confirmed = false;
  bool bypassed = false;
  std::string message;
};

// When no notice sink is given, text goes through notice_and_log with "%s", so a percent sign in
// the text is never read as a format.
Settings::Settings(SettingsOptions options)
    : consent_(std::move(options.consent)),
      host_(std::move(options.host)),
      request_report_(std::move(options.request_report)),
      notice_(options.notice ? std::move(options.notice)
                             : std::function<void(const std::string&)>(
                                   [](const std::string& text) { notice_and_log("%s", text.c_str()); })) {}

void Settings::notice(const std::string& text) const { notice_(text); }

// True from the moment either request claims its mark until its scope-exit guard clears it, which
// includes the whole time spent waiting for the person.
bool Settings::change_under_way() const {
  MutexLock lock(waiting_lock_);
  return change_waiting_ || keep_waiting_;
}

void Settings::report() const {
  if (request_report_) request_report_();
}

// The host fills the snapshot first; the three mode fields are then overwritten from Consent, so
// Consent's values win.
SettingsSnapshot Settings::snapshot() const {
  SettingsSnapshot s = host_->snapshot();
  s.mode = consent_->permission_mode();
  s.escalation_active = consent_->escalation_active();
  s.base_mode = consent_->base_mode();
  return s;
}

void Settings::set(const RequestContext& request, std::string_view key, std::string_view value,
                   std::string_view by, Reply& reply) {
  Change change;
  // A missing or invalid name becomes the fixed unknown-technician label, so notices and prompts
  // never show the raw by text.
  change.technician = is_valid_technician_name(by) ? std::string(by) : kUnknownTechnician;
  {
    MutexLock lock(waiting_lock_);
    // The mark is claimed before any lookup. A second set that arrives while the first waits for
    // the person therefore gets 409 instead of a second question. keep has its own mark, so a set
    // and a keep can wait at the same time.
    if (change_waiting_) {
      reply.set_error(409, "another settings change on this device is still waiting for an answer");
      return;
    }
    change_waiting_ = true;
  }
  // Clears the mark on every return below, including the 400 and 403 replies.
  OnScopeExit waiting([this] {
    MutexLock lock(waiting_lock_);
    change_waiting_ = false;
  });
  const SettingsSnapshot s = snapshot();
  change.entry = find_setting(key);
  // For an unknown key, entry is null, so new_index stays nullopt and the 400 below is skipped.
  // The request falls through to the 403 instead, because old_index is nullopt as well.
  std::optional<size_t> new_index = change.entry ? option_index(*change.entry, value) : std::nullopt;
  if (change.entry && !new_index) {
    reply_error(reply, 400, "bad value for setting %s", std::string(key).c_str());
    return;
  }
  std::optional<std::string> current = change.entry ? current_setting(s, key) : std::nullopt;
  // During "allow all" the mode in force is borrowed: asking for it again
  // is measured against the mode the escalation gives back.
  if (current && key == "mode" && s.escalation_active && value == *current) {
    // Example: while escalated, asking for the mode currently in force compares against the base
    // mode. If the base is the tighter one, the request counts as loosening and goes to the person
    // rather than coming back as "unchanged".
    current = std::string(mode_name(s.base_mode));
  }
  std::optional<size_t> old_index = current ? option_index(*change.entry, *current) : std::nullopt;
  // Gives 403 both for unknown keys and for known keys whose current value current_setting does
  // not return or that is not one of the entry's options.
  if (!old_index) {
    notice(string_printf("[设置] 技术员 %s 要改「%s」：这一项不能远程修改，已拒绝", change.technician.c_str(),
                         change.entry ? std::string(change.entry->label).c_str() : "（不认识的项）"));
    reply.set_error(403, "this setting cannot be changed remotely");
    return;
  }
  change.value = std::string(value);
  change.old_option = &change.entry->options[*old_index];
  change.new_option = &change.entry->options[*new_index];
  change.long_term = s.long_term_with_mode;

  std::string outcome;
  bool tightening = false;
  // Lower option indexes are treated as tighter. For example, with old index 2, new index 0 is
  // applied directly and new index 3 goes to ask_or_bypass.
  if (*new_index == *old_index) {
    outcome = "unchanged";
  } else if (*new_index < *old_index) {
    tightening = true;
    outcome = apply(change);
  } else {
    outcome = ask_or_bypass(request, change);
  }

  std::string suffix;
  // The suffix is added only when there is no message; a failure reason is printed on its own line
  // below instead.
  if (change.message.empty()) {
    if (tightening) suffix = "（收紧，直接生效）";
    else if (change.bypassed) suffix = "（超级管理员免确认，已通知本机）";
    else if (change.confirmed) suffix = "（客户在本机点了同意）";
  }
  notice(string_printf("[设置] 技术员 %s 把「%s」从「%s」改成「%s」：%s%s", change.technician.c_str(),
                       std::string(change.entry->label).c_str(), std::string(change.old_option->label).c_str(),
                       std::string(change.new_option->label).c_str(), std::string(outcome_text(outcome)).c_str(),
                       suffix.c_str()));
  if (!change.message.empty()) notice("[设置] 原因: " + change.message);

  strbuf out;
  append_string_member(out, "{\"status\":", outcome);
  // "confirmed" is always present in the reply, while "bypassed" and "message" appear only when
  // they are set.
  out.append(change.confirmed ? ",\"confirmed\":true" : ",\"confirmed\":false");
  if (change.bypassed) out.append(",\"bypassed\":true");
  if (!change.message.empty()) append_string_member(out, ",\"message\":", change.message);
  out.append(",\"settings\":");
  // The list is built from a new snapshot, so it shows the state after apply, whether the change
  // succeeded or failed.
  out.append(settings_list());
  out.append("}");
  reply.result = std::string(out.view());
}

// A loosening change: a verified administrator on the official origin
// applies it and the person is told; anyone else needs the person's yes.
// Leaving read-only always needs the person: a verified request never lifts
// read-only, whatever it asks for.
std::string Settings::ask_or_bypass(const RequestContext& request, Change& change) {
  const std::string label(change.entry->label);
  const std::string new_label(change.new_option->label);
  // Compares the old option's value, so any loosening that starts from readonly goes to the
  // person, even for a verified administrator on the official origin.
  const bool leaves_readonly = change.entry->key == "mode" && change.old_option->value == "readonly";
  if (request.admin_verified() && host_->official_origin() && !leaves_readonly) {
    const std::string text =
        change.entry->key == "mode"
            ? string_printf("超级管理员 %s 已将设备权限调整为 %s", change.technician.c_str(), new_label.c_str())
            : string_printf("超级管理员 %s 已将设备%s调整为 %s", change.technician.c_str(), label.c_str(),
                            new_label.c_str());
    // bypassed is set before apply runs, so the reply says bypassed even when apply fails. The
    // administrator notice is shown only when the change was applied.
    change.bypassed = true;
    const std::string outcome = apply(change);
    if (outcome == "applied") consent_->admin_notice(text);
    return outcome;
  }
  const std::string old_label(change.old_option->label);
  const std::string summary = string_printf("把这台电脑的「%s」改成「%s」", label.c_str(), new_label.c_str());
  std::string body = "发起修改的技术员（下面带“>|”的一行）：\n" + marked(change.technician);
  body += string_printf("\n要改的设置：%s\n现在：%s\n改成：%s\n", label.c_str(), old_label.c_str(), new_label.c_str());
  body += "改了之后：" + std::string(change.new_option->description) + "\n" + kRefuseStranger;
  ConsentDetail detail{change.technician, label, old_label, new_label,
                       std::string(change.new_option->description), 0};
  // The long-term note is added to the detail's effect only for the mode, and only on a long-term
  // device.
  if (change.entry->key == "mode" && change.long_term) detail.effect += kLongTermModeNote;
  PromptStop stop = PromptStop::kNone;
  // On a refusal the outcome is the Consent module's word for how the question stopped. confirmed
  // stays false and nothing is applied.
  if (!consent_->consent_ask(request, ConsentQuestion{"修改这台电脑的设置", summary, body, &detail}, &stop)) {
    return std::string(consent_->refusal_word(stop));
  }
  change.confirmed = true;
  return apply(change);
}

std::string Settings::apply(Change& change) {
  const std::string_view key = change.entry->key;
  if (key == "mode") {
    // If Consent rejects the mode value, the request fails with "bad mode" and grants are left
    // untouched.
    if (!consent_->mode_set(change.value)) {
      change.message = "bad mode";
      return "failed";
    }
    // A grant the person gave under the old mode must not come back when
    // the mode returns to it.
    consent_->grants_revoke();
  } else if (key == "local_web") {
    // The host's own error message is used when it has one; otherwise a fixed explanation is
    // given.
    if (Status set = host_->set_local_web(change.value == "on"); !set.ok()) {
      change.message = set.message().empty() ? "没能把本地网页的设置存进状态文件" : set.message();
      return "failed";
    }
  } else if (key == "tray") {
    change.message = "没能把托盘图标的设置存进状态文件";
    return "failed";
  } else {
    // Any catalogue key other than those handled here fails without a report.
    change.message = "unknown setting";
    return "failed";
  }
  // A report is requested only after a change has taken effect, so the session-events thread sends
  // the new list.
  report();
  return "applied";
}

void Settings::keep(const RequestContext& request, std::string_view by, std::string_view owner, Reply& reply) {
  // Unlike set, invalid names become empty strings here rather than the unknown-technician label.
  const std::string technician = is_valid_technician_name(by) ? std::string(by) : std::string();
  const std::string owner_name = is_valid_technician_name(owner) ? std::string(owner) : std::string();
  {
    MutexLock lock(waiting_lock_);
    if (keep_waiting_) {
      reply.set_error(409, "another keep request on this device is still waiting for an answer");
      return;
    }
    keep_waiting_ = true;
  }
  OnScopeExit waiting([this] {
    MutexLock lock(waiting_lock_);
    keep_waiting_ = false;
  });
  std::string outcome;
  bool confirmed = false;
  // On a device that is already long-term, there is no question and no notice beyond the final
  // one, and confirmed stays false.
  if (host_->long_term()) {
    outcome = "already";
  } else if (request.admin_verified() && host_->official_origin()) {
    consent_->admin_notice(string_printf("超级管理员 %s 已将此设备设为长期设备", technician.c_str()));
    notice(string_printf("[保留] 技术员 %s 想保留这台电脑：%s", technician.c_str(),
                         "超级管理员免确认直接放行（已通知本机，等服务器转成长期设备）"));
    reply.result = "{\"status\":\"agreed\",\"confirmed\":false,\"bypassed\":true}";
    return;
  } else {
    notice(string_printf("[保留] 技术员 %s 想保留这台电脑（转成长期设备），在本机询问", technician.c_str()));
    std::string consequence = "现在只是一次临时协助，断开一段时间后会自动结束；保留以后不会自动结束。";
    consequence += string_printf("权限照旧是「%s」，并且记在这台电脑上，重启后也一样。",
                                 std::string(mode_label(consent_->base_mode())).c_str());
    // The owner line is shown only when an owner was given and it differs from the technician.
    if (!owner_name.empty() && owner_name != technician) {
      consequence += "以后能随时连接的账号：";
      render_remote_text(consequence, owner_name, RenderMode::kStrict, true);
      consequence += "。";
    }
    const std::string path = host_->state_path();
    std::string body = "发起的技术员（下面带“>|”的一行）：\n" + marked(technician) +
                       "\n同意以后，对方以后不用你再给协助码，就能随时连这台电脑，直到你断开：退出 Tolvex，再删掉";
    // Without a state path, the body refers to the key only in general terms instead of naming the
    // file.
    body += path.empty() ? "它保存的密钥。\n" : "下面这个文件里保存的密钥：\n" + marked(path) + "\n";
    body += consequence + "\n" + kRefuseStranger;
    ConsentDetail detail{technician, "", "", "", consequence, 1};
    PromptStop stop = PromptStop::kNone;
    confirmed = consent_->consent_ask(
        request,
        ConsentQuestion{"保留这台电脑（转成长期设备）", "让这位技术员以后不用协助码就能随时连接这台电脑", body,
                        &detail},
        &stop);
    // On a refusal the status is the Consent module's word for how the question stopped; otherwise
    // it is "agreed".
    outcome = confirmed ? "agreed" : std::string(consent_->refusal_word(stop));
  }
  notice(string_printf("[保留] 技术员 %s 想保留这台电脑：%s", technician.c_str(),
                       std::string(keep_outcome_text(outcome)).c_str()));
  reply.result = "{\"status\":\"" + outcome + "\",\"confirmed\":" + (confirmed ? "true" : "false") + "}";
}

void Settings::kept(Reply& reply) {
  // The reply is {} whether or not the state file write succeeded; a failure shows up only as a
  // notice.
  apply_verdict(true, "技术员保留了这台电脑");
  reply.result = "{}";
}

void Settings::apply_verdict(bool long_term, std::string_view reason) {
  // The base mode is stored as the long-term mode, so a mode borrowed through escalation is never
  // recorded.
  const PermissionMode mode = consent_->base_mode();
  std::optional<Status> written = host_->apply_long_term(long_term, mode_name(mode));
  // nullopt means the host found nothing to change: there is no notice and no report.
  if (!written) return;
  const std::string why(reason);
  if (long_term) {
    notice(string_printf("[保留] 这台电脑现在是长期设备（%s）：以后不用协助码也能连接；权限「%s」记在这台电脑上，重启后照旧",
                         why.c_str(), std::string(mode_label(mode)).c_str()));
  } else {
    notice(string_printf("[保留] 服务器说这台电脑还是临时协助（%s）：权限不再记在这台电脑上", why.c_str()));
  }
  // A failed write leaves the recorded verdict standing and only adds a warning; the report is
  // still requested.
  if (!written->ok()) {
    notice(string_printf("[保留] 注意：没能写进状态文件 %s: %s", host_->state_path().c_str(),
                         written->message().c_str()));
  }
  report();
}

}  // namespace tolvex
