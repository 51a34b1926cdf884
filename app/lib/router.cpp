/*
 * Dispatches a request to the handler registered for its method and exact path, with "/" as the
 * fallback for other paths. Both traits and serve go through match, which scans the routes in
 * registration order, so they agree on the route. A path that is not clean is redirected before
 * routes are consulted.
 */
#include "lib/router.h"

#include <algorithm>
#include <set>

namespace lib::http {

void Router::handle(std::string_view pattern, Handler h, RouteTraits traits) {
  // The pattern needs a blank, as in "GET /x". Without one, npos + 1 wraps to 0 and method and
  // path both receive the whole text.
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
      // Returning at once lets an exact path beat a "/" route registered earlier.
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
  // A fitting "/" route wins over a 405: with "POST /x" and "GET /" registered, GET /x goes to the
  // latter.
  if (catchAll || !allow) return catchAll;
  // GET routes also answer HEAD. The set keeps the list sorted and free of duplicates: "GET, HEAD,
  // POST".
  if (methods.count("GET")) methods.insert("HEAD");
  allow->clear();
  for (const auto& m : methods) {
    if (!allow->empty()) *allow += ", ";
    *allow += m;
  }
  return nullptr;
}

RouteTraits Router::traits(const Request& req) const {
  if (!isCleanPath(req.rawPath)) return {};
  const Route* r = match(req, nullptr);
  return r ? r->traits : RouteTraits{};
}

void Router::serve(Request& req, Response& res) const {
  if (!isCleanPath(req.rawPath)) {
    std::string location = escapeRawPath(cleanPath(req.rawPath));
    if (!req.rawQuery.empty()) location += "?" + req.rawQuery;
    res.status = 301;
    if (req.method == "GET" || req.method == "HEAD") res.headers.set("Content-Type", "text/html; charset=utf-8");
    res.headers.set("Location", location);
    if (req.method == "GET") res.setBody("<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n");
    return;
  }
  std::string allow;
  const Route* r = match(req, &allow);
  if (r) {
    r->handler(req, res);
    return;
  }
  // An empty list means that no route, not even "/", covers the path.
  if (!allow.empty()) {
    res.headers.set("Allow", allow);
    error(res, 405, "Method Not Allowed");
    return;
  }
  error(res, 404, "404 page not found");
}

}  // namespace lib::http
