/*
 * Runs a real HTTP server on a loopback port and answers each request through a responder that the
 * test can swap at any time, keeping a copy of what came in. The serving loop has its own thread
 * and requests run on workers, so the records, the hang-up count and the responder are shared with
 * the test's thread under one mutex. Each change to the records is followed by a notify, which
 * wakes the two wait functions.
 */
#include "support/fake_service.h"

#include <stdexcept>

namespace testing_support {

FakeService::FakeService(Responder responder) : responder_(std::move(responder)) {
  lib::http::ServerOptions opt;
  opt.addr = "127.0.0.1:0";
  opt.ioThreads = 2;
  opt.workerThreads = 64;
  server_ = std::make_unique<lib::http::HttpServer>(
      opt,
      // Every request on a worker, so that a client that goes away is noticed
      // while the answer is held back.
      [](const lib::http::Request&) {
        return lib::http::RouteTraits{1 << 20, true};
      },
      [this](lib::http::Request& req, lib::http::Response& res) { handle(req, res); });
  // Listening comes before the thread starts, so a failure throws while there is no thread to
  // join, and port() can be used once the constructor returns.
  if (auto st = server_->listen(); !st) throw std::runtime_error("fake service: " + st.error().message);
  thread_ = std::thread([this] { (void)server_->serve(); });
}

FakeService::FakeService(FakeAnswer answer) : FakeService([answer](const FakeRequest&) { return answer; }) {}

FakeService::~FakeService() {
  // The order matters: join() waits for serve() to return, and stop() is what ends it.
  server_->stop();
  thread_.join();
}

std::uint16_t FakeService::port() const { return server_->port(); }

std::string FakeService::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

void FakeService::respond(Responder responder) {
  std::lock_guard lock(mu_);
  responder_ = std::move(responder);
}

void FakeService::respond(FakeAnswer answer) {
  respond([answer](const FakeRequest&) { return answer; });
}

std::vector<FakeRequest> FakeService::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t FakeService::count() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

std::size_t FakeService::hangUps() const {
  std::lock_guard lock(mu_);
  return hangUps_;
}

bool FakeService::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

bool FakeService::waitForHangUps(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return hangUps_ >= n; });
}

void FakeService::handle(lib::http::Request& req, lib::http::Response& res) {
  FakeRequest seen{req.method, req.path, req.rawQuery, req.headers, req.body, req.remote};
  Responder responder;
  {
    // The request is recorded before it is answered, so waitForRequests() sees one whose answer is
    // still held back. The responder is copied here and called after the lock is released, so it
    // may take its time or call respond() and count() itself without a deadlock on mu_.
    std::lock_guard lock(mu_);
    requests_.push_back(seen);
    responder = responder_;
  }
  cv_.notify_all();
  FakeAnswer answer = responder ? responder(seen) : FakeAnswer{};

  if (answer.delay.count() > 0) {
    if (req.inputEnded.waitFor(std::chrono::duration_cast<std::chrono::milliseconds>(answer.delay))) {
      {
        std::lock_guard lock(mu_);
        ++hangUps_;
      }
      cv_.notify_all();
      res.abandon = true;
      return;
    }
  }
  res.status = answer.status;
  for (auto& f : answer.headers) res.headers.add(f.name, f.value);
  res.setBody(std::move(answer.body));
}

}  // namespace testing_support
