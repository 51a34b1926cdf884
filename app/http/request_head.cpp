#include <utility>  // before the Boost headers (see the stack notes)

#include "http/request_head.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <optional>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "lib/log.h"
#include "lib/text.h"

namespace lib::http {

namespace {

namespace bhttp = boost::beast::http;
using boost::system::error_code;

bool startsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A Host field value (RFC 9112 §3.2, RFC 3986 §3.2.2): a bracketed IP literal
// or a registered name (unreserved, sub-delims, percent escapes), then an
// optional ":" and digits. Empty is allowed.
bool validHost(std::string_view v) {
  std::size_t i = 0;
  if (!v.empty() && v.front() == '[') {
    const auto close = v.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : v.substr(1, close - 1))
      if (!isHexDigit(c) && c != ':' && c != '.' && c != 'v' && c != 'V') return false;
    i = close + 1;
  } else {
    for (; i < v.size() && v[i] != ':'; ++i) {
      const char c = v[i];
      const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                         std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
      if (plain) continue;
      if (c == '%' && i + 2 < v.size() && isHexDigit(v[i + 1]) && isHexDigit(v[i + 2])) {
        i += 2;
        continue;
      }
      return false;
    }
  }
  if (i == v.size()) return true;
  if (v[i] != ':') return false;
  for (char c : v.substr(i + 1))
    if (c < '0' || c > '9') return false;
  return true;
}

// A line feed not preceded by a carriage return.
bool hasBareLineFeed(std::string_view s) {
  for (std::size_t at = s.find('\n'); at != std::string_view::npos; at = s.find('\n', at + 1))
    if (at == 0 || s[at - 1] != '\r') return true;
  return false;
}

// The version of a complete request line ("... HTTP/1.1\r\n"): the
// positions of its two digits, or npos for a line of another shape (the
// parser then refuses it).
std::pair<std::size_t, std::size_t> versionDigits(std::string_view line) {
  constexpr std::size_t npos = std::string_view::npos;
  if (!line.ends_with("\r\n")) return {npos, npos};
  line.remove_suffix(2);
  if (line.size() < 9) return {npos, npos};
  const std::size_t at = line.size() - 8;
  const std::string_view v = line.substr(at);
  if (line[at - 1] != ' ' || !v.starts_with("HTTP/") || v[6] != '.' || v[5] < '0' || v[5] > '9' || v[7] < '0' ||
      v[7] > '9')
    return {npos, npos};
  return {at + 5, at + 7};
}

// Splits the target into path, raw path and query; false for a target the
// server cannot serve.
bool parseTarget(Request& req, bool& star) {
  std::string_view t = req.target;
  if (t == "*") {
    if (req.method != "OPTIONS") return false;
    star = true;
    req.path.assign(1, '*');  // a single char, not a C string: GCC 12 misreads the latter in release builds
    req.rawPath.assign(1, '*');
    return true;
  }
  std::string_view pathAndQuery;
  if (!t.empty() && t.front() == '/') {
    pathAndQuery = t;
  } else {
    std::size_t skip = 0;
    if (startsWithIgnoreCase(t, "http://")) skip = 7;
    else if (startsWithIgnoreCase(t, "https://")) skip = 8;
    else return false;
    std::string_view rest = t.substr(skip);
    auto end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    if (authority.empty()) return false;
    if (end != std::string_view::npos) pathAndQuery = rest.substr(end);
    req.headers.set("Host", std::string(authority));  // the target's authority wins over the Host field
  }
  auto q = pathAndQuery.find('?');
  std::string_view rawPath = pathAndQuery.substr(0, q);
  if (q != std::string_view::npos) req.rawQuery.assign(pathAndQuery.substr(q + 1));
  if (rawPath.empty()) rawPath = "/";
  req.rawPath.assign(rawPath);
  if (rawPath.find('%') == std::string_view::npos) {
    req.path.assign(rawPath);
    return true;
  }
  auto decoded = text::unescapePath(rawPath);
  if (!decoded) return false;
  req.path = std::move(*decoded);
  return true;
}

// Beast's message grammar, the fields stored straight into the Request and
// the body bytes handed to a sink.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  struct Sink {
    virtual ~Sink() = default;
    virtual std::size_t body(std::string_view bytes, error_code& ec) = 0;
  };

  RequestParser(Request& req, Sink& sink, std::size_t fieldLimit) : req_(req), sink_(sink), fieldLimit_(fieldLimit) {}

  int hostCount = 0;
  bool unsupportedEncoding = false;
  bool chunked = false;  // a Transfer-Encoding field was given

 private:
  void on_request_impl(bhttp::verb, boost::beast::string_view method, boost::beast::string_view target, int version,
                       error_code&) override {
    req_.method.assign(method.data(), method.size());
    req_.target.assign(target.data(), target.size());
    req_.version = static_cast<unsigned>(version);
  }

  void on_response_impl(int, boost::beast::string_view, int, error_code& ec) override { ec = bhttp::error::bad_method; }

  void on_field_impl(bhttp::field f, boost::beast::string_view name, boost::beast::string_view value,
                     error_code& ec) override {
    if (is_header_done()) return;  // trailer fields of a chunked body are not kept
    std::string_view v(value.data(), value.size());
    if (f == bhttp::field::transfer_encoding && !equalsIgnoreCase(trimOWS(v), "chunked")) {
      unsupportedEncoding = true;
      ec = bhttp::error::bad_transfer_encoding;
      return;
    }
    // Each field costs its bytes and a little more; their number is bounded, so
    // that many tiny fields cannot cost a multiple of the header's size.
    if (req_.headers.size() >= fieldLimit_) {
      ec = bhttp::error::header_limit;
      return;
    }
    if (f == bhttp::field::transfer_encoding) chunked = true;
    if (f == bhttp::field::host) ++hostCount;
    req_.headers.add(std::string_view(name.data(), name.size()), v);
  }

  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}

  std::size_t on_body_impl(boost::beast::string_view body, error_code& ec) override {
    return sink_.body(std::string_view(body.data(), body.size()), ec);
  }

  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view extensions, error_code& ec) override {
    // Extensions mean nothing here; they are only bounded.
    if (extensions.size() > kLongestChunkExtensions) ec = bhttp::error::bad_chunk_extension;
  }

  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code& ec) override {
    return sink_.body(std::string_view(body.data(), body.size()), ec);
  }

  void on_finish_impl(error_code&) override {}

  Request& req_;
  Sink& sink_;
  std::size_t fieldLimit_;
};

}  // namespace

std::expected<AcceptedHead, Refusal> checkHead(const ParsedHead& parsed, Request& req) {
  AcceptedHead head;
  head.headRequest = req.method == "HEAD";
  head.keepAlive = parsed.keepAlive;
  // HTTP/1.0 knows no Transfer-Encoding: such framing may be read differently
  // by a proxy in front, so the connection ends after the answer.
  if (req.version < 11 && parsed.transferEncoding) head.keepAlive = false;
  if ((req.version >= 11 && parsed.hostFields == 0) || parsed.hostFields > 1 || !parseTarget(req, head.optionsStar))
    return std::unexpected(Refusal{400});
  if ((parsed.hostFields > 0 || req.headers.has("Host")) && !validHost(req.headers.get("Host")))
    return std::unexpected(Refusal{400});
  if (auto expect = req.headers.get("Expect"); !expect.empty()) {
    if (!equalsIgnoreCase(trimOWS(expect), "100-continue")) return std::unexpected(Refusal{417});
    // An HTTP/1.0 client cannot know the interim answer: the expectation is
    // ignored (RFC 9110 §10.1.1).
    head.expectContinue = req.version >= 11;
  }
  return head;
}

struct RequestReader::Impl final : RequestParser::Sink {
  explicit Impl(ReadLimits l) : limits(l) {}

  // Body bytes from the parser: kept up to the limit, the rest counted
  // against the discard budget.
  std::size_t body(std::string_view bytes, error_code& ec) override {
    std::string& kept = req->body;
    std::size_t take = std::min(keep - kept.size(), bytes.size());
    kept.append(bytes.data(), take);
    std::size_t rest = bytes.size() - take;
    if (stopAtKeep && kept.size() == keep) {
      // The declared length is past what may be skipped: stop reading here,
      // also when more came in the same read.
      req->bodyTruncated = true;
      tooBig = true;
      ec = bhttp::error::body_limit;
    } else if (rest > 0) {
      req->bodyTruncated = true;
      discarded = saturatingAdd(discarded, rest);
      if (discarded > limits.discardLimit) {
        tooBig = true;
        ec = bhttp::error::body_limit;
      }
    }
    return bytes.size();
  }

  // A fresh parser for the request.
  void restart() {
    parser.emplace(*req, static_cast<RequestParser::Sink&>(*this), limits.fieldLimit);
    parser->header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(limits.headerLimit, std::numeric_limits<std::uint32_t>::max())));
    parser->body_limit(std::numeric_limits<std::uint64_t>::max());  // the budget is kept here
  }

  ReadLimits limits;
  Request* req = nullptr;
  std::optional<RequestParser> parser;
  AcceptedHead head;
  bool lineSeen = false;  // the request line's version was looked at
  bool started = false;   // a byte other than an empty line's went to the parser
  std::string line;       // a request line of HTTP/1.x for x past 1, rewritten as 1.1
  bool headerDone = false;
  std::size_t headerBytes = 0;  // taken by the parser so far, before the header's end
  std::size_t keep = 0;         // body bytes kept: the route's limit plus one
  std::size_t discarded = 0;    // body bytes skipped past that
  std::size_t bodyWire = 0;     // bytes taken since the head: content and framing
  bool stopAtKeep = false;      // the declared length is past the discard budget
  bool tooBig = false;          // reading stopped before the body's end
};

RequestReader::RequestReader(ReadLimits limits) : impl_(std::make_unique<Impl>(limits)) {}

RequestReader::~RequestReader() = default;

void RequestReader::begin(Request& req) {
  Impl& m = *impl_;
  m.req = &req;
  m.restart();
  m.head = {};
  m.lineSeen = false;
  m.started = false;
  m.headerDone = false;
  m.headerBytes = 0;
  m.keep = 0;
  m.discarded = 0;
  m.bodyWire = 0;
  m.stopAtKeep = false;
  m.tooBig = false;
}

RequestReader::Step RequestReader::feed(std::string_view bytes) {
  Impl& m = *impl_;
  RequestParser* p = &*m.parser;
  std::size_t total = 0;
  auto refuse = [&](int status) { return Step{Event::Refused, total, status}; };
  if (!m.started) {
    // Empty lines before the request line are skipped (RFC 9112 §2.2), also
    // a CRLF a client sent behind a body; they count against the head's limit.
    std::size_t blank = 0;
    while (blank < bytes.size() && (bytes[blank] == '\r' || bytes[blank] == '\n')) ++blank;
    bytes.remove_prefix(blank);
    total += blank;
    m.headerBytes += blank;
    if (m.headerBytes >= m.limits.headerLimit) return refuse(431);
    if (!bytes.empty()) m.started = true;
  }
  for (;;) {
    if (bytes.empty()) return {Event::NeedMore, total, 0};
    error_code ec;
    std::size_t used = 0;
    try {
      used = p->put(boost::asio::const_buffer(bytes.data(), bytes.size()), ec);
    } catch (const std::exception& e) {
      // Beast 1.74 throws on a single field of 64 KiB or more.
      log::printf("http: Anfrage von {} nicht lesbar: {}", m.req->remote, e.what());
      return refuse(400);
    } catch (...) {
      return refuse(400);
    }
    bytes.remove_prefix(used);
    total += used;
    if (!m.headerDone) {
      m.headerBytes += used;
    } else if ((m.bodyWire = saturatingAdd(m.bodyWire, used)) > saturatingAdd(m.keep, m.limits.discardLimit)) {
      // Content and framing past what the route keeps and the budget skips.
      m.req->bodyTruncated = true;
      m.tooBig = true;
      return {Event::Done, total, 0};
    }

    if (ec == bhttp::error::need_more) {
      if (!m.headerDone) {
        // The parser may take in complete fields before the header's end: the
        // limit counts what it took and what waits.
        if (saturatingAdd(m.headerBytes, bytes.size()) >= m.limits.headerLimit) return refuse(431);
        return {Event::NeedMore, total, 0};
      }
      // Body content is always taken: what is left waits for the end of a
      // chunk line (or of the trailer), which is bounded and ended by CRLF
      // alone; at a bare LF the parser would wait for ever.
      if (!bytes.empty() && (bytes.size() > kLongestChunkLine || hasBareLineFeed(bytes))) return refuse(400);
      return {Event::NeedMore, total, 0};
    }
    if (ec == bhttp::error::bad_version && !m.headerDone && !m.lineSeen) {
      // Any HTTP/1.x is read as HTTP/1.1 (RFC 9110 §2.5), which the parser
      // refuses past 1.1; another major version is not served. The parser
      // refuses the version having taken nothing of the line: a fresh one
      // reads it, once it is whole, as HTTP/1.1.
      const auto nl = bytes.find('\n');
      if (nl == std::string_view::npos) {
        // The version's digits came before the line's end: wait for it.
        if (bytes.size() >= m.limits.headerLimit) return refuse(431);
        m.restart();
        return {Event::NeedMore, total, 0};
      }
      m.lineSeen = true;
      const std::string_view line = bytes.substr(0, nl + 1);
      const auto [major, minor] = versionDigits(line);
      if (major == std::string_view::npos) return refuse(400);
      if (line[major] != '1') return refuse(505);
      if (line[minor] <= '1') return refuse(400);
      m.line.assign(line);
      m.line[minor] = '1';
      m.restart();
      p = &*m.parser;
      error_code lineError;
      std::size_t taken = 0;
      try {
        taken = m.parser->put(boost::asio::const_buffer(m.line.data(), m.line.size()), lineError);
      } catch (...) {
        return refuse(400);
      }
      if (taken != m.line.size() || (lineError && lineError != bhttp::error::need_more)) return refuse(400);
      bytes.remove_prefix(taken);
      total += taken;
      m.headerBytes += taken;
      continue;
    }
    if (ec == bhttp::error::body_limit && m.tooBig) return {Event::Done, total, 0};
    if (ec) {
      if (p->unsupportedEncoding) return refuse(501);
      if (ec == bhttp::error::header_limit) return refuse(431);
      return refuse(400);
    }
    if (!m.headerDone && p->is_header_done()) {
      m.headerDone = true;
      if (m.headerBytes > m.limits.headerLimit) return refuse(431);
      auto accepted = checkHead(ParsedHead{p->keep_alive(), p->hostCount, p->chunked}, *m.req);
      if (!accepted) return refuse(accepted.error().status);
      m.head = *accepted;
      p->eager(true);
      return {Event::Head, total, 0};
    }
    if (p->is_done()) return {Event::Done, total, 0};
  }
}

const AcceptedHead& RequestReader::head() const { return impl_->head; }

void RequestReader::setBodyLimit(std::size_t limit) {
  Impl& m = *impl_;
  m.keep = saturatingAdd(limit, 1);
  if (m.parser->is_done()) return;
  if (auto cl = m.parser->content_length()) {
    // The body's storage grows with the bytes that come, not by what the
    // head says is coming.
    if (*cl > m.keep && *cl - m.keep > m.limits.discardLimit) m.stopAtKeep = true;
  }
}

bool RequestReader::complete() const { return impl_->parser->is_done(); }

bool RequestReader::headerDone() const { return impl_->headerDone; }

bool RequestReader::blankOnly() const { return !impl_->started; }

std::optional<std::uint64_t> RequestReader::declaredLength() const {
  if (!impl_->headerDone) return std::nullopt;
  const auto length = impl_->parser->content_length();
  if (!length) return std::nullopt;
  return *length;
}

bool RequestReader::stoppedEarly() const { return impl_->tooBig; }

}  // namespace lib::http
