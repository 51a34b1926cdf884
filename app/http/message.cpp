#include "http/message.h"

#include "lib/headers.h"
#include "lib/url.h"

namespace lib::http {

std::optional<std::string> Request::query(std::string_view key) const {
  const url::Values values = url::parseQuery(rawQuery);
  auto it = values.find(std::string(key));
  // A missing key gives nullopt; of repeated ones the first counts, so "a=1&a=2" gives "1" for
  // "a".
  if (it == values.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

std::optional<std::string> Request::cookie(std::string_view name) const {
  // The first match in header order wins, also across several Cookie fields. The field's name is
  // compared without regard to case, the cookie's name exactly.
  for (const auto& f : headers) {
    if (!equalsIgnoreCase(f.name, "Cookie")) continue;
    std::string_view line = f.value;
    while (!line.empty()) {
      auto semi = line.find(';');
      std::string_view part = trimOWS(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view{} : line.substr(semi + 1);
      if (part.empty()) continue;
      // Only the first '=' splits, so "id=a=b" gives "a=b". A part without one is skipped.
      auto eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      if (trimOWS(part.substr(0, eq)) != name) continue;
      std::string_view v = trimOWS(part.substr(eq + 1));
      // The size test keeps a lone quote from being taken as both ends of a pair.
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
    case 421: return "Misdirected Request";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "Status";
  }
}

}  // namespace lib::http
