// Error values: one text, built once where the failure happens, and optionally the
// error that caused it. An empty Error means success. Errors are cheap to copy (a
// shared immutable record), so a shared value such as the NBD layer's closed-session
// error can be recognised by identity with Is().
#pragma once

#include <memory>
#include <string>

namespace vexlin::base {

class Error {
 public:
  Error() = default;

  // A new error with the given text.
  static Error New(std::string text);
  // A new error with the given text whose cause is `cause`.
  static Error Wrap(std::string text, Error cause);

  explicit operator bool() const { return rep_ != nullptr; }
  // The text; empty for the success value.
  const std::string& Text() const;
  // The cause, or the success value when there is none.
  Error Cause() const;
  // True when this error, or any error in its chain of causes, is `target` itself
  // (the same record, not an equal text).
  bool Is(const Error& target) const;
  // True when both hold the same record (or are both success).
  bool SameAs(const Error& other) const { return rep_ == other.rep_; }

 private:
  struct Rep {
    std::string text;
    std::shared_ptr<const Rep> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

}  // namespace vexlin::base
