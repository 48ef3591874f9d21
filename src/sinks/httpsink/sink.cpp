#include "sinks/httpsink/sink.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "metrics/ingest.h"
#include "httpclient/proxy/proxy.h"
#include "version/version.h"
#include "x/gofmt.h"
#include "httpclient/address.h"
#include "httpclient/status.h"

namespace pivra::httpsink {
namespace {

// What a body takes per byte of its events before a worker has seen one: a
// HEC body of short lines with their metadata takes about this much.
constexpr size_t kFirstExpansion = 3;

int64_t unixMillis(rt::Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Events [lo, lo+n) of a batch that someone else owns and releases. Splitting
// must not take the batches over: the worker releases the whole group after
// Receive, whatever became of its parts.
class borrowedRange final : public domain::EventBatch {
 public:
  borrowedRange(const domain::EventBatch& base, int64_t lo, int64_t n) : base_(base), lo_(lo), n_(n) {
    for (int64_t i = 0; i < n; i++) size_ += base.Event(lo + i).Size();
  }
  domain::Event Event(int64_t i) const override {
    if (i < 0 || i >= n_) domain::IndexOutOfRange("index out of range", i, n_);
    return base_.Event(lo_ + i);
  }
  domain::EventBatchInfo Info() const override { return {n_, base_.Info().CollectedAt}; }
  int64_t Count() const override { return n_; }
  int64_t ByteSize() const override { return size_; }

 private:
  const domain::EventBatch& base_;
  int64_t lo_, n_;
  int64_t size_ = 0;
};

// A delivery's own request refused one event; not the result of parts (a
// split's halves) that handled their refusals themselves, whose chain may
// still lead to one.
const ErrEventRefused* refusedEvent(const Error& err) {
  return err.As<interfaces::PartsError>() ? nullptr : err.As<ErrEventRefused>();
}

bool canceledBy(const rt::Context& ctx, const Error& err) {
  Error ctxErr = ctx.Err();
  return ctxErr && err.Is(ctxErr);
}

// The error of a delivery abandoned at its context's end: unless one of its
// requests left without an answer, it cannot have arrived, and says so; if
// one did, it may have, also when the last request never left.
Error abandoned(const rt::Context& ctx, const Error& err, bool mayHaveArrived) {
  if (!mayHaveArrived) return WrapNotSent(err);
  return NotSent(err) ? WrapWithMessage(ctx.Err(), err.Message()) : err;
}

using Parts = std::vector<interfaces::PartsError::Part>;

void appendParts(Parts& parts, int64_t events, const Error& err) {
  if (const auto* p = err.As<interfaces::PartsError>()) {
    parts.insert(parts.end(), p->Parts().begin(), p->Parts().end());
  } else {
    parts.push_back({events, err});
  }
}

// The result of a group sent in parts (two halves, or the events around a
// refused one): each part answers for its own events. The whole carries the
// texts of the failed parts, each once, and the chain of a cancellation if a
// part was abandoned, so the worker does not acknowledge the group.
Error joinParts(Parts parts) {
  auto canceled = [](const Error& e) { return e.Is(rt::ErrCanceled) || e.Is(rt::ErrDeadlineExceeded); };
  const Error* chain = nullptr;
  std::vector<std::string> texts;
  for (const auto& p : parts) {
    if (!p.err) continue;
    if (chain == nullptr || (canceled(p.err) && !canceled(*chain))) chain = &p.err;
    if (std::find(texts.begin(), texts.end(), p.err.Message()) == texts.end()) texts.push_back(p.err.Message());
  }
  if (chain == nullptr) return {};
  const Error whole = texts.size() > 1 ? WrapWithMessage(*chain, fmt::format("{}", fmt::join(texts, "\n"))) : *chain;
  return Error(std::make_shared<interfaces::PartsError>(whole, std::move(parts)));
}

// Views of the events of `batches` from the `from`th on.
std::vector<domain::EventBatchPtr> eventsFrom(std::span<const domain::EventBatchPtr> batches, int64_t from) {
  std::vector<domain::EventBatchPtr> out;
  for (const auto& b : batches) {
    const int64_t n = b ? b->Count() : 0;
    if (from >= n) {
      from -= n;
      continue;
    }
    out.push_back(std::make_unique<borrowedRange>(*b, from, n - from));
    from = 0;
  }
  return out;
}

// The lines of counted losses (see lossLine).
void logLeftOut(const pivralog::Logger& logger, lossLine::Counts c) {
  logger.Warn().Int("events", c.events).Msg("Left events with an empty line out of the HEC body: a HEC receiver refuses them.");
}

void logDiscarded(const pivralog::Logger& logger, int status, lossLine::Counts c) {
  logger.Error()
      .Int("count", c.events)
      .Int("size", c.bytes)
      .Msgf("Discarded single event due to {} {}.", status, xhttp::StatusText(status));
}

}  // namespace

ErrEventRefused::ErrEventRefused(RefusedEvent refused)
    : ErrorNode(fmt::format("the receiver refused an event: {} (code {})", x::Quote(refused.text), refused.code)),
      refused_(std::move(refused)) {}

ErrTrySplit::ErrTrySplit(int statusCode, std::string response)
    : ErrorNode(fmt::format("{} {}", statusCode, xhttp::StatusText(statusCode))),
      statusCode_(statusCode),
      response_(std::move(response)) {}

std::string answerText(const xhttp::Response& response) {
  return x::Quote(std::string_view(response.body).substr(0, kMaxAnswerBody));
}

const Error& errUnsupportedCompression() {
  static const Error err = Error::New("unsupported compression");
  return err;
}

// ---- manager

std::expected<std::shared_ptr<SinkManager>, Error> NewSinkManager(const rt::Context& ctx, std::string name,
                                                                  std::shared_ptr<const SinkProtocol> protocol,
                                                                  std::shared_ptr<diagnostics::Diagnostics> diag,
                                                                  SinkManagerOptions options) {
  auto factory = proxy::FromConfig(options.cfg.proxy.String(), options.logger);
  if (!factory) return std::unexpected(factory.error());
  auto proxyFn = (*factory)(protocol->Endpoint());
  if (!proxyFn) return std::unexpected(Wrap(proxyFn.error(), "error setting proxy"));
  xhttp::DebugLogProxy(protocol->Endpoint().Redacted(), *proxyFn, options.logger);

  std::vector<xhttp::HTTPClientOption> opts{
      xhttp::WithClientTimeout(std::chrono::seconds(300)),
      xhttp::WithResponseHeaderTimeout(std::chrono::seconds(90)),
      xhttp::WithConfigTLS(options.cfg.tls, options.logger, ctx),
      xhttp::WithProxy(*proxyFn),
  };
  for (auto& o : options.httpClientOptions) opts.push_back(std::move(o));

  auto hostname = xhttp::HostnameFromURL(options.cfg.url);
  if (!hostname) return std::unexpected(hostname.error());

  std::shared_ptr<SinkManager> m(new SinkManager());
  m->name_ = std::move(name);
  m->protocol_ = std::move(protocol);
  m->diagnostics_ = std::move(diag);
  m->hostname_ = std::move(*hostname);
  m->httpClientOptions_ = std::move(opts);
  m->cfg_ = std::move(options.cfg);
  m->metrics_ = newSinkMetrics(ctx);
  m->logger_ = std::move(options.logger);
  return m;
}

Error SinkManager::NewWorker(std::unique_ptr<interfaces::LogSink>& out) {
  // The options' warnings (an http:// address, an unchecked certificate)
  // are given once for the sink, not once for every worker.
  std::vector<xhttp::HTTPClientOption> options;
  if (workersMade_++ > 0) options.push_back(xhttp::WithQuietRepeats());
  options.insert(options.end(), httpClientOptions_.begin(), httpClientOptions_.end());
  auto client = xhttp::NewHTTPClient(hostname_, options);
  if (!client) return client.error();
  // Checked here and not at the first body: a level the compressor refuses
  // would otherwise fail, and drop, every group the worker is given.
  auto comp = newCompression(cfg_.compression.String(), cfg_.compressionLevel);
  if (!comp) return Wrap(comp.error(), "could not initialize compression writer");

  std::unique_ptr<Sink> s(new Sink());
  s->name_ = name_;
  s->protocol_ = protocol_;
  s->httpClient_ = std::move(*client);
  s->compressionMethod_ = std::move(*comp);
  s->diagnostics_ = diagnostics_;
  s->metrics_ = metrics_;
  s->logger_ = logger_;
  out = std::move(s);
  return {};
}

// ---- batches

BatchCounts CountBatches(std::span<const domain::EventBatchPtr> batches) {
  BatchCounts c;
  for (const auto& b : batches) {
    if (!b) continue;
    const int64_t n = b->Count();
    for (int64_t i = 0; i < n; i++) {
      const domain::Event e = b->Event(i);
      c.events++;
      if (BlankLine(e.line)) c.blank++;
      c.rawSize += e.Size();
      c.fields += domain::Count(e.fields);
    }
  }
  return c;
}

std::pair<domain::EventBatchPtr, domain::EventBatchPtr> splitEventBatch(const domain::EventBatch& batch) {
  const int64_t n = batch.Info().Count;
  const int64_t h = n / 2;
  return {std::make_unique<borrowedRange>(batch, 0, h), std::make_unique<borrowedRange>(batch, h, n - h)};
}

// ---- delivery

Error Sink::sendBatchesInTwoChunks(const rt::Context& ctx, std::span<const domain::EventBatchPtr> batches,
                                   bool mayHaveArrived) {
  if (batches.empty()) return {};
  if (batches.size() == 1) return receive(ctx, batches, mayHaveArrived);
  const size_t h = batches.size() / 2;
  Error first = receive(ctx, batches.first(h), mayHaveArrived);
  Error second = receive(ctx, batches.subspan(h), mayHaveArrived);
  Parts parts;
  appendParts(parts, CountBatches(batches.first(h)).events, first);
  appendParts(parts, CountBatches(batches.subspan(h)).events, second);
  return joinParts(std::move(parts));
}

Error Sink::Receive(const rt::Context& ctx, std::span<const domain::EventBatchPtr> batches) {
  const BatchCounts counts = CountBatches(batches);
  if (protocol_->LeavesOutBlankEvents()) countLeftOut(ctx, counts.blank);
  Error err = receive(ctx, batches, false, &counts);
  buf_.done();
  return err;
}

void Sink::countLeftOut(const rt::Context& ctx, int64_t n) {
  if (n <= 0) return;
  metrics_->EmptyEventsLeftOut->Mark(n);
  if (auto c = metrics_->leftOut.Add(ctx.GetClock().Now(), {n, 0})) logLeftOut(logger_, *c);
}

SinkManager::~SinkManager() {
  // The counts of the last ten seconds, which no later line would say.
  if (!metrics_) return;
  if (auto c = metrics_->leftOut.Take()) logLeftOut(logger_, *c);
  if (auto c = metrics_->discarded408.Take()) logDiscarded(logger_, 408, *c);
  if (auto c = metrics_->discarded413.Take()) logDiscarded(logger_, 413, *c);
}

std::optional<int64_t> Sink::sentEvent(std::span<const domain::EventBatchPtr> batches, int64_t number) const {
  const bool leavesOut = protocol_->LeavesOutBlankEvents();
  int64_t at = 0;
  for (const auto& b : batches) {
    const int64_t n = b ? b->Count() : 0;
    for (int64_t i = 0; i < n; i++, at++) {
      if (leavesOut && BlankLine(b->Event(i).line)) continue;
      if (number-- == 0) return at;
    }
  }
  return std::nullopt;
}

Error Sink::receive(const rt::Context& ctx, std::span<const domain::EventBatchPtr> batches, bool mayHaveArrived,
                    const BatchCounts* known) {
  Error err = deliver(ctx, batches, mayHaveArrived, known);
  if (!refusedEvent(err)) return err;
  // The events before the refused one were taken, those after it are sent
  // again: each answer that names one more ends a request with fewer
  // events, so this ends within the group's size.
  Parts parts;
  std::vector<domain::EventBatchPtr> rest;  // views over `batches`
  std::span<const domain::EventBatchPtr> sent = batches;
  int64_t from = 0;  // of `batches`, where `sent` begins
  for (;;) {
    const std::optional<int64_t> at = sentEvent(sent, refusedEvent(err)->Refused().number);
    if (!at) {
      // Not an event of the body: the request is refused as a whole.
      appendParts(parts, CountBatches(sent).events, err);
      break;
    }
    if (*at > 0) parts.push_back({*at, {}});
    parts.push_back({1, err});
    from += *at + 1;
    rest = eventsFrom(batches, from);
    if (rest.empty()) break;
    sent = rest;
    err = deliver(ctx, sent, mayHaveArrived, nullptr);
    if (!refusedEvent(err)) {
      appendParts(parts, CountBatches(sent).events, err);
      break;
    }
  }
  return joinParts(std::move(parts));
}

Error Sink::deliver(const rt::Context& ctx, std::span<const domain::EventBatchPtr> batches, bool& mayHaveArrived,
                    const BatchCounts* known) {
  const BatchCounts counts = known != nullptr ? *known : CountBatches(batches);
  // Nothing would be left in the body: there is nothing to send.
  if (counts.events > 0 && counts.blank == counts.events && protocol_->LeavesOutBlankEvents()) return {};

  // A compressed body is encoded once and resent from the same bytes on
  // every retry. Its room is set aside at once, at the size the last body's
  // ratio predicts; the first body's guess errs high, as room never written
  // costs next to nothing. A plain body is not held at all: its size is
  // counted first, without escaping it, then every attempt encodes it as it
  // is sent.
  const bool compressed = compressionMethod_->Compresses();
  const size_t rawSize = static_cast<size_t>(counts.rawSize);
  std::string& body = buf_.bytes();
  uint64_t uncompressed = 0;
  if (compressed) {
    size_t plainSize = expansion_.Guess(rawSize);
    if (plainSize == 0) plainSize = kFirstExpansion * rawSize;
    auto writer = compressionMethod_->NewWriter(body, plainSize);
    if (!writer) return Wrap(writer.error(), "could not initialize compression writer");
    if (Error err = protocol_->PrepareBody(batches, **writer, &uncompressed)) {
      return Wrap(err, "could not prepare body");
    }
    if (Error err = compressionMethod_->Close()) return Wrap(err, "could not close compression writer");
  } else {
    uncompressed = protocol_->BodySize(batches);
  }
  expansion_.Record(rawSize, uncompressed);
  const uint64_t bodySize = compressed ? body.size() : uncompressed;
  const double ratio = bodySize == 0 ? 0 : static_cast<double>(uncompressed) / static_cast<double>(bodySize);
  const std::string method = compressionMethod_->GetDescription();

  rt::Clock& clock = ctx.GetClock();
  rt::Duration total{0};
  rt::Duration took{0};
  int attempt = 1;
  for (;; attempt++) {
    std::optional<streamedBody> plain;
    xhttp::Request req = protocol_->PrepareRequest(compressed ? std::string_view(body) : std::string_view());
    if (!compressed) req.bodySource = &plain.emplace(*protocol_, batches, uncompressed);
    req.maxResponseBody = kMaxAnswerBody;
    req.headers.emplace_back("User-Agent", version::UserAgent());
    compressionMethod_->SetHeaders(req.headers);

    const rt::Time start = clock.Now();
    bool unanswered = false;
    Error err = send(ctx, req, unanswered);
    took = clock.Now() - start;
    total += took;
    mayHaveArrived = mayHaveArrived || unanswered;
    if (canceledBy(ctx, err)) return abandoned(ctx, err, mayHaveArrived);
    if (!err) break;

    const rt::Duration wait = exponentialBackoff(attempt);
    if (err.As<ErrRetry>()) {
      if (attempt >= 2) {
        logger_.Warn().Err(err).Msgf("Could not send data to sink in {} attempts. Retrying after {}.", attempt,
                                     x::FormatDuration(wait));
      }
    } else if (err.Is(errUnsupportedCompression())) {
      if (compressionMethod_->Fallback()) {
        logger_.Warn().Msgf("Server doesn't support the compression method {}. Fallback to {} was possible.",
                            x::Quote(method), x::Quote(compressionMethod_->GetDescription()));
        return receive(ctx, batches, mayHaveArrived);
      }
      logger_.Error().Err(err).Msg("server did not support the compression method and there is no fallback.");
    } else if (err.As<ErrTrySplit>()) {
      logger_.Warn()
          .Int("count", counts.events)
          .Int("fields", counts.fields)
          .Int("sizeRawData", counts.rawSize)
          .Str("compressionMethod", method)
          .Uint("bytesCompressed", bodySize)
          .Uint("bytesUncompressed", uncompressed)
          .Float("compressionRatio", ratio)
          .Str("response", err.As<ErrTrySplit>()->Response())
          .Msgf("Received {} when sending request.", err.Message());
      if (counts.events == 0) {
        // Halving a group without events gives groups without events: the
        // endpoint would be asked for ever. Nothing is lost by giving up.
        return Wrap(err, "request without events refused");
      }
      if (batches.size() > 1) return sendBatchesInTwoChunks(ctx, batches, mayHaveArrived);
      if (batches[0]->Info().Count == 1) {
        const int status = err.As<ErrTrySplit>()->StatusCode();
        lossLine& line = status == 408 ? metrics_->discarded408 : metrics_->discarded413;
        if (auto c = line.Add(clock.Now(), {1, domain::BatchSize(batches[0])})) logDiscarded(logger_, status, *c);
        return {};
      }
      auto [a, b] = splitEventBatch(*batches[0]);
      const domain::EventBatchPtr halves[2] = {std::move(a), std::move(b)};
      return sendBatchesInTwoChunks(ctx, halves, mayHaveArrived);
    } else {
      return err;
    }

    if (timer_.wait(ctx, wait)) return abandoned(ctx, ctx.Err(), mayHaveArrived);
  }

  metrics::AddIngestCounter(uncompressed);
  logger_.Debug()
      .Int("count", counts.events)
      .Int("fields", counts.fields)
      .Int("sizeRawData", counts.rawSize)
      .Str("compressionMethod", method)
      .Int("attempts", attempt)
      .Dur("timeToSend", took)
      .Dur("totalTimeToSend", total)
      .Uint("bytesCompressed", bodySize)
      .Uint("bytesUncompressed", uncompressed)
      .Float("compressionRatio", ratio)
      .Msg("Sent events to sink");
  metrics_->CompressionRatio->Update(ratio);
  metrics_->TimeToSend->Update(took);
  metrics_->RequestSize->Update(static_cast<int64_t>(uncompressed));
  return {};
}

Error Sink::send(const rt::Context& ctx, const xhttp::Request& req, bool& unanswered) {
  const std::string description =
      fmt::format("Could not send data to sink {}. Sending will be retried.", x::Quote(name_));
  if (diagnostics_) diagnostics_->ClearAllProblems();
  rt::Clock& clock = ctx.GetClock();
  metrics_->LatestAttempt->Update(unixMillis(clock.Now()));

  auto resp = httpClient_->Do(ctx, req);
  if (!resp) {
    unanswered = !NotSent(resp.error());
    if (canceledBy(ctx, resp.error())) return resp.error();
    metrics_->NetworkErrors->Mark(1);
    logger_.Debug().Err(resp.error()).Msg(description);
    if (diagnostics_) diagnostics_->ReportProblem(diagnostics::NewProblemWithError(description, resp.error()));
    return Error(std::make_shared<ErrRetry>(Wrap(resp.error(), "http client error")));
  }

  const int status = resp->status;
  const uint64_t bodySize = req.bodySource != nullptr ? req.bodySource->Size() : req.body.size();
  if (status / 100 == 2 && resp->requestBodySent < bodySize) {
    // The receiver answered before it read the body, so it took none of
    // what had not left: the group goes again.
    Error err = Errorf("the receiver answered {} before the request body was sent ({} of {} bytes)",
                       resp->statusLine, resp->requestBodySent, bodySize);
    logger_.Debug().Err(err).Msg(description);
    if (diagnostics_) diagnostics_->ReportProblem(diagnostics::NewProblemWithError(description, err));
    return Error(std::make_shared<ErrRetry>(err));
  }
  switch (status) {
    case 200:
      metrics_->SuccessfulRequests->Mark(1);
      metrics_->LatestSuccessfulRequest->Update(unixMillis(clock.Now()));
      return {};
    case 405:
    case 415:
      return errUnsupportedCompression();
    case 408:
    case 413:
      metrics_->RequestsTooLarge->Mark(1);
      return Error(std::make_shared<ErrTrySplit>(status, answerText(*resp)));
    default:
      break;
  }
  if (status == 400) {
    metrics_->BadRequests->Mark(1);
  } else if (status > 400 && status < 500) {
    metrics_->HTTPClientErrors->Mark(1);
  } else if (status >= 500) {
    metrics_->HTTPServerErrors->Mark(1);
  }
  const std::string answer = answerText(*resp);
  if (diagnostics_) {
    diagnostics_->ReportProblem(diagnostics::Problem{
        description, fmt::format("responded with status {} - body (snipped): {}", resp->statusLine, answer)});
  }
  if (auto refused = protocol_->RefusedEventOf(*resp)) return Error(std::make_shared<ErrEventRefused>(*refused));
  // The answer goes with the status: it tells a refused token from a
  // refused event or an overloaded receiver.
  Error err = xhttp::NewStatusError(status);
  if (!resp->body.empty()) err = WrapWithMessage(err, fmt::format("{}: {}", err.Message(), answer));
  if (protocol_->ShouldRetry(*resp)) return Error(std::make_shared<ErrRetry>(err));
  return err;
}

}  // namespace pivra::httpsink
