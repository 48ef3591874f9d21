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
// Each path answers any method; every other path answers 404. Error answers
// are their text and a line break, as plain text.
//
// A /logs pass copies records into a 128 KiB buffer under the ring's read
// lock and writes them after releasing it; a record longer than that buffer
// is sent whole through a buffer of its own size. A ring that overwrote
// records before the reader got to them is skipped over silently.
//
// Every connection runs on a thread of its own; a request's header must
// arrive within 10 s, nothing else is timed (a /logs answer lasts as long
// as its client stays). When the run context ends the listener and every
// connection are closed at once and the threads joined before the server
// returns.
//
// Thread-safety: RunServer and Serve block their calling thread; the
// registry and the ring are read from the connection threads.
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
