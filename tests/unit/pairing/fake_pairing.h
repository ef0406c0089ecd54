// A scripted pairing server and a scripted console for the pairing tests.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "pairing/pair_client.h"
#include "pairing/pair_console.h"

namespace tolvex::testing {

struct SeenRequest {
  std::string method;
  std::string path;
  std::string body;
  int64_t timeout_ms = 0;
  bool cancellable = false;
};

// Answers by route: the first scripted answer whose method and path prefix
// match is taken (and removed unless it is sticky). Unmatched: 599.
class FakePairServer {
 public:
  struct Script {
    std::string method;
    std::string path_prefix;
    Result<ApiReply> reply;
    bool sticky = false;
  };

  void answer(std::string method, std::string path_prefix, int status, std::string body,
              bool sticky = false) {
    ApiReply r;
    r.status = status;
    r.body.assign(std::move(body));
    std::lock_guard<std::mutex> lock(mu_);
    scripts_.push_back({std::move(method), std::move(path_prefix), Result<ApiReply>(std::move(r)), sticky});
  }
  void fail(std::string method, std::string path_prefix, std::string message, int code = 0,
            bool sticky = false) {
    std::lock_guard<std::mutex> lock(mu_);
    scripts_.push_back({std::move(method), std::move(path_prefix),
                        Result<ApiReply>(Error{std::move(message), code}), sticky});
  }

  PairTransport transport() {
    return [this](const ApiRequest& r) { return handle(r); };
  }

  std::vector<SeenRequest> seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  size_t count(std::string_view method, std::string_view prefix = "") {
    size_t n = 0;
    for (const SeenRequest& s : seen()) {
      if (s.method == method && s.path.compare(0, prefix.size(), prefix) == 0) ++n;
    }
    return n;
  }
  // Called (without the lock) before each answer; tests use it to block.
  std::function<void(const ApiRequest&)> before_answer;

 private:
  Result<ApiReply> handle(const ApiRequest& r) {
    if (before_answer) before_answer(r);
    std::lock_guard<std::mutex> lock(mu_);
    seen_.push_back({std::string(r.method), std::string(r.path), r.body ? *r.body : std::string(),
                     r.timeout_ms, r.cancel != nullptr});
    for (auto it = scripts_.begin(); it != scripts_.end(); ++it) {
      if (it->method != r.method || r.path.compare(0, it->path_prefix.size(), it->path_prefix) != 0)
        continue;
      Result<ApiReply> out = it->reply;
      if (!it->sticky) scripts_.erase(it);
      return out;
    }
    ApiReply none;
    none.status = 599;
    return none;
  }

  std::mutex mu_;
  std::deque<Script> scripts_;
  std::vector<SeenRequest> seen_;
};

// Lines are handed out only after input_shown() was called at least as many
// times as the line asks for (shown_before), like the terminal reader that
// drops what was typed before a question appeared.
class FakePairConsole final : public PairConsole {
 public:
  void write(int stream, std::string_view text) override {
    std::lock_guard<std::mutex> lock(mu_);
    (stream == 2 ? err_ : out_).append(text);
  }
  void notice(std::string_view text) override {
    std::lock_guard<std::mutex> lock(mu_);
    notices_.emplace_back(text);
  }
  void input_shown() override {
    std::lock_guard<std::mutex> lock(mu_);
    ++shown_;
    // A line typed before the question is gone.
    while (!lines_.empty() && lines_.front().typed_at_shown < shown_) lines_.pop_front();
  }
  Read read_line(std::string& line, const std::function<bool()>& stop) override {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (!lines_.empty()) {
          line = lines_.front().text;
          lines_.pop_front();
          return Read::kLine;
        }
        if (closed_) return Read::kClosed;
      }
      if (stop()) return Read::kStopped;
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait_for(lock, std::chrono::milliseconds(2));
    }
  }

  // Counts its calls; stays callable after this console is gone.
  std::function<void()> waker() override {
    return [wakes = wakes_] { ++*wakes; };
  }
  int wakes() const { return wakes_->load(); }

  // A line typed now: it counts for the question shown last.
  void type(std::string text) {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back({std::move(text), shown_});
    cv_.notify_all();
  }
  void close_input() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  int shown() {
    std::lock_guard<std::mutex> lock(mu_);
    return shown_;
  }
  std::string out() {
    std::lock_guard<std::mutex> lock(mu_);
    return out_;
  }
  std::string err() {
    std::lock_guard<std::mutex> lock(mu_);
    return err_;
  }
  std::vector<std::string> notices() {
    std::lock_guard<std::mutex> lock(mu_);
    return notices_;
  }

 private:
  struct Line {
    std::string text;
    int typed_at_shown;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Line> lines_;
  bool closed_ = false;
  int shown_ = 0;
  std::string out_, err_;
  std::vector<std::string> notices_;
  std::shared_ptr<std::atomic<int>> wakes_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace tolvex::testing
