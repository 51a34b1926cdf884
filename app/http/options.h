// What an HTTP server is told: its address, threads, limits and time-outs,
// and how it learns a request's route traits.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "http/message.h"

namespace lib::http {

// Time limits are checked by a sweep a few times a second (every 250 ms, or an
// eighth of the shorter limit when that is less), so a limit may fire up to one
// sweep late. A connection that runs past a limit is closed without an answer.
struct ServerOptions {
  std::string addr = ":80";  // host:port; an empty host means every interface
  int ioThreads = 4;
  int workerThreads = 16;
  // Threads of each pool of its own (RouteTraits::pool 1, 2, ...), for
  // handlers that wait on an outside service. A route naming a pool past the
  // list runs in the general pool.
  std::vector<int> pools = {8};
  // To read a request's header: from the accept for the first request, from
  // its first byte for a later one. Also the longest gap between two pieces of
  // a request body.
  std::chrono::milliseconds headerTimeout{10'000};
  // Between the end of an answer and the next request's first byte; also the
  // longest time an answer may make no progress while a client does not read.
  std::chrono::milliseconds idleTimeout{60'000};
  std::size_t headerLimit = 1 << 20;     // bytes of the request line and header fields (over: 431)
  std::size_t fieldLimit = 256;          // header fields of one request (over: 431)
  std::size_t discardLimit = 256 << 10;  // unread body bytes skipped before closing instead
  // Bytes of request heads past the first kHeadAllowance of each that all
  // connections together may hold (over: 431). Without it, every connection
  // could hold a head of headerLimit, and memory would grow with their number.
  std::size_t headBudget = 32 << 20;
  static constexpr std::size_t kHeadAllowance = 16 << 10;
  // A body must come at bodyMinRate bytes a second after a start of
  // bodyTimeout: by bodyTimeout + received / bodyMinRate from its start
  // (besides the header limit as the longest gap between two reads).
  std::chrono::milliseconds bodyTimeout{20'000};
  std::size_t bodyMinRate = 500;
  // After an answer that closes the connection, what the client still sends
  // is read and dropped, so that the close does not turn into a reset that
  // destroys the answer before the client has read it: for as long as bytes
  // keep coming within lingerTimeout of each other, at most lingerTime.
  std::chrono::milliseconds lingerTime{30'000};
  std::chrono::milliseconds lingerTimeout{5'000};
  // The most connections open at once; more are closed at once on accept.
  // Zero: the descriptor limit (RLIMIT_NOFILE, read on every accept) less a
  // reserve for what the handlers open (files, outgoing connections).
  std::size_t maxConnections = 0;
};

// The connection cap for a descriptor limit: the limit less a reserve of
// limit / 8, at least 64 and at most 256; half the limit when it is that small.
std::size_t connectionCapFor(std::size_t descriptorLimit);

// Decides, once a request's header is read, its body limit and where it runs.
using Classifier = std::function<RouteTraits(const Request&)>;

}  // namespace lib::http
