// The HTTP client against a fake service on loopback.
#include "client/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "support/fake_service.h"
#include "support/net.h"
#include "sync/signal.h"

namespace ts = testing_support;
using lib::http::Client;
using lib::http::ClientOptions;
using lib::sync::CancelToken;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// The default bounds each exchange, so a client that gets stuck fails its test after five seconds
// instead of hanging the run.
ClientOptions quick(std::chrono::milliseconds timeout = 5s) {
  ClientOptions o;
  o.timeout = timeout;
  return o;
}

}  // namespace

TEST(HttpClient, GetSendsHeadersAndReadsStatusHeadersAndBody) {
  // The two cookies stand apart with another field between them, so the check below shows that
  // repeats are kept as separate values in their order, neither merged nor overwritten.
  ts::FakeService fake(ts::FakeAnswer{201, "hallo", {{"Set-Cookie", "a=1"}, {"X-Mid", "m"}, {"Set-Cookie", "b=2"}}});
  Client client(quick());
  lib::http::Headers h;
  h.add("X-Probe", "eins");
  h.add("Authorization", "Basic dXNlcjpwdw==");
  // The query is already encoded. It has to reach the service as written, with %2C neither decoded
  // nor encoded a second time.
  auto res = client.get(fake.url("/pfad?x=1&y=%2C"), CancelToken(), h);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, "hallo");
  auto cookies = res->headers.values("Set-Cookie");
  ASSERT_EQ(cookies.size(), 2u);
  EXPECT_EQ(cookies[0], "a=1");
  EXPECT_EQ(cookies[1], "b=2");
  // Looked up in lower case although the service sent "X-Mid": names compare without regard to
  // case.
  EXPECT_EQ(res->headers.get("x-mid"), "m");

  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/pfad");
  EXPECT_EQ(seen[0].rawQuery, "x=1&y=%2C");
  EXPECT_EQ(seen[0].headers.get("X-Probe"), "eins");
  EXPECT_EQ(seen[0].headers.get("Authorization"), "Basic dXNlcjpwdw==");
  EXPECT_FALSE(seen[0].headers.get("User-Agent").empty());
  EXPECT_FALSE(seen[0].headers.has("Expect"));
  EXPECT_TRUE(seen[0].body.empty());
}

TEST(HttpClient, PostFormEncodesTheBody) {
  ts::FakeService fake(ts::FakeAnswer{200, R"({"ok":true})", {{"Content-Type", "application/json"}}});
  Client client(quick());
  // Long enough that a client would otherwise ask "Expect: 100-continue" first.
  const std::string longValue(3000, 'v');
  // The fields are given as grant_type, code, z and arrive sorted by name. In the value "a b,c&d"
  // the space becomes +, the comma %2C and the ampersand %26; a bare ampersand would start a new
  // field.
  auto res = client.postForm(fake.url("/token"),
                             {{"grant_type", {"authorization_code"}}, {"code", {"a b,c&d"}}, {"z", {longValue}}});
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->headers.get("Content-Type"), "application/json");
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].headers.get("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_FALSE(seen[0].headers.has("Expect"));
  EXPECT_EQ(seen[0].body, "code=a+b%2Cc%26d&grant_type=authorization_code&z=" + longValue);
}

TEST(HttpClient, StatusOtherThan200IsAnAnswerNotAnError) {
  ts::FakeService fake(ts::FakeAnswer{503, "später", {}});
  Client client(quick());
  auto res = client.get(fake.url("/"));
  // A result is an error only when the exchange itself failed, so callers have to look at the
  // status themselves.
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(res->body, "später");
}

TEST(HttpClient, FollowsRedirectsAndKeepsOnlyTheLastAnswersHeaders) {
  ts::FakeService fake;
  // The first answer gives a Location without a host, which the client has to resolve against the
  // address it asked. X-First and X-Last mark the two answers, so headers left over from the first
  // would show.
  fake.respond([&](const ts::FakeRequest& r) {
    if (r.path == "/a") return ts::FakeAnswer{302, "", {{"Location", "/b?z=1"}, {"X-First", "1"}}};
    return ts::FakeAnswer{200, "ziel", {{"X-Last", "1"}}};
  });
  Client client(quick());
  auto res = client.get(fake.url("/a"));
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "ziel");
  EXPECT_TRUE(res->headers.has("X-Last"));
  EXPECT_FALSE(res->headers.has("X-First"));
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].path, "/b");
  EXPECT_EQ(seen[1].rawQuery, "z=1");
}

TEST(HttpClient, ReusesTheConnectionAcrossCalls) {
  ts::FakeService fake(ts::FakeAnswer{200, "x", {}});
  Client client(quick());
  // The calls run one after another, so the connection is free again each time. An unchanged
  // remote side over the three requests is the sign that it was reused.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.get(fake.url("/")));
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].remote, seen[1].remote);
  EXPECT_EQ(seen[1].remote, seen[2].remote);
}

TEST(HttpClient, BodyLimit) {
  ts::FakeService fake;
  fake.respond([](const ts::FakeRequest& r) {
    // The limit is inclusive: 1000 bytes pass and 1001 fail. A body that is too long makes the
    // whole call fail and is not cut to fit.
    return ts::FakeAnswer{200, std::string(r.rawQuery == "big" ? 1001 : 1000, 'b'), {}};
  });
  ClientOptions o = quick();
  o.maxBody = 1000;
  Client client(o);
  auto fits = client.get(fake.url("/?fits"));
  ASSERT_TRUE(fits) << fits.error().message;
  EXPECT_EQ(fits->body.size(), 1000u);
  auto big = client.get(fake.url("/?big"));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "Get \"" + fake.url("/?big") + "\": Antwort länger als 1000 Bytes");
}

TEST(HttpClient, ErrorsNameMethodAndAddress) {
  Client client(quick());
  // Lives to the end of the test, because the PUT below uses the same refused address once more.
  const ts::ClosedPort closed;
  ASSERT_TRUE(closed.ok());
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed.port()) + "/x";
  struct Case {
    const char* name;
    std::string url;
    std::string prefix;  // the whole message starts with it
    // Exact where the client words the whole message. Otherwise the rest may differ between
    // systems, so the prefix is compared and something has to follow it as the cause.
    bool exact;
  } cases[] = {
      {"connection refused", refused, "Get \"" + refused + "\": ", false},
      {"another scheme", "ftp://127.0.0.1/", "Get \"ftp://127.0.0.1/\": unsupported protocol scheme \"ftp\"", true},
      {"no scheme", "127.0.0.1/x", "Get \"127.0.0.1/x\": unsupported protocol scheme \"\"", true},
      {"no host", "http:///x", "Get \"http:///x\": http: no Host in request URL", true},
      {"unparsable", "http://[::1/", "parse \"http://[::1/\": ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = client.get(c.url);
    ASSERT_FALSE(res);
    if (c.exact) {
      EXPECT_EQ(res.error().message, c.prefix);
    } else {
      EXPECT_TRUE(res.error().message.starts_with(c.prefix)) << res.error().message;
      EXPECT_GT(res.error().message.size(), c.prefix.size()) << "no cause";
    }
  }
  // send() takes any method, and the message writes it with one capital, "Put" for PUT, as get()
  // does with "Get".
  lib::http::ClientRequest put;
  put.method = "PUT";
  put.url = refused;
  auto res = client.send(put);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().message.starts_with("Put \"" + refused + "\": ")) << res.error().message;
}

TEST(HttpClient, TimeOutEndsTheExchangeAndClosesTheConnection) {
  // The fake holds its answer back for 10 s, far beyond the 600 ms allowed below, so the time-out
  // has to come first.
  ts::FakeService fake(ts::FakeAnswer{200, "spät", {}, 10s});
  Client client(quick(600ms));
  const auto start = Clock::now();
  auto res = client.get(fake.url("/langsam"));
  const auto took = Clock::now() - start;
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().message.starts_with("Get \"" + fake.url("/langsam") + "\": ")) << res.error().message;
  EXPECT_NE(res.error().message.find("timed out"), std::string::npos) << res.error().message;
  // 50 ms under the time-out, as slack for clocks and timers; returning much earlier would mean
  // that something else ended the call.
  EXPECT_GE(took, 550ms);
  EXPECT_LT(took, 8s);  // before the fake's answer would come: the time-out ended it
  // The wait ends well before the fake's 10 s are over, so the hang-up comes from the client
  // giving up, not from a finished exchange.
  EXPECT_TRUE(fake.waitForHangUps(1, 3s)) << "the fake did not see its connection closed";
}

TEST(HttpClient, CancellationEndsTheExchangeAtOnce) {
  ts::FakeService fake(ts::FakeAnswer{200, "spät", {}, 10s});
  Client client;  // no time-out of its own: only the token ends the wait
  CancelToken token;
  std::atomic<Clock::rep> cancelledAt{0};
  std::thread canceller([&] {
    // Cancelling before the request has arrived would test the path of
    // AlreadyCancelledTokenSendsNothing instead of an exchange under way.
    ASSERT_TRUE(fake.waitForRequests(1, 5s));
    // Long enough that libcurl's own early timers have passed and the wait is idle.
    std::this_thread::sleep_for(400ms);
    // Taken before cancel(), so the lag measured below includes the call itself and cannot come
    // out too small.
    cancelledAt = Clock::now().time_since_epoch().count();
    token.cancel();
  });
  auto res = client.get(fake.url("/langsam"), token);
  const auto returned = Clock::now();
  // Joined before the first ASSERT: a failing one returns from the test, and destroying a thread
  // that is still joinable ends the whole process.
  canceller.join();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message, "Get \"" + fake.url("/langsam") + "\": " + std::string(lib::sync::kCancelledText));
  // Far less than an idle wait of libcurl (up to a second) would take.
  const auto lag = returned - Clock::time_point(Clock::duration(cancelledAt.load()));
  EXPECT_LT(lag, 750ms) << std::chrono::duration_cast<std::chrono::milliseconds>(lag).count() << " ms";
  EXPECT_TRUE(fake.waitForHangUps(1, 3s)) << "the fake did not see its connection closed";

  // The client stays usable after a cancelled exchange.
  fake.respond(ts::FakeAnswer{200, "gleich", {}});
  auto again = client.get(fake.url("/"));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->body, "gleich");
}

TEST(HttpClient, AlreadyCancelledTokenSendsNothing) {
  ts::FakeService fake;
  Client client(quick());
  CancelToken token;
  token.cancel();
  auto res = client.get(fake.url("/"), token);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message, "Get \"" + fake.url("/") + "\": " + std::string(lib::sync::kCancelledText));
  // Gives a request sent by mistake time to arrive, since a count taken at once could be zero too
  // early.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(fake.count(), 0u);
}

// Each query is unique, as in "t=3&i=7", and the fake echoes it. An answer handed to the wrong
// thread therefore shows as a wrong body.
TEST(HttpClient, ConcurrentCallsGetTheirOwnAnswers) {
  ts::FakeService fake([](const ts::FakeRequest& r) { return ts::FakeAnswer{200, "antwort " + r.rawQuery, {}}; });
  Client client(quick());
  constexpr int kThreads = 16, kCalls = 10;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while the threads run. The rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const std::string q = "t=" + std::to_string(t) + "&i=" + std::to_string(i);
        auto res = client.get(fake.url("/?" + q));
        // A failed result is tested first, as it has no response to look into. Workers count
        // instead of asserting, and the total is judged after the join.
        if (!res || res->status != 200 || res->body != "antwort " + q) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  // 16 threads times 10 calls make 160 requests, so none was lost and none sent twice.
  EXPECT_EQ(fake.count(), static_cast<std::size_t>(kThreads * kCalls));
}
