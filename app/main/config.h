// The configuration, read once from the environment.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "auth/auth.h"
#include "http/listener.h"
#include "lib/error.h"
#include "lib/net.h"

namespace trellios {

inline constexpr std::string_view kVersion = "0.7";
inline constexpr std::string_view kDefaultWeatherURL = "https://api.open-meteo.com/v1/forecast";
inline constexpr std::string_view kDefaultGeocodingURL = "https://geocoding-api.open-meteo.com/v1/search";

struct Config {
  std::string Addr;
  // TRELLIOS_ADMINS: who may change the app list (subjects, proxy user names
  // or usernames, as the allow-list takes them); empty: every signed-in user.
  std::vector<std::string> Admins;
  std::string PublicURL;
  std::string DataDir;
  std::string SessionSecret;
  std::string OIDCIssuer;  // trimmed, every trailing "/" removed
  std::string OIDCClientID;
  std::string OIDCClientSecret;
  std::string OIDCRedirect;
  std::string ButtonLabel;
  std::vector<std::string> AllowedUsers;
  bool ProxyAuth = false;
  std::string UserHeader;
  std::string AppsKey;
  // The proxy's own sign-out address ("TRELLIOS_LOGOUT_URL"), where the
  // desktop's logout leads in proxy mode: an absolute http or https address or
  // a path from "/". Empty when unset or not usable (a note says why); the
  // desktop offers it only with TRELLIOS_PROXY_AUTH=true (OfferedLogoutURL).
  std::string LogoutURL;

  // Operational settings beyond the system's own: how many I/O threads serve
  // connections ("TRELLIOS_IO_THREADS", default 4), and the whole addresses of
  // the forecast and geocoding endpoints ("TRELLIOS_WEATHER_URL",
  // "TRELLIOS_GEOCODING_URL"; default the public Open-Meteo ones).
  int IOThreads = 4;
  std::string WeatherURL;
  std::string GeocodingURL;
  // How long requests under way may take to finish after a stop signal
  // ("TRELLIOS_STOP_TIMEOUT", whole seconds 0 to 300, default 8: below the
  // 10 seconds container runtimes wait before they kill).
  int StopTimeout = 8;
  // The issuer as written in "TRELLIOS_OIDC_ISSUER", trimmed, its trailing
  // slashes kept: a provider may name itself with them (OIDCIssuer is the
  // same without them).
  std::string OIDCIssuerAsWritten;
  // The peers that may talk to the server ("TRELLIOS_TRUSTED_PROXIES"): IP
  // addresses and CIDR ranges as written, cut as splitList cuts; empty admits
  // every peer. Checked at start by trustedProxies().
  std::vector<std::string> TrustedProxies;

  // Log lines about settings whose value was not usable and what was used
  // instead, in the order the settings were read.
  std::vector<std::string> Notes;

  // The logout address the desktop offers: LogoutURL in proxy mode, else empty.
  std::string OfferedLogoutURL() const { return ProxyAuth ? LogoutURL : std::string(); }

  // The address the sign-in provider sends the browser back to.
  std::string RedirectURL() const;
};

// The variable's value trimmed of white space at both ends; fallback when that is empty.
std::string env(const char* key, std::string_view fallback);

// The text cut at every ",", each piece trimmed, empty pieces dropped.
std::vector<std::string> splitList(std::string_view s);

// Reads every setting from the environment.
Config loadConfig();

// The whole number in the variable key, from lo to hi; fallback when it is
// unset or blank, and also when it is anything else, which adds a line to notes
// naming the variable, its value and the number used instead.
int wholeNumber(const char* key, int fallback, int lo, int hi, std::vector<std::string>& notes);

// The peers TrustedProxies admits; the error is the fatal start-up line,
// naming the first entry that is no address or range.
lib::Result<lib::net::PeerList> trustedProxies(const Config& cfg);

// The sign-in provider is reached over plain HTTP on another machine: the
// client secret and the signing keys cross the network in the clear.
bool issuerInTheClear(const Config& cfg);

// What the sign-in reads of the configuration, with the callback address
// worked out (RedirectURL).
AuthSettings authSettings(const Config& cfg);

// The sign-in component for a configuration.
Auth NewAuth(const Config& cfg);

// The store file's path: dir joined with "trellios.json", cleaned.
std::string dataPath(std::string_view dir);

// Where "trellios healthcheck" asks a server that listens on addr (read as
// the server reads TRELLIOS_ADDR): the same port, on loopback when the server
// listens on every interface (an empty host, 0.0.0.0 or [::]).
lib::Result<lib::http::ListenAddress> healthcheckAddress(std::string_view addr);

}  // namespace trellios
