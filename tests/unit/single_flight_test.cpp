// The single flight: one run at a time, its callers share its outcome, a
// cancelled waiter leaves, a signal for callers that must not wait, and the
// next caller after the end runs anew.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <variant>
#include <vector>

#include "client/http_client.h"
#include "sync/signal.h"
#include "sync/single_flight.h"

using namespace std::chrono_literals;
using lib::sync::CancelToken;
using lib::sync::Signal;

namespace {

using Flight = lib::sync::SingleFlight<int>;

// Polls until cond holds (at most 10 s); false when it never did.
template <class F>
bool eventually(F cond) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A run that holds until released, then gives its outcome.
struct HeldRun {
  Signal release;
  std::atomic<int> calls{0};
  Flight::Outcome outcome;

  explicit HeldRun(Flight::Outcome o) : outcome(std::move(o)) {}
  Flight::Outcome operator()() {
    ++calls;
    release.waitFor(60s);
    return outcome;
  }
};

// Work that must not be run.
Flight::Outcome never() {
  ADD_FAILURE() << "a caller ran while a run was in flight or owed";
  return -1;
}

std::string describe(const Flight::Outcome& o) { return o ? std::to_string(*o) : "error: " + o.error().message; }

struct OutcomeCase {
  const char* name;
  Flight::Outcome outcome;
};

const std::vector<OutcomeCase> kOutcomes = {
    {"success", 42},
    {"failure", std::unexpected(lib::Error::make("Anbieter antwortet nicht"))},
};

}  // namespace

TEST(SingleFlight, BlockingCallersShareTheRunInFlightAndTheNextCallerRunsAnew) {
  for (const auto& c : kOutcomes) {
    SCOPED_TRACE(c.name);
    Flight flight;
    HeldRun held(c.outcome);
    Flight::Outcome first = 0;
    std::thread runner([&] { first = flight.run(CancelToken(), std::ref(held)); });
    ASSERT_TRUE(eventually([&] { return flight.inFlight(); }));

    constexpr int kWaiters = 6;
    std::vector<Flight::Outcome> got(kWaiters, -1);
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) waiters.emplace_back([&, i] { got[i] = flight.run(CancelToken(), never); });
    ASSERT_TRUE(eventually([&] { return flight.waiting() == kWaiters; }));
    held.release.fire();
    runner.join();
    for (auto& w : waiters) w.join();

    EXPECT_EQ(describe(first), describe(c.outcome));
    for (const auto& g : got) EXPECT_EQ(describe(g), describe(c.outcome));
    EXPECT_EQ(held.calls, 1);
    EXPECT_EQ(flight.runs(), 1u);
    EXPECT_FALSE(flight.inFlight());

    // Nothing is kept for blocking callers: the next one runs.
    EXPECT_EQ(describe(flight.run(CancelToken(), [] { return Flight::Outcome(7); })), "7");
    EXPECT_EQ(flight.runs(), 2u);
  }
}

TEST(SingleFlight, CancelledWaiterStopsWaitingWhileTheRunGoesOn) {
  Flight flight;
  HeldRun held(5);
  Flight::Outcome first = 0;
  std::thread runner([&] { first = flight.run(CancelToken(), std::ref(held)); });
  ASSERT_TRUE(eventually([&] { return flight.inFlight(); }));

  CancelToken gone, otherGone;
  Flight::Outcome left = 0, leftWithOwnError = 0;
  std::thread waiter([&] { left = flight.run(gone, never); });
  std::thread other([&] {
    leftWithOwnError = flight.run(otherGone, never, lib::Error::wrap("OIDC-Anbieter x", Flight::cancelledError()));
  });
  ASSERT_TRUE(eventually([&] { return flight.waiting() == 2; }));
  gone.cancel();
  otherGone.cancel();
  waiter.join();
  other.join();
  ASSERT_FALSE(left);
  EXPECT_TRUE(left.error().is(lib::ErrorKind::cancelled));
  EXPECT_EQ(left.error().message, lib::sync::kCancelledText);
  ASSERT_FALSE(leftWithOwnError);
  EXPECT_TRUE(leftWithOwnError.error().is(lib::ErrorKind::cancelled));
  EXPECT_EQ(leftWithOwnError.error().message, "OIDC-Anbieter x: Anfrage abgebrochen");

  EXPECT_TRUE(flight.inFlight());  // the waiters left; the run did not end
  held.release.fire();
  runner.join();
  EXPECT_EQ(describe(first), "5");

  // A token that fired before the call: a waiter leaves at once, a runner runs.
  CancelToken already;
  already.cancel();
  EXPECT_EQ(describe(flight.run(already, [] { return Flight::Outcome(8); })), "8");
}

TEST(SingleFlight, SignalledCallersComeBackToTheOutcomeOfTheRunTheyWereGivenTheSignalOf) {
  for (const auto& c : kOutcomes) {
    SCOPED_TRACE(c.name);
    Flight flight;
    HeldRun held(c.outcome);
    Flight::Outcome first = 0;
    std::thread runner([&] {
      auto r = flight.runOrSignal(std::ref(held));
      ASSERT_TRUE(std::holds_alternative<Flight::Outcome>(r));
      first = std::get<Flight::Outcome>(r);
    });
    ASSERT_TRUE(eventually([&] { return flight.inFlight(); }));

    // Callers that must not wait return at once with the run's signal.
    std::vector<Signal> parked;
    for (int i = 0; i < 3; ++i) {
      auto r = flight.runOrSignal(never);
      ASSERT_TRUE(std::holds_alternative<Signal>(r));
      parked.push_back(std::get<Signal>(r));
    }
    EXPECT_EQ(flight.waiting(), 3u);
    for (const auto& s : parked) EXPECT_FALSE(s.fired());

    held.release.fire();
    runner.join();
    for (const auto& s : parked) EXPECT_TRUE(s.fired());

    // Coming back, each shares the outcome instead of starting a run.
    for (int i = 0; i < 3; ++i) {
      auto r = flight.runOrSignal(never);
      ASSERT_TRUE(std::holds_alternative<Flight::Outcome>(r));
      EXPECT_EQ(describe(std::get<Flight::Outcome>(r)), describe(c.outcome));
    }
    EXPECT_EQ(describe(first), describe(c.outcome));
    EXPECT_EQ(held.calls, 1);

    // Every share taken: the next caller runs anew.
    auto next = flight.runOrSignal([] { return Flight::Outcome(9); });
    ASSERT_TRUE(std::holds_alternative<Flight::Outcome>(next));
    EXPECT_EQ(describe(std::get<Flight::Outcome>(next)), "9");
    EXPECT_EQ(flight.runs(), 2u);
  }
}

TEST(SingleFlight, SharesNotTakenInTimeAreDropped) {
  // A parked caller whose client went away never comes back for its share.
  std::atomic<std::chrono::steady_clock::rep> now{0};
  lib::sync::SingleFlight<> flight(
      100ms, [&] { return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(now.load())); });
  Signal release;
  std::thread runner([&] {
    auto r = flight.runOrSignal([&]() -> lib::Status {
      release.waitFor(60s);
      return lib::fail("kaputt");
    });
    ASSERT_TRUE(std::holds_alternative<lib::Status>(r));
  });
  ASSERT_TRUE(eventually([&] { return flight.inFlight(); }));
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(std::holds_alternative<Signal>(flight.runOrSignal([] { return lib::Status{}; })));
  release.fire();
  runner.join();

  // Within the time one share is taken ...
  now += std::chrono::duration_cast<std::chrono::steady_clock::duration>(99ms).count();
  auto shared = flight.runOrSignal([] { return lib::Status{}; });
  ASSERT_TRUE(std::holds_alternative<lib::Status>(shared));
  EXPECT_FALSE(std::get<lib::Status>(shared));
  EXPECT_EQ(flight.runs(), 1u);
  // ... after it the other is dropped, and the caller runs.
  now += std::chrono::duration_cast<std::chrono::steady_clock::duration>(1ms).count();
  auto fresh = flight.runOrSignal([] { return lib::Status{}; });
  ASSERT_TRUE(std::holds_alternative<lib::Status>(fresh));
  EXPECT_TRUE(std::get<lib::Status>(fresh));
  EXPECT_EQ(flight.runs(), 2u);
}

TEST(SingleFlight, RunThatThrowsEndsForItsWaitersToo) {
  Flight flight;
  Signal release;
  std::thread runner([&] {
    EXPECT_THROW(flight.run(CancelToken(),
                            [&]() -> Flight::Outcome {
                              release.waitFor(60s);
                              throw std::runtime_error("boom");
                            }),
                 std::runtime_error);
  });
  ASSERT_TRUE(eventually([&] { return flight.inFlight(); }));
  Flight::Outcome waited = 0;
  std::thread waiter([&] { waited = flight.run(CancelToken(), never); });
  ASSERT_TRUE(eventually([&] { return flight.waiting() == 1; }));
  release.fire();
  runner.join();
  waiter.join();
  ASSERT_FALSE(waited);
  EXPECT_FALSE(waited.error().is(lib::ErrorKind::cancelled));
  EXPECT_FALSE(flight.inFlight());
  EXPECT_EQ(describe(flight.run(CancelToken(), [] { return Flight::Outcome(3); })), "3");
}
