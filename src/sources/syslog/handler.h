// The stream side of syslog reception, shared by the TCP and the TLS source.
//
// RequestHandler::Run accepts connections on a listening socket, cuts each
// connection's bytes into messages (Scanner), builds event batches under the
// pipeline's limits and hands them to the source's receiver. Connections are
// served as coroutines on the one I/O context of all syslog listeners (a
// strand per connection), never by a thread per connection. The receiver
// may block while the pipeline is full; it is called by one delivery thread
// per handler, so a full pipeline holds back this handler's connections
// (they wait without holding an I/O thread) and nobody else's.
//
// Thread-safety: a handler is built by its source and Run once, on the
// source's task. Config, fields and limits are read-only and shared by all
// connections.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "domain/event.h"
#include "domain/fields.h"
#include "interfaces/interfaces.h"
#include "metrics/counter.h"
#include "metrics/histogram.h"
#include "metrics/meter.h"
#include "pivralog/logger.h"
#include "rt/context.h"
#include "sources/syslog/socket.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace pivra::syslog {

struct Config {
  int64_t BufferSize = 0;    // capacity in bytes of a connection's read buffer
  int64_t MaxEventSize = 0;  // always positive
  bool SupportsOctetCounting = false;
  bool Strict = false;
  char Trailer = '\n';
};

// The smallest read buffer with which every scanner step makes progress.
inline int64_t MinBufferSize(int64_t maxEventSize) { return maxEventSize + 21; }

struct TCPMetrics {
  std::shared_ptr<metrics::Meter> accepts;              // "new_connections"
  std::shared_ptr<metrics::Counter> activeConnections;  // "active_connections"
  std::shared_ptr<metrics::Histogram> eventSizes;       // "event_sizes"
  std::shared_ptr<metrics::Meter> truncatedEvents;      // "truncated_events"
};

// The warn line of messages cut to the event size (the stream and the UDP
// sources'), with the counts of a cut log (sources/util/cut_log.h).
inline constexpr std::string_view kCutMessage = "Syslog source message too large, event truncated.";

// Registers the four in ctx's registry (no-ops without one).
TCPMetrics NewTCPMetrics(const rt::Context& ctx);

// TLS for the accepted connections.
struct TLSServer {
  std::shared_ptr<SSL_CTX> ctx;
  // A handshake without a client certificate fails ("no certificates
  // provided"); the certificate itself is judged by ctx's verification.
  bool requireClientCertificate = false;
  // Judges the client's certificate again after a handshake that resumed a
  // session: ctx's verification does not run then. Null: nothing to judge.
  std::function<Error(SSL*)> checkResumed;
  // Digests of what ctx was made of. A connection an earlier run left is
  // taken over only when that run's server settings (versions, suites; not
  // the certificate and key, whose renewal leaves a session made under the
  // old ones alone) were these, and when its client authentication (mode,
  // CA, fingerprints) was this one or the client's certificate passes
  // `authorize`. One whose client fails `authorize` is cut at once: only
  // what had reached us when the earlier run stopped reading is read.
  std::string server;
  std::string clientAuthentication;
  // Judges the client's certificate of an established connection under this
  // client authentication, now. Null: every connection passes.
  std::function<Error(SSL*)> authorize;
};

// A handshake that has not completed by then ends its connection.
inline constexpr std::chrono::seconds kHandshakeTimeout{60};

// How long a connection that goes (its listener closes, the agent stops, its
// TLS server settings changed) is still read after our side stopped
// sending, its handshake included: what the client sent until it ends its
// stream, or until then, is handed over. A client that keeps sending is
// closed then, with what the kernel still holds for it. It is well within
// the generation's grace for the end (5 s), so that what was read still
// has the rest of it to be handed over and delivered: reading on to the
// grace's end would take bytes off the socket only to drop them.
inline constexpr std::chrono::seconds kDrainGrace{2};

// A listener's connections hold at most this many times the maximum event
// size in read buffers beyond a floor of 64 KiB each.
inline constexpr int64_t kBuffersPerEventSize = 16;
// A frame cut short that has made no progress for this long while other
// connections wait for buffer room is given up, with its connection.
inline constexpr std::chrono::seconds kStallTimeout{60};

// Carried by the context a stream source runs under when the end of its
// reading comes before the end of its connections: the run stops reading
// when its own context ends, holds its connections for the next run or
// reads those that go to their end, and closes whatever is left only when
// this context ends. Without it, both ends are the run's context.
extern const rt::ContextKey<rt::Context> kConnectionsEndKey;

// Reads, at the end of a listener that no run serves any more (the agent
// stops while a reload or a failed set-up left it unserved), what it had
// taken in: the connections held for its next run and its backlog, as a
// run's end reads its own (each until its client ends its stream or
// kDrainGrace has passed), then closes it. With `tls`, connections that
// had not completed their handshake are closed unread (their clients sent
// no message yet). Nothing takes the messages: the returned count is
// theirs; what the kernel still held for a connection whose reading time
// ran out is counted in bytes by its warn line, as at a run's end.
int64_t ReadUnserved(UniqueFd listener, std::vector<std::unique_ptr<HeldConnection>> held, const Config& cfg,
                     bool tls, const pivralog::Logger& logger);

class RequestHandler {
 public:
  RequestHandler(Config cfg, domain::FieldsPtr fields, domain::UpstreamLimits limits, pivralog::Logger logger)
      : cfg_(cfg), fields_(std::move(fields)), limits_(limits), logger_(std::move(logger)) {}

  // Serves `listener` until ctx ends, taking over first the connections
  // that `home` holds from an earlier run. When ctx ends the run stops
  // reading: if `home` keeps the listener for the next run, every open
  // connection is left there, unread; otherwise the listener is closed, what
  // waits in its backlog accepted, and every connection read until its peer
  // ends it or kDrainGrace has passed. Returns once every connection has
  // ended or been left. With `tls`, every connection is a TLS server
  // connection; without its ctx, one that has not completed its handshake
  // is closed unread. `home` may be null: connections then end with the
  // run.
  void Run(const rt::Context& ctx, UniqueFd listener, interfaces::BatchReceiver receiver, TCPMetrics metrics,
           const TLSServer* tls = nullptr, ListenerGetter* home = nullptr);

  // For tests: a shorter handshake time-out.
  void SetHandshakeTimeout(std::chrono::milliseconds d) { handshakeTimeout_ = d; }
  // For tests: a shorter stall time-out.
  void SetStallTimeout(std::chrono::milliseconds d) { stallTimeout_ = d; }

 private:
  Config cfg_;
  domain::FieldsPtr fields_;
  domain::UpstreamLimits limits_;
  pivralog::Logger logger_;
  std::chrono::milliseconds handshakeTimeout_ = kHandshakeTimeout;
  std::chrono::milliseconds stallTimeout_ = kStallTimeout;
};

}  // namespace pivra::syslog
