#include "logship/log_sender.h"

#include <zlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "httpclient/address.h"
#include "httpclient/status.h"
#include "pivralog/level.h"
#include "pivralog/setup.h"
#include "rt/task_group.h"
#include "version/version.h"
#include "x/gofmt.h"

namespace pivra::logship {
namespace {

using namespace std::chrono_literals;

constexpr size_t kBatchSize = 1048576;
constexpr rt::Duration kPassInterval = 1s;
constexpr rt::Duration kBatchDeadline = 5s;
// Twice the longest poll interval of the diode writer.
constexpr rt::Duration kDiodeSettle = 20ms;
constexpr rt::Duration kFirstRetryPause = 250ms;
constexpr int kAttempts = 3;
constexpr size_t kMaxAnswerBody = 512;
constexpr std::string_view kIngestPath = "/api/v1/ingest/hec/raw?channel=collector";

const char* const kEnvAddress = "PIVRA_DEBUG_LOG_ADDRESS";
const char* const kEnvToken = "PIVRA_DEBUG_LOG_TOKEN";
const char* const kEnvFilter = "PIVRA_DEBUG_LOG_FILTER";
const char* const kEnvLevel = "PIVRA_DEBUG_LOG_LEVEL";
const char* const kEnvProxy = "PIVRA_DEBUG_LOG_PROXY";
const char* const kEnvAllowHTTP = "PIVRA_DEBUG_LOG_ALLOW_HTTP";
const char* const kEnvInsecure = "PIVRA_DEBUG_LOG_INSECURE";
const char* const kEnvCACert = "PIVRA_DEBUG_LOG_CACERT";
const char* const kEnvCAFile = "PIVRA_DEBUG_LOG_CAFILE";

// A variable counts as set when present, even when empty.
std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// The request every batch is sent with, without its body.
std::expected<xhttp::Request, Error> PrepareRequest(std::string_view address, std::string_view token) {
  std::string target(address);
  target += kIngestPath;
  auto url = xhttp::URL::Parse(target);
  if (!url) return std::unexpected(Wrap(url.error(), "could not create base request"));
  xhttp::Request req;
  req.method = "POST";
  req.url = std::move(*url);
  req.headers = {{"Authorization", "Bearer " + std::string(token)},
                 {"Content-Encoding", "gzip"},
                 {"User-Agent", version::UserAgent()}};
  req.maxResponseBody = kMaxAnswerBody;
  return req;
}

// Settings of a running sender; an empty filter ships every line.
struct SenderConfig {
  pivralog::FilterFunc filter;
  xhttp::Request req;
};

// One gzip stream at a time into a buffer, both kept for the next batch.
class GzipCompressor {
 public:
  GzipCompressor() = default;
  GzipCompressor(const GzipCompressor&) = delete;
  GzipCompressor& operator=(const GzipCompressor&) = delete;
  ~GzipCompressor() {
    if (ready_) deflateEnd(&zs_);
  }

  std::expected<std::string_view, Error> Compress(std::string_view in) {
    if (!ready_) {
      zs_ = {};
      // 15 + 16: a gzip wrapper around the deflate stream.
      if (deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return std::unexpected(Error::New("could not gzip write: could not create compressor"));
      }
      ready_ = true;
      buf_.resize(deflateBound(&zs_, kBatchSize));
    } else if (deflateReset(&zs_) != Z_OK) {
      return std::unexpected(Error::New("could not gzip write: could not reset compressor"));
    }
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs_.avail_in = static_cast<uInt>(in.size());
    zs_.next_out = reinterpret_cast<Bytef*>(buf_.data());
    zs_.avail_out = static_cast<uInt>(buf_.size());
    if (int rc = deflate(&zs_, Z_NO_FLUSH); rc != Z_OK && rc != Z_BUF_ERROR) {
      return std::unexpected(Errorf("could not gzip write: zlib error {}", rc));
    }
    if (int rc = deflate(&zs_, Z_FINISH); rc != Z_STREAM_END) {
      return std::unexpected(Errorf("could not close gzip writer: zlib error {}", rc));
    }
    return std::string_view(buf_.data(), zs_.total_out);
  }

 private:
  z_stream zs_{};
  bool ready_ = false;
  // Sized for the largest batch once, on first use.
  std::string buf_;
};

struct SenderRegistry {
  std::mutex mu;
  LogSender* sender = nullptr;  // the process-wide sender, owned here
};

SenderRegistry& Registry() {
  static SenderRegistry* r = new SenderRegistry;  // never destroyed: see Shutdown
  return *r;
}

}  // namespace

struct LogSender::State {
  std::unique_ptr<xhttp::HTTPClient> client;
  pivralog::RingReader reader;
  GzipCompressor gzip;

  // The stop handle: the run task drains and ends once it is cancelled.
  rt::Context stopCtx;
  rt::CancelFunc stop;

  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<SenderConfig> newConfig;  // guarded by mu; the one-slot hand-off
  bool done = false;                      // guarded by mu

  // The run task; its context ends only when the sender is destroyed.
  std::unique_ptr<rt::TaskGroup> group;

  State(std::unique_ptr<xhttp::HTTPClient> c, pivralog::RingReader r) : client(std::move(c)), reader(r) {
    std::tie(stopCtx, stop) = rt::WithCancel(rt::Context::Background());
  }

  void Run(const rt::Context& ctx, SenderConfig cfg);
  // Fills buf with the next lines that cfg's filter keeps: the bytes used
  // and whether the ring held more than fit.
  std::pair<size_t, bool> Fill(std::span<char> buf, std::vector<uint32_t>& lengths, const pivralog::FilterFunc& filter);
  void SendBuffer(const rt::Context& ctx, SenderConfig& cfg, std::string_view batch);
};

std::pair<size_t, bool> LogSender::State::Fill(std::span<char> buf, std::vector<uint32_t>& lengths,
                                               const pivralog::FilterFunc& filter) {
  size_t used = 0;
  bool full = false;
  Error readErr;
  size_t skipped = 0;
  lengths.clear();
  // Only copying happens under the ring's lock; the filter runs after it.
  reader.LockForRead([&](pivralog::RingReader::Reader& r) {
    for (;;) {
      auto n = r.Read(buf.subspan(used));
      if (n) {
        used += *n;
        lengths.push_back(static_cast<uint32_t>(*n));
        continue;
      }
      if (n.error() == pivralog::ErrShortBuffer && used == 0) {
        // Longer than the whole buffer: it can never be shipped, and
        // reading it again would only stop every later pass right here.
        if (auto s = r.Skip()) {
          skipped = *s;
          continue;
        }
        return;
      }
      if (n.error() == pivralog::ErrShortBuffer) {
        full = true;
      } else if (n.error() != pivralog::ErrEndOfData) {
        readErr = n.error();
      }
      return;
    }
  });
  if (skipped) pivralog::PackageLogger().Warn().Uint("bytes", skipped).Msg("Skipped a log line too long to ship.");
  if (readErr) pivralog::PackageLogger().Error().Err(readErr).Msg("could not consume from log ring");
  if (filter) {
    size_t kept = 0, at = 0;
    for (uint32_t len : lengths) {
      const std::string_view line(buf.data() + at, len);
      if (filter(line)) {
        if (kept != at) std::memmove(buf.data() + kept, line.data(), len);
        kept += len;
      }
      at += len;
    }
    used = kept;
  }
  return {used, full};
}

void LogSender::State::Run(const rt::Context& ctx, SenderConfig cfg) {
  std::string buf(kBatchSize, '\0');
  std::vector<uint32_t> lengths;
  bool stopping = false;
  for (;;) {
    {
      std::lock_guard lk(mu);
      if (newConfig) {
        cfg = std::move(*newConfig);
        newConfig.reset();
        cv.notify_all();
      }
    }
    auto [used, full] = Fill(buf, lengths, cfg.filter);
    if (used > 0) SendBuffer(ctx, cfg, std::string_view(buf.data(), used));
    if (ctx.Done()) break;  // the sender is being destroyed
    if (full) continue;
    if (stopping) break;
    if (rt::SleepFor(stopCtx, kPassInterval)) {
      stopping = true;
      // Lines logged just before the stop may still wait in the diode for
      // the ring's poller: give it a pass before the last read.
      (void)rt::SleepFor(ctx, kDiodeSettle);
    }
  }
  std::lock_guard lk(mu);
  done = true;
  cv.notify_all();
}

void LogSender::State::SendBuffer(const rt::Context& ctx, SenderConfig& cfg, std::string_view batch) {
  const pivralog::Logger& log = pivralog::PackageLogger();
  const auto bytes = static_cast<int64_t>(batch.size());
  auto [sendCtx, cancel] = rt::WithTimeout(ctx, kBatchDeadline);
  auto body = gzip.Compress(batch);
  if (!body) {
    log.Error().Err(body.error()).Msg("Could not compress logs.");
    cancel();
    return;
  }
  xhttp::Request& req = cfg.req;
  req.body = *body;
  bool delivered = false;
  for (int attempt = 0; attempt < kAttempts && !delivered; attempt++) {
    if (attempt > 0) (void)rt::SleepFor(sendCtx, kFirstRetryPause * (1 << (attempt - 1)));
    auto resp = client->Do(sendCtx, req);
    if (!resp) {
      log.Error().Err(resp.error()).Msg("Could not send request.");
      continue;
    }
    if (resp->status == 200) {
      log.Trace().Int("bytesUncompressed", bytes).Msg("Sent debug logs.");
      delivered = true;
      break;
    }
    const std::string_view answer = std::string_view(resp->body).substr(0, kMaxAnswerBody);
    if (resp->status == 400 || resp->status == 413) {
      log.Error()
          .Err(xhttp::NewStatusError(resp->status))
          .Str("body", answer)
          .Int("bytesUncompressed", bytes)
          .Msg("Discarding debug logs.");
      delivered = true;  // dropped on purpose: no further attempts
      break;
    }
    log.Warn()
        .Err(xhttp::NewStatusError(resp->status))
        .Str("body", answer)
        .Int("attempt", attempt)
        .Msg("Could not send debug logs.");
  }
  req.body = {};
  cancel();
  if (!delivered) log.Warn().Int("bytesUncompressed", bytes).Msg("Gave up sending debug logs, discarding.");
}

LogSender::LogSender(std::unique_ptr<State> s) : s_(std::move(s)) {}

LogSender::~LogSender() {
  s_->stop();
  s_->group.reset();  // cancels the batch in flight and joins the task
}

Error LogSender::Reconfigure(const rt::Context& ctx, std::string_view address, std::string_view token,
                             pivralog::FilterFunc filter) {
  auto req = PrepareRequest(address, token);
  if (!req) return req.error();
  State& s = *s_;
  std::unique_lock lk(s.mu);
  s.cv.wait(lk, ctx.StopToken(), [&] { return !s.newConfig || s.done; });
  if (!s.newConfig && !s.done) s.newConfig = SenderConfig{std::move(filter), std::move(*req)};
  return {};
}

bool LogSender::Shutdown(const rt::Context& ctx) {
  State& s = *s_;
  s.stop();
  std::unique_lock lk(s.mu);
  return s.cv.wait(lk, ctx.StopToken(), [&] { return s.done; });
}

std::expected<std::unique_ptr<LogSender>, Error> NewLogSender(std::string_view address, std::string_view token,
                                                              pivralog::RingReader reader, pivralog::FilterFunc filter,
                                                              std::vector<xhttp::HTTPClientOption> options) {
  if (Error err = xhttp::ValidateAddress(address, true)) return std::unexpected(err);
  std::vector<xhttp::HTTPClientOption> all = {
      xhttp::WithMaxIdleConns(0),
      xhttp::WithMaxIdleConnsPerHost(1),
      xhttp::WithMaxConnsPerHost(1),
      xhttp::WithResponseHeaderTimeout(5s),
      xhttp::WithTLSHandshakeTimeout(2s),
  };
  for (auto& o : options) all.push_back(std::move(o));
  auto host = xhttp::HostnameFromURL(address);
  if (!host) return std::unexpected(host.error());
  auto client = xhttp::NewHTTPClient(*host, all);
  if (!client) return std::unexpected(Wrap(client.error(), "could no create http client"));
  auto req = PrepareRequest(address, token);
  if (!req) return std::unexpected(req.error());

  auto state = std::make_unique<LogSender::State>(std::move(*client), reader);
  LogSender::State* s = state.get();
  s->group = std::make_unique<rt::TaskGroup>(rt::Context::Background());
  s->group->Go("debug-log-send", [s, cfg = SenderConfig{std::move(filter), std::move(*req)}](rt::Context ctx) mutable {
    s->Run(ctx, std::move(cfg));
    return Error();
  });
  return std::unique_ptr<LogSender>(new LogSender(std::move(state)));
}

namespace {

pivralog::FilterFunc FilterFromEnv() {
  if (auto text = Env(kEnvFilter)) {
    auto f = pivralog::FilterFromJSON(*text);
    if (f) return std::move(*f);
    pivralog::PackageLogger().Error().Err(f.error()).Msgf("error parsing log filter: {}", x::Quote(*text));
    return {};
  }
  if (auto text = Env(kEnvLevel)) {
    auto [level, err] = pivralog::ParseLevel(*text);
    if (!err) return pivralog::FilterLevel(level);
    pivralog::PackageLogger().Error().Err(err).Msgf("error parsing log level: {}", x::Quote(*text));
  }
  return {};
}

std::vector<xhttp::HTTPClientOption> HTTPOptionsFromEnv(const std::string& address, const pivralog::Logger& logger) {
  std::optional<bool> insecure;
  if (Env(kEnvInsecure) == "true") insecure = true;
  std::vector<std::string> pems, files;
  if (auto pem = Env(kEnvCACert)) pems.push_back(std::move(*pem));
  if (auto file = Env(kEnvCAFile)) files.push_back(std::move(*file));
  return {
      xhttp::WithAllowInsecureHTTP(Env(kEnvAllowHTTP) == "true", logger),
      xhttp::WithTLS(insecure, std::move(pems), std::move(files), logger),
      xhttp::WithConfigProxy(address, Env(kEnvProxy).value_or("auto"), logger),
  };
}

}  // namespace

Error StartFromEnv() {
  pivralog::SetupLogger();
  auto address = Env(kEnvAddress);
  auto token = Env(kEnvToken);
  if (!address || !token) return {};
  pivralog::FilterFunc filter = FilterFromEnv();
  return Start(*address, *token, std::move(filter), HTTPOptionsFromEnv(*address, pivralog::L()));
}

Error Start(std::string_view address, std::string_view token, pivralog::FilterFunc filter,
            std::vector<xhttp::HTTPClientOption> options) {
  auto sender = NewLogSender(address, token, pivralog::NewLogRingReader(), std::move(filter), std::move(options));
  if (!sender) return Wrap(sender.error(), "could not setup log sender");
  LogSender* old = nullptr;
  {
    SenderRegistry& r = Registry();
    std::lock_guard lk(r.mu);
    old = std::exchange(r.sender, sender->release());
  }
  delete old;
  return {};
}

bool Shutdown(const rt::Context& ctx) {
  std::unique_ptr<LogSender> sender;
  {
    SenderRegistry& r = Registry();
    std::lock_guard lk(r.mu);
    sender.reset(std::exchange(r.sender, nullptr));
  }
  if (!sender) return true;
  // Destroying it on the way out abandons whatever a late drain still had
  // in flight.
  return sender->Shutdown(ctx);
}

}  // namespace pivra::logship
