#include "main/server.h"

#include "lib/log.h"

namespace webfs {
extern const lib::files::EmbeddedFile kFiles[];
extern const std::size_t kFileCount;
}  // namespace webfs

namespace trellios {

using lib::http::Request;
using lib::http::Response;

const lib::files::Tree& webFS() {
  static const lib::files::Tree tree(webfs::kFiles, webfs::kFileCount);
  return tree;
}

Server::Server(Config c, Auth a, std::unique_ptr<Store> s, std::unique_ptr<wetterDienst> w)
    : cfg(std::move(c)), auth(std::move(a)), store(std::move(s)), wetter(std::move(w)) {}

std::string htmlAttr(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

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
  if (auto at = out.find("</head>"); at != std::string::npos) out.replace(at, 7, replacement);
  return out;
}

lib::Status Server::buildRoutes(const lib::files::Tree& files) {
  auto web = files.sub("web");
  if (!web) return lib::fail(web.error());
  web_ = *web;
  auto keyed = indexHTML(web_);
  if (!keyed) return lib::fail(keyed.error());
  page_ = std::string(*web_.read("index.html"));
  keyedPage_ = std::move(*keyed);

  router_ = lib::http::Router();
  router_.handle("GET /healthz", [](Request&, Response& res) {
    res.headers.set("Content-Type", "text/plain");
    res.setSharedBody("ok\n");
  });
  router_.handle("GET /", noCache([this](Request& req, Response& res) { serveWebFiles(req, res); }));
  return {};
}

void Server::routes(const lib::files::Tree& files) {
  if (auto st = buildRoutes(files); !st) lib::log::fatal(st.error().message);
}

void Server::serve(Request& req, Response& res) const { router_.serve(req, res); }

lib::http::RouteTraits Server::traits(const Request& req) const { return router_.traits(req); }

void Server::serveWebFiles(Request& req, Response& res) const {
  if (req.path == "/" || req.path == "/index.html") {
    const bool found = auth.SubFromRequest(req).second;
    res.headers.set("Content-Type", "text/html; charset=utf-8");
    lib::files::serveContent(req, res, "index.html", found ? keyedPage_ : page_);
    return;
  }
  lib::files::serveTree(web_, req, res);
}

}  // namespace trellios
