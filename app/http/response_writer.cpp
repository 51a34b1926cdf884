/*
 * Builds the head of an HTTP/1.1 answer from a Response and picks the body bytes that follow it.
 * The handler's fields are copied in order, less those that would upset the framing, and Date,
 * Content-Length and Connection are added where needed. The head goes into the caller's buffer,
 * while the body is returned as a view, so the Response must stay unchanged until it is sent. The
 * date text comes from the caller; a small cache here can supply it, formatting again only when
 * the second changes.
 */
#include "http/response_writer.h"

#include <array>
#include <charconv>
#include <cstring>

namespace lib::http {

namespace {

// True when the comma separated list holds token (case-insensitive).
bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    auto comma = list.find(',');
    // Without a comma left, substr takes the whole rest. "keep-alive, Close" gives "keep-alive",
    // then " Close", which matches "close" once trimmed.
    if (equalsIgnoreCase(trimOWS(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[static_cast<std::size_t>(c)] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[static_cast<std::size_t>(c)] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

bool validFieldName(std::string_view name) {
  if (name.empty()) return false;
  // Unsigned, so that a byte past 127 indexes the table's upper half and not a negative position.
  for (unsigned char c : name)
    if (!kTokenChars[c]) return false;
  return true;
}

void appendNumber(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

WrittenHead writeResponseHead(const Response& res, const AnswerContext& ctx, std::string_view date, std::string& out) {
  out.clear();
  int status = res.status;
  // The status line needs three digits: 42 goes out as 500, and the body rule below then follows
  // 500.
  if (status < 100 || status > 999) status = 500;
  const bool bodyAllowed = !(status < 200 || status == 204 || status == 304);
  const std::string_view body = res.bodyView();

  bool close = !ctx.keepAlive;
  if (!close) {
    // A handler can ask for a close, but cannot keep open what the context closes.
    for (const auto& f : res.headers)
      if (equalsIgnoreCase(f.name, "Connection") && hasToken(f.value, "close")) close = true;
  }

  out += "HTTP/1.1 ";
  appendNumber(out, static_cast<std::uint64_t>(status));
  out += ' ';
  out += statusText(status);
  out += "\r\n";

  char lenBuf[24];
  auto lenEnd = std::to_chars(lenBuf, lenBuf + sizeof lenBuf, body.size()).ptr;
  const std::string_view length(lenBuf, static_cast<std::size_t>(lenEnd - lenBuf));
  // HTTP/1.0 closes by default: a connection that stays open must say so.
  const bool echoKeepAlive = !close && ctx.version < 11;

  bool hasDate = false;
  bool hasLength = false;
  for (const auto& f : res.headers) {
    const std::string_view name = f.name;
    if (!validFieldName(name)) continue;
    if (name.size() == 4 && equalsIgnoreCase(name, "Date")) {
      hasDate = true;
    } else if (name.size() == 14 && equalsIgnoreCase(name, "Content-Length")) {
      // A length that does not match the body would break the connection's
      // framing; a HEAD answer or one without a body may tell any length.
      if (hasLength || (!ctx.headRequest && bodyAllowed && trimOWS(f.value) != length)) continue;
      hasLength = true;
    } else if (name.size() == 10 && equalsIgnoreCase(name, "Connection")) {
      // The Connection line is written after the loop in these cases; copying the field too would
      // send it twice.
      if (close || echoKeepAlive) continue;
    } else if (name.size() == 17 && equalsIgnoreCase(name, "Transfer-Encoding")) {
      continue;  // answers always carry a length
    }
    out += name;
    out += ": ";
    std::size_t at = out.size();
    out += f.value;
    const std::string_view v = f.value;
    // A line break inside a value would end the field early and start another. Each such character
    // becomes a space, so "a\r\nb" is sent as "a  b".
    if (std::memchr(v.data(), '\r', v.size()) || std::memchr(v.data(), '\n', v.size())) {
      for (std::size_t i = at; i < out.size(); ++i)
        if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
    }
    out += "\r\n";
  }
  if (!hasDate) {
    out += "Date: ";
    out += date;
    out += "\r\n";
  }
  // An empty body under HEAD may only mean that the handler made none, so no length of 0 is
  // claimed.
  if (bodyAllowed && !hasLength && !(ctx.headRequest && body.empty())) {
    out += "Content-Length: ";
    out += length;
    out += "\r\n";
  }
  if (close) out += "Connection: close\r\n";
  else if (echoKeepAlive) out += "Connection: keep-alive\r\n";
  out += "\r\n";

  return {(bodyAllowed && !ctx.headRequest) ? body : std::string_view{}, close};
}

// Writes exactly 29 characters and no terminating zero. The names come from fixed tables, so the
// locale has no effect.
void formatDate(std::time_t t, char out[kDateLength]) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&t, &tm);
  auto two = [](char* p, int v) {
    p[0] = static_cast<char>('0' + v / 10 % 10);
    p[1] = static_cast<char>('0' + v % 10);
  };
  std::memcpy(out, kDays[tm.tm_wday], 3);
  out[3] = ',';
  out[4] = ' ';
  two(out + 5, tm.tm_mday);
  out[7] = ' ';
  std::memcpy(out + 8, kMonths[tm.tm_mon], 3);
  out[11] = ' ';
  int year = tm.tm_year + 1900;
  // The year is written as two pairs: 2025 gives 20, then 25.
  two(out + 12, year / 100);
  two(out + 14, year % 100);
  out[16] = ' ';
  two(out + 17, tm.tm_hour);
  out[19] = ':';
  two(out + 20, tm.tm_min);
  out[22] = ':';
  two(out + 23, tm.tm_sec);
  std::memcpy(out + 25, " GMT", 4);
}

std::string_view DateCache::now() {
  std::time_t t = std::time(nullptr);
  // Testing for a difference also follows a clock that is set back. The returned view shows the
  // cache's own buffer, which a later call may overwrite.
  if (t != second_) {
    second_ = t;
    formatDate(t, text_);
  }
  return {text_, sizeof text_};
}

}  // namespace lib::http
