// Errors as values: a message as the system speaks it, and the cause it wraps.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace lib {

struct Error {
  std::string message;  // the whole text: context, ": ", cause (when there is one)
  std::string cause;    // the text of the underlying error, empty when there is none

  // An error with no cause.
  static Error make(std::string text) { return Error{std::move(text), {}}; }
  // "context: cause", keeping the cause's text.
  static Error wrap(std::string_view context, std::string_view causeText) {
    std::string m(context);
    m += ": ";
    m += causeText;
    return Error{std::move(m), std::string(causeText)};
  }
  static Error wrap(std::string_view context, const Error& cause) { return wrap(context, cause.message); }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error::make(std::move(text))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace lib
