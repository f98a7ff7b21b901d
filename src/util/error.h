// Errors as values. An Error carries the text shown to people and, when it is or wraps
// one of a module's well-known (sentinel) errors, that sentinel's identity, so callers
// test with Is() instead of comparing texts.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace zelto {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // A module's well-known error, defined once as a static object:
  //   inline const Error ErrModelNotLoaded = Error::Sentinel("zelto/engine: no model loaded");
  static Error Sentinel(std::string message) { return Error(std::move(message), SentinelTag{}); }

  const std::string& message() const { return message_; }

  // True when this error is `sentinel`, a copy of it, or wraps it.
  bool Is(const Error& sentinel) const { return this == &sentinel || kind_ == &sentinel; }

  // "prefix: cause", keeping the cause's sentinel identity.
  static Error Wrap(const std::string& prefix, const Error& cause) {
    Error e(prefix + ": " + cause.message_);
    e.kind_ = cause.identity();
    return e;
  }

  Error(const Error& other) : message_(other.message_), kind_(other.identity()) {}
  Error& operator=(const Error& other) {
    if (this != &other) {
      message_ = other.message_;
      kind_ = other.identity();
      sentinel_ = false;
    }
    return *this;
  }

 private:
  struct SentinelTag {};
  Error(std::string message, SentinelTag) : message_(std::move(message)), sentinel_(true) {}
  const Error* identity() const { return sentinel_ ? this : kind_; }

  std::string message_;
  const Error* kind_ = nullptr;  // the sentinel this error stands for, if any
  bool sentinel_ = false;
};

// A value or an error.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Success, or an error.
class Status {
 public:
  Status() = default;
  Status(Error error) : err_(std::move(error)), failed_(true) {}  // NOLINT
  static Status Ok() { return Status(); }
  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }

 private:
  Error err_{""};
  bool failed_ = false;
};

}  // namespace zelto
