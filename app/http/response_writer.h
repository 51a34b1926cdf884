// A Response turned into the bytes of its answer: the status line and header
// fields in one buffer, the body as a view to send behind it. A pure function
// of its inputs, so that the exact bytes can be checked without a socket.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "http/message.h"

namespace lib::http {

// What the writer needs to know of the request and the connection.
struct AnswerContext {
  bool headRequest = false;  // a HEAD request: the length is told, no body bytes follow
  unsigned version = 11;     // an HTTP/1.0 client is told when the connection stays open
  bool keepAlive = true;     // the connection may stay open after this answer
};

struct WrittenHead {
  std::string_view body;  // the bytes to send after the head (empty when none may follow)
  bool close = false;     // the connection closes after the answer (also when the response asks to)
};

// Writes the head of res into out (replacing what it held). The writer keeps
// the connection's framing safe whatever the handler set: it drops header
// fields with an invalid name, a Transfer-Encoding, a Content-Length that does
// not match the body, and any Connection field when it writes its own; it
// turns CR and LF inside values into blanks; it adds Date (unless given) and
// Content-Length (unless the status or a HEAD answer without body rules it
// out). A status outside 100..999 is answered as 500.
WrittenHead writeResponseHead(const Response& res, const AnswerContext& ctx, std::string_view date, std::string& out);

// IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
inline constexpr std::size_t kDateLength = 29;
void formatDate(std::time_t t, char out[kDateLength]);

// The Date text of the current second, formatted once per second. One per
// I/O thread: it is not shared between threads.
class DateCache {
 public:
  std::string_view now();

 private:
  std::time_t second_ = -1;
  char text_[kDateLength] = {};
};

// Interim answers the server sends by itself (no body, no fields).
inline constexpr std::string_view kContinueAnswer = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace lib::http
