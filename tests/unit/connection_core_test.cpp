// The connection's state machine without a socket, on a fake clock: what each
// event does to its state, what it asks the driver to do and when its time
// runs out; keep-alive, lingering, half-close, budgets and turns.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/connection_core.h"
#include "http/message.h"
#include "http/response_writer.h"
#include "http/server.h"
#include "sync/signal.h"

namespace {

using namespace std::chrono_literals;
using lib::http::Act;
using lib::http::Action;
using lib::http::ConnectionCore;
using lib::http::ConnectionLoad;
using lib::http::ConnState;
using lib::http::CoreContext;
using lib::http::Request;
using lib::http::Response;
using lib::http::RouteTraits;
using ms = std::chrono::milliseconds;
using Time = ConnectionCore::Time;

// Nonzero, so that a time point left at its default is not mistaken for the accept. Times in the
// tests are milliseconds after T0.
constexpr Time T0 = Time{} + std::chrono::hours(1);  // the accept
constexpr std::string_view kDate = "Sun, 06 Nov 1994 08:49:37 GMT";
// The read size given to the core: readRoom() offers this much at most, 65,536 bytes.
constexpr std::size_t kChunk = 64 << 10;

// Every limit different, so that a deadline tells which one was used.
lib::http::ServerOptions options() {
  // Expected deadlines below are worked out from these values. At 500 bytes per second each body
  // byte adds 2 ms to the 20 s of bodyTimeout; the head budget of 1000 bytes is shared by all
  // connections with the same load.
  lib::http::ServerOptions o;
  o.headerTimeout = 10s;
  o.idleTimeout = 60s;
  o.bodyTimeout = 20s;
  o.bodyMinRate = 500;
  o.lingerTime = 30s;
  o.lingerTimeout = 5s;
  o.headBudget = 1000;
  return o;
}

// extra must consist of whole header lines, each with its CRLF, because the last CRLF here ends
// the head.
std::string get(std::string_view path, std::string_view extra = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
}

// A core and a driver that never blocks unless told to: it writes whatever
// the core asks for into wire, runs handlers at once, and hands back the
// first action that waits for something outside.
struct Harness {
  lib::http::ServerOptions opt = options();
  // Every route takes bodies up to 100 bytes, so a Content-Length of 100 is read and 101 is
  // refused. Only "/work" goes to a worker; the other paths run on the loop.
  lib::http::Classifier classify = [](const Request& r) {
    RouteTraits t;
    t.bodyLimit = 100;
    t.offload = r.path == "/work";
    return t;
  };
  ConnectionLoad load;
  // Members are initialized in the order of declaration, so opt, classify and load must stand
  // before ctx, which is built from them.
  CoreContext ctx{opt, classify, load};
  std::optional<ConnectionCore> core;
  // "/park" asks to wait each time it runs. A test that resumes a parked request must therefore
  // put in a handler that answers, or the request would park again.
  lib::http::Handler handler = [](Request& req, Response& res) {
    if (req.path == "/park") res.resumeOn = lib::sync::Signal();
    else res.setBody("ok:" + req.path);
  };
  std::string wire;
  // While set, drive reports each write as blocked and adds nothing of the output to wire.
  bool blockWrites = false;
  // Counts final answers by their status line. Interim answers reach wire by another way and are
  // not counted.
  int answers = 0;

  // tune runs before the core is made, so that changed options or another classifier hold from its
  // first event on.
  explicit Harness(std::function<void(Harness&)> tune = {}) {
    if (tune) tune(*this);
    core.emplace(ctx, "192.0.2.1:4000", kChunk);
  }

  static ConnectionCore::Now at(ms t) { return {T0 + t, kDate}; }

  // Carries out an action and feeds the result back as the next event, all at the same time t,
  // until the core returns an act that needs something outside: bytes, a worker, a signal, a turn
  // or a timer. One call can thus answer several pipelined requests.
  Act drive(Action a, ms t) {
    for (;;) {
      // The interim answer goes out before the act is looked at, since it can come with any act,
      // for instance with a Read that waits for the body.
      wire += a.interim;
      switch (a.act) {
        case Act::Write: {
          const auto o = core->output();
          if (blockWrites) {
            // Telling the core that the socket is full is what starts its write deadline; the
            // output stays with the core for a later try.
            core->writeBlocked(at(t));
            return Act::Write;
          }
          wire.append(o.head).append(o.body);
          if (o.head.starts_with("HTTP/1.1 ")) ++answers;
          // Reports everything as written. The core then names what follows, which may be more
          // output, the next buffered request, a read or the close.
          a = core->written(at(t), o.head.size() + o.body.size());
          continue;
        }
        case Act::Handle:
          // A Handle act runs on the spot. Offload is left to the default branch and returned, so
          // the test decides when the worker finishes by calling handled().
          core->runHandler(handler);
          a = core->handled(at(t));
          continue;
        default: return a.act;
      }
    }
  }

  // This and the functions below feed one event to the core and drive what follows; the result is
  // the act at which the driver had to stop.
  Act start(ms t = 0ms, bool draining = false) { return drive(core->start(at(t), draining), t); }
  Act bytes(ms t, std::string_view b) { return drive(core->bytes(at(t), b), t); }
  Act ended(ms t) { return drive(core->ended(at(t)), t); }
  Act gone(ms t) { return drive(core->gone(at(t)), t); }
  Act tick(ms t) { return drive(core->tick(at(t)), t); }
  Act drain(ms t) { return drive(core->drain(at(t)), t); }
  Act turn(ms t) { return drive(core->turn(at(t)), t); }
  // The handler of an Offload, run as a worker would, then back on the loop.
  Act handled(ms t) {
    core->runHandler(handler);
    return drive(core->handled(at(t)), t);
  }
  Act unblock(ms t) {
    blockWrites = false;
    // Enters drive with the pending Write, as a loop does once the socket is writable again. The
    // interim part is empty, so nothing is sent twice.
    return drive(Action{Act::Write, {}}, t);
  }
  // The deadline in milliseconds from the accept; -1 for none.
  long long deadline() const {
    // kNever is a marker, not a time; it must be caught before the subtraction.
    if (core->deadline() == ConnectionCore::kNever) return -1;
    return std::chrono::duration_cast<ms>(core->deadline() - T0).count();
  }
};

// One row of the table: events runs on a fresh harness, and the state, the last act and the
// deadline are compared afterwards.
struct Case {
  const char* name;
  std::function<Act(Harness&)> events;  // the last event's action
  ConnState state;
  Act act;
  long long deadline;  // ms after the accept, -1 for none
  std::function<void(Harness&)> tune = {};
};

// gtest finds this by argument-dependent lookup and prints the name where it would otherwise dump
// the bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class CoreTable : public ::testing::TestWithParam<Case> {};

TEST_P(CoreTable, StateActionAndDeadline) {
  const Case& c = GetParam();
  Harness h(c.tune);
  const Act act = c.events(h);
  // The names are compared, so that a failure shows the states in words; the acts below are shown
  // as numbers.
  EXPECT_EQ(lib::http::stateName(h.core->state()), lib::http::stateName(c.state));
  EXPECT_EQ(static_cast<int>(act), static_cast<int>(c.act)) << "wire: " << h.wire;
  EXPECT_EQ(h.deadline(), c.deadline);
}

// Announces exactly the 100 bytes the classifier allows and sends none of them; the cases add body
// bytes themselves.
const std::string kPost = "POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(TimeLimits, CoreTable,
                         ::testing::Values(
                             // Reading a head: the header limit from the accept; bytes do not restart it.
                             Case{"FreshConnectionHasTheHeaderLimitFromItsAccept", [](Harness& h) { return h.start(); },
                                  ConnState::ReadingHead, Act::Read, 10'000},
                             Case{"PartOfAHeadDoesNotRestartTheHeaderLimit",
                                  [](Harness& h) {
                                    h.start();
                                    // Three seconds later the deadline is still 10,000, counted
                                    // from the accept and not from these bytes.
                                    return h.bytes(3000ms, "GET / HTTP/1.1\r\n");
                                  },
                                  ConnState::ReadingHead, Act::Read, 10'000},
                             // Kept alive: the idle limit from the end of the answer, then the
                             // header limit from the next request's first byte.
                             Case{"AnsweredRequestLeavesTheConnectionIdleForTheIdleLimit",
                                  [](Harness& h) {
                                    h.start();
                                    // Read and answered at 3000, so the idle limit ends at 3000 +
                                    // 60,000.
                                    return h.bytes(3000ms, get("/a"));
                                  },
                                  ConnState::Idle, Act::Read, 63'000},
                             Case{"FirstByteAfterIdleStartsTheHeaderLimit",
                                  [](Harness& h) {
                                    h.start();
                                    h.bytes(1000ms, get("/a"));
                                    // The idle deadline would have been 61,000. The first byte
                                    // replaces it with 50,000 + 10,000, which is earlier.
                                    return h.bytes(50'000ms, "G");
                                  },
                                  ConnState::ReadingHead, Act::Read, 60'000},
                             // A body: the header limit as the longest gap, and the minimum rate.
                             Case{"BodyHasTheHeaderLimitAsItsLongestGap",
                                  [](Harness& h) {
                                    h.start();
                                    h.bytes(2000ms, kPost + "0123456789");
                                    // Two limits hold at once and the earlier one counts: the gap
                                    // ends at 9000 + 10,000 = 19,000, the rate at 2000 + 20,000 +
                                    // 20 bytes at 2 ms = 22,040.
                                    return h.bytes(9000ms, std::string(10, 'b'));
                                  },
                                  ConnState::ReadingBody, Act::Read, 19'000},
                             Case{"BodyMustComeAtTheMinimumRate",
                                  [](Harness& h) {
                                    h.start();
                                    h.bytes(2000ms, kPost);
                                    // Bytes at 9000, 16,000 and 23,000, so each gap stays under 10
                                    // s and the gap limit ends at 33,000. The rate limit is
                                    // earlier: 2000 + 20,000 + 40 bytes at 2 ms = 22,080. That
                                    // lies before the last bytes, which still give a Read; the
                                    // deadline is acted on by tick.
                                    for (int i = 1; i <= 3; ++i) h.bytes(ms(2000 + i * 7000), std::string(10, 'b'));
                                    return h.bytes(23'000ms,
                                                   std::string(10, 'b'));  // 40 bytes: 80 ms past the body's 20 s
                                  },
                                  ConnState::ReadingBody, Act::Read, 22'080},
                             // Writing: the idle limit as the longest wait for the socket.
                             Case{"BlockedWriteWaitsForTheIdleLimit",
                                  [](Harness& h) {
                                    h.start();
                                    h.blockWrites = true;
                                    // The write blocks at 4000, which gives 4000 + 60,000.
                                    return h.bytes(4000ms, get("/a"));
                                  },
                                  ConnState::Writing, Act::Write, 64'000},
                             Case{"EveryBlockedWriteRestartsTheIdleLimit",
                                  [](Harness& h) {
                                    h.start();
                                    h.blockWrites = true;
                                    h.bytes(4000ms, get("/a"));
                                    // The socket takes ten bytes and then blocks again, since
                                    // blockWrites is still set. The wait is counted from this
                                    // second block: 30,000 + 60,000.
                                    h.core->written(Harness::at(30'000ms), 10);
                                    return h.drive(Action{Act::Write, {}}, 30'000ms);
                                  },
                                  ConnState::Writing, Act::Write, 90'000},
                             Case{"WriteThatCompletesAfterBlockingGoesIdle",
                                  [](Harness& h) {
                                    h.start();
                                    h.blockWrites = true;
                                    h.bytes(4000ms, get("/a"));
                                    // The rest goes out at 7000 and the idle limit starts there,
                                    // not at the 4000 at which the request came.
                                    return h.unblock(7000ms);
                                  },
                                  ConnState::Idle, Act::Read, 67'000},
                             // Lingering: only kQuietLinger after a request read whole; the linger
                             // timeout from every read, never past lingerTime.
                             Case{"ClosingAnswerToAWholeRequestLingersBriefly",
                                  [](Harness& h) {
                                    h.start();
                                    // The request was read whole and nothing follows it, so half a
                                    // second is enough: 1000 + 500.
                                    return h.bytes(1000ms, get("/a", "Connection: close\r\n"));
                                  },
                                  ConnState::Lingering, Act::Linger, 1500},
                             Case{"BytesWhileLingeringRestartTheLingerTimeout",
                                  [](Harness& h) {
                                    h.start();
                                    h.bytes(1000ms, get("/a", "Connection: close\r\n"));
                                    // The client is still sending, so the full linger timeout
                                    // applies from this read: 3000 + 5000.
                                    return h.bytes(3000ms, "more");
                                  },
                                  ConnState::Lingering, Act::Read, 8000},
                             Case{"LingeringNeverOutlastsTheLingerTime",
                                  [](Harness& h) {
                                    h.start();
                                    h.bytes(1000ms, get("/a", "Connection: close\r\n"));
                                    // Each read comes less than 5 s after the one before, so the
                                    // timeout alone would never end. Lingering began at 1000 and
                                    // may last 30 s, so the deadline stops at 31,000 where 29,000
                                    // + 5000 would give 34,000.
                                    for (int t = 4000; t <= 28'000; t += 4000) h.bytes(ms(t), "more");
                                    return h.bytes(29'000ms, "more");
                                  },
                                  ConnState::Lingering, Act::Read, 31'000},
                             Case{"RefusedHeadLingersForTheLingerTimeout",
                                  [](Harness& h) {
                                    h.start();
                                    // After a refusal the core cannot know where the request ends,
                                    // so more may come: 1000 + 5000 and not the short 1500.
                                    return h.bytes(1000ms, "BAD\r\n\r\n");
                                  },
                                  ConnState::Lingering, Act::Linger, 6000},
                             Case{"BytesBehindAClosingAnswerLingerForTheLingerTimeout",
                                  [](Harness& h) {
                                    h.start();
                                    // The bytes behind the closing request show that the client is
                                    // still sending, which again gives the long timeout.
                                    return h.bytes(1000ms, get("/a", "Connection: close\r\n") + "GET /b");
                                  },
                                  ConnState::Lingering, Act::Linger, 6000},
                             // No limit while a handler runs or waits.
                             Case{"OffloadedHandlerHasNoLimit",
                                  [](Harness& h) {
                                    h.start();
                                    return h.bytes(1000ms, get("/work"));
                                  },
                                  ConnState::Handling, Act::Offload, -1},
                             Case{"ParkedHandlerHasNoLimit",
                                  [](Harness& h) {
                                    h.start();
                                    return h.bytes(1000ms, get("/park"));
                                  },
                                  ConnState::Parked, Act::Park, -1},
                             Case{"WorkerAnswerLeavesTheConnectionIdle",
                                  [](Harness& h) {
                                    h.start();
                                    h.bytes(1000ms, get("/work"));
                                    // The worker took 89 s without reaching a limit. The idle time
                                    // starts with its answer: 90,000 + 60,000.
                                    return h.handled(90'000ms);
                                  },
                                  ConnState::Idle, Act::Read, 150'000},
                             // The sweep: a deadline that passed closes, one not yet reached does nothing.
                             Case{"SweepBeforeTheDeadlineLeavesTheConnection",
                                  [](Harness& h) {
                                    h.start();
                                    return h.tick(9999ms);
                                  },
                                  ConnState::ReadingHead, Act::Wait, 10'000},
                             Case{"SweepAtTheDeadlineCloses",
                                  [](Harness& h) {
                                    h.start();
                                    // The deadline itself counts as passed; one millisecond
                                    // earlier, in the case above, nothing happens.
                                    return h.tick(10'000ms);
                                  },
                                  ConnState::Closed, Act::Close, -1},
                             Case{"SweepPastTheIdleLimitCloses",
                                  [](Harness& h) {
                                    h.start();
                                    h.bytes(1000ms, get("/a"));
                                    return h.tick(61'000ms);
                                  },
                                  ConnState::Closed, Act::Close, -1},
                             // A graceful stop.
                             Case{"StopClosesAnIdleConnection",
                                  [](Harness& h) {
                                    h.start();
                                    h.bytes(1000ms, get("/a"));
                                    return h.drain(2000ms);
                                  },
                                  ConnState::Closed, Act::Close, -1},
                             Case{"StopGivesAFreshConnectionUntilASecondAfterItsAccept",
                                  [](Harness& h) {
                                    h.start();
                                    // The stop shortens the header deadline from 10,000 to one
                                    // second after the accept, leaving the client 700 ms for its
                                    // first bytes.
                                    return h.drain(300ms);
                                  },
                                  ConnState::ReadingHead, Act::Wait, 1000},
                             Case{"StopClosesAFreshConnectionOlderThanASecond",
                                  [](Harness& h) {
                                    h.start();
                                    return h.drain(1500ms);
                                  },
                                  ConnState::Closed, Act::Close, -1},
                             Case{"FirstBytesOfAFreshConnectionOnAStopGetTheHeaderLimit",
                                  [](Harness& h) {
                                    h.start(0ms, true);
                                    // The first bytes lift the one-second limit of a connection
                                    // accepted during the stop. The deadline becomes the normal
                                    // header limit, again from the accept and not 800 + 10,000.
                                    return h.bytes(800ms, "GET");
                                  },
                                  ConnState::ReadingHead, Act::Read, 10'000},
                             Case{"StopLeavesAHeadUnderWay",
                                  [](Harness& h) {
                                    h.start();
                                    // The connection is older than a second when the stop comes,
                                    // but part of a head has arrived, so it is not closed as in
                                    // the case before last.
                                    h.bytes(1500ms, "GET / HT");
                                    return h.drain(2000ms);
                                  },
                                  ConnState::ReadingHead, Act::Wait, 10'000},
                             Case{"AnswerOnAStopCloses",
                                  [](Harness& h) {
                                    h.start();
                                    h.bytes(1000ms, get("/work"));
                                    // The stop leaves the running handler alone. Its answer at
                                    // 3000 then ends the connection with the brief linger, 3000 +
                                    // 500, in place of keep-alive.
                                    h.drain(2000ms);
                                    return h.handled(3000ms);
                                  },
                                  ConnState::Lingering, Act::Linger, 3500}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- keep-alive --------------------------------------------------------------

TEST(ConnectionCore, KeepAliveFollowsTheVersionAndTheConnectionField) {
  // HTTP/1.1 stays open by default and the answer says nothing about it. HTTP/1.0 closes by
  // default, so keeping it open must be asked for and is confirmed in the answer.
  struct Row {
    const char* request;
    ConnState after;
    const char* connectionField;  // in the answer
  } rows[] = {
      {"GET /a HTTP/1.1\r\nHost: t\r\n\r\n", ConnState::Idle, ""},
      {"GET /a HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", ConnState::Lingering, "close"},
      {"GET /a HTTP/1.0\r\n\r\n", ConnState::Lingering, "close"},
      {"GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", ConnState::Idle, "keep-alive"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.request);
    Harness h;
    h.start();
    h.bytes(1000ms, r.request);
    EXPECT_EQ(h.core->state(), r.after);
    const auto at = h.wire.find("Connection: ");
    // The value starts 12 characters after the match, the length of "Connection: ", and runs to
    // the end of that line. Without the field the result is "", as the first row expects.
    const std::string field = at == std::string::npos ? "" : h.wire.substr(at + 12, h.wire.find("\r\n", at) - at - 12);
    EXPECT_EQ(field, r.connectionField);
  }
}

TEST(ConnectionCore, PipelinedRequestsAreAnsweredInOrderWithTurnsForTheLoop) {
  Harness h;
  h.start();
  std::string burst;
  for (int i = 0; i < 20; ++i) burst += get("/r" + std::to_string(i));
  // After kTurnRequests answers in a row the loop gets a turn.
  EXPECT_EQ(h.bytes(1000ms, burst), Act::Yield);
  EXPECT_EQ(h.answers, ConnectionCore::kTurnRequests);
  // The remaining requests are already in the core's buffer, so the turn alone answers them
  // without new bytes. The 20 requests must be more than one turn and fit into two.
  EXPECT_EQ(h.turn(1001ms), Act::Read);
  EXPECT_EQ(h.answers, 20);
  EXPECT_EQ(h.core->state(), ConnState::Idle);
  std::size_t at = 0;
  for (int i = 0; i < 20; ++i) {
    // Each search starts at the previous answer, so an answer sent too early is not found there.
    at = h.wire.find("ok:/r" + std::to_string(i), at);
    ASSERT_NE(at, std::string::npos) << i;
  }
}

TEST(ConnectionCore, RequestSplitAcrossReadsIsKeptUntilWhole) {
  Harness h;
  h.start();
  const std::string req = get("/split") + get("/next");
  // The first request is 32 bytes long, so the fifth slice of seven bytes holds its last four and
  // the first three of the next request. The core must keep that tail for the following read.
  for (std::size_t i = 0; i < req.size(); i += 7) h.bytes(1000ms, std::string_view(req).substr(i, 7));
  EXPECT_EQ(h.answers, 2);
  EXPECT_NE(h.wire.find("ok:/split"), std::string::npos);
  EXPECT_NE(h.wire.find("ok:/next"), std::string::npos);
  EXPECT_EQ(h.core->state(), ConnState::Idle);
}

TEST(ConnectionCore, ExpectContinueIsAnsweredBeforeTheBodyIsRead) {
  Harness h;
  h.start();
  // Calls the core directly, because drive would move the interim answer into wire and the Action
  // could not be examined.
  const Action a = h.core->bytes(Harness::at(1000ms),
                                 "PUT /up HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(a.act, Act::Read);
  EXPECT_EQ(a.interim, lib::http::kContinueAnswer);
  EXPECT_EQ(h.bytes(1100ms, "abc"), Act::Read);
  EXPECT_EQ(h.answers, 1);
}

// ---- half-close and reset while a handler runs or waits ----------------------

// The end of stream says only that no more requests come: the one under way
// (on a worker, or waiting for a signal) and every whole one buffered behind
// it are answered in order, then the connection closes (a request cut off by
// the end is dropped). The request is not cancelled; its inputEnded token fires.
TEST(ConnectionCore, EndOfStreamBehindAHandlerThatRunsOrWaitsAnswersEveryRequestReceived) {
  for (const char* first : {"/work", "/park"}) {
    SCOPED_TRACE(first);
    Harness h;
    h.start();
    // Either way the first request is unfinished, but a worker comes back through handled() and a
    // parked request through resumed().
    ASSERT_EQ(h.bytes(1000ms, get(first)), std::string_view(first) == "/work" ? Act::Offload : Act::Park);
    std::optional<lib::sync::Signal> signal;
    if (h.core->state() == ConnState::Parked) signal = h.core->takeParkSignal();
    // Both tokens are taken now, while the first request is current; later calls to token() and
    // request() give those of the request being handled then.
    const lib::sync::CancelToken token = h.core->token();
    const lib::sync::CancelToken inputEnded = h.core->request().inputEnded;
    // Still Read: the bytes are only buffered while the first request is unfinished, so the
    // client's input keeps being taken in.
    EXPECT_EQ(h.bytes(1500ms, get("/second") + get("/work") + get("/fourth") + "GET /incompl"), Act::Read);
    // Nothing can be done until the worker returns or the signal fires, although the client will
    // send no more.
    EXPECT_EQ(h.ended(2000ms), Act::Wait);
    EXPECT_FALSE(token.cancelled());
    EXPECT_TRUE(inputEnded.cancelled());
    EXPECT_EQ(h.core->readRoom(), 0u) << "nothing more is read after the end of stream";
    if (signal) {
      // Answers every path, including "/park", which the default handler would park again.
      h.handler = [](Request& req, Response& res) { res.setBody("ok:" + req.path); };
      // Resuming runs the first request again on the loop, answers it, then answers "/second" from
      // the buffer and stops at "/work", which needs a worker.
      EXPECT_EQ(h.drive(h.core->resumed(Harness::at(3000ms)), 3000ms), Act::Offload);
    } else {
      EXPECT_EQ(h.handled(3000ms), Act::Offload) << "the second answered, the third runs";
    }
    EXPECT_FALSE(h.core->token().cancelled());
    EXPECT_TRUE(h.core->request().inputEnded.cancelled()) << "a request read before the end, handled after it";
    // The third request is answered, then the fourth. The cut-off "GET /incompl" cannot become
    // whole any more, so the core closes, and without lingering, since the client has already
    // ended its stream.
    EXPECT_EQ(h.handled(4000ms), Act::Close);
    EXPECT_EQ(h.answers, 4);
    std::size_t at = 0;
    for (const std::string path :
         {std::string(first), std::string("/second"), std::string("/work"), std::string("/fourth")}) {
      at = h.wire.find("ok:" + path, at);
      ASSERT_NE(at, std::string::npos) << path << " in\n" << h.wire;
    }
    EXPECT_EQ(h.wire.find("Connection: close"), std::string::npos) << "an answer closed early:\n" << h.wire;
  }
}

TEST(ConnectionCore, ClientGoneWhileTheHandlerRunsDropsTheAnswer) {
  Harness h;
  h.start();
  ASSERT_EQ(h.bytes(1000ms, get("/work")), Act::Offload);
  // Unlike ended(), gone() cancels the request's token. The close still waits for the worker, and
  // comes only with handled() below.
  EXPECT_EQ(h.gone(2000ms), Act::Wait);
  EXPECT_TRUE(h.core->token().cancelled());
  EXPECT_EQ(h.handled(3000ms), Act::Close);
  EXPECT_EQ(h.wire, "");
}

TEST(ConnectionCore, ParkedRequestEndsWithoutAnswerWhenTheClientGoes) {
  Harness h;
  h.start();
  ASSERT_EQ(h.bytes(1000ms, get("/park")), Act::Park);
  const lib::sync::Signal signal = h.core->takeParkSignal();
  // No handler is running while the request is parked, so the close comes at once.
  EXPECT_EQ(h.gone(2000ms), Act::Close);
  EXPECT_TRUE(h.core->token().cancelled());
  EXPECT_TRUE(h.core->request().inputEnded.cancelled());
  // A signal can fire after the connection was closed; the late resume must neither run the
  // handler nor write anything.
  EXPECT_EQ(h.drive(h.core->resumed(Harness::at(3000ms)), 3000ms), Act::Wait);
  EXPECT_EQ(h.wire, "");
}

TEST(ConnectionCore, ParkedRequestRunsAgainWhenResumed) {
  Harness h;
  int runs = 0;
  h.handler = [&](Request&, Response& res) {
    // A parked handler does not continue where it left off: it is called again from the start, and
    // so must tell its first run from the second, here by counting.
    if (++runs == 1) res.resumeOn = lib::sync::Signal();
    else res.setBody("second");
  };
  h.start();
  ASSERT_EQ(h.bytes(1000ms, get("/park")), Act::Park);
  h.core->takeParkSignal();
  // One call covers the second run, the answer and the return to idle.
  EXPECT_EQ(h.drive(h.core->resumed(Harness::at(5000ms)), 5000ms), Act::Read);
  EXPECT_EQ(runs, 2);
  EXPECT_NE(h.wire.find("second"), std::string::npos);
  EXPECT_EQ(h.core->state(), ConnState::Idle);
}

TEST(ConnectionCore, HandlerThatAsksToWaitAfterTheClientsEndWaitsAndAnswers) {
  Harness h;
  int runs = 0;
  h.handler = [&](Request&, Response& res) {
    if (++runs == 1) res.resumeOn = lib::sync::Signal();
    else res.setBody("late");
  };
  h.start();
  ASSERT_EQ(h.bytes(1000ms, get("/work")), Act::Offload);
  h.ended(2000ms);
  // The end of stream does not stop a handler from waiting; the request is parked as usual.
  EXPECT_EQ(h.handled(3000ms), Act::Park);
  h.core->takeParkSignal();
  // The route is still classed for a worker, so the second run is offloaded too and not made on
  // the loop.
  EXPECT_EQ(h.drive(h.core->resumed(Harness::at(4000ms)), 4000ms), Act::Offload);
  EXPECT_EQ(h.handled(5000ms), Act::Close);
  EXPECT_TRUE(h.wire.ends_with("late")) << h.wire;
  // Nothing is buffered behind this request, and its answer announces the close.
  EXPECT_NE(h.wire.find("Connection: close"), std::string::npos);
}

TEST(ConnectionCore, EndOfStreamBetweenRequestsCloses) {
  // A partial head after the end of stream makes no difference: it is dropped without an error
  // answer, so there is one answer in both rounds.
  for (const char* partial : {"", "GET /a HT"}) {
    SCOPED_TRACE(partial);
    Harness h;
    h.start();
    h.bytes(1000ms, get("/a") + partial);
    EXPECT_EQ(h.ended(2000ms), Act::Close);
    EXPECT_EQ(h.answers, 1);
  }
}

// ---- budgets -------------------------------------------------------------------

TEST(ConnectionCore, BytesTakenInWhileAHandlerRunsAreBounded) {
  Harness h;
  h.start();
  ASSERT_EQ(h.bytes(1000ms, get("/work")), Act::Offload);
  // These bytes are no valid request, but they are not parsed while the handler runs; only their
  // number matters.
  const std::string pipelined(ConnectionCore::kPipelineLimit - 10, 'x');
  EXPECT_EQ(h.core->readRoom(), kChunk);
  EXPECT_EQ(h.bytes(1100ms, pipelined), Act::Read);
  // The room offered is cut to what the bound still allows, so a driver that reads no more than
  // this cannot exceed it.
  EXPECT_EQ(h.core->readRoom(), 10u);
  // The ten bytes fill the room exactly. Wait in place of Read is what makes the driver stop
  // reading until the handler is done.
  EXPECT_EQ(h.bytes(1200ms, "0123456789"), Act::Wait) << "past the bound, reading stops";
}

TEST(ConnectionCore, LargeHeadsShareOneBudget) {
  Harness a;
  // Two connections of one server: b shares a's load and options.
  ConnectionCore b(a.ctx, "192.0.2.2:4000", kChunk);
  // The head has no final CRLFs, so it stays incomplete however much of it is sent, and its 20 KiB
  // of padding leave enough to cut from.
  const std::string big = "GET /a HTTP/1.1\r\nHost: t\r\nX-Pad: " + std::string(20 << 10, 'p');
  a.start();
  b.start(Harness::at(0ms), false);
  // a holds 600 bytes past its allowance of the budget of 1000.
  EXPECT_EQ(a.bytes(1000ms, big.substr(0, lib::http::ServerOptions::kHeadAllowance + 600)), Act::Read);
  // Only the part beyond the allowance is charged to the shared budget: 600 of the 1000 bytes.
  EXPECT_EQ(a.load.headBytes(), 600u);
  // b wants 500 more: refused with 431.
  const Action refused = b.bytes(Harness::at(1000ms), big.substr(0, lib::http::ServerOptions::kHeadAllowance + 500));
  // 600 + 500 would be 1100, past the budget, so b is refused although it holds fewer bytes than a
  // does.
  EXPECT_EQ(refused.act, Act::Write);
  EXPECT_TRUE(b.output().head.starts_with("HTTP/1.1 431 ")) << b.output().head;
  // a's head completes: its claim is given back.
  EXPECT_EQ(a.bytes(2000ms, "\r\n\r\n"), Act::Read);
  // The claim must go when the head is complete; otherwise each large request would shrink the
  // budget for the connections that follow.
  EXPECT_EQ(a.load.headBytes(), 0u);
  EXPECT_EQ(a.answers, 1);
}

TEST(ConnectionCore, LingeringGivesTheLoopATurnAfterKLingerTurnBytes) {
  Harness h;
  h.start();
  ASSERT_EQ(h.bytes(1000ms, get("/a", "Connection: close\r\n")), Act::Linger);
  // Two of these reach the limit exactly, which is enough for a Yield.
  const std::string chunk(ConnectionCore::kLingerTurn / 2, 'x');
  EXPECT_EQ(h.bytes(1100ms, chunk), Act::Read);
  EXPECT_EQ(h.bytes(1200ms, chunk), Act::Yield);
  EXPECT_EQ(h.turn(1300ms), Act::Read);
  EXPECT_EQ(h.bytes(1400ms, chunk), Act::Read) << "the count starts again after the turn";
}

TEST(ConnectionCore, IdleConnectionHoldsNoBytesAndGivesBackTheRestAtTheSweep) {
  Harness h;
  h.start();
  EXPECT_EQ(h.core->heldBytes(), 0u) << "a fresh connection holds nothing";
  h.bytes(1000ms, "GET /first-part-of-a-long-target");
  EXPECT_GT(h.core->heldBytes(), 0u) << "an incomplete head is kept";
  // Completes the head begun above, so the request is answered at 1100 and the connection goes
  // idle with its buffers still allocated.
  h.bytes(1100ms, "-that-goes-on HTTP/1.1\r\nHost: t\r\nUser-Agent: a-client-of-some-length\r\n\r\n");
  ASSERT_EQ(h.core->state(), ConnState::Idle);
  EXPECT_GT(h.core->heldBytes(), 0u) << "the answer's text is kept for the next request";
  h.tick(1250ms);  // answered since the last sweep: kept
  EXPECT_GT(h.core->heldBytes(), 0u);
  h.tick(1500ms);  // idle since the last sweep: given back
  EXPECT_EQ(h.core->heldBytes(), 0u);
  // Giving back the memory does not close the connection; the next request is served as before.
  EXPECT_EQ(h.bytes(2000ms, get("/again")), Act::Read);
  EXPECT_NE(h.wire.find("ok:/again"), std::string::npos);
}

TEST(ConnectionCore, ClassifierOrHandlerThatThrowsGets500) {
  for (bool inClassifier : {true, false}) {
    SCOPED_TRACE(inClassifier ? "classifier" : "handler");
    // The classifier is replaced through tune, before the core exists. The handler can be replaced
    // later, since the harness passes it to the core at each run.
    Harness h([&](Harness& t) {
      if (inClassifier) t.classify = [](const Request&) -> RouteTraits { throw std::runtime_error("boom"); };
    });
    if (!inClassifier) h.handler = [](Request&, Response&) { throw std::runtime_error("boom"); };
    h.start();
    h.bytes(1000ms, get("/a"));
    EXPECT_TRUE(h.wire.starts_with("HTTP/1.1 500 ")) << h.wire;
    // A refusal closes; a handler's failure is an answer like any other.
    EXPECT_EQ(h.core->state(), inClassifier ? ConnState::Lingering : ConnState::Idle);
  }
}

// ---- chunked bodies, interim answers, empty lines --------------------------------

std::string chunkedHead(std::string_view path) {
  return "PUT " + std::string(path) + " HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
}

// A chunked request cut at every byte, and byte by byte, is read the same;
// what the connection holds never grows past the unparsed tail.
TEST(ConnectionCore, ChunkLinesCutAtEveryByteAreReadAndNotKept) {
  // The body is the chunks "abc" and "de", the first with an extension of over 300 bytes. The
  // request behind it is answered only if the end of the chunked body was found to the byte.
  const std::string request =
      chunkedHead("/c") + "3;ext=" + std::string(300, 'e') + "\r\nabc\r\n2\r\nde\r\n0\r\n\r\n" + get("/after");
  // Starts at 1 and stops before the full size, so both parts always hold at least one byte. The
  // cuts fall inside size lines, extensions, data, CRLFs and the second request.
  for (std::size_t cut = 1; cut < request.size(); ++cut) {
    SCOPED_TRACE(cut);
    Harness h;
    h.start();
    h.bytes(1000ms, std::string_view(request).substr(0, cut));
    h.bytes(1100ms, std::string_view(request).substr(cut));
    ASSERT_EQ(h.answers, 2) << h.wire;
    EXPECT_EQ(h.core->state(), ConnState::Idle);
  }
  Harness h;
  h.start();
  std::size_t most = 0;
  for (char c : request) {
    h.bytes(1000ms, std::string_view(&c, 1));
    // The peak is taken after each byte, since what is held at the end says nothing about the time
    // between.
    most = std::max(most, h.core->heldBytes());
  }
  EXPECT_EQ(h.answers, 2);
  EXPECT_LT(most, 4096u) << "bytes held for a request that came a byte at a time";
}

// A client that sends one-byte chunks with long extensions as fast as it is
// read: the connection holds no more than its buffers, and the wire bytes of
// the body count against its budget, so the request ends (with the body
// marked too long, and the close) after the route's limit and the budget.
TEST(ConnectionCore, ChunkExtensionFloodHoldsBoundedMemoryAndEndsAtTheBodyBudget) {
  // With the route's limit of 100 bytes the core may take in about 256 KiB + 100 bytes of this
  // body before it must give up.
  Harness h([](Harness& t) { t.opt.discardLimit = 256 << 10; });
  bool truncated = false;
  h.handler = [&](Request& req, Response& res) {
    truncated = req.bodyTruncated;
    res.setBody("seen " + std::to_string(req.body.size()));
  };
  h.start();
  ASSERT_EQ(h.bytes(1000ms, chunkedHead("/flood")), Act::Read);
  const std::string one = "1;e=" + std::string(3996, 'x') + "\r\n \r\n";  // 4,005 bytes on the wire per body byte
  // 66 copies, 264,330 bytes, are enough to pass four read sizes. The loop below replays them and
  // does not need one text as long as the whole flood.
  std::string stream;
  while (stream.size() < 4 * kChunk) stream += one;
  std::size_t sent = 0, most = 0;
  // Reads of odd sizes, so that chunk lines are cut across them.
  for (std::size_t i = 0; h.answers == 0 && sent < (1u << 30); ++i) {
    const std::size_t room = std::min(h.core->readRoom(), kChunk - 7 * (i % 5));
    // With no room the loop would feed empty reads for ever, so the test stops here.
    ASSERT_GT(room, 0u) << "the connection stopped reading after " << sent << " bytes";
    // The offset stays below stream.size() - kChunk and room is at most kChunk, so the slice
    // always lies inside the stream.
    const std::size_t at = sent % (stream.size() - kChunk);
    h.bytes(1000ms, std::string_view(stream).substr(at, room));
    sent += room;
    most = std::max(most, h.core->heldBytes());
  }
  ASSERT_EQ(h.answers, 1) << "no answer after " << sent << " bytes";
  // The handler does run, but is told that its body is incomplete.
  EXPECT_TRUE(truncated);
  // 262,144 + 100 + 131,072 = 393,316 bytes. The last two chunks are slack, since the budget can
  // only be noticed at the end of a read. Counting body bytes alone, at one per 4,005 on the wire,
  // would let far more through.
  EXPECT_LE(sent, (256u << 10) + 100 + 2 * kChunk) << "wire bytes of the body past its limit and budget";
  EXPECT_NE(h.wire.find("Connection: close"), std::string::npos);
  EXPECT_LT(most, 3 * kChunk) << "held for one connection during the flood";
}

TEST(ConnectionCore, ChunkExtensionsAtTheLimitAreReadAndPastItRefused) {
  for (std::size_t size : {lib::http::kLongestChunkExtensions, lib::http::kLongestChunkExtensions + 1}) {
    SCOPED_TRACE(size);
    Harness h;
    h.start();
    // The semicolon counts as part of the extensions: ";e=" is three bytes, and size - 3 letters
    // bring the total to size.
    h.bytes(1000ms, chunkedHead("/x") + "1;e=" + std::string(size - 3, 'x') + "\r\nA\r\n0\r\n\r\n");
    ASSERT_EQ(h.answers, 1);
    if (size == lib::http::kLongestChunkExtensions) {
      EXPECT_TRUE(h.wire.ends_with("ok:/x")) << h.wire;
      EXPECT_EQ(h.core->state(), ConnState::Idle);
    } else {
      EXPECT_TRUE(h.wire.starts_with("HTTP/1.1 400 ")) << h.wire;
      EXPECT_EQ(h.core->state(), ConnState::Lingering);
    }
  }
}

// "100 Continue" goes out when the server starts on the request, also when
// its head was buffered behind another request's answer (on this thread or
// a worker's); never once the body is there, and never for a body the route
// refuses, which is answered at once instead.
TEST(ConnectionCore, ContinueIsSentWhenTheRequestIsStartedHoweverItsHeadCame) {
  const std::string expect = "PUT /up HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n";
  const std::string_view cont = lib::http::kContinueAnswer;
  struct Row {
    const char* name;
    std::string first;  // bytes of the first read
    bool offloaded;     // the first request runs on a worker
  } rows[] = {
      {"alone", expect, false},
      {"behind an answer of this thread", get("/a") + expect, false},
      {"behind a worker's answer", get("/work") + expect, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Harness h;
    h.start();
    h.bytes(1000ms, r.first);
    // Behind a worker's request the head is only buffered. Sending the interim answer now would
    // put it before the first request's answer.
    if (r.offloaded) {
      EXPECT_EQ(h.wire.find(cont), std::string::npos) << "sent before the request was started";
      h.handled(1500ms);
    }
    ASSERT_EQ(h.core->state(), ConnState::ReadingBody);
    // In the two rows with an earlier request, its answer must already be in wire, with the
    // interim answer last.
    ASSERT_TRUE(h.wire.ends_with(cont)) << h.wire;
    h.bytes(2000ms, "abc");
    EXPECT_TRUE(h.wire.ends_with("ok:/up")) << h.wire;
    // The first and the last match are at the same place, so there is exactly one.
    EXPECT_EQ(h.wire.find(cont), h.wire.rfind(cont)) << "sent once";
  }
  // The client sent its body without waiting: no interim answer at all.
  Harness sent;
  sent.start();
  // The body is buffered together with its head, so nothing is left to ask the client for when the
  // request is started.
  sent.bytes(1000ms, get("/work") + expect + "abc");
  sent.handled(2000ms);
  EXPECT_EQ(sent.answers, 2);
  EXPECT_EQ(sent.wire.find(cont), std::string::npos) << sent.wire;
  // More than the route takes: its handler answers at once, without the body.
  Harness over;
  bool truncated = false;
  over.handler = [&](Request& req, Response& res) {
    truncated = req.bodyTruncated;
    res.status = 400;
  };
  over.start();
  // 101 bytes are one more than the classifier's limit, so the length alone decides and no body
  // byte is awaited.
  over.bytes(1000ms, "PUT /up HTTP/1.1\r\nHost: t\r\nContent-Length: 101\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_TRUE(over.wire.starts_with("HTTP/1.1 400 ")) << over.wire;
  EXPECT_EQ(over.wire.find(cont), std::string::npos);
  EXPECT_NE(over.wire.find("Connection: close"), std::string::npos);
  EXPECT_TRUE(truncated);
  EXPECT_EQ(over.core->state(), ConnState::Lingering);
}

TEST(ConnectionCore, EmptyLinesBeforeARequestAreSkipped) {
  Harness h;
  h.start();
  h.bytes(1000ms, "\r\n" + get("/first"));
  EXPECT_EQ(h.answers, 1);
  // A CRLF behind a body leaves the connection idle, for the idle limit.
  h.bytes(2000ms, "PUT /up HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nab\r\n");
  EXPECT_EQ(h.answers, 2);
  EXPECT_EQ(h.core->state(), ConnState::Idle);
  // If the CRLF counted as the first byte of a new head, the state would be ReadingHead and the
  // deadline 2000 + 10,000.
  EXPECT_EQ(h.deadline(), 2000 + 60'000);
  h.bytes(3000ms, "\r\n");
  // An empty line on its own does not start a request either, even when it arrives in a read by
  // itself.
  EXPECT_EQ(h.core->state(), ConnState::Idle);
  h.bytes(4000ms, get("/again"));
  EXPECT_EQ(h.answers, 3);
  EXPECT_TRUE(h.wire.ends_with("ok:/again"));
}

}  // namespace
