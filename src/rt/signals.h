// Signal hub: SIGINT, SIGTERM and SIGHUP as messages instead of handlers.
//
// main calls BlockSignals() before any thread starts, so every thread
// inherits a mask that blocks the three; one SignalHub thread then reads them
// from a signalfd and hands each to the subscriptions that want it. A
// subscription holds at most one pending signal: one arriving while another
// is pending is dropped (a Go channel of capacity 1 with a non-blocking send).
// Open one hub per process: hubs share the process's pending signals.
//
// A stop signal (SIGINT, SIGTERM) is never lost: while no subscription wants
// it, the hub ends the process with the signal's default action, as if it
// had never been blocked (one the process inherited as ignored is dropped).
// A command takes the stop signals over by subscribing to them. An unwanted
// SIGHUP is dropped.
//
// Child processes inherit the blocked mask and the ignored SIGPIPE through
// exec; RestoreChildSignalMask() between fork and exec gives them a clean
// slate.
//
// Thread-safety: BlockSignals belongs to main before threads start.
// Subscribe, and Wait/TryTake of a subscription, may be called from any
// thread; a subscription may outlive its hub (it then receives nothing).
#pragma once

#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <source_location>

#include "rt/context.h"
#include "x/error.h"

namespace pivra::rt {

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread and ignores SIGPIPE
// process-wide (write errors come back as EPIPE instead). Notes which of the
// three the process inherited as ignored.
void BlockSignals();

// Unblocks every signal and restores the default disposition of every signal
// in the calling process. Async-signal-safe: meant for a child between fork
// and exec.
void RestoreChildSignalMask() noexcept;

namespace detail {
struct SignalHubCore;
struct SignalSub;
}  // namespace detail

class SignalSubscription {
 public:
  SignalSubscription(SignalSubscription&&) noexcept;
  SignalSubscription& operator=(SignalSubscription&&) noexcept;
  // Unsubscribes.
  ~SignalSubscription();

  // Waits for a signal; nullopt when ctx is done first.
  std::optional<int> Wait(const Context& ctx, std::source_location loc = std::source_location::current());
  // The pending signal, if any.
  std::optional<int> TryTake();

 private:
  friend class SignalHub;
  SignalSubscription(std::shared_ptr<detail::SignalHubCore> hub, std::shared_ptr<detail::SignalSub> sub);
  void Reset();

  std::shared_ptr<detail::SignalHubCore> hub_;
  std::shared_ptr<detail::SignalSub> sub_;
};

class SignalHub {
 public:
  // Starts the reading thread. Fails when the signals are not blocked in the
  // calling thread (BlockSignals was not called), or the signalfd cannot be
  // made.
  static std::expected<std::unique_ptr<SignalHub>, Error> Open();
  // Stops and joins the reading thread.
  ~SignalHub();
  SignalHub(const SignalHub&) = delete;
  SignalHub& operator=(const SignalHub&) = delete;

  // A subscription to some of SIGINT, SIGTERM and SIGHUP (others never come).
  SignalSubscription Subscribe(std::initializer_list<int> signals);

 private:
  SignalHub() = default;
  std::shared_ptr<detail::SignalHubCore> core_;
};

}  // namespace pivra::rt
