// Errors as values.
//
// A failure is a message built once, where it happens, in the exact words the
// protocol or the console needs, plus a small integer whose meaning belongs to
// the module that made it (an error class, an HTTP-like status code, ...).
// Nothing here throws; allocation failure is the new-handler's business.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tolvex {

struct Error {
  std::string message;
  int code = 0;
};

class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  static Status Ok() { return Status(); }
  static Status Fail(std::string message, int code = 0) {
    return Status(Error{std::move(message), code});
  }

  bool ok() const { return !error_.has_value(); }
  // Only meaningful when !ok(); an ok status answers "" and 0.
  const std::string& message() const;
  int code() const { return error_ ? error_->code : 0; }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT: implicit by design
  Result(Status status) : v_(status.error()) {}  // NOLINT: only from a failed status

  bool ok() const { return v_.index() == 0; }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { return std::get<1>(v_); }
  const std::string& message() const { return error().message; }
  int code() const { return error().code; }
  Status status() const { return ok() ? Status::Ok() : Status(error()); }

 private:
  std::variant<T, Error> v_;
};

inline const std::string& Status::message() const {
  static const std::string kEmpty;
  return error_ ? error_->message : kEmpty;
}

}  // namespace tolvex
