// The HTTP request and response as plain values. The server turns bytes into
// a Request and a Response back into bytes; everything above works on these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/headers.h"
#include "sync/signal.h"

namespace lib::http {

struct Request {
  std::string method;
  std::string target;     // the request target as sent
  std::string path;       // the path, percent-decoded
  std::string rawPath;    // the path as sent (still escaped)
  std::string rawQuery;   // after "?", without it
  unsigned version = 11;  // 10 or 11
  Headers headers;
  std::string body;            // at most the route's body limit plus one byte
  bool bodyTruncated = false;  // more body followed than was read
  bool tls = false;
  std::string remote;
  // Fires when the client is gone (a reset, a failed write) or the server
  // stops: nobody waits for the answer any more.
  sync::CancelToken cancel;
  // Fires also at the client's end of stream, after which it sends no more
  // but may still wait for the answer (RFC 9112 §9.6): for a handler that
  // holds its answer for a client that is there and can end the wait early.
  // Watched while the handler runs on a worker or waits.
  sync::CancelToken inputEnded;
  // The handler runs on a worker thread (its route offloads, or it asked for one).
  bool onWorker = false;

  std::string_view header(std::string_view name) const { return headers.get(name); }
  // The first value of a query parameter as url::parseQuery reads the query;
  // nullopt when absent.
  std::optional<std::string> query(std::string_view key) const;
  // The value of the first cookie of that name; nullopt when absent.
  std::optional<std::string> cookie(std::string_view name) const;
};

struct Response {
  int status = 200;
  Headers headers;
  // The body is either owned text or a view of bytes that outlive the response:
  // bytes of the program's lifetime (embedded files, prepared pages), or bytes
  // the response holds a share of (sharedOwner) until it is reset.
  std::string body;
  std::string_view sharedBody;
  std::shared_ptr<const void> sharedOwner;
  bool useShared = false;
  // When not -1, a sealed memory file that holds the shared body's bytes from
  // bodyFileOffset on: the server sends the body from it with sendfile, so the
  // kernel takes the file's pages instead of copying the bytes.
  int bodyFile = -1;
  std::uint64_t bodyFileOffset = 0;
  // Close the connection without any answer.
  bool abandon = false;
  // Set by a handler on an I/O thread that cannot answer from memory: the
  // server drops this response and runs the handler again on a worker thread.
  bool toWorker = false;
  // Set by a handler that must wait for work another request is doing (a
  // shared set-up): the server drops this response, holds no thread while it
  // waits, and runs the handler again from the start, on the thread it runs
  // on, once the signal has fired. The client going away ends the wait.
  std::optional<sync::Signal> resumeOn;

  void setBody(std::string b) {
    body = std::move(b);
    useShared = false;
    sharedOwner.reset();
    bodyFile = -1;
  }
  // Bytes that live as long as the program.
  void setSharedBody(std::string_view b) {
    sharedBody = b;
    sharedOwner.reset();
    useShared = true;
    bodyFile = -1;
  }
  // Bytes kept alive by the response's share of them.
  void setSharedBody(std::shared_ptr<const std::string> b) {
    sharedBody = b ? std::string_view(*b) : std::string_view();
    sharedOwner = std::move(b);
    useShared = true;
    bodyFile = -1;
  }
  std::string_view bodyView() const { return useShared ? sharedBody : std::string_view(body); }
};

using Handler = std::function<void(Request&, Response&)>;

// What the server needs to know about a request's route once its header is read.
struct RouteTraits {
  std::size_t bodyLimit = 0;  // body bytes handed to the handler (plus one to show more followed)
  bool offload = false;       // run the handler on a worker thread, not on an I/O thread
  // Which workers run it: 0 the general pool; n the pool of its own that
  // ServerOptions::pools[n-1] sizes, so that handlers waiting on one outside
  // service never hold up those of another, nor the rest.
  unsigned pool = 0;
};

// The reason phrase of a status code ("OK", "Not Found", ...).
std::string_view statusText(int status);

}  // namespace lib::http
