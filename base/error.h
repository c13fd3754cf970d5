// Error values: every operation that can fail returns one, alone or inside a Result<T>.
// An Error is cheap to copy (one shared pointer) and immutable; default-constructed means "no error".
// It carries a message, an optional errno, an optional typed detail (a drive refusal, say) and an
// optional wrapped cause; errnum() and find<D>() search down the cause chain.
#pragma once

#include <memory>
#include <string>
#include <utility>

namespace lv {

// Typed payload an error may carry, found by type through the cause chain.
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
  virtual std::string text() const = 0;
};

class Error {
 public:
  Error() = default;

  static Error msg(std::string text);
  // "context: strerror(errnum)"; carries errnum.
  static Error sys(int errnum, std::string context);
  // The text as given; carries errnum.
  static Error withErrno(int errnum, std::string text);
  static Error detail(std::shared_ptr<const ErrorDetail> d);

  // "context: <this error>", keeping this error as the searchable cause.
  Error wrap(std::string context) const;

  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  std::string text() const;
  // First errno found down the chain; 0 when none carries one.
  int errnum() const;

  template <class D>
  const D* find() const {
    for (const Rep* r = rep_.get(); r; r = r->cause.get()) {
      if (auto* d = dynamic_cast<const D*>(r->detail.get())) return d;
    }
    return nullptr;
  }

 private:
  struct Rep {
    std::string msg;
    int errnum = 0;
    std::shared_ptr<const ErrorDetail> detail;
    std::shared_ptr<const Rep> cause;
  };
  explicit Error(std::shared_ptr<const Rep> r) : rep_(std::move(r)) {}
  std::shared_ptr<const Rep> rep_;
};

// A value or an error.
template <class T>
class Result {
 public:
  Result(T v) : val_(std::move(v)) {}            // NOLINT(google-explicit-constructor)
  Result(Error e) : err_(std::move(e)) {}        // NOLINT(google-explicit-constructor)

  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }
  const Error& err() const { return err_; }

  T& value() { return val_; }
  const T& value() const { return val_; }
  T& operator*() { return val_; }
  const T& operator*() const { return val_; }
  T* operator->() { return &val_; }
  const T* operator->() const { return &val_; }

 private:
  T val_{};
  Error err_;
};

}  // namespace lv
