// The HTTP ingest sink: delivers groups of event batches to the log
// platform's ingest API or to an HTTP Event Collector.
//
// A SinkManager is made once per configured sink and pipeline generation; it
// hands out one Sink per worker. Receive encodes a compressed body once into
// the worker's body buffer and sends those bytes; a plain body's size is
// counted without escaping it, then every attempt encodes the body while it
// is sent, so a worker never holds it whole. It sends until the endpoint
// answers 200: transport failures and retryable statuses are retried for
// ever with exponential back-off on the context's clock, 408 and 413 split
// the group in two (down to single events, which are then dropped), a 400
// that names one refused event (a HEC receiver's) gives up that event alone,
// counts those before it delivered and sends those after it again, and a
// refused encoding makes an "auto" worker fall back to no compression. Only
// the end of the context stops the retries; Receive then returns an error
// wrapping the context's error, so the worker does not acknowledge the group
// and a durable queue delivers it again later. A split group answers for
// each of its parts apart (interfaces::PartsError): one half may have been
// delivered while the other was abandoned.
//
// Thread-safety: NewSinkManager and NewWorker run on the pipeline set-up's
// task; a SinkManager is read-only afterwards. Each Sink is used by its
// worker's sending task alone (one Receive at a time); the workers of a sink
// run in parallel and share its protocol, metrics, diagnostics and logger.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "diagnostics/diagnostics.h"
#include "domain/config/records.h"
#include "domain/event.h"
#include "interfaces/interfaces.h"
#include "pivralog/logger.h"
#include "rt/context.h"
#include "sinks/httpsink/backoff.h"
#include "sinks/httpsink/compression.h"
#include "sinks/httpsink/metrics.h"
#include "sinks/httpsink/protocol.h"
#include "x/error.h"
#include "httpclient/client.h"
#include "httpclient/options.h"

namespace pivra::httpsink {

// Of an error answer, only this much of the body is read and reported.
inline constexpr size_t kMaxAnswerBody = 256;

// A failed attempt worth another one after the back-off; its text is the
// wrapped error's.
class ErrRetry final : public WrappedError {
 public:
  explicit ErrRetry(const Error& err) : WrappedError(err.Message(), err.Node()) {}
};

// An answer 408 or 413: the group is to be sent in smaller parts. Its text
// is the code and its reason phrase ("413 Request Entity Too Large");
// `response` is the answer's body as answerText gives it.
class ErrTrySplit final : public ErrorNode {
 public:
  ErrTrySplit(int statusCode, std::string response);
  int StatusCode() const { return statusCode_; }
  const std::string& Response() const { return response_; }

 private:
  int statusCode_;
  std::string response_;
};

// The body of an answer for a log line: its first kMaxAnswerBody bytes,
// quoted with control bytes escaped.
std::string answerText(const xhttp::Response& response);

// A 400 that names one refused event of the body: the receiver took the
// events before it. Its text is the receiver's text and code.
class ErrEventRefused final : public ErrorNode {
 public:
  explicit ErrEventRefused(RefusedEvent refused);
  const RefusedEvent& Refused() const { return refused_; }

 private:
  RefusedEvent refused_;
};

// "unsupported compression": the answer 405 or 415. Compared by identity.
const Error& errUnsupportedCompression();

struct SinkManagerOptions {
  config::HTTPSink cfg;
  // The sink's logger (it carries sinkName and sinkType).
  pivralog::Logger logger;
  // The agent-wide client options, applied after the sink's own.
  std::vector<xhttp::HTTPClientOption> httpClientOptions;
};

class SinkManager final : public interfaces::LogSinkManager {
 public:
  // Says the losses counted and not yet logged: the manager ends with its
  // pipeline generation, at a stop or a reload, after its workers.
  ~SinkManager() override;

  // A new worker with its own client, buffer, compression and timer. Fails
  // when the client cannot be built (CA files, pinning) or the compression
  // level is invalid.
  Error NewWorker(std::unique_ptr<interfaces::LogSink>& out) override;

  const std::shared_ptr<SinkMetrics>& Metrics() const { return metrics_; }

 private:
  friend std::expected<std::shared_ptr<SinkManager>, Error> NewSinkManager(
      const rt::Context&, std::string, std::shared_ptr<const SinkProtocol>,
      std::shared_ptr<diagnostics::Diagnostics>, SinkManagerOptions);
  SinkManager() = default;

  std::string name_;
  std::shared_ptr<const SinkProtocol> protocol_;
  std::shared_ptr<diagnostics::Diagnostics> diagnostics_;
  std::string hostname_;
  std::vector<xhttp::HTTPClientOption> httpClientOptions_;
  int workersMade_ = 0;  // NewWorker is called by the set-up, one at a time
  config::HTTPSink cfg_;
  std::shared_ptr<SinkMetrics> metrics_;
  pivralog::Logger logger_;
};

// Builds the manager: the proxy of the record (its error as it is; "error
// setting proxy: ..." when it cannot be bound to the endpoint), the worker's
// client options, the endpoint's host name and the sink's metrics, which are
// registered in ctx's registry.
std::expected<std::shared_ptr<SinkManager>, Error> NewSinkManager(const rt::Context& ctx, std::string name,
                                                                  std::shared_ptr<const SinkProtocol> protocol,
                                                                  std::shared_ptr<diagnostics::Diagnostics> diag,
                                                                  SinkManagerOptions options);

struct BatchCounts {
  int64_t events = 0;
  int64_t rawSize = 0;  // the BatchSize measure
  int64_t fields = 0;   // visible fields over all events' chains
  int64_t blank = 0;    // events whose line is blank (BlankLine)
};
BatchCounts CountBatches(std::span<const domain::EventBatchPtr> batches);

// Two views over the first n/2 and the remaining events of `batch`, which
// they borrow: it must outlive them, and they never release it.
std::pair<domain::EventBatchPtr, domain::EventBatchPtr> splitEventBatch(const domain::EventBatch& batch);

class Sink final : public interfaces::LogSink {
 public:
  // See the file comment. Never releases a batch.
  Error Receive(const rt::Context& ctx, std::span<const domain::EventBatchPtr> batches) override;

  // The room the worker's body buffer keeps between groups: about what
  // recent groups needed (see bodyBuffer).
  size_t HeldBytes() const { return buf_.bytes().capacity(); }

 private:
  friend class SinkManager;
  Sink() = default;

  // Receive, short of giving back the body buffer's room. `mayHaveArrived`:
  // an earlier request that carried these batches (the whole group's, before
  // a split or a fall-back) left and got no answer. `known`: the batches'
  // counts, when the caller has them. Sends what follows a refused event
  // again, until no answer names one.
  Error receive(const rt::Context& ctx, std::span<const domain::EventBatchPtr> batches, bool mayHaveArrived,
                const BatchCounts* known = nullptr);
  // receive without that: an ErrEventRefused is returned as it is.
  // `mayHaveArrived` is set when a request of it goes unanswered.
  Error deliver(const rt::Context& ctx, std::span<const domain::EventBatchPtr> batches, bool& mayHaveArrived,
                const BatchCounts* known);
  // Of `batches`, the position of the `number`th event the body holds;
  // nullopt when it holds fewer.
  std::optional<int64_t> sentEvent(std::span<const domain::EventBatchPtr> batches, int64_t number) const;

  // One attempt. `unanswered` is set when the request left (in whole or in
  // part) and no answer came back: the receiver may have taken it.
  Error send(const rt::Context& ctx, const xhttp::Request& req, bool& unanswered);
  Error sendBatchesInTwoChunks(const rt::Context& ctx, std::span<const domain::EventBatchPtr> batches,
                               bool mayHaveArrived);
  // Counts `n` events left out of a body for their empty line.
  void countLeftOut(const rt::Context& ctx, int64_t n);

  std::string name_;
  std::shared_ptr<const SinkProtocol> protocol_;
  std::unique_ptr<xhttp::HTTPClient> httpClient_;
  std::unique_ptr<compression> compressionMethod_;
  // The compressed body as sent; kept for the retries of a group.
  bodyBuffer buf_;
  // Of the plain body from the events' byte size, for the room a compressed
  // body is given.
  sizeGuess expansion_;
  waitOrCancelTimer timer_;
  std::shared_ptr<diagnostics::Diagnostics> diagnostics_;
  std::shared_ptr<SinkMetrics> metrics_;
  pivralog::Logger logger_;
};

}  // namespace pivra::httpsink
