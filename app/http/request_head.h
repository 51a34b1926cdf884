// Reading a request: Beast's message grammar fed from the connection's
// buffer, the fields stored straight into the Request, the checks a head must
// pass (Host, target, Expect, what HTTP/1.0 allows), and the body kept up to
// the route's limit while the rest is skipped within a budget. Knows nothing
// of sockets or time, so that every rule can be checked by feeding bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>

#include "http/message.h"

namespace lib::http {

// a + b, or the largest size when that does not fit: byte counts that a
// client drives must not wrap around.
inline std::size_t saturatingAdd(std::size_t a, std::size_t b) {
  return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}

// What the parser saw of a head before any check; method, target, version and
// fields are in the Request already.
struct ParsedHead {
  bool keepAlive = true;  // what the version and the Connection field ask for
  int hostFields = 0;
  bool transferEncoding = false;  // a Transfer-Encoding field was given (only "chunked" gets this far)
};

// A head that passed the checks: what the connection needs beside the Request.
struct AcceptedHead {
  bool keepAlive = true;        // false: the connection closes after the answer
  bool expectContinue = false;  // the client waits for "100 Continue" before it sends the body
  bool optionsStar = false;     // "OPTIONS *": the server answers by itself, no handler runs
  bool headRequest = false;
};

// A request the server answers by itself with this status. The connection
// always closes after such an answer: what follows on it cannot be trusted to
// start a request.
struct Refusal {
  int status = 400;
};

// Checks a parsed head and fills in the request's path, raw path and query;
// an absolute target's authority replaces the Host field.
std::expected<AcceptedHead, Refusal> checkHead(const ParsedHead& parsed, Request& req);

struct ReadLimits {
  std::size_t headerLimit = 1 << 20;  // bytes of the request line and header fields (over: 431)
  std::size_t fieldLimit = 256;       // header fields (over: 431)
  // Body bytes skipped past the route's limit before reading stops. The
  // framing of a chunked body (chunk lines, extensions, trailers) counts as
  // skipped: what a body costs on the wire is bounded, not just its content.
  std::size_t discardLimit = 256 << 10;
};

// A chunk's extensions (from the ";" on) longer than this are refused (400).
inline constexpr std::size_t kLongestChunkExtensions = 4 << 10;
// The most bytes of a chunked body that wait unparsed for a line's end: a
// chunk line with the longest extensions and room for its size and line ends,
// or the last chunk's line with the trailer fields. More is refused (400), so
// that a connection holds no more than this of a chunked body at any time. The
// connection's read buffer for a body holds at least this much.
inline constexpr std::size_t kLongestChunkLine = kLongestChunkExtensions + 64;

// One request at a time, from the bytes a connection has received.
class RequestReader {
 public:
  explicit RequestReader(ReadLimits limits);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  enum class Event {
    NeedMore,  // every byte that could be taken was taken; more must come
    Head,      // the head is complete and accepted: head(), then setBodyLimit()
    Done,      // the request is complete
    Refused,   // answer with status, then close
  };
  struct Step {
    Event event = Event::NeedMore;
    std::size_t used = 0;  // bytes taken from the front of what was fed
    int status = 0;        // for Refused
  };

  // Starts the next request, read into req (reset by the caller, alive until
  // the request is read).
  void begin(Request& req);
  // Takes in what it can of bytes: all bytes received and not yet taken.
  Step feed(std::string_view bytes);

  // After Head:
  const AcceptedHead& head() const;
  // Body bytes to keep: the route's limit plus one, so that a handler sees
  // that more followed; the rest is skipped up to the discard limit.
  void setBodyLimit(std::size_t limit);
  bool complete() const;  // no body follows, or all of it is read
  bool headerDone() const;
  // Nothing but empty lines was taken of the request so far.
  bool blankOnly() const;
  // After Head: the body's length as the head states it (nullopt when chunked).
  std::optional<std::uint64_t> declaredLength() const;
  // Reading stopped before the end of the body (past the discard budget):
  // the connection must close after the answer.
  bool stoppedEarly() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lib::http
