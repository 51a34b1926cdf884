// TRELLIOS_TRUSTED_PROXIES on every route: a peer outside the list gets 403
// everywhere but at the health check, whatever it presents (user header, apps
// key); a listed peer, or any peer without a list, is served as before.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "main/server.h"
#include "support/proc.h"
#include "support/request.h"

using namespace trellios;
using lib::http::Request;
using lib::http::Response;

namespace {

// Both the configuration and the header rows of everyRoute use this constant, so the key shown
// there is the right one and a refusal can only come from the peer. The row with the key in its
// query spells the value out and has to change along with it.
constexpr const char* kKey = "apps-key-1";

// Members are built in the order they are declared: the store asks dir for its path, and the
// server takes the store and wetter. Moving dir below store would run the lambda on a directory
// that does not exist yet. Destruction runs backwards, so the server goes first and the directory
// last.
struct Desk {
  explicit Desk(Config c)
      : store([this] {
          auto s = OpenStore(dir.file("trellios.json"));
          // A fatal assertion returns without a value, which neither this lambda nor a constructor
          // allows, hence EXPECT here and for the routes.
          EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message);
          return s ? std::move(*s) : nullptr;
        }()),
        wetter(std::string(kDefaultWeatherURL), std::string(kDefaultGeocodingURL)),
        server(c, NewAuth(c), *store, wetter) {
    auto st = server.buildRoutes(webFS());
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().message);
  }
  // Hands the request straight to the server without a socket. The peer address is therefore plain
  // text set by the caller, and a test can play any peer.
  Response serve(const std::string& method, const std::string& target, const std::string& remote,
                 std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto req = testing_support::makeRequest(method, target, std::move(headers));
    req.remote = remote;
    if (method == "PUT") req.body = "{}";
    Response res;
    server.serve(req, res);
    return res;
  }
  testing_support::TempDir dir;
  std::unique_ptr<Store> store;
  wetterDienst wetter;
  Server server;
};

// Only the list varies. Sign-in by header and the apps key are configured in each test, so the
// credentials sent are ones that would count if the peer were let through.
Config proxyConfig(std::vector<std::string> trusted) {
  Config c;
  c.UserHeader = "X-Remote-User";
  c.ProxyAuth = true;
  c.AppsKey = kKey;
  c.TrustedProxies = std::move(trusted);
  return c;
}

// Asks for the status and the exact body, so a 403 given for another reason does not pass as a
// refusal of the peer.
bool refused(const Response& res) {
  if (res.status != 403) return false;
  // With false as its last argument, parse returns a discarded value instead of throwing, so a
  // body that is not JSON gives false rather than ending the test.
  auto body = nlohmann::json::parse(res.bodyView(), nullptr, false);
  return !body.is_discarded() && body == nlohmann::json{{"error", std::string(kUntrustedPeer)}};
}

struct Route {
  const char* method;
  const char* target;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Both tests walk this one table: a row added here is checked for refusal and for service alike. A
// target may appear several times with different credentials, as /api/apps does.
const std::vector<Route>& everyRoute() {
  static const std::vector<Route> routes = {
      {"GET", "/", {}},
      {"GET", "/index.html", {}},
      {"GET", "/trellibar/trellibar.js", {}},
      {"GET", "/api/public", {}},
      {"GET", "/api/me", {{"X-Remote-User", "ada"}}},
      {"PUT", "/api/settings", {{"X-Remote-User", "ada"}, {"Content-Type", "application/json"}}},
      {"GET", "/api/apps", {{"X-TrelliOS-Key", kKey}}},
      {"GET", "/api/apps?key=apps-key-1", {}},
      {"GET", "/api/apps", {{"X-Remote-User", "ada"}}},
      {"GET", "/api/weather", {{"X-TrelliOS-Key", kKey}}},
      {"GET", "/api/weather/search?q=", {}},  // no call: an empty question
      {"POST", "/api/auth/logout", {}},
      {"GET", "/api/auth/login", {}},
      {"GET", "/api/auth/callback?code=c&state=s", {}},
  };
  return routes;
}

}  // namespace

TEST(TrustedPeers, PeerOutsideTheListIsRefusedEverywhereButTheHealthCheck) {
  Desk d(proxyConfig({"10.0.0.0/8", "::1"}));
  for (const char* peer : {"127.0.0.1:40000", "11.0.0.1:1", "[::2]:1", "[::ffff:192.168.0.1]:1", ""}) {
    for (const auto& r : everyRoute()) {
      auto res = d.serve(r.method, r.target, peer, r.headers);
      EXPECT_TRUE(refused(res)) << peer << " " << r.method << " " << r.target << ": " << res.status << " "
                                << res.bodyView();
    }
    auto health = d.serve("GET", "/healthz", peer);
    EXPECT_EQ(health.status, 200) << peer;
    EXPECT_EQ(health.bodyView(), "ok\n");
  }
}

TEST(TrustedPeers, ListedPeerOrAnyPeerWithoutAListIsServedAsBefore) {
  struct Case {
    const char* name;
    std::vector<std::string> trusted;
    const char* peer;
  } cases[] = {
      {"listed IPv4 range", {"10.0.0.0/8", "::1"}, "10.1.2.3:40000"},
      {"listed IPv6 address", {"10.0.0.0/8", "::1"}, "[::1]:40000"},
      {"IPv4-mapped peer of a listed range", {"10.0.0.0/8"}, "[::ffff:10.0.0.9]:40000"},
      {"no list", {}, "203.0.113.7:40000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desk d(proxyConfig(c.trusted));
    for (const auto& r : everyRoute()) {
      auto res = d.serve(r.method, r.target, c.peer, r.headers);
      // Checks only that the peer is not the reason for a refusal; a route may still answer with
      // another error status.
      EXPECT_FALSE(refused(res)) << r.method << " " << r.target;
    }
    // The user header decides, as without a list.
    auto me = d.serve("GET", "/api/me", c.peer, {{"X-Remote-User", "ada"}});
    EXPECT_EQ(me.status, 200);
    EXPECT_EQ(nlohmann::json::parse(me.bodyView())["sub"], "proxy:ada");
    // No user header this time: the page itself is served without a sign-in.
    auto page = d.serve("GET", "/", c.peer);
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.bodyView().find("trellios-key"), std::string_view::npos);
  }
}
