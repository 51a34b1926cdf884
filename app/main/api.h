// The JSON API's wire conventions: writing answers and reading bodies.
#pragma once

#include <functional>
#include <string_view>

#include "http/message.h"
#include "lib/error.h"
#include "lib/json.h"

namespace trellios {

// The content type of every JSON answer.
inline constexpr std::string_view kJSONType = "application/json; charset=utf-8";

// The error text of a PUT /api/apps whose If-Match names an older list.
inline constexpr std::string_view kAppsChanged = "Die App-Liste wurde inzwischen anderswo geändert.";

// The error text of a PUT /api/settings whose If-Match names an older record.
inline constexpr std::string_view kSettingsChanged = "Die Einstellungen wurden inzwischen anderswo geändert.";

// The most body bytes decode reads.
inline constexpr std::size_t kBodyLimit = 65536;

// Sends code with the value written by fill as compact JSON and a line feed,
// with "Content-Type: application/json; charset=utf-8".
void writeJSON(lib::http::Response& res, int code, const std::function<void(lib::json::Writer&)>& fill);
// Sends code with the object {"error": text}.
void writeError(lib::http::Response& res, int code, std::string_view text);

// Reads the first JSON value of the body (at most kBodyLimit bytes) and hands
// it to into. Errors: empty body, syntax, the value's shape (from into), or a
// value that does not end within the limit.
lib::Status decode(const lib::http::Request& req, const std::function<lib::Status(const lib::json::Value&)>& into);

}  // namespace trellios
