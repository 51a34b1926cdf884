// Errors as values: a message as the system speaks it, the cause it wraps, and
// a kind for the few errors that callers branch on.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace lib {

// What a caller may need to tell apart without reading the message.
enum class ErrorKind {
  other,
  endOfInput,  // the input ended before a complete value (a truncated body)
  cancelled,   // the caller's request was cancelled (its client went away)
};

struct Error {
  std::string message;  // the whole text: context, ": ", cause (when there is one)
  std::string cause;    // the text of the underlying error, empty when there is none
  ErrorKind kind = ErrorKind::other;

  // An error with no cause.
  static Error make(std::string text, ErrorKind kind = ErrorKind::other) { return Error{std::move(text), {}, kind}; }
  // "context: cause", keeping the cause's text.
  static Error wrap(std::string_view context, std::string_view causeText, ErrorKind kind = ErrorKind::other) {
    std::string m(context);
    m += ": ";
    m += causeText;
    return Error{std::move(m), std::string(causeText), kind};
  }
  // "context: cause", keeping the cause's text and kind.
  static Error wrap(std::string_view context, const Error& cause) { return wrap(context, cause.message, cause.kind); }

  bool is(ErrorKind k) const { return kind == k; }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error::make(std::move(text))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// The text of an errno value ("No such file or directory"); safe on any thread.
std::string errnoText(int err);

}  // namespace lib
