/*
 * Gives HTTP messages their working parts: a reusable list of header fields, a one-shot signal
 * that crosses threads, look-ups of query values and cookies, and the escaping of paths, queries
 * and HTML. A header list counts its live fields in used_ and leaves dropped ones behind them as
 * spares, so lookups stop at used_ and not at the vector's end. Copies of a Signal share one
 * State, whose mutex orders registering, firing and removing callbacks; the blocking waits are
 * built on that and must remove their callback before their locals go. The escapers work byte by
 * byte in one pass and share the hex helpers.
 */
#include "lib/http.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "lib/path.h"
#include "lib/url.h"

namespace lib::http {

namespace {

// Works on the ASCII range alone, so the locale plays no part and bytes from 0x80 up stay as they
// are.
char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// One pass, and a decoded byte is not looked at again: "%2541" becomes "%41", and "%2B" stays a
// plus even when plusIsSpace is set. "%00" yields a real zero byte, so the result may hold one in
// its middle.
std::optional<std::string> unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Two more characters must follow: "%4" has size 2, so 0 + 2 >= 2 rejects it, while "%41"
      // has size 3 and passes.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// The byte must come in unsigned: with a negative char, c >> 4 would index outside digits. 0xE4
// gives 14 and 4, hence "%E4".
void appendHex(std::string& out, unsigned char c) {
  static const char digits[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(digits[c >> 4]);
  out.push_back(digits[c & 15]);
}

}  // namespace

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  return true;
}

// ---- Headers -------------------------------------------------------------

std::string_view Headers::get(std::string_view name) const {
  // The view points into the list's own storage, so it holds only until the list is changed or
  // destroyed. A field with an empty value looks the same as an absent one here; has() tells them
  // apart.
  for (auto f = begin(); f != end(); ++f)
    if (equalsIgnoreCase(f->name, name)) return f->value;
  return {};
}

bool Headers::has(std::string_view name) const {
  return std::any_of(begin(), end(), [&](const Field& f) { return equalsIgnoreCase(f.name, name); });
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (auto f = begin(); f != end(); ++f)
    if (equalsIgnoreCase(f->name, name)) out.push_back(f->value);
  return out;
}

// Takes the first spare if there is one and grows the vector otherwise. A spare still holds its
// old name and value, so the caller must assign both; the reference lasts until the vector grows
// again.
Field& Headers::append() {
  if (used_ == fields_.size()) fields_.emplace_back();
  return fields_[used_++];
}

void Headers::add(std::string_view name, std::string_view value) {
  Field& f = append();
  f.name.assign(name);
  f.value.assign(value);
  // Stays set when the field is later removed or the list cleared, because the spare still holds
  // the big buffer; release() resets it.
  if (name.size() + value.size() > kKeepFieldText) large_ = true;
}

void Headers::set(std::string_view name, std::string_view value) {
  auto used = fields_.begin() + static_cast<std::ptrdiff_t>(used_);
  auto first = std::find_if(fields_.begin(), used, [&](const Field& f) { return equalsIgnoreCase(f.name, name); });
  if (first == used) {
    add(name, value);
    return;
  }
  // The field keeps its place and the spelling of its name; only the value changes. Later fields
  // of the name are then dropped, starting one past this one so that it survives.
  first->value.assign(value);
  if (value.size() > kKeepFieldText) large_ = true;
  dropFrom(static_cast<std::size_t>(first - fields_.begin()) + 1, name);
}

void Headers::remove(std::string_view name) { dropFrom(0, name); }

void Headers::dropFrom(std::size_t from, std::string_view name) {
  // The fields that stay keep their order; the dropped ones move behind them
  // and stay as spares (swapped, so no text is copied and nothing allocated).
  std::size_t kept = from;
  // With A, X, B, X and the name X, kept stops at 1, B is swapped from 2 to 1, and used_ ends at
  // 2: A, B live, both X behind them as spares.
  for (std::size_t i = from; i < used_; ++i) {
    if (equalsIgnoreCase(fields_[i].name, name)) continue;
    if (i != kept) std::swap(fields_[i], fields_[kept]);
    ++kept;
  }
  used_ = kept;
}

std::size_t Headers::heldBytes() const {
  std::size_t n = 0;
  // Walks the whole vector, spares included, since their buffers are held too. Capacities up to 15
  // count as text kept inside the string object itself.
  for (const auto& f : fields_) {
    if (f.name.capacity() > 15) n += f.name.capacity();
    if (f.value.capacity() > 15) n += f.value.capacity();
  }
  return n;
}

// ---- Signal --------------------------------------------------------------

struct Signal::State {
  // Guards everything below; fired is atomic as well, so that fired() can read it without the
  // lock.
  std::mutex mu;
  std::condition_variable done;
  std::atomic<bool> fired{false};
  // Ids start at 1 because 0 means "nothing registered" to removeCallback and "none running" in
  // running.
  std::uint64_t nextId = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t running = 0;  // id of the callback being run, 0 when none
  std::thread::id runner;
};

Signal::Signal() : state_(std::make_shared<State>()) {}

bool Signal::fired() const { return state_->fired.load(std::memory_order_acquire); }

std::uint64_t Signal::onFire(std::function<void()> fn) const {
  std::unique_lock lock(state_->mu);
  // Checked under the mutex that fire() holds while it sets the flag, so a callback is either in
  // the map before the firing or sees fired here; none slips between. The lock is let go before fn
  // runs, so fn may use the signal itself.
  if (state_->fired.load()) {
    lock.unlock();
    fn();
    return 0;
  }
  auto id = state_->nextId++;
  state_->callbacks.emplace(id, std::move(fn));
  return id;
}

// Afterwards the caller may destroy what the callback refers to. If the callback is running on
// another thread this blocks until it ends, so hold no lock here that the callback needs. A
// callback that removes itself returns at once, as waiting would never end.
void Signal::removeCallback(std::uint64_t id) const {
  if (id == 0) return;
  std::unique_lock lock(state_->mu);
  state_->callbacks.erase(id);
  // Wait for a callback that is running right now, unless it is this thread's own.
  state_->done.wait(lock, [&] { return state_->running != id || state_->runner == std::this_thread::get_id(); });
}

void Signal::fire() const {
  std::unique_lock lock(state_->mu);
  // The first call alone runs the callbacks; a later or concurrent one returns at once, perhaps
  // while they are still running.
  if (state_->fired.exchange(true)) return;
  while (!state_->callbacks.empty()) {
    auto it = state_->callbacks.begin();
    auto id = it->first;
    auto fn = std::move(it->second);
    // Taken out of the map and marked as running under the same lock, so removeCallback finds the
    // callback either still waiting or in progress. The map is ordered by id, so callbacks run in
    // the order they were registered.
    state_->callbacks.erase(it);
    state_->running = id;
    state_->runner = std::this_thread::get_id();
    // Callbacks run unlocked, so they may call onFire or removeCallback on this signal without
    // deadlock. The map may change meanwhile, which is why each round starts again from begin().
    lock.unlock();
    fn();
    lock.lock();
    state_->running = 0;
    state_->done.notify_all();
  }
}

bool Signal::waitFor(std::chrono::milliseconds timeout) const {
  std::mutex m;
  std::condition_variable cv;
  bool fired = false;
  auto id = onFire([&] {
    std::lock_guard lock(m);
    fired = true;
    cv.notify_all();
  });
  {
    // The scope ends before removeCallback: that call may wait for the callback, and the callback
    // needs m.
    std::unique_lock lock(m);
    cv.wait_for(lock, timeout, [&] { return fired; });
  }
  // The callback refers to the locals here, so it must be finished or gone before they are. A
  // firing right after the timeout can still set fired before this returns, and then counts as
  // true.
  removeCallback(id);
  return fired;
}

bool waitForEither(const Signal& ended, const CancelToken& cancel) {
  std::mutex m;
  std::condition_variable cv;
  bool woken = false;
  auto wake = [&] {
    std::lock_guard lock(m);
    woken = true;
    cv.notify_all();
  };
  // If a signal has already fired, wake runs right here and the id is 0, which removeCallback
  // ignores. Both signals may call wake; the second call changes nothing.
  const auto onEnd = ended.onFire(wake);
  const auto onCancel = cancel.onCancel(wake);
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return woken; });
  }
  // After these, neither callback runs any more: the locals may go.
  ended.removeCallback(onEnd);
  cancel.removeCallback(onCancel);
  // Asks the signal itself, not which one woke the wait: when both have fired, ended wins, even if
  // cancel came first.
  return ended.fired();
}

// ---- Request -------------------------------------------------------------

std::optional<std::string> Request::query(std::string_view key) const {
  const url::Values values = url::parseQuery(rawQuery);
  auto it = values.find(std::string(key));
  if (it == values.end() || it->second.empty()) return std::nullopt;
  // Copied out, since values is a local that dies on return.
  return it->second.front();
}

// Goes through every Cookie field in order and compares names with case. From `a=1; b="x=y"`, b
// gives x=y: the first "=" splits, and one pair of surrounding quotes is removed. Parts without
// "=" are skipped, and "b=" gives an empty string, not nullopt.
std::optional<std::string> Request::cookie(std::string_view name) const {
  for (const auto& f : headers) {
    if (!equalsIgnoreCase(f.name, "Cookie")) continue;
    std::string_view line = f.value;
    while (!line.empty()) {
      auto semi = line.find(';');
      std::string_view part = trimOWS(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view{} : line.substr(semi + 1);
      if (part.empty()) continue;
      auto eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      if (trimOWS(part.substr(0, eq)) != name) continue;
      std::string_view v = trimOWS(part.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return std::nullopt;
}

// ---- helpers -------------------------------------------------------------

std::string_view statusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    // An unlisted code still gets a phrase that is not empty.
    default: return "Status";
  }
}

std::optional<std::string> unescapePath(std::string_view s) { return unescape(s, false); }
std::optional<std::string> unescapeQuery(std::string_view s) { return unescape(s, true); }

namespace {

// "%", "?", "#" and the backslash are not in the set, so a path containing them cannot start a
// query, a fragment or a false escape once escaped.
bool pathByte(unsigned char c) {
  return unreserved(c) || c == '/' || c == '$' || c == '&' || c == '+' || c == ',' || c == ':' || c == ';' ||
         c == '=' || c == '@' || c == '!' || c == '\'' || c == '(' || c == ')' || c == '*';
}

// Every byte outside the path's allowed set as %XX; with keepEscapes, a "%"
// that begins a valid escape stays as it is.
std::string escapePathBytes(std::string_view s, bool keepEscapes) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // For "a%20b%" with keepEscapes the first "%" stays and the last, with no digits after it,
    // becomes "%25". Without keepEscapes the result is "a%2520b%25".
    const bool escape =
        keepEscapes && c == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0;
    if (pathByte(c) || escape) out.push_back(static_cast<char>(c));
    else appendHex(out, c);
  }
  return out;
}

}  // namespace

std::string escapePath(std::string_view s) { return escapePathBytes(s, false); }

std::string escapeRawPath(std::string_view raw) { return escapePathBytes(raw, true); }

std::string escapeQuery(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (unreserved(c)) out.push_back(static_cast<char>(c));
    else if (c == ' ') out.push_back('+');
    else appendHex(out, c);
  }
  return out;
}

bool isCleanPath(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  // For "/a/b/" the segments are "a", "b" and an empty last one, which is accepted; in "/a//b" the
  // empty segment is followed by a slash and fails. at can reach p.size(), which find and substr
  // both allow.
  for (std::size_t at = 1;;) {
    const std::size_t slash = p.find('/', at);
    const std::string_view seg = p.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (slash == std::string_view::npos) return seg != "." && seg != "..";  // empty: the root or a trailing slash
    if (seg.empty() || seg == "." || seg == "..") return false;
    at = slash + 1;
  }
}

std::string cleanPath(std::string_view p) {
  if (isCleanPath(p)) return std::string(p);
  if (p.empty()) return "/";
  std::string out = p.front() == '/' ? path::clean(p) : path::clean(std::string(1, '/').append(p));
  // Puts the trailing slash back after cleaning; the root already ends in one and must not become
  // "//".
  if (p.back() == '/' && out != "/") out.push_back('/');
  return out;
}

namespace {

// One pass over s; an ampersand the pass wrote is not escaped again.
std::string escapeMarkup(std::string_view s, bool attribute) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += attribute ? "&quot;" : "&#34;"; break;
      case '\'':
        if (attribute) out.push_back(c);
        else out += "&#39;";
        break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string htmlEscape(std::string_view s) { return escapeMarkup(s, false); }

std::string htmlAttr(std::string_view v) { return escapeMarkup(v, true); }

void error(Response& res, int status, std::string_view text) {
  res.status = status;
  // A length set for an earlier body would not fit the new one. Other fields already in the
  // response stay.
  res.headers.remove("Content-Length");
  res.headers.set("Content-Type", "text/plain; charset=utf-8");
  res.headers.set("X-Content-Type-Options", "nosniff");
  std::string body(text);
  body.push_back('\n');
  res.setBody(std::move(body));
}

}  // namespace lib::http
