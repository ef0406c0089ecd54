#include "diag/title.h"

#include <atomic>
#include <mutex>

#include "base/utf8.h"

namespace tolvex {
namespace {

constexpr std::string_view kBrand = "Tolvex\xc2\xb7";  // "Tolvex·": 8 bytes
constexpr std::string_view kRecordingMark = "Tolvex\xc2\xb7【正在录屏】";

bool replaced(const Utf8Char& c) {
  if (!c.valid) return true;
  const char32_t cp = c.code_point;
  return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029 || cp == 0xfffd;
}

std::string plain_title(TitlePhase phase, std::string_view name) {
  switch (phase) {
    case TitlePhase::kNone:
      return {};
    case TitlePhase::kWaiting:
      return "Tolvex·等待协助";
    case TitlePhase::kRequest:
      return "Tolvex·有人请求协助·请回答";
    case TitlePhase::kAssisting:
      return name.empty() ? std::string("Tolvex·协助中") : "Tolvex·协助中·" + std::string(name);
    case TitlePhase::kConnected:
      return "Tolvex·已连接服务器";
    case TitlePhase::kAnswerNeeded:
      return "Tolvex·【等待你确认】请回答终端里的提问";
    case TitlePhase::kConnecting:
      return "Tolvex·连接中";
    case TitlePhase::kReconnecting:
      return "Tolvex·已断开·重连中";
    case TitlePhase::kEnded:
      return "Tolvex·协助已结束";
  }
  return {};
}

std::string recording_title(TitlePhase phase, std::string_view name, std::string_view recorder) {
  switch (phase) {
    case TitlePhase::kNone:
      return {};
    case TitlePhase::kAssisting: {
      const std::string_view who = name.empty() ? recorder : name;
      return who.empty() ? std::string("Tolvex·【正在录屏】协助中") : "Tolvex·【正在录屏】协助中·" + std::string(who);
    }
    case TitlePhase::kConnected:
      return recorder.empty() ? std::string("Tolvex·【正在录屏】已连接服务器")
                              : "Tolvex·【正在录屏】技术员 " + std::string(recorder) + " 正在录屏";
    case TitlePhase::kAnswerNeeded:
      return "Tolvex·【正在录屏】【等待你确认】请回答终端里的提问";
    default:
      break;
  }
  const std::string plain = plain_title(phase, name);
  if (plain.size() < kBrand.size() || plain.compare(0, kBrand.size(), kBrand) != 0) return std::string(kRecordingMark);
  return std::string(kRecordingMark) + plain.substr(kBrand.size());
}

bool quiet_phase(TitlePhase p) {
  return p == TitlePhase::kNone || p == TitlePhase::kWaiting || p == TitlePhase::kEnded;
}

}  // namespace

std::string title_clean(std::optional<std::string_view> text, size_t size) {
  std::string out;
  if (size == 0 || !text) return out;
  size_t chars = 0;
  for (size_t pos = 0; pos < text->size() && chars < kTitleNameChars;) {
    const Utf8Char c = decode_utf8(*text, pos);
    const std::string_view piece = replaced(c) ? std::string_view("?") : text->substr(pos, c.length);
    if (out.size() + piece.size() > size - 1) break;
    out.append(piece);
    pos += c.length;
    ++chars;
  }
  return out;
}

std::string title_compose(TitlePhase phase, std::string_view name, bool recording, std::string_view recorder) {
  std::string title = recording ? recording_title(phase, name, recorder) : plain_title(phase, name);
  if (title.size() > kTitleTextBuffer - 1) title.clear();
  return title;
}

int title_attention(TitlePhase last, bool last_recording, TitlePhase now, bool recording) {
  if ((now == TitlePhase::kAnswerNeeded || now == TitlePhase::kRequest) && now != last) return 3;
  if (recording && !last_recording) return 2;
  if (!recording && now == TitlePhase::kAssisting && last != TitlePhase::kAssisting) return 2;
  if (recording) return 0;
  if (!quiet_phase(now) && now != TitlePhase::kReconnecting) return 0;
  if (quiet_phase(last)) return last_recording ? 1 : 0;
  if (last == TitlePhase::kReconnecting && !last_recording) return 0;
  return 1;
}

ConsoleTitle::ConsoleTitle(TitlePresenter& presenter, std::function<void(int)> attention)
    : presenter_(presenter), attention_(std::move(attention)) {}

void ConsoleTitle::update() {
  const TitlePhase effective = pending_prompts_ > 0 ? TitlePhase::kAnswerNeeded : phase_;
  const int level = title_attention(last_phase_, last_recording_, effective, recording_);
  last_phase_ = effective;
  last_recording_ = recording_;
  const std::string title = title_compose(effective, name_, recording_, recorder_);
  if (!title.empty() && title != last_title_) {
    last_title_ = title;
    presenter_.show(title);
  }
  if (level != 0 && attention_) attention_(level);
}

void ConsoleTitle::set_phase(TitlePhase phase, std::optional<std::string_view> name) {
  MutexLock lock(lock_);
  if (!(phase == TitlePhase::kWaiting && phase_ == TitlePhase::kEnded)) {
    phase_ = phase;
    name_ = title_clean(name);
    if (phase == TitlePhase::kEnded) {
      assisted_ = false;
      recording_ = false;
      recorder_.clear();
    }
  }
  update();
}

void ConsoleTitle::connection(bool connected, std::optional<std::string_view> technician) {
  MutexLock lock(lock_);
  if (connected) {
    assisted_ = true;
    name_ = title_clean(technician);
    phase_ = name_.empty() ? TitlePhase::kConnected : TitlePhase::kAssisting;
  } else {
    phase_ = assisted_ ? TitlePhase::kReconnecting : TitlePhase::kConnecting;
    recording_ = false;
    recorder_.clear();
  }
  update();
}

void ConsoleTitle::prompt(bool begin) {
  MutexLock lock(lock_);
  if (begin) {
    ++pending_prompts_;
  } else if (pending_prompts_ > 0) {
    --pending_prompts_;
  }
  update();
}

void ConsoleTitle::recording(bool on, std::optional<std::string_view> recorder) {
  MutexLock lock(lock_);
  recording_ = on;
  recorder_ = on ? title_clean(recorder) : std::string();
  update();
}

void ConsoleTitle::end() {
  MutexLock lock(lock_);
  if (attention_) attention_(1);
  presenter_.restore();
  last_title_.clear();
  last_phase_ = TitlePhase::kNone;
  last_recording_ = false;
  recording_ = false;
  recorder_.clear();
}

std::string ConsoleTitle::last_title() const {
  MutexLock lock(lock_);
  return last_title_;
}

// --- The process's title ---------------------------------------------------

namespace {

TerminalTitle& process_presenter() {
  static TerminalTitle presenter;
  return presenter;
}

std::atomic<ConsoleTitle*> g_title{nullptr};

}  // namespace

void title_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    static ConsoleTitle title(process_presenter());
    g_title.store(&title);
  });
}

void title_set_phase(TitlePhase phase, std::optional<std::string_view> name) {
  if (ConsoleTitle* t = g_title.load()) t->set_phase(phase, name);
}

void title_connection(bool connected, std::optional<std::string_view> technician) {
  if (ConsoleTitle* t = g_title.load()) t->connection(connected, technician);
}

void title_prompt(bool begin) {
  if (ConsoleTitle* t = g_title.load()) t->prompt(begin);
}

void title_recording(bool on, std::optional<std::string_view> recorder) {
  if (ConsoleTitle* t = g_title.load()) t->recording(on, recorder);
}

void title_end() {
  if (ConsoleTitle* t = g_title.load()) t->end();
}

void terminal_title_restore() { process_presenter().restore(); }

}  // namespace tolvex
