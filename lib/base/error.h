// Error values: every operation that can fail returns its result together with an
// Error, which is either empty (success) or carries a human-readable text.
#pragma once

#include <string>
#include <utility>

namespace base {

class Error {
 public:
  Error() = default;  // empty: no failure
  explicit Error(std::string text) : failed_(true), text_(std::move(text)) {}

  // True when this value carries a failure: `if (err) return err;`.
  explicit operator bool() const { return failed_; }
  bool Empty() const { return !failed_; }
  const std::string& Text() const { return text_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  bool failed_ = false;
  std::string text_;
};

}  // namespace base
