// The status API client: reaches a running agent's status API (server.h)
// from another process on the same host. Used by the `query` commands, the
// debug export and the dashboard.
//
//   auto client = localapi::GetClientFromCommand(connect, cfg);
//   auto info = client->Info(ctx);              // the /info body
//   auto stream = client->LogsStream(ctx, 0ms, std::nullopt);
//   while (auto rec = stream->Next()) ...       // one JSON log line each
//
// The socket comes from a connect string ("unix:PATH", "tcp:HOST:PORT") or
// from the agent's configuration file (its `api.listener`). Requests go
// over plain HTTP/1.1, with no proxy, to a fixed host name that is never
// resolved: the connection always goes to that one socket.
//
// Time limits: Info and Metrics must complete within 30 s, connecting and
// reading the whole answer included; a log stream must have its answer's
// head within the same 30 s. A single pass (a poll period under 1 ms) then
// fails once nothing has arrived for 30 s; a follower has no idle limit
// (the server writes nothing while no line passes the filter). A stream
// ends when the server ends it, the connection fails, a line is longer
// than 4 MiB (the log ring's own size), or the caller's context ends.
//
// A busy agent: a Unix socket whose listen backlog is full refuses a
// connection at once (EAGAIN); the dialer tries again after a short pause
// (10 ms doubling to 200 ms) while the request's context lives, so within
// the 30 s of Info and Metrics. A refused TCP connection or a missing socket
// fails at once.
//
// Errors: "could not send request: <transport error>", or for a status
// other than 200 "received HTTP status %d %s: " and up to 4096 bytes of the
// answer (the server's error text ends in a line break).
//
// Thread-safety: a Client may be used from any number of threads at once;
// a LogStream belongs to one consumer thread.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "domain/config/records.h"
#include "x/unique_fd.h"
#include "rt/context.h"
#include "rt/mailbox.h"
#include "x/error.h"

namespace pivra::localapi {

// Opens a connection to the one socket it was made for; ends early (with
// the context's error) when ctx ends. The descriptor is non-blocking.
using DialFunc = std::function<std::expected<x::UniqueFd, Error>(const rt::Context& ctx)>;

// The dialer of a listener setting: a "unix" path (relative paths lie in
// the data directory), a "tcp" bind address, or "api.socket" in the data
// directory for "auto".
std::expected<DialFunc, Error> NewDialer(const config::LocalAPIListener& listener, const std::string& dataDirectory);
// The dialer of a connect string: "unix:PATH" (a relative path lies in
// dataDirectory, the working directory when ""), "tcp:HOST:PORT". Errors:
// "missing ':' in connect string", "unsupported listener: KIND",
// "named pipe not supported on linux".
std::expected<DialFunc, Error> NewDialerConnectString(std::string_view connect, const std::string& dataDirectory);

// The records of one /logs answer, in order. The reader thread runs at most
// 100 records ahead of Next; destroying the stream stops and joins it.
class LogStream {
 public:
  ~LogStream();
  LogStream(const LogStream&) = delete;
  LogStream& operator=(const LogStream&) = delete;

  // The next record (one JSON log line without its line break); nullopt
  // once the stream has ended, however it ended.
  std::optional<std::string> Next();
  // Once Next has given nullopt: why the answer ended before its declared
  // end ("could not read logs: ..."): cut, a single pass that stalled, a
  // line longer than any record. No error when it ended in full or by the
  // caller's context.
  const Error& Err() const;

 private:
  friend class Client;
  LogStream() = default;
  rt::Mailbox<std::string> records_{100};
  Error err_;
  rt::Context ctx_;
  rt::CancelFunc cancel_;
  std::thread reader_;
};

// The time limit of a request (see Time limits above).
inline constexpr rt::Duration kRequestTimeout = std::chrono::seconds(30);

class Client {
 public:
  // `limit` replaces the 30 s of every time limit (tests use less).
  explicit Client(DialFunc dial, rt::Duration limit = kRequestTimeout) : dial_(std::move(dial)), limit_(limit) {}

  // The body of /info or /metrics.
  std::expected<std::string, Error> Info(const rt::Context& ctx) const;
  std::expected<std::string, Error> Metrics(const rt::Context& ctx) const;

  // Starts a /logs answer: `poll` (sent in whole milliseconds, cut toward
  // zero) and `filter` (a filter expression as JSON) only when given. The
  // request and its status are done when this returns; the records follow
  // through the stream until ctx ends or the answer does.
  std::expected<std::unique_ptr<LogStream>, Error> LogsStream(const rt::Context& ctx,
                                                              std::optional<std::chrono::nanoseconds> poll,
                                                              std::optional<std::string> filter) const;

 private:
  std::expected<std::string, Error> Get(const rt::Context& ctx, std::string_view target) const;
  DialFunc dial_;
  rt::Duration limit_;
};

// A client over NewDialer (the enabled flag is not consulted); "could not
// create dialer: %w" on failure.
std::expected<Client, Error> NewClient(const config::LocalAPIListener& listener, bool enabled,
                                       const std::string& dataDirectory);

// The client of a command's `--connect` and `--cfg` values: a non-empty
// connect string wins; else the configuration file is read ("could not
// read config: %w") and parsed with every permissive switch set ("could
// not parse config: %w"), and its `api` section used ("api is not enabled
// in config" when disabled; "could not create client: %w"); neither given:
// "no config or connect string given".
std::expected<Client, Error> GetClientFromCommand(std::string_view connect, std::string_view cfg);
// The first error of a command's rule for those two: exactly one is given.
Error CheckConnectFlags(std::string_view cfg, std::string_view connect);

// Filter expressions (JSON texts) combined with "and": none gives nullopt,
// one itself, more ["and", e1, e2, ...].
std::optional<std::string> AndFilterJSON(const std::vector<std::string>& expressions);

}  // namespace pivra::localapi
