// Start-up: configuration, checks, mode lines, data directory, store, server,
// serving, and the stop on SIGTERM or SIGINT. Beside that the two commands
// "--version" and "healthcheck".
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "http/listener.h"
#include "http/server.h"
#include "lib/log.h"
#include "main/config.h"
#include "main/hosts.h"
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
    if (!cfg.LogoutURL.empty()) lib::log::line("Abmelden führt zur Abmeldeadresse des Proxys " + cfg.LogoutURL);
  } else {
    lib::log::line("⚠ weder TRELLIOS_OIDC_ISSUER noch TRELLIOS_PROXY_AUTH: TrelliOS läuft OHNE Anmeldung.");
    lib::log::line("⚠ Das ist für die Entwicklung gedacht. Nicht ins offene Netz stellen.");
    // The header decides the user whatever the flag says.
    if (!cfg.UserHeader.empty())
      lib::log::line("Hinweis: TRELLIOS_USER_HEADER ist gesetzt — die Kopfzeile " + cfg.UserHeader +
                     " bestimmt den Nutzer, auch ohne TRELLIOS_PROXY_AUTH=true.");
  }
  if (!cfg.UserHeader.empty() && cfg.TrustedProxies.empty())
    lib::log::line(
        "⚠ Kein TRELLIOS_TRUSTED_PROXIES: jeder, der den Server erreicht, kann sich als beliebiger Nutzer ausgeben.");
}

// ---- the commands ----------------------------------------------------------

constexpr auto kHealthcheckTimeout = std::chrono::seconds(3);

// Milliseconds left until deadline, at least 0.
int msLeft(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits until fd is ready for events or the deadline passes; false on time-out.
bool waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, msLeft(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

// The status of GET /healthz at one address, or 0 with why set.
int askHealthz(const addrinfo& ai, const std::string& hostHeader, std::chrono::steady_clock::time_point deadline,
               std::string& why) {
  int fd = ::socket(ai.ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    why = lib::errnoText(errno);
    return 0;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      why = lib::errnoText(errno);
      return 0;
    }
    if (!waitFor(fd, POLLOUT, deadline)) {
      why = "keine Verbindung binnen 3 s";
      return 0;
    }
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      why = lib::errnoText(err);
      return 0;
    }
  }
  const std::string request = "GET /healthz HTTP/1.1\r\nHost: " + hostHeader +
                              "\r\nUser-Agent: trellios-healthcheck\r\nConnection: close\r\n\r\n";
  std::size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!waitFor(fd, POLLOUT, deadline)) {
        why = "keine Antwort binnen 3 s";
        return 0;
      }
    } else {
      why = lib::errnoText(errno);
      return 0;
    }
  }
  // The status line is all that counts: "HTTP/1.1 200 OK".
  std::string head;
  while (head.find("\r\n") == std::string::npos && head.size() < 256) {
    char buf[256];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      head.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno == EAGAIN || errno == EINTR) {
      if (!waitFor(fd, POLLIN, deadline)) {
        why = "keine Antwort binnen 3 s";
        return 0;
      }
    } else {
      why = lib::errnoText(errno);
      return 0;
    }
  }
  int status = 0;
  if (head.starts_with("HTTP/1.") && head.size() >= 12 && head[8] == ' ') {
    for (std::size_t i = 9; i < 12 && head[i] >= '0' && head[i] <= '9'; ++i) status = status * 10 + (head[i] - '0');
    if (status < 100) status = 0;
  }
  if (status == 0) why = "keine HTTP-Antwort";
  return status;
}

// "trellios healthcheck": 0 when GET /healthz at TRELLIOS_ADDR answers 200
// within a few seconds, 1 otherwise (with one line on stderr). Needs no shell
// and no other program, for images that have neither.
int healthcheck() {
  const std::string addr = trellios::env("TRELLIOS_ADDR", ":80");
  auto target = trellios::healthcheckAddress(addr);
  if (!target) {
    std::fprintf(stderr, "healthcheck: %s\n", target.error().message.c_str());
    return 1;
  }
  const auto deadline = std::chrono::steady_clock::now() + kHealthcheckTimeout;
  const std::string port = std::to_string(target->port);
  const bool v6 = target->host.find(':') != std::string::npos;
  const std::string where = (v6 ? "[" + target->host + "]" : target->host) + ":" + port;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(target->host.c_str(), port.c_str(), &hints, &res); rc != 0 || res == nullptr) {
    std::fprintf(stderr, "healthcheck: %s nicht gefunden: %s\n", target->host.c_str(), ::gai_strerror(rc));
    return 1;
  }
  // As the server does for a name, IPv4 first.
  std::vector<const addrinfo*> order;
  for (int family : {AF_INET, AF_INET6})
    for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next)
      if (ai->ai_family == family) order.push_back(ai);
  std::string why = "keine Adresse";
  int status = 0;
  for (const addrinfo* ai : order) {
    status = askHealthz(*ai, where, deadline, why);
    if (status != 0 || msLeft(deadline) == 0) break;
  }
  ::freeaddrinfo(res);
  if (status == 200) return 0;
  if (status != 0) std::fprintf(stderr, "healthcheck: http://%s/healthz antwortet mit %d\n", where.c_str(), status);
  else std::fprintf(stderr, "healthcheck: http://%s/healthz: %s\n", where.c_str(), why.c_str());
  return 1;
}

// Runs the command the arguments name; the exit status.
int command(int argc, char** argv) {
  const std::string_view arg = argv[1];
  if (argc == 2 && arg == "--version") {
    std::printf("TrelliOS %.*s\n", static_cast<int>(trellios::kVersion.size()), trellios::kVersion.data());
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (argc == 2 && arg == "healthcheck") return healthcheck();
  const bool known = arg == "--version" || arg == "healthcheck";
  const char* unknown = argc > 2 && known ? argv[2] : argv[1];
  std::fprintf(stderr,
               "trellios: unbekanntes Argument \"%s\" — erlaubt sind --version und healthcheck, ohne Argument "
               "startet der Server\n",
               unknown);
  return 2;
}

// ---- stopping --------------------------------------------------------------

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

const char* signalName(int sig) { return sig == SIGTERM ? "SIGTERM" : sig == SIGINT ? "SIGINT" : "?"; }

// Waits for the stop signals, which every thread keeps blocked, so that they
// stay pending until taken here: also as PID 1 of a PID namespace, where a
// signal with the default action would be dropped. The first stops the server
// gracefully, a second one ends the process at once.
void watchStopSignals(lib::http::HttpServer& http, int graceSeconds) {
  std::thread([&http, graceSeconds] {
    const sigset_t set = stopSignals();
    int sig = 0;
    while (::sigwait(&set, &sig) != 0) {
    }
    lib::log::printf("Signal {}: TrelliOS hält an, laufende Anfragen haben bis zu {} s", signalName(sig), graceSeconds);
    http.shutdown(std::chrono::seconds(graceSeconds));
    while (::sigwait(&set, &sig) != 0) {
    }
    lib::log::printf("Signal {}: TrelliOS bricht das Anhalten ab und endet sofort", signalName(sig));
    ::_exit(1);
  }).detach();
}

// The address for the start-up line: as configured, with the port the system
// chose in place of a port 0.
std::string shownAddress(const std::string& addr, std::uint16_t bound) {
  auto parsed = lib::http::parseListenAddress(addr);
  if (!parsed || parsed->port != 0) return addr;
  return addr.substr(0, addr.rfind(':') + 1) + std::to_string(bound);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) return command(argc, argv);

  // Before any thread starts, so that every thread inherits both: a peer gone
  // or a closed log pipe is an error of that write, never the end of the
  // process; the stop signals wait for watchStopSignals.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
  const sigset_t stops = stopSignals();
  ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  Config cfg = trellios::loadConfig();
  for (const auto& note : cfg.Notes) lib::log::line(note);

  if (auto peers = trellios::trustedProxies(cfg); !peers) lib::log::fatal(peers.error().message);
  if (!cfg.OIDCIssuer.empty()) checkSignIn(cfg);
  else logMode(cfg);
  if (trellios::issuerInTheClear(cfg))
    lib::log::line(
        "⚠ TRELLIOS_OIDC_ISSUER ist eine http-Adresse: Client-Geheimnis, Codes und Signaturschlüssel "
        "gehen unverschlüsselt über das Netz. Den Anbieter über https ansprechen.");
  if (!cfg.ProxyAuth && !cfg.LogoutURL.empty())
    lib::log::line("Hinweis: TRELLIOS_LOGOUT_URL gilt nur mit TRELLIOS_PROXY_AUTH=true und bleibt ungenutzt.");
  if (lib::http::parseListenAddress(cfg.Addr) && trellios::HostRules::make(cfg).anyHost())
    lib::log::line(
        "Hinweis: ohne TRELLIOS_PUBLIC_URL antwortet TrelliOS unter jedem Host-Namen — eine fremde Seite "
        "kann es dann über DNS-Rebinding erreichen. TRELLIOS_PUBLIC_URL setzen.");
  if (cfg.Admins.empty() && (cfg.ProxyAuth || !cfg.OIDCIssuer.empty()))
    lib::log::line("Hinweis: ohne TRELLIOS_ADMINS darf jeder angemeldete Nutzer die App-Liste ändern.");
  if (cfg.AppsKey.empty() && (cfg.ProxyAuth || cfg.OIDCIssuer.empty()))
    lib::log::line("Hinweis: ohne TRELLIOS_APPS_KEY liest die App-Liste jeder, der ihren Pfad kennt.");

  if (auto st = mkdirAll(cfg.DataDir, 0700); !st)
    lib::log::fatal("Datenverzeichnis " + cfg.DataDir + ": " + st.error().message);

  const std::string path = trellios::dataPath(cfg.DataDir);
  auto opened = trellios::OpenStore(path);
  if (!opened) lib::log::fatal(opened.error().message);
  // The store and the weather service outlive serving: the process ends with
  // _exit below, without destroying them.
  const std::unique_ptr<trellios::Store> store = std::move(*opened);
  const std::unique_ptr<trellios::wetterDienst> wetter = trellios::neuerWetterdienst(cfg.WeatherURL, cfg.GeocodingURL);

  trellios::Server server(cfg, trellios::NewAuth(cfg), *store, *wetter);
  server.routes(trellios::webFS());

  lib::http::ServerOptions options;
  options.addr = cfg.Addr;
  options.ioThreads = cfg.IOThreads;
  options.pools = trellios::Server::serverPools();  // the sign-in's workers, apart from everything else
  lib::http::HttpServer http(
      options, [&server](const lib::http::Request& req) { return server.traits(req); },
      [&server](lib::http::Request& req, lib::http::Response& res) { server.serve(req, res); });

  raiseDescriptorLimit();
  if (auto st = http.listen(); !st)
    lib::log::fatal("TrelliOS kann nicht auf " + cfg.Addr + " lauschen: " + st.error().message);
  lib::log::line("TrelliOS " + std::string(trellios::kVersion) + " lauscht auf " + shownAddress(cfg.Addr, http.port()) +
                 " (Daten: " + path + ", Anmeldung: " + (cfg.OIDCIssuer.empty() ? std::string("aus") : cfg.OIDCIssuer) +
                 ")");

  watchStopSignals(http, cfg.StopTimeout);
  auto st = http.serve();
  if (!st) lib::log::fatal(st.error().message);
  lib::log::line("TrelliOS angehalten");
  // Every request has ended and serve() has joined its threads. Nothing is
  // left to write (the store writes each change before it answers), and
  // tearing down the rest could only race the signal thread, which may still
  // take a second signal.
  ::_exit(0);
}
