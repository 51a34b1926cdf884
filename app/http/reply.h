// The answers the server makes up itself: a request it refuses, a handler
// that failed, a route or method that does not exist, a precondition or range
// that does not hold. All of them look alike: plain text, one line.
#pragma once

#include <string_view>

#include "http/message.h"

namespace lib::http {

// status with "Content-Type: text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", and the text plus a line feed as body
// (any body and Content-Length set before are replaced).
void localReply(Response& res, int status, std::string_view text);
// The same with the status's own text: "400 Bad Request", "431 Request Header
// Fields Too Large", ...; "Unsupported transfer encoding" for 501.
void localReply(Response& res, int status);

}  // namespace lib::http
