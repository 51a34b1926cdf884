// Start-up: configuration, checks, mode lines, data directory, store, server, serving.
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "lib/http_server.h"
#include "lib/log.h"
#include "main/config.h"
#include "main/server.h"

namespace {

using trellios::Config;

// Creates dir and every missing parent with the given permission bits; an
// existing directory is fine.
lib::Status mkdirAll(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return lib::fail("mkdir " + dir + ": " + lib::errnoText(ENOTDIR));
  }
  auto slash = dir.find_last_not_of('/');
  if (slash != std::string::npos) {
    auto parentEnd = dir.rfind('/', slash);
    if (parentEnd != std::string::npos && parentEnd > 0) {
      std::string parent = dir.substr(0, parentEnd);
      if (auto st2 = mkdirAll(parent, mode); !st2) return st2;
    }
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int err = errno;
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return lib::fail("mkdir " + dir + ": " + lib::errnoText(err));
  }
  return {};
}

// Every connection takes a descriptor, and the soft limit a service manager
// or shell hands down is often 1,024: beyond it accepting fails until
// connections close, and new clients wait. The hard limit is what the process
// may take; raise the soft one to it.
void raiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &lim);  // failing, the process keeps the limit it has
}

void checkSignIn(const Config& cfg) {
  if (cfg.SessionSecret.empty())
    lib::log::fatal("TRELLIOS_SESSION_SECRET fehlt — ohne Schlüssel keine Sitzung (openssl rand -hex 32)");
  if (cfg.SessionSecret.size() < 32) lib::log::fatal("TRELLIOS_SESSION_SECRET ist zu kurz — mindestens 32 Zeichen");
  if (cfg.OIDCClientID.empty()) lib::log::fatal("TRELLIOS_OIDC_CLIENT_ID fehlt");
  if (cfg.PublicURL.empty() && cfg.OIDCRedirect.empty())
    lib::log::fatal("TRELLIOS_PUBLIC_URL fehlt — daraus entsteht die Rückrufadresse");
}

void logMode(const Config& cfg) {
  if (cfg.ProxyAuth) {
    lib::log::line("Anmeldung: übernimmt der vorgelagerte Proxy (TRELLIOS_PROXY_AUTH=true).");
    if (!cfg.UserHeader.empty()) lib::log::line("Nutzername aus der Kopfzeile " + cfg.UserHeader);
    else lib::log::line("Kein TRELLIOS_USER_HEADER: alle teilen einen Satz Einstellungen.");
    lib::log::line("⚠ TrelliOS prüft dann selbst nichts mehr — es darf nur über den Proxy erreichbar sein.");
  } else {
    lib::log::line("⚠ weder TRELLIOS_OIDC_ISSUER noch TRELLIOS_PROXY_AUTH: TrelliOS läuft OHNE Anmeldung.");
    lib::log::line("⚠ Das ist für die Entwicklung gedacht. Nicht ins offene Netz stellen.");
  }
}

}  // namespace

int main() {
  Config cfg = trellios::loadConfig();

  if (!cfg.OIDCIssuer.empty()) checkSignIn(cfg);
  else logMode(cfg);
  if (cfg.AppsKey.empty() && (cfg.ProxyAuth || cfg.OIDCIssuer.empty()))
    lib::log::line("Hinweis: ohne TRELLIOS_APPS_KEY liest die App-Liste jeder, der ihren Pfad kennt.");

  if (auto st = mkdirAll(cfg.DataDir, 0700); !st)
    lib::log::fatal("Datenverzeichnis " + cfg.DataDir + ": " + st.error().message);

  const std::string path = trellios::dataPath(cfg.DataDir);
  auto opened = trellios::OpenStore(path);
  if (!opened) lib::log::fatal(opened.error().message);
  // The store and the weather service live as long as the process; the server refers to them.
  const std::unique_ptr<trellios::Store> store = std::move(*opened);
  const std::unique_ptr<trellios::wetterDienst> wetter = trellios::neuerWetterdienst(cfg.WeatherURL, cfg.GeocodingURL);

  trellios::Server server(cfg, trellios::NewAuth(cfg), *store, *wetter);
  server.routes(trellios::webFS());

  lib::http::ServerOptions options;
  options.addr = cfg.Addr;
  options.ioThreads = cfg.IOThreads;
  lib::http::HttpServer http(
      options, [&server](const lib::http::Request& req) { return server.traits(req); },
      [&server](lib::http::Request& req, lib::http::Response& res) { server.serve(req, res); });

  lib::log::line("TrelliOS " + std::string(trellios::kVersion) + " lauscht auf " + cfg.Addr + " (Daten: " + path +
                 ", Anmeldung: " + (cfg.OIDCIssuer.empty() ? std::string("aus") : cfg.OIDCIssuer) + ")");

  raiseDescriptorLimit();
  if (auto st = http.listen(); !st) lib::log::fatal(st.error().message);
  auto st = http.serve();
  lib::log::fatal(st ? std::string("Server beendet") : st.error().message);
}
