// Raw request bytes through the server as a connection hands them on: the
// request reader (request line, fields, framing, body budget), the route's
// traits, the whole handler (guards, router, API handlers, web files) and the
// answer's head, for every request of a pipelined input.
//
// Input: one byte that picks the configuration and how the bytes arrive,
// then the bytes a client sends. Each input gets a fresh store from the same
// file, so that one input always runs the same way. The sign-in provider and
// the weather service have addresses of a scheme the HTTP client refuses
// before it opens anything: no request leaves the process.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "http/message.h"
#include "http/reply.h"
#include "http/request_head.h"
#include "http/response_writer.h"
#include "lib/json.h"
#include "main/config.h"
#include "main/server.h"
#include "store/store.h"
#include "weather/weather.h"

namespace {

using lib::http::Request;
using lib::http::RequestReader;
using lib::http::Response;

// The store every input starts from: apps whose origins are admitted, users
// with settings (a weather place among them) under the subjects each
// configuration finds.
constexpr std::string_view kStore = R"({
  "apps": [
    {"id": "wolke", "name": "Wolke", "url": "https://cloud.example.org/", "glyph": "cloud", "key": "w"},
    {"id": "notiz", "name": "Notiz", "url": "http://127.0.0.1:8080/notes", "me": "http://127.0.0.1:8080/me"}
  ],
  "users": {
    "local": {"settings": {"weatherCity": "Berlin", "weatherLat": "52.52", "weatherLon": "13.405", "look": "win95"}},
    "proxy:anna": {"name": "Anna", "settings": {"weatherCity": "Köln", "weatherLat": "50.94", "weatherLon": "6.96"}},
    "fuzz-user": {"name": "Fuzz", "picture": "https://cloud.example.org/p.png", "settings": {"look": "system7"}}
  }
}
)";

// Session cookies for "fuzz-user" signed with this secret (valid until 2100)
// are in the seed inputs.
constexpr std::string_view kSecret = "fuzz-session-secret-0123456789abcdef";

trellios::Config signInConfig(bool withKey) {
  trellios::Config c;
  c.OIDCIssuer = "fuzz:anbieter";
  c.OIDCClientID = "trellios";
  c.SessionSecret = std::string(kSecret);
  c.PublicURL = "https://desk.example";
  c.AllowedUsers = {"anna", "fuzz-user"};
  if (withKey) c.AppsKey = "fuzz-apps-key";
  return c;
}

trellios::Config proxyConfig() {
  trellios::Config c;
  c.ProxyAuth = true;
  c.UserHeader = "X-Forwarded-User";
  c.AppsKey = "fuzz-apps-key";
  return c;
}

const trellios::Config& configFor(std::uint8_t mode) {
  static const trellios::Config configs[] = {signInConfig(true), signInConfig(false), proxyConfig(),
                                             trellios::Config{}};
  return configs[mode % 4];
}

// The head the writer makes must be a status line and fields, each ending in
// CR LF, with no other CR or LF in them, and a blank line at the end.
void checkHead(std::string_view head) {
  fuzz::check(head.starts_with("HTTP/1.1 "), "status line");
  fuzz::check(head.ends_with("\r\n\r\n"), "head ends with a blank line");
  std::string_view lines = head.substr(0, head.size() - 2);
  while (!lines.empty()) {
    auto end = lines.find("\r\n");
    fuzz::check(end != std::string_view::npos && end > 0, "head line ends in CR LF");
    std::string_view line = lines.substr(0, end);
    fuzz::check(line.find_first_of("\r\n") == std::string_view::npos, "no CR or LF inside a head line");
    lines.remove_prefix(end + 2);
  }
}

// FUZZ_TRACE=1 prints each request and its status (for writing seed inputs).
bool trace() {
  static const bool on = std::getenv("FUZZ_TRACE") != nullptr;
  return on;
}

class Run {
 public:
  Run(const trellios::Config& cfg, std::unique_ptr<trellios::Store> store)
      : store_(std::move(store)),
        wetter_("fuzz:wetter", "fuzz:suche"),
        server_(cfg, trellios::NewAuth(cfg), *store_, wetter_) {
    if (auto st = server_.buildRoutes(trellios::webFS()); !st) fuzz::violated(st.error().message);
  }

  // One request read completely: what the connection does from dispatch to
  // the answer's head. False when the connection closes after it.
  bool answer(Request& req, const lib::http::AcceptedHead& head, const lib::http::RouteTraits& traits,
              bool stoppedEarly) {
    Response res;
    if (head.optionsStar) {
      res.headers.add("Content-Length", "0");
    } else {
      req.onWorker = traits.offload;
      server_.serve(req, res);
      if (res.toWorker && !req.onWorker) {
        res = Response{};
        req.onWorker = true;
        server_.serve(req, res);
      }
      // One thread, no set-up in flight elsewhere: nothing to wait for.
      fuzz::check(!res.resumeOn, "a handler waits for another request");
      if (res.abandon) return false;
    }
    if (trace()) std::fprintf(stderr, "%s %s -> %d\n", req.method.c_str(), req.target.c_str(), res.status);
    const bool close = write(res, head.headRequest, req.version, head.keepAlive && !stoppedEarly);
    const std::string_view type = res.headers.get("Content-Type");
    if (type.starts_with("application/json") && !res.bodyView().empty()) {
      auto parsed = lib::json::parse(res.bodyView());
      fuzz::check(parsed.has_value(), "a JSON answer that does not parse");
    }
    return !close;
  }

  lib::http::RouteTraits traits(const Request& req) const { return server_.traits(req); }

  void refuse(int status) {
    if (trace()) std::fprintf(stderr, "refused -> %d\n", status);
    Response res;
    lib::http::localReply(res, status);
    write(res, false, 11, false);
  }

 private:
  // The answer's head; true when the connection closes after it.
  bool write(const Response& res, bool headRequest, unsigned version, bool keepAlive) {
    std::string out;
    auto written = lib::http::writeResponseHead(res, lib::http::AnswerContext{headRequest, version, keepAlive},
                                                "Sun, 06 Nov 1994 08:49:37 GMT", out);
    checkHead(out);
    return written.close;
  }

  std::unique_ptr<trellios::Store> store_;
  trellios::wetterDienst wetter_;
  trellios::Server server_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  const std::string_view input = fuzz::text(data + 1, size - 1);

  const auto& dir = fuzz::ScratchDir::get();
  const std::string path = dir.file("trellios.json");
  fuzz::writeFile(path, kStore);
  auto store = trellios::OpenStore(path);
  if (!store) fuzz::violated(store.error().message);
  Run run(configFor(mode), std::move(*store));

  // The bytes arrive all at once, or in pieces of 1 to 63 bytes.
  const std::size_t piece = (mode >> 2) == 0 ? input.size() : (mode >> 2);
  // Small limits, so that short inputs reach them.
  RequestReader reader(lib::http::ReadLimits{4096, 32, 2048});
  std::string buffered;
  std::size_t arrived = 0;
  auto req = std::make_unique<Request>();
  req->remote = "127.0.0.1:40000";
  reader.begin(*req);
  lib::http::RouteTraits traits;
  for (int answered = 0; answered < 16;) {
    auto step = reader.feed(buffered);
    fuzz::check(step.used <= buffered.size(), "reader took more than it was given");
    buffered.erase(0, step.used);
    bool done = false;
    switch (step.event) {
      case RequestReader::Event::NeedMore:
        if (arrived == input.size()) return 0;
        buffered.append(input.substr(arrived, piece));
        arrived = std::min(input.size(), arrived + piece);
        continue;
      case RequestReader::Event::Refused:
        fuzz::check(step.status >= 400 && step.status <= 599, "refusal status");
        run.refuse(step.status);
        return 0;
      case RequestReader::Event::Head:
        traits = reader.head().optionsStar ? lib::http::RouteTraits{} : run.traits(*req);
        reader.setBodyLimit(traits.bodyLimit);
        done = reader.complete();
        break;
      case RequestReader::Event::Done: done = true; break;
    }
    if (!done) continue;
    // The route's limit and one byte more, to show that more followed.
    fuzz::check(req->body.size() <= traits.bodyLimit + 1, "body kept past its limit");
    ++answered;
    if (!run.answer(*req, reader.head(), traits, reader.stoppedEarly())) return 0;
    req = std::make_unique<Request>();
    req->remote = "127.0.0.1:40000";
    reader.begin(*req);
    traits = {};
  }
  return 0;
}
