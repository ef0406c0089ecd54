// strbuf: the growable text buffer every JSON writer, HTTP request builder
// and page of the agent appends to.
//
// All JSON output is fixed templates, decimal integers and true/false
// appended here, with every non-literal string written through
// json_write_string (json/json.h). The text is always NUL-terminated, so
// c_str() may be handed to C interfaces after any append.
//
// Growth: appending n bytes needs a capacity of size() + n + 1; when short,
// the capacity starts from the current one (64 when empty) and doubles until
// it is enough. Allocation failure is the new-handler's business.
//
// A strbuf is a plain value owned by one holder; not safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvex {

class strbuf {
 public:
  // Builders that will hold secrets (the serialised state file, key
  // material): the old storage is wiped whenever it grows or is reset, and
  // on free() and destruction. detach() hands the text over unwiped: the
  // caller then owns the duty (secure_wipe from base/wipe.h).
  struct secret_tag {};
  static constexpr secret_tag kSecret{};

  strbuf() = default;
  explicit strbuf(secret_tag) : secret_(true) {}
  ~strbuf();
  strbuf(strbuf&& other) noexcept;
  strbuf& operator=(strbuf&& other) noexcept;
  strbuf(const strbuf&) = delete;
  strbuf& operator=(const strbuf&) = delete;

  // Appends raw bytes; nothing for an empty range.
  void append(std::string_view bytes);
  // Appends a NUL-terminated text; nothing for nullptr or "".
  void append(const char* text);
  // Appends one byte.
  void append_byte(char byte);
  // printf-style; the length is measured first, a formatting error appends
  // nothing, then the text is formatted in place.
  void appendf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Decimal integers and the JSON literals true/false.
  void append_int(int64_t value);
  void append_uint(uint64_t value);
  void append_bool(bool value);

  // Length 0, first byte NUL, capacity kept.
  void reset();
  // Releases the storage; the builder is empty again (capacity 0).
  void free();
  // Zeroes the whole storage, then releases it.
  void wipe();
  // Hands the text to the caller and leaves the builder empty. A builder
  // that never held anything hands out "".
  std::string detach();

  const char* c_str() const { return s_.c_str(); }
  const char* data() const { return s_.data(); }
  size_t size() const { return s_.size(); }
  bool empty() const { return s_.empty(); }
  std::string_view view() const { return s_; }
  // Bytes reserved for the text and its NUL; 0 for an empty builder.
  size_t capacity() const { return capacity_; }

 private:
  // Makes room for n more bytes (and the NUL) by the doubling rule.
  void grow_for(size_t n);

  std::string s_;
  size_t capacity_ = 0;
  bool secret_ = false;
};

}  // namespace tolvex
