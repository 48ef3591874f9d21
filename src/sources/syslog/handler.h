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
#include <memory>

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

// Registers the four in ctx's registry (no-ops without one).
TCPMetrics NewTCPMetrics(const rt::Context& ctx);

// TLS for the accepted connections.
struct TLSServer {
  std::shared_ptr<SSL_CTX> ctx;
  // A handshake without a client certificate fails ("no certificates
  // provided"); the certificate itself is judged by ctx's verification.
  bool requireClientCertificate = false;
};

// A handshake that has not completed by then ends its connection.
inline constexpr std::chrono::seconds kHandshakeTimeout{60};

class RequestHandler {
 public:
  RequestHandler(Config cfg, domain::FieldsPtr fields, domain::UpstreamLimits limits, pivralog::Logger logger)
      : cfg_(cfg), fields_(std::move(fields)), limits_(limits), logger_(std::move(logger)) {}

  // Serves `listener` until ctx ends, then closes it and every connection
  // and returns once all of them have ended. With `tls`, every connection
  // is a TLS server connection.
  void Run(const rt::Context& ctx, UniqueFd listener, interfaces::BatchReceiver receiver, TCPMetrics metrics,
           const TLSServer* tls = nullptr);

  // For tests: a shorter handshake time-out.
  void SetHandshakeTimeout(std::chrono::milliseconds d) { handshakeTimeout_ = d; }

 private:
  Config cfg_;
  domain::FieldsPtr fields_;
  domain::UpstreamLimits limits_;
  pivralog::Logger logger_;
  std::chrono::milliseconds handshakeTimeout_ = kHandshakeTimeout;
};

}  // namespace pivra::syslog
