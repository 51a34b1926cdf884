// The server object: its configuration and sign-in, the store and weather
// service it refers to, and the one handler that answers every request.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "auth/auth.h"
#include "http/files.h"
#include "http/message.h"
#include "http/router.h"
#include "lib/error.h"
#include "lib/net.h"
#include "main/answers.h"
#include "main/config.h"
#include "main/hosts.h"
#include "store/store.h"
#include "weather/weather.h"

namespace trellios {

// The worker pool of its own that runs the sign-in's calls to the provider
// (discovery, token exchange, key set): RouteTraits::pool of its routes.
inline constexpr unsigned kSignInPool = 1;
inline constexpr int kSignInThreads = 8;

// A handler that also receives the subject the request is handled for.
using SubjectHandler = std::function<void(lib::http::Request&, lib::http::Response&, const std::string&)>;

class Server {
 public:
  // store and wetter are the caller's, and must outlive the server.
  Server(Config cfg, Auth auth, Store& store, wetterDienst& wetter);

  // Builds the route table and the prepared desktop pages from the web tree.
  // Ends the process when the tree has no "web" directory or no desktop page.
  void routes(const lib::files::Tree& files);
  // As routes(), reporting the failure instead of ending the process.
  lib::Status buildRoutes(const lib::files::Tree& files);

  // The outermost handler for every request.
  void serve(lib::http::Request& req, lib::http::Response& res) const;
  // Body limit and thread of the route a request goes to.
  lib::http::RouteTraits traits(const lib::http::Request& req) const;
  // The threads of the pools of their own that the routes name, in the order
  // of their numbers: ServerOptions::pools.
  static std::vector<int> serverPools();

  // The desktop page with the apps key put into its head.
  lib::Result<std::string> indexHTML(const lib::files::Tree& web) const;

  // The outermost wrapper (the health check answers everybody): a peer
  // outside the trusted proxies gets its 403 before anything else, so that it
  // learns nothing of the cross-origin rules; a Host the server does not
  // answer gets 421; a request that names the proxy user twice gets 400; a
  // write (any method but GET, HEAD, OPTIONS) from a page whose Origin is
  // neither the server's own nor a listed app's gets 403.
  lib::http::Handler gate(lib::http::Handler next) const;
  // The cross-origin wrapper: admits the origins of the listed apps and answers their preflights.
  lib::http::Handler cors(lib::http::Handler next) const;
  // A peer the trusted proxies admit, a signed-in subject, and the CSRF test
  // on every method but GET.
  lib::http::Handler requireAuth(SubjectHandler next) const;
  // A peer the trusted proxies admit, and the apps key or else what requireAuth asks.
  lib::http::Handler appsReadable(SubjectHandler next) const;
  // A peer the trusted proxies admit, then next; for the routes without a guard.
  lib::http::Handler fromTrustedPeer(lib::http::Handler next) const;
  // The request comes from a peer TRELLIOS_TRUSTED_PROXIES admits (any peer
  // when it is unset); otherwise answers 403 and gives false.
  bool peerAdmitted(const lib::http::Request& req, lib::http::Response& res) const;

  // Who asks: SubFromRequest of Auth, and with an allow-list the subject of
  // a session counts as signed in only while the list still admits it (by its
  // subject or the username of its last sign-in), so that a user taken off
  // the list is out at his next request, not when his session expires.
  std::pair<std::string, bool> whoAsks(const lib::http::Request& req) const;
  // The subject may change the app list: everybody without TRELLIOS_ADMINS;
  // with it, a subject it names, a proxy user whose name it names, or a user
  // whose username of the last sign-in it names (names under simple case folding).
  bool mayManageApps(const std::string& sub) const;

  // The handlers of the JSON API.
  void handlePublic(lib::http::Request& req, lib::http::Response& res) const;
  void handleLogout(lib::http::Request& req, lib::http::Response& res) const;
  void handleMe(lib::http::Request& req, lib::http::Response& res, const std::string& sub) const;
  void handleSetSettings(lib::http::Request& req, lib::http::Response& res, const std::string& sub) const;
  void handleApps(lib::http::Request& req, lib::http::Response& res, const std::string& sub) const;
  void handleSetApps(lib::http::Request& req, lib::http::Response& res, const std::string& sub) const;
  void handleWeather(lib::http::Request& req, lib::http::Response& res, const std::string& sub) const;
  void handleWeatherSearch(lib::http::Request& req, lib::http::Response& res, const std::string& sub) const;

 private:
  void serveWebFiles(lib::http::Request& req, lib::http::Response& res) const;

  Config cfg;
  Auth auth;
  Store& store;
  wetterDienst& wetter;
  // The app list's answers and origins, per store version.
  std::unique_ptr<StoreAnswers> answers_;
  // The peers that may be answered, when TRELLIOS_TRUSTED_PROXIES is set;
  // a list start-up refused admits nobody.
  bool peersRestricted_ = false;
  lib::net::PeerList peers_;
  HostRules hosts_;

  lib::http::Handler handler_;  // gate and cors around the router
  lib::http::Router router_;
  lib::files::Tree web_;
  // index.html as stored (with the forms the build made), and with the apps
  // key as a meta element (its gzip form made at start; null without a key).
  lib::files::Content page_;
  std::unique_ptr<const lib::files::PreparedContent> keyedPage_;
};

// The answer to a peer outside TRELLIOS_TRUSTED_PROXIES (status 403).
inline constexpr std::string_view kUntrustedPeer = "Zugriff nur über den vorgelagerten Proxy";
inline constexpr std::string_view kAdminsOnly = "nur für Verwalter";
inline constexpr std::string_view kForeignHost = "Dieser Server antwortet nicht unter diesem Namen";
inline constexpr std::string_view kForeignOrigin = "Schreiben nur von der eigenen Seite oder einer gelisteten App";

// Sets "Cache-Control: no-cache", then calls next.
lib::http::Handler noCache(lib::http::Handler next);

// v escaped for an HTML attribute value in double quotes.
std::string htmlAttr(std::string_view v);

// The embedded file tree of the binary.
const lib::files::Tree& webFS();

}  // namespace trellios
