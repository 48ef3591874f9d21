// The syslog sources of configuration type "syslog": TCPSyslogSource serves
// every accepted connection with the RequestHandler; UDPSyslogSource turns
// every datagram into one event with a set of receive workers, optionally
// joining multi-part messages (joining/combiner.h).
//
// Both are push-style sources, wrapped by the pipeline's adapter, and keep
// no read position. Neither binds a socket: each run asks its getter for a
// descriptor of the socket the controller keeps bound.
//
// Thread-safety: a source object serves one run; Run is called once, on the
// pipeline's task. UDP workers are threads of the run, joined before Run
// returns; they share the receiver, the field set and the metrics.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string_view>

#include "domain/config/records.h"
#include "domain/event.h"
#include "domain/fields.h"
#include "interfaces/interfaces.h"
#include "metrics/histogram.h"
#include "metrics/meter.h"
#include "pivralog/logger.h"
#include "rt/context.h"
#include "sources/adapter/adapter.h"
#include "sources/syslog/handler.h"
#include "sources/syslog/socket.h"
#include "sources/util/cut_log.h"

namespace pivra::syslog {

// The handler settings a stream source derives from its record: the
// trailer's first byte (a line feed when unset or empty) and a buffer of
// the configured size or 16 times the maximum event size.
Config streamConfig(const config::Optional<std::string>& trailer, const config::Optional<int64_t>& receiveBufferSize,
                    int64_t maxEventSize, bool strict, bool supportsOctetCounting);

class TCPSyslogSource final : public adapter::LegacyLogSource {
 public:
  TCPSyslogSource(std::shared_ptr<ListenerGetter> getter, domain::FieldsPtr fields, domain::UpstreamLimits limits,
                  const config::SourceSyslog& record, pivralog::Logger logger);
  Error Run(const rt::Context& ctx, const interfaces::BatchReceiverFactory& newReceiver) override;

  // For tests: a shorter stall time-out.
  void SetStallTimeout(std::chrono::milliseconds d) { stallTimeout_ = d; }

 private:
  std::shared_ptr<ListenerGetter> getter_;
  domain::FieldsPtr fields_;
  std::chrono::milliseconds stallTimeout_ = kStallTimeout;
  Config cfg_;
  domain::UpstreamLimits limits_;
  pivralog::Logger logger_;
};

std::shared_ptr<TCPSyslogSource> NewTCPSyslogSource(std::shared_ptr<ListenerGetter> getter, domain::FieldsPtr fields,
                                                    domain::UpstreamLimits limits, const config::SourceSyslog& record,
                                                    pivralog::Logger logger);

struct udpMetrics {
  std::shared_ptr<metrics::Histogram> datagramSizes;  // "datagram_sizes"
  std::shared_ptr<metrics::Meter> truncatedEvents;    // "truncated_events"
  std::shared_ptr<metrics::Meter> droppedDatagrams;   // "dropped_datagrams": by the kernel, on the socket
};
udpMetrics newUDPMetrics(const rt::Context& ctx);

// Wraps the pipeline's receiver for message joining.
using joiningFactoryFunc =
    std::function<std::expected<interfaces::BatchReceiver, Error>(interfaces::BatchReceiver)>;

class UDPSyslogSource final : public adapter::LegacyLogSource {
 public:
  // Datagrams received per system call, and the room for each.
  static constexpr int kSlots = 16;
  static constexpr size_t kSlotSize = 65536;

  UDPSyslogSource(std::shared_ptr<PacketConnGetter> getter, domain::FieldsPtr fields, int64_t maxBatchSize,
                  int64_t maxEventSize, int64_t workers, joiningFactoryFunc joining, pivralog::Logger logger);
  Error Run(const rt::Context& ctx, const interfaces::BatchReceiverFactory& newReceiver) override;

 private:
  void worker(const rt::Context& ctx, int number, int sock, int wake, const interfaces::BatchReceiver& receiver,
              const domain::FieldsPtr& fields, const udpMetrics& m, sourceutil::CutLog& cuts);

  std::shared_ptr<PacketConnGetter> getter_;
  domain::FieldsPtr fields_;
  int64_t maxBatchSize_;
  int64_t maxEventSize_;
  int64_t workers_;
  joiningFactoryFunc joining_;
  pivralog::Logger logger_;
};

// How often a run looks at what the kernel dropped on its socket.
inline constexpr std::chrono::seconds kDropLookEvery{1};

// The message of the warn line that counts (`count`) the datagrams the
// kernel dropped on a UDP socket.
inline constexpr std::string_view kDroppedDatagrams =
    "Datagrams the kernel dropped on the source's socket, its receive buffer full, were lost";

// Reads, at a stop with no run to read it, what a UDP socket holds (as much
// as it holds at once, should senders go on): the number of datagrams, each
// a message lost with the socket, which the caller then closes.
int64_t ReadUnservedDatagrams(UniqueFd sock);

// The configured worker count unless undefined or 0, else the processors
// available; at least 1.
int64_t unwrapWorkersOrDefault(const config::Optional<int64_t>& workers);

// (getter, fields, the limits' batch and event sizes, workers, joining
// record when set, logger).
std::shared_ptr<UDPSyslogSource> NewUDPSyslogSource(std::shared_ptr<PacketConnGetter> getter, domain::FieldsPtr fields,
                                                    int64_t maxBatchSize, int64_t maxEventSize,
                                                    const config::Optional<int64_t>& workers,
                                                    const config::Optional<config::SourceSyslogUDPJoining>& joining,
                                                    pivralog::Logger logger);

}  // namespace pivra::syslog
