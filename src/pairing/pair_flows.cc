/*
 * Runs the two start-up ways to a device key over a PairClient and a PairConsole. bind_flow
 * repeats client.bind through bind_until_answered, pacing temporary failures with a growing wait
 * and throttling with a fixed minute, then hands the key to the request's store callback.
 * code_flow normalises the code, lets claim_retrying exchange it, and asks the console through
 * ask_code_consent when consent is needed. Every wait and read checks the client's cancel flag,
 * which turns the result into kFlowCancelled.
 */
#include "pairing/pair_flows.h"

#include <algorithm>

#include "diag/console.h"
#include "diag/safe_display.h"
#include "pairing/pair_ids.h"

namespace tolvex {
namespace {

// A throttled bind waits this long every time, and the growing backoff does not advance for it.
constexpr int64_t kThrottledWaitMs = 60000;
constexpr int64_t kFirstBackoffMs = 2000;
constexpr int64_t kMaxBackoffMs = 30000;
constexpr int64_t kCodeRetryWindowS = 60;

// Waits on the client's clock in 100 ms steps; false when cancelled.
bool wait_cancellable(const PairClient& client, int64_t ms) {
  // Sleeps in slices of at most 100 ms so a cancel is seen within one slice; for 250 ms the slices
  // are 100, 100 and 50.
  for (int64_t waited = 0; waited < ms; waited += 100) {
    if (client.cancelled()) return false;
    client.clock().sleep_ms(std::min<int64_t>(100, ms - waited));
  }
  return !client.cancelled();
}

// Outcomes another attempt cannot change; kTemporary and kThrottled are retried.
bool is_final_bind_failure(PairOutcome outcome) {
  return outcome == PairOutcome::kNotFound || outcome == PairOutcome::kUnexpected ||
         outcome == PairOutcome::kRefused;
}

// Until bound, failed for good or cancelled; kFlowDone with the result.
int bind_until_answered(const PairClient& client, PairConsole& console, const BindRequest& r,
                        PairResult& result) {
  int64_t backoff_ms = kFirstBackoffMs;
  for (int failures = 1;; ++failures) {
    PairAnswer a = client.bind(r.bind_id.str(), r.device_id, r.device_secret.str(), r.name,
                               r.unattended, result);
    // Checked before the outcome, so a cancel that cut a request short ends the flow as cancelled,
    // not as a failure.
    if (client.cancelled()) return kFlowCancelled;
    if (a.ok()) return kFlowDone;
    if (is_final_bind_failure(a.outcome)) {
      console.write(2, "绑定没有成功：" + shown_remote(a.message) + "\n");
      return kFlowFailed;
    }
    // Reports the first failure and every twentieth after it, so a long outage does not flood the
    // console and the log.
    if (failures == 1 || failures % 20 == 0) {
      console.write(2, "绑定暂时没有成功（" + shown_remote(a.message) + "），稍后自动重试\n");
      log_line("-bind: 暂时没有成功（%s），稍后自动重试", a.message.c_str());
    }
    // The wait uses the backoff before it doubles: 2, 4, 8 and 16 s, then 30 s from then on.
    int64_t wait_ms = backoff_ms;
    if (a.outcome == PairOutcome::kThrottled) {
      wait_ms = kThrottledWaitMs;
    } else {
      backoff_ms = std::min(backoff_ms * 2, kMaxBackoffMs);
    }
    if (!wait_cancellable(client, wait_ms)) return kFlowCancelled;
  }
}

// The consent question of a code given at start; true for yes.
std::optional<bool> ask_code_consent(const PairClient& client, PairConsole& console,
                                     const std::string& technician) {
  console.write(1, "\n技术员 " + technician +
                       " 请求协助这台电脑，是否同意？（输入 y 同意，直接回车拒绝）\n");
  console.input_shown();
  std::string line;
  const PairConsole::Read read = console.read_line(line, [&client] { return client.cancelled(); });
  // A stopped read or a cancel gives no answer at all; closed input falls through as a refusal.
  if (read == PairConsole::Read::kStopped || client.cancelled()) return std::nullopt;
  const bool yes = read == PairConsole::Read::kLine && is_yes_answer(line);
  secure_wipe(line);
  return yes;
}

}  // namespace

std::string shown_remote(std::string_view text) {
  std::string out;
  render_remote_text(out, text, RenderMode::kStrict, /*inside_line=*/true);
  return out;
}

int bind_flow(const PairClient& client, PairConsole& console, BindRequest& request) {
  console.write(1, "正在用绑定 ID 向 " + request.server_text + " 注册这台电脑……\n");
  log_line("-bind: 用绑定 ID 注册，服务器 %s，无人值守 %s", request.server_text.c_str(),
           request.unattended ? "是" : "否");
  PairResult result;
  const int outcome = bind_until_answered(client, console, request, result);
  if (outcome != kFlowDone) return outcome;
  // A failed store is only reported: the bind stands on the server and the flow still ends done.
  if (Status stored = request.store ? request.store(result) : Status::Ok(); !stored.ok()) {
    console.write(2,
                  "绑定成功了，但没能把设备密钥存起来（下次启动会再绑定一次，不会多出设备）: " +
                      shown_remote(stored.message()) + "\n");
    log_line("-bind: 密钥没存进状态文件: %s", stored.message().c_str());
  }
  // The account name is already in its display form.
  console.write(1, "绑定成功：这台电脑现在是账号「" + result.user_name +
                       "」的长期设备，以后启动不用再带 -bind。\n");
  log_line("-bind: 绑定成功，账号 %s（长期设备）", result.user_name.c_str());
  // The store callback was the key's only consumer, so it is cleared here.
  result.clear();
  return kFlowDone;
}

int code_flow(const PairClient& client, PairConsole& console, const CodeRequest& request,
              PairResult& result) {
  result.clear();
  // "123 456-789" becomes "123456789"; anything else ends the flow before the server is asked.
  std::optional<SecretString> code = normalize_assist_code(request.code.str());
  if (!code) {
    console.write(2, "协助码应该是 9 位数字（空格和短横线可以有）\n");
    return kFlowFailed;
  }
  console.write(1, "正在向 " + request.server_text + " 提交协助码……\n");
  log_line("用协助码直接配对，服务器 %s", request.server_text.c_str());
  PairAnswer a = client.claim_retrying(code->str(), request.device_id, request.name,
                                       kCodeRetryWindowS, result);
  // A cancel wins over any answer, and whatever key arrived is cleared.
  if (client.cancelled()) {
    result.clear();
    return kFlowCancelled;
  }
  if (!a.ok()) {
    console.write(2, "配对没有成功: " + shown_remote(a.message) + "\n");
    log_line("配对没有成功: %s", a.message.c_str());
    return kFlowFailed;
  }
  if (!request.consent_needed) return kFlowDone;
  std::optional<bool> yes;
  // Nobody to ask: a code that needs the person's yes is not used.
  if (request.console_interactive) yes = ask_code_consent(client, console, result.user_name);
  else yes = false;
  // No value means the read was stopped or cancelled; false below is an explicit no, an empty line
  // or closed input.
  if (!yes) {
    result.clear();
    return kFlowCancelled;
  }
  if (!*yes) {
    log_line("配对: 客户拒绝了（或没有回答）");
    console.write(1, "已拒绝。\n");
    result.clear();
    return kFlowFailed;
  }
  return kFlowDone;
}

}  // namespace tolvex
