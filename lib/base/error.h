// Error values: every operation that can fail returns its result together with an Error,
// which is either empty (success) or carries a human-readable text and a kind.
//
// Contract:
// - The text is what a user sees and is never rewritten by whoever passes the error on.
// - The kind is how callers decide what to do (404 or 500, retry or not): by kind, never by
//   comparing texts. kServer also carries the server's five-character code (PostgreSQL's
//   SQLSTATE), e.g. "28P01" for a refused password.
// - An Error must not be dropped: the type is [[nodiscard]]. Where ignoring one is right,
//   say why beside the `static_cast<void>(...)`.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace base {

enum class ErrorKind : std::uint8_t {
  kNone,             // the empty error: no failure
  kUnknown,          // not classified by the code that made it
  kNotFound,         // the thing asked for does not exist (a query without rows)
  kInvalidArgument,  // the caller's input cannot be used (a malformed connection string, ...)
  kConnection,       // the peer cannot be reached, or the connection to it broke
  kTimeout,          // a deadline expired
  kServer,           // the database server reported an error; Code() holds its SQLSTATE
  kProtocol,         // the peer sent bytes that break the protocol
  kUnsupported,      // the peer or the caller needs a feature this code does not have (TLS, ...)
  kAuthentication,   // a login refused on this side: a method the settings forbid, a peer unproven
  kTemplate,         // a template failed to parse, escape or execute
  kInternal,         // a failure inside this process or its OS calls
};

class [[nodiscard]] Error {
 public:
  Error() = default;  // empty: no failure
  // An unclassified failure (kind kUnknown).
  explicit Error(std::string text) : Error(ErrorKind::kUnknown, std::move(text)) {}
  // A failure of `kind`; kNone is taken as kUnknown, so a text always means a failure.
  Error(ErrorKind kind, std::string text)
      : kind_(kind == ErrorKind::kNone ? ErrorKind::kUnknown : kind), text_(std::move(text)) {}
  // A failure whose text is a constant that lives as long as the process (a namespace-scope
  // std::string, made at start): making, copying and passing this error on allocate nothing,
  // for the error paths that must not (out of stack, out of memory).
  Error(ErrorKind kind, const std::string* lasting_text) noexcept
      : kind_(kind == ErrorKind::kNone ? ErrorKind::kUnknown : kind), lasting_(lasting_text) {}

  // True when this value carries a failure: `if (err) return err;`.
  explicit operator bool() const { return kind_ != ErrorKind::kNone; }
  bool Empty() const { return kind_ == ErrorKind::kNone; }
  ErrorKind Kind() const { return kind_; }
  bool Is(ErrorKind kind) const { return kind_ == kind; }
  const std::string& Text() const { return lasting_ != nullptr ? *lasting_ : text_; }
  // The SQLSTATE of a kServer error; empty for every other kind, or when the server sent none.
  std::string_view Code() const {
    return code_[0] == '\0' ? std::string_view() : std::string_view(code_.data(), code_.size());
  }

  friend bool operator==(const Error& a, const Error& b) {
    return a.kind_ == b.kind_ && a.code_ == b.code_ && a.Text() == b.Text();
  }
  friend Error ServerError(std::string_view sqlstate, std::string text);

 private:
  ErrorKind kind_ = ErrorKind::kNone;
  std::array<char, 5> code_{};
  std::string text_;
  const std::string* lasting_ = nullptr;
};

// One maker per kind, as in `return base::TimeoutError("sql: ...");`.
// clang-format off
inline Error NotFoundError(std::string t) { return Error(ErrorKind::kNotFound, std::move(t)); }
inline Error InvalidArgumentError(std::string t) { return Error(ErrorKind::kInvalidArgument, std::move(t)); }
inline Error ConnectionError(std::string t) { return Error(ErrorKind::kConnection, std::move(t)); }
inline Error TimeoutError(std::string t) { return Error(ErrorKind::kTimeout, std::move(t)); }
inline Error ProtocolError(std::string t) { return Error(ErrorKind::kProtocol, std::move(t)); }
inline Error UnsupportedError(std::string t) { return Error(ErrorKind::kUnsupported, std::move(t)); }
inline Error AuthenticationError(std::string t) { return Error(ErrorKind::kAuthentication, std::move(t)); }
inline Error TemplateError(std::string t) { return Error(ErrorKind::kTemplate, std::move(t)); }
inline Error InternalError(std::string t) { return Error(ErrorKind::kInternal, std::move(t)); }
// clang-format on
// A database server's error with its SQLSTATE, which is kept only when it has the five
// characters that a SQLSTATE has.
inline Error ServerError(std::string_view sqlstate, std::string text) {
  Error e(ErrorKind::kServer, std::move(text));
  if (sqlstate.size() == e.code_.size()) sqlstate.copy(e.code_.data(), e.code_.size());
  return e;
}

// The name of a kind, for test output and diagnostics ("not found", "server", ...).
std::string_view KindName(ErrorKind kind);

// A value together with the error of making it, as every function that can fail returns it:
// `auto [articles, err] = ArticlesForDay(...);`. [[nodiscard]] as a type, so that a call whose
// result is dropped fails the build whatever the function's declaration says. It is a
// std::pair (first: the value, second: the error) for everything that takes one.
template <class T>
struct [[nodiscard]] Result : std::pair<T, Error> {
  using std::pair<T, Error>::pair;
  Result() = default;
  Result(std::pair<T, Error> p) : std::pair<T, Error>(std::move(p)) {}  // NOLINT: a pair is one
};

}  // namespace base
