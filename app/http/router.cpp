#include "http/router.h"
#include "http/reply.h"
#include "lib/path.h"
#include "lib/text.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <vector>

namespace lib::http {

namespace {

// The length of the path separator at raw[i]: "/" or its escape "%2F" (which
// decodes to one); 0 when there is none.
std::size_t separatorAt(std::string_view raw, std::size_t i) {
  if (raw[i] == '/') return 1;
  if (raw[i] == '%' && i + 2 < raw.size() && raw[i + 1] == '2' && (raw[i + 2] == 'F' || raw[i + 2] == 'f')) return 3;
  return 0;
}

// 1 or 2 when the piece decodes to "." or ".." ("%2e", ".%2E"), else 0.
int dotsOf(std::string_view piece) {
  int dots = 0;
  for (std::size_t i = 0; i < piece.size(); ++dots) {
    if (dots == 2) return 0;
    if (piece[i] == '.') ++i;
    else if (piece.substr(i, 2) == "%2" && i + 2 < piece.size() && (piece[i + 2] == 'e' || piece[i + 2] == 'E')) i += 3;
    else return 0;
  }
  return dots;
}

// The clean form of a raw (escaped) path, judged by what it decodes to: the
// pieces between separators ("/" or "%2F") that decode to nothing or to "."
// go, one that decodes to ".." takes the piece before it along, and the rest
// keep their bytes as sent, each with the separator before it ("/" for the
// first). A trailing separator stays when the path ends in one. So the result
// decodes to the decoded path's clean form, and serves what that names.
std::string cleanRawPath(std::string_view raw) {
  struct Piece {
    std::string_view separator, text;
  };
  std::vector<Piece> kept;
  std::string_view separator = "/";
  std::size_t at = 0;
  if (std::size_t n = raw.empty() ? 0 : separatorAt(raw, 0)) at = n;
  for (;;) {
    std::size_t end = at, n = 0;
    while (end < raw.size() && (n = separatorAt(raw, end)) == 0) ++end;
    const std::string_view piece = raw.substr(at, end - at);
    const int dots = dotsOf(piece);
    if (dots == 2) {
      if (!kept.empty()) kept.pop_back();
    } else if (!piece.empty() && dots == 0) {
      kept.push_back({separator, piece});
    }
    if (end >= raw.size()) break;
    separator = raw.substr(end, n);
    at = end + n;
  }
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    out.append(i == 0 ? std::string_view("/") : kept[i].separator);
    out.append(kept[i].text);
  }
  if (out.empty()) return "/";
  if (at == raw.size() && at > 0) out.append(separator);  // the last piece is empty: a trailing separator
  return out;
}

// The router serves only paths whose decoded form is clean (and so the form as
// sent, for an escape cannot stand for an empty piece).
bool servesPath(const Request& req) { return path::isCleanURL(req.path) && path::isCleanURL(req.rawPath); }

}  // namespace

void Router::handle(std::string_view pattern, Handler h, RouteTraits traits) {
  auto space = pattern.find(' ');
  Route r;
  r.method = std::string(pattern.substr(0, space));
  r.path = std::string(pattern.substr(space + 1));
  r.handler = std::move(h);
  r.traits = traits;
  routes_.push_back(std::move(r));
}

const Router::Route* Router::match(const Request& req, std::string* allow) const {
  const bool head = req.method == "HEAD";
  const Route* catchAll = nullptr;
  std::set<std::string_view> methods;  // only filled when allow is asked for
  for (const auto& r : routes_) {
    const bool methodMatches = r.method == req.method || (head && r.method == "GET");
    if (r.path == req.path) {
      if (methodMatches) return &r;
      if (allow) methods.insert(r.method);
    } else if (r.path == "/") {
      if (methodMatches) {
        if (!catchAll) catchAll = &r;
      } else if (allow) {
        methods.insert(r.method);
      }
    }
  }
  if (catchAll || !allow) return catchAll;
  if (methods.count("GET")) methods.insert("HEAD");
  allow->clear();
  for (const auto& m : methods) {
    if (!allow->empty()) *allow += ", ";
    *allow += m;
  }
  return nullptr;
}

RouteTraits Router::traits(const Request& req) const {
  if (!servesPath(req)) return {};
  const Route* r = match(req, nullptr);
  return r ? r->traits : RouteTraits{};
}

void Router::serve(Request& req, Response& res) const {
  if (!servesPath(req)) {
    std::string location = text::escapeRawPath(cleanRawPath(req.rawPath));
    if (!req.rawQuery.empty()) location += "?" + req.rawQuery;
    res.status = 301;
    if (req.method == "GET" || req.method == "HEAD") res.headers.set("Content-Type", "text/html; charset=utf-8");
    res.headers.set("Location", location);
    if (req.method == "GET") res.setBody("<a href=\"" + text::htmlEscape(location) + "\">Moved Permanently</a>.\n\n");
    return;
  }
  std::string allow;
  const Route* r = match(req, &allow);
  if (r) {
    r->handler(req, res);
    return;
  }
  if (!allow.empty()) {
    res.headers.set("Allow", allow);
    localReply(res, 405, "Method Not Allowed");
    return;
  }
  localReply(res, 404, "404 page not found");
}

}  // namespace lib::http
