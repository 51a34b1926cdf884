// The HTTP request and response as plain values. The server layer turns bytes
// into a Request and a Response back into bytes; everything above works on these.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lib::http {

struct Field {
  std::string name;
  std::string value;
};

// Header fields in order, repeated names kept; names compare without regard to
// ASCII letter case. Emptied lists keep their fields' storage for the next
// request of a connection, so that a steady connection does not allocate for
// its headers; reset() gives it back.
class Headers {
 public:
  Headers() = default;
  Headers(const Headers& o) : fields_(o.begin(), o.end()), used_(o.used_), large_(o.large_) {}
  Headers& operator=(const Headers& o) {
    if (this != &o) {
      fields_.assign(o.begin(), o.end());
      used_ = o.used_;
      large_ = o.large_;
    }
    return *this;
  }
  Headers(Headers&& o) noexcept : fields_(std::move(o.fields_)), used_(o.used_), large_(o.large_) { o.release(); }
  Headers& operator=(Headers&& o) noexcept {
    fields_ = std::move(o.fields_);
    used_ = o.used_;
    large_ = o.large_;
    o.release();
    return *this;
  }

  // The first value of the name, or empty.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;
  std::vector<std::string_view> values(std::string_view name) const;
  // Appends a field; earlier fields of the same name stay.
  void add(std::string_view name, std::string_view value);
  // Replaces every field of the name by one (at the place of the first).
  void set(std::string_view name, std::string_view value);
  void remove(std::string_view name);

  using const_iterator = std::vector<Field>::const_iterator;
  const_iterator begin() const { return fields_.cbegin(); }
  const_iterator end() const { return fields_.cbegin() + static_cast<std::ptrdiff_t>(used_); }
  std::size_t size() const { return used_; }
  bool empty() const { return used_ == 0; }
  // Empties the list; the fields' storage stays for reuse.
  void clear() { used_ = 0; }
  // Empties the list and gives its storage back when it holds room for more
  // than keep fields, or when a field held more than kKeepFieldText bytes.
  void reset(std::size_t keep) {
    if (fields_.size() > keep || large_) release();
    else used_ = 0;
  }
  static constexpr std::size_t kKeepFieldText = 4096;
  // Empties the list and gives all of its storage back.
  void release() {
    std::vector<Field>().swap(fields_);
    used_ = 0;
    large_ = false;
  }
  // Bytes held for field text beyond the fields themselves.
  std::size_t heldBytes() const;

 private:
  Field& append();
  // Removes the fields of the name at from and after.
  void dropFrom(std::size_t from, std::string_view name);

  std::vector<Field> fields_;  // fields_[used_..] are spare, kept for their storage
  std::size_t used_ = 0;
  bool large_ = false;  // a field's text went past kKeepFieldText
};

bool equalsIgnoreCase(std::string_view a, std::string_view b);
// The text without blanks and tabs at both ends (optional white space of HTTP).
std::string_view trimOWS(std::string_view s);
// The value of a hexadecimal digit, -1 for any other character.
int hexValue(char c);

// A one-shot signal: it fires once, and every callback runs once.
class Signal {
 public:
  Signal();
  bool fired() const;
  // Runs fn once when the signal fires, at once if it already has.
  // The returned id removes the callback again; after removeCallback returns,
  // fn is not running and will not run.
  std::uint64_t onFire(std::function<void()> fn) const;
  void removeCallback(std::uint64_t id) const;
  // Fires: every registered callback runs once, on the calling thread.
  void fire() const;
  // Waits until the signal fires or the time has passed; true when it fired.
  bool waitFor(std::chrono::milliseconds timeout) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Fires when the client of a request goes away while its handler runs.
class CancelToken : public Signal {
 public:
  bool cancelled() const { return fired(); }
  std::uint64_t onCancel(std::function<void()> fn) const { return onFire(std::move(fn)); }
  void cancel() const { fire(); }
};

// Blocks until ended fires or cancel does; true when ended fired.
bool waitForEither(const Signal& ended, const CancelToken& cancel);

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
  CancelToken cancel;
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
  std::optional<Signal> resumeOn;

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

// Percent-decoding of a path: nullopt for a malformed escape.
std::optional<std::string> unescapePath(std::string_view s);
// Escaping of a path for a Location header or a link (keeps "/" and unreserved bytes).
std::string escapePath(std::string_view s);
// A raw (still escaped) path made safe for a Location field: its percent
// escapes stay, and every other byte outside the path's allowed set is escaped,
// so that a backslash or a control byte cannot lead the browser to another host.
std::string escapeRawPath(std::string_view raw);
// Query component decoding ("+" is a blank): nullopt for a malformed escape.
std::optional<std::string> unescapeQuery(std::string_view s);
// Form encoding of one component: unreserved bytes kept, blank as "+", the rest %XX.
std::string escapeQuery(std::string_view s);

// The clean form of a path: one slash between segments, "." and ".." resolved,
// the trailing slash kept when there was one. "" becomes "/".
std::string cleanPath(std::string_view p);
// True when cleanPath(p) == p, found without building the clean form.
bool isCleanPath(std::string_view p);

// Text escaped for HTML: & < > " ' as &amp; &lt; &gt; &#34; &#39;.
std::string htmlEscape(std::string_view s);
// Text escaped for an HTML attribute value in double quotes: & " < > as
// &amp; &quot; &lt; &gt;; a single quote stays.
std::string htmlAttr(std::string_view v);

// Plain-text error answer: status, "Content-Type: text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", body text plus line feed.
void error(Response& res, int status, std::string_view text);

}  // namespace lib::http
