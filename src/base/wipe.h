// Wiping secrets (device keys, secrets, assist codes, binding IDs, pairing
// tokens) before their memory is freed or reused.
#pragma once

#include <cstddef>
#include <string>

namespace tolvex {

// Overwrites len bytes at p with zeros in a way the compiler cannot drop.
void secure_wipe(void* p, size_t len);

// Zeros the whole capacity of s, then clears it.
void secure_wipe(std::string& s);

// A string that wipes its bytes when destroyed or reassigned. Use for every
// secret held longer than one expression.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string s) : s_(std::move(s)) {}
  ~SecretString() { secure_wipe(s_); }
  SecretString(const SecretString& o) : s_(o.s_) {}
  SecretString& operator=(const SecretString& o) {
    if (this != &o) { secure_wipe(s_); s_ = o.s_; }
    return *this;
  }
  SecretString(SecretString&& o) noexcept : s_(std::move(o.s_)) { secure_wipe(o.s_); }
  SecretString& operator=(SecretString&& o) noexcept {
    if (this != &o) { secure_wipe(s_); s_ = std::move(o.s_); secure_wipe(o.s_); }
    return *this;
  }
  void assign(std::string s) { secure_wipe(s_); s_ = std::move(s); secure_wipe(s); }
  void clear() { secure_wipe(s_); }
  const std::string& str() const { return s_; }
  const char* c_str() const { return s_.c_str(); }
  bool empty() const { return s_.empty(); }
  size_t size() const { return s_.size(); }

 private:
  std::string s_;
};

}  // namespace tolvex
