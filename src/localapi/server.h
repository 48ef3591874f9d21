// The status API server: a small HTTP/1.1 API on a local socket through
// which tools on the same host read the running agent's version and machine
// identifier, its metrics and its own log.
//
//   /info     {"version":...,"machine_id":...}
//   /metrics  the metrics registry as nested JSON objects (metrics/json.h)
//   /logs     the agent's log ring as JSON lines, then every new line while
//             the client stays: ?filter=<filter JSON> (pivralog/filter.h),
//             ?poll=<ms> (default 1000, at least 100; 0 or less: one pass)
//
// Each path answers any method; every other path answers 404. A path is
// matched as decoded (%XX), from a request-target in origin or absolute
// form ("/info", "http://host/info"); a malformed escape, in the path or
// the query, is answered 400.
// OPTIONS on one of the paths, or on "*", answers 204 with the methods in
// Allow. Error answers are their text and a line break, as plain text.
//
// A /logs filter is built a pattern at a time, letting the loop's other
// work run between, within a memory budget (pivralog::FilterBuild): 1 MiB
// a pattern, 8 MiB a filter, and 192 MiB for the filters of all answers at
// once, of which followers' filters hold at most half. A filter over its
// own limits is answered 400 ("could not parse filter: pattern needs more
// than ..."). A build takes a whole filter's budget until it is done and
// then keeps what its patterns took; one for which there is no room waits
// its turn behind the earlier builds that fit, for up to 10 s, and is then
// answered 503 ("server busy: ..."). A pass copies records into a 128 KiB
// buffer under the ring's read lock, and filters and writes them after
// releasing it; a record longer than that buffer is sent whole through a
// buffer of its own size. A pass filters for at most 2 ms at a time before
// it lets the loop's other work run, and ends early only when its client
// has gone (its socket hung up, or a write failed): a client that shut only
// its sending side gets its whole one-shot answer. A one-shot answer holds
// the records the ring held at its start (fewer once the log overtakes its
// reader) and then ends. A follower ends when its client closes or shuts
// its sending side, which over TCP look alike until a write fails (between
// passes with the last chunk). A ring that overwrote records before the
// reader got to them is skipped over silently.
//
// Every connection is served on one event loop, on the thread that calls
// Serve. A request's line and headers must arrive within 10 s and its body
// within 10 s more, or the connection is closed; a request line or header
// block over 8 KiB is answered 431, a body over 1 MiB 413 and anything else
// that does not parse 400 (a chunk-size line or a trailer part over 8 KiB
// among them), each with "Connection: close". After such a refusal the
// server shuts its sending side and reads and drops what the client still
// sends, for up to 1 s or 1 MiB, before it closes. An answer, a /logs
// follower's stream included, makes progress whenever any of its bytes
// leave the server: go into the socket, or leave the socket's queue for the
// client (looked at every second, and at the cap; see write_progress.h).
// One that has bytes to write and makes no progress for 10 s ends the
// connection, which keeps a steady reader of 1 KiB/s on a Unix socket and
// of 16 KiB/s over loopback TCP (a TCP connection has a send buffer of 256
// KiB); a follower waiting for new lines is not writing. A body that ends
// at the close (HTTP/1.0 /logs) and is cut short ends with a reset instead,
// over TCP.
//
// At most rt::DescriptorBudget::statusAPI connections are open at once,
// followers included; at most half of them (rounded down) are followers, a
// /logs request that would follow beyond that is answered 503 with
// "Connection: close" (a HEAD request never follows). At the cap, new
// clients wait in the listen backlog until a connection ends, or until the
// one stalled longest has been so for 1 s: one reading its request (an idle
// kept-alive one counts from its last answer), or one whose write, a
// follower's included, has made no progress; failing that, until the
// one-shot /logs answer held longest has been held 2 s, however its client
// reads. That one is closed for the next client. Meanwhile the next answer
// on a kept-alive connection says "Connection: close" and ends it, one per
// wait. So a burst is answered in turn, stalled clients give way a cap's
// worth per second at most, clients that keep asking on kept-alive
// connections give way one answer at a time, and a short request waits
// about 2 s at most for long answers. An accept that
// fails for lack of descriptors or memory is retried after a growing pause
// (at most 1 s), logged at most once every 10 s with the count of failures
// since.
//
// When the run context ends the listener's waits and every connection are
// closed at once (a follower between passes ends its answer with the last
// chunk first) and Serve returns when they are done.
//
// Thread-safety: RunServer and Serve block their calling thread, which
// serves; the registry and the ring are read from it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "domain/config/records.h"
#include "localapi/listener.h"
#include "metrics/registry.h"
#include "pivralog/logger.h"
#include "pivralog/ring.h"
#include "rt/context.h"
#include "x/error.h"

namespace pivra::localapi {

// The /logs buffer of one pass.
inline constexpr size_t kLogsBufferSize = 131072;

struct ServerOptions {
  std::shared_ptr<metrics::Registry> registry;
  // A reader at the oldest record of the log ring to stream; the process
  // ring (pivralog::NewLogRingReader) when not set.
  std::function<pivralog::RingReader()> newRingReader;
  pivralog::Logger log;
};

// Serves on the listener of `api.listener` until ctx ends (no error). A
// listener that cannot be made is the error; when the automatic socket
// cannot be made it returns at once with no error, serving nothing.
Error RunServer(const rt::Context& ctx, const config::LocalAPI& api, const std::string& dataDirectory,
                std::shared_ptr<metrics::Registry> registry, const pivralog::Logger& log);

// Serves on `listener` until ctx ends (no error) or accepting fails.
Error Serve(const rt::Context& ctx, const Listener& listener, const ServerOptions& opts);

}  // namespace pivra::localapi
