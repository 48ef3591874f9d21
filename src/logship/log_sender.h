// Shipping the agent's own log to an ingest endpoint (remote debug logging):
// the one user of the agent's log that needs outbound HTTP, kept apart from
// the log (pivralog), which only lends it the ring and a reader of it.
//
// A LogSender reads the process log ring with a reader of its own, keeps the
// lines its filter accepts and posts them, at most 1 MiB of whole lines at a
// time, as a gzip body of newline-separated JSON lines to
// <address>/api/v1/ingest/hec/raw?channel=collector with the token as a
// bearer credential. One task per sender: it wakes every second (at once
// while a backlog fills its buffer), and gives each batch three attempts
// within 5 s before dropping it. Its own complaints go through
// pivralog::PackageLogger(), to standard error only, so they never feed the
// ring.
//
// Two senders may run at once: the process-wide one started from the
// PIVRA_DEBUG_LOG_* environment at start-up (StartFromEnv, flushed by the
// package-level Shutdown), and one that fleet management starts, reconfigures
// and stops from the service's remote-logging settings.
//
// Thread-safety: Reconfigure and Shutdown may be called from any thread. The
// process-wide sender is set during start-up (StartFromEnv/Start) and taken
// by the package-level Shutdown at the end; those run on the main thread.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "httpclient/options.h"
#include "pivralog/filter.h"
#include "pivralog/ring.h"
#include "rt/context.h"
#include "x/error.h"

namespace pivra::logship {

class LogSender {
 public:
  // Signals the task to stop, abandons a batch in flight and joins the task:
  // the bounded way to be rid of a sender whose Shutdown timed out.
  ~LogSender();
  LogSender(const LogSender&) = delete;
  LogSender& operator=(const LogSender&) = delete;

  // New address, token and filter (an empty filter ships every line), taken
  // by the task at its next pass. Fails only when no request can be made
  // for the address; then the sender keeps its settings. Waits for the
  // one-slot hand-off until ctx ends or the sender has ended. The HTTP
  // client (its host, TLS and proxy settings) stays the one built first.
  Error Reconfigure(const rt::Context& ctx, std::string_view address, std::string_view token,
                    pivralog::FilterFunc filter);

  // Asks the task to drain the ring and end; true when it ended before ctx
  // did. After false the task keeps draining until the sender is destroyed.
  bool Shutdown(const rt::Context& ctx);

  struct State;

 private:
  friend std::expected<std::unique_ptr<LogSender>, Error> NewLogSender(std::string_view, std::string_view,
                                                                       pivralog::RingReader, pivralog::FilterFunc,
                                                                       std::vector<xhttp::HTTPClientOption>);
  explicit LogSender(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// A running sender reading `reader` (an empty filter ships every line). The
// sender's own connection settings come first (one connection per host,
// 5 s for the response headers, 2 s for the TLS handshake), then `options`.
// Errors: the address check's error as it is (http is allowed here; the
// client refuses it per request unless an option allowed it), the host
// name's error as it is, "could no create http client: %w", "could not
// create base request: %w".
std::expected<std::unique_ptr<LogSender>, Error> NewLogSender(std::string_view address, std::string_view token,
                                                              pivralog::RingReader reader, pivralog::FilterFunc filter,
                                                              std::vector<xhttp::HTTPClientOption> options);

// Runs SetupLogger, then, when PIVRA_DEBUG_LOG_ADDRESS and
// PIVRA_DEBUG_LOG_TOKEN are both present in the environment, starts the
// process-wide sender from the PIVRA_DEBUG_LOG_* variables (Start). No
// error and nothing shipped when either is missing.
Error StartFromEnv();

// Starts the process-wide sender on a new reader of the process ring (from
// its oldest line). "could not setup log sender: %w" on failure. SetupLogger
// must have run.
Error Start(std::string_view address, std::string_view token, pivralog::FilterFunc filter,
            std::vector<xhttp::HTTPClientOption> options);

// Shuts the process-wide sender down and forgets it: true when it finished
// its final flush before ctx ended, or when there is none.
bool Shutdown(const rt::Context& ctx);

}  // namespace pivra::logship
