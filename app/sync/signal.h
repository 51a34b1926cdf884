// Waiting without polling: a one-shot signal, the cancel token of a request,
// and a wait for whichever of two comes first.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace lib::sync {

// A one-shot signal: it fires once, and every callback runs once.
class Signal {
 public:
  Signal();
  bool fired() const;
  // Runs fn once when the signal fires, at once if it already has.
  // The returned id removes the callback again; after removeCallback returns,
  // fn is not running and will not run.
  std::uint64_t onFire(std::function<void()> fn) const;
  void removeCallback(std::uint64_t id) const;
  // Fires: every registered callback runs once, on the calling thread.
  void fire() const;
  // Waits until the signal fires or the time has passed; true when it fired.
  bool waitFor(std::chrono::milliseconds timeout) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Fires when the client of a request goes away while its handler runs.
class CancelToken : public Signal {
 public:
  bool cancelled() const { return fired(); }
  std::uint64_t onCancel(std::function<void()> fn) const { return onFire(std::move(fn)); }
  void cancel() const { fire(); }
};

// Blocks until ended fires or cancel does; true when ended fired.
bool waitForEither(const Signal& ended, const CancelToken& cancel);

// The error text of work given up because its caller went away.
inline constexpr std::string_view kCancelledText = "Anfrage abgebrochen";

}  // namespace lib::sync
