// A fake outside HTTP service on 127.0.0.1 for tests: answers as the test
// scripts it, records every request, and notices clients that hang up while it
// still holds their answer back.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/message.h"
#include "http/server.h"

namespace testing_support {

struct FakeRequest {
  std::string method;
  std::string path;
  std::string rawQuery;
  lib::http::Headers headers;
  std::string body;
  std::string remote;  // the client's address and port
};

struct FakeAnswer {
  int status = 200;
  std::string body;
  std::vector<lib::http::Field> headers;
  // Held back this long before answering; a client that hangs up meanwhile
  // ends the wait (and is counted by hangUps()).
  std::chrono::milliseconds delay{0};
};

class FakeService {
 public:
  using Responder = std::function<FakeAnswer(const FakeRequest&)>;

  // Answers 200 with an empty body until respond() says otherwise.
  explicit FakeService(Responder responder = {});
  // Always the same answer.
  explicit FakeService(FakeAnswer answer);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" + path
  std::string url(std::string_view path) const;

  void respond(Responder responder);
  // Always the same answer.
  void respond(FakeAnswer answer);

  std::vector<FakeRequest> requests() const;
  std::size_t count() const;
  // Requests whose client closed the connection while the answer was held back.
  std::size_t hangUps() const;

  bool waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;
  bool waitForHangUps(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  void handle(lib::http::Request& req, lib::http::Response& res);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Responder responder_;
  std::vector<FakeRequest> requests_;
  std::size_t hangUps_ = 0;
  std::unique_ptr<lib::http::HttpServer> server_;
  std::thread thread_;
};

}  // namespace testing_support
