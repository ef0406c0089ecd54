/*
 * Implements strbuf on top of a std::string, with capacity_ tracked separately so that capacity()
 * reports the doubling rule's value rather than the string's own. Every append first calls
 * grow_for and then writes into s_. When secret_ is set, the bytes left behind are passed to
 * secure_wipe wherever the storage is given up: on growth, move, move-assignment, reset, free and
 * destruction. detach is the exception and hands the text out without wiping. wipe() always wipes,
 * whatever secret_ says.
 */
#include "json/strbuf.h"

#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/wipe.h"

namespace tolvex {

namespace {
// The capacity used when the builder is empty. For example, appending 100 bytes to an empty
// builder needs 101, so the capacity goes from 64 to 128.
constexpr size_t kFirstCapacity = 64;
}  // namespace

strbuf::~strbuf() {
  if (secret_) secure_wipe(s_);
}

strbuf::strbuf(strbuf&& other) noexcept
    : s_(std::move(other.s_)), capacity_(other.capacity_), secret_(other.secret_) {
  // A short text moves by copy; the bytes left behind must not linger.
  if (secret_) secure_wipe(other.s_);
  // The source is reset explicitly because a moved-from std::string is left in an unspecified
  // state; capacity 0 matches the empty text.
  other.s_ = std::string();
  other.capacity_ = 0;
}

strbuf& strbuf::operator=(strbuf&& other) noexcept {
  if (this != &other) {
    // The target's old text is wiped before it is overwritten, since the move would otherwise drop
    // it unwiped.
    if (secret_) secure_wipe(s_);
    s_ = std::move(other.s_);
    capacity_ = other.capacity_;
    secret_ = other.secret_;
    if (secret_) secure_wipe(other.s_);
    other.s_ = std::string();
    other.capacity_ = 0;
  }
  return *this;
}

void strbuf::grow_for(size_t n) {
  // The +1 reserves room for the NUL, and reserve(capacity - 1) is used because std::string keeps
  // its NUL outside the reserved count. Example: size 60 and n 10 give needed 71, capacity 64
  // doubles to 128, and 127 is reserved.
  size_t needed = s_.size() + n + 1;
  if (needed <= capacity_) return;
  size_t capacity = capacity_ == 0 ? kFirstCapacity : capacity_;
  while (capacity < needed) capacity *= 2;
  if (secret_) {
    // A reallocation would leave a copy of the secret in freed memory.
    std::string fresh;
    fresh.reserve(capacity - 1);
    fresh.append(s_);
    secure_wipe(s_);
    s_ = std::move(fresh);
  } else {
    s_.reserve(capacity - 1);
  }
  capacity_ = capacity;
}

void strbuf::append(std::string_view bytes) {
  if (bytes.empty()) return;
  grow_for(bytes.size());
  s_.append(bytes);
}

void strbuf::append(const char* text) {
  if (text == nullptr || *text == '\0') return;
  append(std::string_view(text));
}

void strbuf::append_byte(char byte) {
  grow_for(1);
  s_.push_back(byte);
}

void strbuf::appendf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  // A negative result (formatting error) or an empty output appends nothing, but the copied list
  // is still ended below.
  if (n > 0) {
    grow_for(size_t(n));
    size_t old = s_.size();
    // Resizing first makes s_ the final length, so the second vsnprintf formats straight into it,
    // with n + 1 covering the NUL.
    s_.resize(old + size_t(n));
    // Writing the terminating NUL over s_[size()] is allowed: it is '\0'.
    std::vsnprintf(s_.data() + old, size_t(n) + 1, format, again);
  }
  va_end(again);
}

void strbuf::append_int(int64_t value) {
  // 24 bytes exceed the 20 digits of the largest uint64 and the sign plus 19 digits of the
  // smallest int64, so to_chars always fits.
  char digits[24];
  auto result = std::to_chars(digits, digits + sizeof digits, value);
  append(std::string_view(digits, size_t(result.ptr - digits)));
}

void strbuf::append_uint(uint64_t value) {
  char digits[24];
  auto result = std::to_chars(digits, digits + sizeof digits, value);
  append(std::string_view(digits, size_t(result.ptr - digits)));
}

void strbuf::append_bool(bool value) { append(value ? std::string_view("true") : std::string_view("false")); }

void strbuf::reset() {
  if (secret_) {
    secure_wipe(s_);  // zeroes the capacity, keeps it
  } else {
    s_.clear();
  }
}

void strbuf::free() {
  if (secret_) secure_wipe(s_);
  // Swapping with an empty string releases the heap block, which clear() would keep; capacity_ is
  // zeroed to match.
  std::string().swap(s_);
  capacity_ = 0;
}

void strbuf::wipe() {
  secure_wipe(s_);
  std::string().swap(s_);
  capacity_ = 0;
}

std::string strbuf::detach() {
  // The text is not wiped here. capacity_ goes back to 0 so the next append starts again from 64.
  std::string out = std::move(s_);
  s_ = std::string();
  capacity_ = 0;
  return out;
}

}  // namespace tolvex
