#include "main/server.h"

#include "lib/crypto.h"
#include "lib/log.h"
#include "lib/text.h"
#include "main/api.h"

namespace webfs {
extern const lib::files::EmbeddedFile kFiles[];
extern const std::size_t kFileCount;
}  // namespace webfs

namespace trellios {

using lib::http::Request;
using lib::http::Response;

const lib::files::Tree& webFS() {
  // Built on the first call and kept until the process ends, so the reference stays valid for
  // every caller.
  static const lib::files::Tree tree(webfs::kFiles, webfs::kFileCount);
  return tree;
}

Server::Server(Config c, Auth a, Store& s, wetterDienst& w)
    : cfg(std::move(c)), auth(std::move(a)), store(s), wetter(w), answers_(std::make_unique<StoreAnswers>(s)) {
  hosts_ = HostRules::make(cfg);
  peersRestricted_ = !cfg.TrustedProxies.empty();
  if (auto list = trustedProxies(cfg)) peers_ = std::move(*list);
}

std::string htmlAttr(std::string_view v) { return lib::text::htmlAttr(v); }

// The header is set before next runs, so next can still replace it.
lib::http::Handler noCache(lib::http::Handler next) {
  return [next = std::move(next)](Request& req, Response& res) {
    res.headers.set("Cache-Control", "no-cache");
    next(req, res);
  };
}

lib::Result<std::string> Server::indexHTML(const lib::files::Tree& web) const {
  auto page = web.read("index.html");
  if (!page) return lib::fail(lib::Error::wrap("index.html fehlt im Binary", page.error()));
  std::string out(*page);
  if (cfg.AppsKey.empty()) return out;
  const std::string replacement =
      "  <meta name=\"trellios-key\" content=\"" + htmlAttr(cfg.AppsKey) + "\" />\n  </head>";
  // 7 is the length of "</head>", which the replacement brings back at its end, so the meta
  // element lands just inside the head. A page without that tag is returned unchanged and is no
  // error.
  if (auto at = out.find("</head>"); at != std::string::npos) out.replace(at, 7, replacement);
  return out;
}

lib::Status Server::buildRoutes(const lib::files::Tree& files) {
  auto web = files.sub("web");
  if (!web) return lib::fail(web.error());
  web_ = *web;
  auto keyed = indexHTML(web_);
  if (!keyed) return lib::fail(keyed.error());
  page_ = web_.content("index.html");
  keyedPage_ = cfg.AppsKey.empty() ? nullptr : std::make_unique<const lib::files::PreparedContent>(std::move(*keyed));

  using lib::http::RouteTraits;
  const RouteTraits memory{};                  // answers from memory, on the I/O thread
  const RouteTraits writes{kBodyLimit, true};  // reads a JSON body, writes the store file
  // Answers on the I/O thread what needs no call to the provider, and moves to
  // the sign-in's own workers for the calls, so that no other route's waiting
  // ever holds a sign-in up.
  const RouteTraits signIn{0, false, kSignInPool};
  auto self = [this](void (Server::*h)(Request&, Response&) const) {
    return [this, h](Request& req, Response& res) { (this->*h)(req, res); };
  };
  auto subject = [this](void (Server::*h)(Request&, Response&, const std::string&) const) {
    return SubjectHandler(
        [this, h](Request& req, Response& res, const std::string& sub) { (this->*h)(req, res, sub); });
  };

  router_ = lib::http::Router();
  router_.handle(
      "GET /healthz",
      [](Request&, Response& res) {
        res.headers.set("Content-Type", "text/plain");
        res.setSharedBody("ok\n");
      },
      memory);
  // Every route but the health check answers only peers the trusted proxies
  // admit: the guards check that themselves, the others through fromTrustedPeer.
  router_.handle("GET /api/public", fromTrustedPeer(self(&Server::handlePublic)), memory);
  router_.handle("GET /api/auth/login", fromTrustedPeer([this](Request& req, Response& res) { auth.Login(req, res); }),
                 signIn);
  router_.handle("GET /api/auth/callback",
                 fromTrustedPeer([this](Request& req, Response& res) { auth.Callback(req, res, store); }), signIn);
  router_.handle("POST /api/auth/logout", fromTrustedPeer(self(&Server::handleLogout)), memory);
  router_.handle("GET /api/me", requireAuth(subject(&Server::handleMe)), memory);
  router_.handle("PUT /api/settings", requireAuth(subject(&Server::handleSetSettings)), writes);
  router_.handle("GET /api/apps", appsReadable(subject(&Server::handleApps)), memory);
  router_.handle("PUT /api/apps", requireAuth(subject(&Server::handleSetApps)), writes);
  // Cache hits answer on the I/O thread; otherwise the weather service asks on
  // threads of its own while the request waits without holding one.
  router_.handle("GET /api/weather", appsReadable(subject(&Server::handleWeather)), memory);
  router_.handle("GET /api/weather/search", requireAuth(subject(&Server::handleWeatherSearch)), memory);
  router_.handle("GET /", noCache(fromTrustedPeer([this](Request& req, Response& res) { serveWebFiles(req, res); })),
                 memory);
  handler_ = gate(cors([this](Request& req, Response& res) { router_.serve(req, res); }));
  return {};
}

// The first entry belongs to pool 1, which is kSignInPool, so that pool gets 8 threads.
std::vector<int> Server::serverPools() { return {kSignInThreads}; }

void Server::routes(const lib::files::Tree& files) {
  if (auto st = buildRoutes(files); !st) lib::log::fatal(st.error().message);
}

void Server::serve(Request& req, Response& res) const { handler_(req, res); }

bool Server::mayManageApps(const std::string& sub) const {
  if (cfg.Admins.empty()) return true;
  std::string name;
  if (sub.starts_with("proxy:")) name = sub.substr(6);
  else if (auth.Enabled()) name = store.UsernameOf(sub);
  for (const auto& entry : cfg.Admins)
    if (entry == sub || (!name.empty() && lib::text::equalFold(entry, name))) return true;
  return false;
}

std::pair<std::string, bool> Server::whoAsks(const Request& req) const {
  auto who = auth.SubFromRequest(req);
  if (who.second && auth.Enabled() && !cfg.AllowedUsers.empty() &&
      !auth.allowed(store.UsernameOf(who.first), who.first))
    return {{}, false};
  return who;
}

lib::http::Handler Server::gate(lib::http::Handler next) const {
  return [this, next = std::move(next)](Request& req, Response& res) {
    if (req.path == "/healthz") return next(req, res);
    if (!peerAdmitted(req, res)) return;
    if (!hosts_.answers(req.header("Host"))) {
      writeError(res, 421, kForeignHost);
      return;
    }
    // A proxy that appends its user header to the client's instead of
    // replacing it would let the client choose the user.
    if (!auth.Enabled() && !cfg.UserHeader.empty() && req.headers.values(cfg.UserHeader).size() > 1) {
      writeError(res, 400, "Kopfzeile " + cfg.UserHeader + " mehrfach");
      return;
    }
    if (req.method != "GET" && req.method != "HEAD" && req.method != "OPTIONS" && req.headers.has("Origin")) {
      const std::string_view origin = req.header("Origin");
      if (!hosts_.ownOrigin(origin, req.header("Host")) && !answers_->allowsOrigin(origin)) {
        writeError(res, 403, kForeignOrigin);
        return;
      }
    }
    next(req, res);
  };
}

lib::http::Handler Server::cors(lib::http::Handler next) const {
  return [this, next = std::move(next)](Request& req, Response& res) {
    const std::string_view origin = req.header("Origin");
    if (!origin.empty() && answers_->allowsOrigin(origin)) {
      // The first fields of a fresh response: appended, none to replace.
      res.headers.add("Access-Control-Allow-Origin", origin);
      // Browsers refuse credentials together with a wildcard origin, which is why the field above
      // repeats the request's own origin.
      res.headers.add("Access-Control-Allow-Credentials", "true");
      res.headers.add("Access-Control-Allow-Headers", "Content-Type, X-CSRF-Token, X-TrelliOS-Key");
      res.headers.add("Access-Control-Allow-Methods", "GET, PUT, POST");
      res.headers.add("Vary", "Origin");
      // A preflight ends here, as no route is registered for OPTIONS. From an origin not listed it
      // goes on to the router without these headers.
      if (req.method == "OPTIONS") {
        res.status = 204;
        return;
      }
    }
    next(req, res);
  };
}

// On false the response is already written, so the caller must return without touching it.
bool Server::peerAdmitted(const Request& req, Response& res) const {
  if (!peersRestricted_ || peers_.admits(req.remote)) return true;
  writeError(res, 403, kUntrustedPeer);
  return false;
}

lib::http::Handler Server::fromTrustedPeer(lib::http::Handler next) const {
  return [this, next = std::move(next)](Request& req, Response& res) {
    if (peerAdmitted(req, res)) next(req, res);
  };
}

lib::http::Handler Server::requireAuth(SubjectHandler next) const {
  return [this, next = std::move(next)](Request& req, Response& res) {
    if (!peerAdmitted(req, res)) return;
    auto [sub, found] = whoAsks(req);
    if (!found) {
      writeError(res, 401, "nicht angemeldet");
      return;
    }
    if (req.method != "GET") {
      if (auto st = auth.checkCSRF(req); !st) {
        writeError(res, 403, st.error().message);
        return;
      }
    }
    next(req, res, sub);
  };
}

lib::http::Handler Server::appsReadable(SubjectHandler next) const {
  if (cfg.AppsKey.empty()) return requireAuth(std::move(next));
  auto guarded = requireAuth(next);
  return [this, next = std::move(next), guarded = std::move(guarded)](Request& req, Response& res) {
    // TrelliBar on other sites reaches the server through the proxy as well.
    if (!peerAdmitted(req, res)) return;
    std::string_view presented = req.header("X-TrelliOS-Key");
    std::string fromQuery;
    if (presented.empty()) {
      fromQuery = req.query("key").value_or("");
      presented = fromQuery;
    }
    if (lib::crypto::constantTimeEqual(presented, cfg.AppsKey)) {
      // The key admits the read; a request that shows who it is stays that subject.
      auto [sub, found] = whoAsks(req);
      next(req, res, found ? sub : std::string("local"));
      return;
    }
    if (!auth.Enabled()) {
      writeError(res, 401, "Schlüssel fehlt oder passt nicht");
      return;
    }
    guarded(req, res);
  };
}

lib::http::RouteTraits Server::traits(const Request& req) const { return router_.traits(req); }

namespace {

// The desktop page loads its script, style sheet and icons from here, asks
// the apps at any http(s) address (reachability, who-am-I) and shows the
// user's picture from wherever the provider keeps it; nothing else, and no
// page may frame it.
constexpr std::string_view kDesktopPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: http: https:; "
    "connect-src 'self' http: https:; object-src 'none'; base-uri 'none'; form-action 'self'; "
    "frame-ancestors 'none'";

// Pages no other page may frame (clickjacking): the desktop and the look previews.
void refuseFraming(Response& res, std::string_view policy) {
  res.headers.set("Content-Security-Policy", policy);
  res.headers.set("X-Frame-Options", "DENY");
}

}  // namespace

void Server::serveWebFiles(Request& req, Response& res) const {
  if (req.path.starts_with("/looks/") && req.path.ends_with(".html")) refuseFraming(res, "frame-ancestors 'none'");
  if (req.path == "/" || req.path == "/index.html") {
    refuseFraming(res, kDesktopPolicy);
    const bool found = whoAsks(req).second;
    res.headers.set("Content-Type", "text/html; charset=utf-8");
    lib::files::serveContent(req, res, "index.html", found && keyedPage_ ? keyedPage_->content() : page_);
    return;
  }
  lib::files::serveTree(web_, req, res);
}

}  // namespace trellios
