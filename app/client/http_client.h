// An HTTP client on libcurl: HTTP and HTTPS (the system's certificate
// authorities), an optional overall time-out per exchange, kept-alive
// connections reused across calls, and cancellation through a cancel token.
// One Client serves any number of threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "lib/error.h"
#include "lib/headers.h"
#include "lib/url.h"
#include "sync/signal.h"

namespace lib::http {

struct ClientOptions {
  // The whole exchange (connecting, redirects, reading the body); zero means none,
  // the call then ends only with the exchange or the cancellation.
  std::chrono::milliseconds timeout{0};
  // Setting up the connection (name lookup, TCP and TLS handshakes); zero means
  // the library's own default.
  std::chrono::milliseconds connectTimeout{0};
  // Body bytes accepted (after content decoding); a longer body is an error.
  std::size_t maxBody = 1 << 20;
  // Redirects followed (http and https only); zero follows none.
  long maxRedirects = 10;
  // Sent as "User-Agent" unless the request sets one; empty sends none.
  std::string userAgent = "trellios-http-client/1";
  // Idle client handles (each with its kept-alive connections) kept for reuse.
  std::size_t maxIdle = 16;
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;   // absolute http or https address
  Headers headers;   // sent as given
  std::string body;  // sent when not empty, or always for POST and PUT
};

struct ClientResponse {
  int status = 0;
  Headers headers;  // of the final answer, in order, repeats kept
  std::string body;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One exchange. Errors read as Go's HTTP client words them:
  // `Get "http://host/path": <cause>` with the method in that form.
  // A cancelled token ends the exchange at once (its connection is closed).
  Result<ClientResponse> send(const ClientRequest& req, const sync::CancelToken& cancel = sync::CancelToken());

  Result<ClientResponse> get(std::string url, const sync::CancelToken& cancel = sync::CancelToken(),
                             Headers headers = {});
  // POST with the form as an application/x-www-form-urlencoded body.
  Result<ClientResponse> postForm(std::string url, const url::Values& form,
                                  const sync::CancelToken& cancel = sync::CancelToken(), Headers headers = {});

  const ClientOptions& options() const { return options_; }

 private:
  struct Impl;
  ClientOptions options_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lib::http
