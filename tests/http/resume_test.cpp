// Handlers that ask to be resumed on a signal: while they wait no thread is
// held, they run again where they first ran, and a client that goes away or a
// server that stops ends the wait without harm.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sync/signal.h"
#include "test_server.h"

namespace {

using namespace std::chrono_literals;
using http_test::get;
using http_test::TestServer;
using testing_support::Connection;

// One thread in each place, so that "the same thread" means "the same place".
lib::http::ServerOptions oneThreadEach() {
  lib::http::ServerOptions opt;
  opt.ioThreads = 1;
  opt.workerThreads = 1;
  opt.pools = {1};
  return opt;
}

std::string parkTarget(const std::string& on, int id) { return "/park?on=" + on + "&id=" + std::to_string(id); }

// A request that runs in the same place and does not park.
std::string plainTarget(const std::string& on) {
  return on == "io" ? "/echo?plain" : on == "worker" ? "/offload" : "/offload?network";
}

std::string resumedBody(const std::string& on, int runs) {
  return "runs=" + std::to_string(runs) + " same-thread=yes worker=" + (on == "io" ? "no" : "yes");
}

class HttpResume : public ::testing::TestWithParam<std::string> {};

INSTANTIATE_TEST_SUITE_P(Places, HttpResume, ::testing::Values("io", "worker", "network"),
                         [](const auto& info) { return info.param; });

// Five requests wait on one signal, each place with a single thread: a plain
// request in the same place is still answered, and the five once it fires.
TEST_P(HttpResume, ParkedRequestsHoldNoThread) {
  const std::string on = GetParam();
  TestServer srv(oneThreadEach());
  std::vector<Connection> parked;
  for (int i = 0; i < 5; ++i) {
    parked.emplace_back(srv.port());
    ASSERT_TRUE(parked.back().send(get(parkTarget(on, i))));
  }
  ASSERT_TRUE(srv.parking.waitParked(5, 5s));

  Connection other(srv.port());
  ASSERT_TRUE(other.send(get(plainTarget(on))));
  auto r = other.read(false, 5s);
  ASSERT_TRUE(r) << "a parked request holds the only thread";
  EXPECT_EQ(r->status, 200);

  srv.parking.gate.fire();
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    auto answer = parked[i].read(false, 5s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, resumedBody(on, 2));
  }
}

TEST_P(HttpResume, SignalThatHasFiredResumesAtOnceAndMayBeAskedForAgain) {
  const std::string on = GetParam();
  TestServer srv(oneThreadEach());
  Connection c(srv.port());
  for (int times : {1, 3}) {
    SCOPED_TRACE(times);
    ASSERT_TRUE(
        c.send(get("/park/fired?on=" + on + "&times=" + std::to_string(times) + "&id=" + std::to_string(times))));
    auto r = c.read(false, 5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, resumedBody(on, times + 1));
  }
}

TEST_P(HttpResume, ParkedClientThatGoesIsCancelledAndItsConnectionFreed) {
  const std::string on = GetParam();
  TestServer srv(oneThreadEach());
  const auto before = http_test::openSockets();
  {
    Connection c(srv.port());
    ASSERT_TRUE(c.send(get(parkTarget(on, 1))));
    ASSERT_TRUE(srv.parking.waitParked(1, 5s));
    c.reset();
  }
  lib::sync::CancelToken token;
  {
    std::lock_guard lock(srv.parking.mu);
    token = srv.parking.tokens.at(0);
  }
  EXPECT_TRUE(token.waitFor(5s)) << "the parked request was not cancelled";
  // Until the gate fires below, nothing but the client's going can close the
  // socket: the bound only has to outlast a slow machine.
  EXPECT_TRUE(http_test::socketsBackTo(before, 30s)) << "the connection's socket is still open";
  srv.parking.gate.fire();
  // A run started by the firing would come before this answer: each place has one thread.
  auto after = testing_support::request(srv.port(), "GET", plainTarget(on));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
  EXPECT_EQ(srv.parking.runsOf("1"), 1);
}

// A client that closes its sending side while its request waits sends no
// more, and may wait for the answer: the request stays parked, uncancelled,
// and is answered when its signal fires, then the connection closes.
TEST_P(HttpResume, HalfClosedParkedClientIsAnsweredWhenTheSignalFires) {
  const std::string on = GetParam();
  TestServer srv(oneThreadEach());
  Connection c(srv.port());
  ASSERT_TRUE(c.send(get(parkTarget(on, 1))));
  ASSERT_TRUE(srv.parking.waitParked(1, 5s));
  ASSERT_EQ(::shutdown(c.fd(), SHUT_WR), 0);  // done sending, still reading
  EXPECT_FALSE(c.closedWithin(200ms));
  srv.parking.gate.fire();
  const std::string all = c.readAll(10s);
  EXPECT_TRUE(all.ends_with(resumedBody(on, 2))) << all;
  EXPECT_NE(all.find("Connection: close"), std::string::npos) << all;
  lib::sync::CancelToken token;
  {
    std::lock_guard lock(srv.parking.mu);
    token = srv.parking.tokens.at(0);
  }
  EXPECT_FALSE(token.cancelled());
}

// The client's stream ends while the handler still runs, and the handler then
// asks to wait: it is parked as any other, and answered when the signal fires.
TEST(HttpResumeLate, HandlerThatAsksToWaitAfterTheClientsEndIsAnswered) {
  TestServer srv(oneThreadEach());
  Connection c(srv.port());
  ASSERT_TRUE(c.send(get("/park/late?on=worker&id=1")));
  ASSERT_TRUE(srv.parking.waitLate(1, 10s));
  ASSERT_EQ(::shutdown(c.fd(), SHUT_WR), 0);
  ASSERT_TRUE(srv.parking.waitParked(1, 10s));  // it asked, once its stream had ended
  srv.parking.gate.fire();
  const std::string all = c.readAll(10s);
  EXPECT_TRUE(all.ends_with(resumedBody("worker", 2))) << all;
}

TEST_P(HttpResume, PipelinedRequestBehindAParkedOneIsAnsweredAfterIt) {
  const std::string on = GetParam();
  TestServer srv(oneThreadEach());
  Connection c(srv.port());
  ASSERT_TRUE(c.send(get(parkTarget(on, 1))));
  ASSERT_TRUE(srv.parking.waitParked(1, 5s));
  ASSERT_TRUE(c.send(get("/echo?second")));
  srv.parking.gate.fire();
  auto first = c.read(false, 5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, resumedBody(on, 2));
  auto second = c.read(false, 5s);
  ASSERT_TRUE(second);
  EXPECT_EQ(http_test::field(second->body, "rawQuery"), "second");
}

// Stopping with requests parked returns, cancels them, and leaves nothing
// that a later firing could reach; also when the firing races the stop.
TEST(HttpResumeStop, StopWithParkedRequestsReturnsAndFiringLaterIsHarmless) {
  for (bool fireDuringStop : {false, true}) {
    SCOPED_TRACE(fireDuringStop ? "fired while stopping" : "fired after the stop");
    auto srv = std::make_unique<TestServer>(oneThreadEach());
    std::vector<Connection> clients;
    int id = 0;
    for (const char* on : {"io", "worker", "network"}) {
      for (int i = 0; i < 2; ++i) {
        clients.emplace_back(srv->port());
        ASSERT_TRUE(clients.back().send(get(parkTarget(on, ++id))));
      }
    }
    ASSERT_TRUE(srv->parking.waitParked(id, 5s));
    const lib::sync::Signal gate = srv->parking.gate;
    std::vector<lib::sync::CancelToken> tokens;
    {
      std::lock_guard lock(srv->parking.mu);
      tokens = srv->parking.tokens;
    }
    std::thread firing;
    if (fireDuringStop) firing = std::thread([gate] { gate.fire(); });
    srv.reset();
    if (firing.joinable()) firing.join();
    for (auto& c : clients) EXPECT_TRUE(c.closedWithin(2s));
    // Had the stop raced ahead of the firing, every request was cancelled.
    if (!fireDuringStop) {
      for (const auto& t : tokens) EXPECT_TRUE(t.cancelled());
      gate.fire();
    }
  }
}

}  // namespace
