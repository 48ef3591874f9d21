#include "sources/syslog/handler.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "metrics/metrics.h"
#include "sources/syslog/framed_batch.h"
#include "sources/syslog/io.h"
#include "sources/syslog/mempool.h"
#include "sources/syslog/scanner.h"
#include "sources/syslog/tls_hooks.h"
#include "x/gofmt.h"

namespace pivra::syslog {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

TCPMetrics NewTCPMetrics(const rt::Context& ctx) {
  TCPMetrics m;
  m.accepts = metrics::NewMeter(ctx, "new_connections");
  m.activeConnections = metrics::NewCounter(ctx, "active_connections");
  m.eventSizes = metrics::NewHistogram(ctx, "event_sizes");
  m.truncatedEvents = metrics::NewMeter(ctx, "truncated_events");
  return m;
}

namespace {

// A batch on its way from a connection to the receiver.
struct delivery {
  domain::EventBatchPtr batch;
  int64_t bytes = 0;  // of the read that completed the batch
  std::string address;
};

// The hand-off between the connections (coroutines, which must not block)
// and the receiver (which may). Bounded in bytes; a connection that finds
// it full leaves a wake-up and waits without holding a thread.
class deliveryQueue {
 public:
  enum class Push { Taken, Full, Closed };

  explicit deliveryQueue(int64_t maxBytes) : maxBytes_(maxBytes) {}

  // Takes d (leaving it empty) when there is room or the queue is empty;
  // otherwise registers `wake` (unless empty), called once room is made or
  // at Close.
  Push TryPush(delivery& d, std::function<void()> wake) {
    std::lock_guard lock(mu_);
    if (closed_) return Push::Closed;
    const int64_t size = d.batch->ByteSize();
    if (!items_.empty() && bytes_ + size > maxBytes_) {
      if (wake) waiters_.push_back(std::move(wake));
      return Push::Full;
    }
    bytes_ += size;
    items_.push_back(std::move(d));
    cv_.notify_one();
    return Push::Taken;
  }

  // The oldest delivery; none once the queue is closed and empty.
  std::optional<delivery> Pop() {
    std::vector<std::function<void()>> wake;
    std::optional<delivery> d;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
      if (items_.empty()) return std::nullopt;
      d = std::move(items_.front());
      items_.pop_front();
      bytes_ -= d->batch->ByteSize();
      wake.swap(waiters_);
    }
    for (auto& w : wake) w();
    return d;
  }

  // Takes nothing more; what is queued is still popped.
  void Close() {
    std::vector<std::function<void()>> wake;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      wake.swap(waiters_);
      cv_.notify_all();
    }
    for (auto& w : wake) w();
  }

 private:
  const int64_t maxBytes_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<delivery> items_;
  int64_t bytes_ = 0;
  bool closed_ = false;
  std::vector<std::function<void()>> waiters_;
};

std::string peerText(const tcp::endpoint& ep) {
  return AddressText(ep.data());
}

bool isQuietEnd(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
         ec == asio::ssl::error::stream_truncated;
}

struct handlerState {
  Config cfg;
  domain::FieldsPtr fields;
  domain::UpstreamLimits limits;
  pivralog::Logger logger;
  std::chrono::milliseconds handshakeTimeout;
  TCPMetrics metrics;
  std::shared_ptr<mempool::MemPool> pool;
  deliveryQueue queue;
  std::optional<asio::ssl::context> tls;
  bool requireClientCertificate = false;

  std::mutex mu;
  std::condition_variable cv;
  int live = 0;  // coroutines still running
  bool stopping = false;
  uint64_t nextID = 0;
  std::map<uint64_t, std::function<void()>> closers;  // of open connections

  handlerState(Config c, domain::FieldsPtr f, domain::UpstreamLimits l, pivralog::Logger lg,
               std::chrono::milliseconds hs, TCPMetrics m, int64_t queueBytes)
      : cfg(c), fields(std::move(f)), limits(l), logger(std::move(lg)), handshakeTimeout(hs), metrics(std::move(m)),
        queue(queueBytes) {}

  void enter() {
    std::lock_guard lock(mu);
    live++;
  }
  void leave() {
    std::lock_guard lock(mu);
    if (--live == 0) cv.notify_all();
  }
  // Registers a connection's closer; false when the handler is stopping.
  bool addCloser(uint64_t& id, std::function<void()> close) {
    std::lock_guard lock(mu);
    if (stopping) return false;
    id = nextID++;
    closers.emplace(id, std::move(close));
    return true;
  }
  void removeCloser(uint64_t id) {
    std::lock_guard lock(mu);
    closers.erase(id);
  }
  void stopAll() {
    std::map<uint64_t, std::function<void()>> all;
    {
      std::lock_guard lock(mu);
      stopping = true;
      all.swap(closers);
      cv.notify_all();  // everything may have ended already
    }
    for (auto& [id, close] : all) close();
  }
  domain::FieldsPtr makeFields(const std::string& address) const {
    return domain::Extend(fields).AddTimestamp(domain::Now()).Add("@collect.remote", address).Result();
  }
};

// Counts a coroutine as live until it ends; whoever spawns it has already
// counted it (enter), so Run cannot miss one that has not started yet.
struct liveGuard {
  explicit liveGuard(std::shared_ptr<handlerState> s) : s_(std::move(s)) {}
  ~liveGuard() { s_->leave(); }
  liveGuard(const liveGuard&) = delete;
  liveGuard& operator=(const liveGuard&) = delete;
  std::shared_ptr<handlerState> s_;
};

// Hands d to the delivery thread, waiting (asynchronously) for room. False
// once the queue takes nothing more. (By reference: the caller awaits it at
// once, and g++ 12 mishandles temporaries passed by value to coroutines.)
awaitable<bool> handOff(handlerState& s, delivery& d) {
  // Most hand-offs find room at once and need no wake-up.
  switch (s.queue.TryPush(d, nullptr)) {
    case deliveryQueue::Push::Taken:
      co_return true;
    case deliveryQueue::Push::Closed:
      co_return false;
    case deliveryQueue::Push::Full:
      break;
  }
  auto ex = co_await asio::this_coro::executor;
  struct waiter {
    explicit waiter(const asio::any_io_executor& e) : timer(e, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    bool woken = false;
  };
  auto w = std::make_shared<waiter>(ex);
  for (;;) {
    // The wake-up runs on this connection's strand, so it cannot slip in
    // between the failed push and the wait below.
    auto pushed = s.queue.TryPush(d, [w, ex] {
      asio::post(ex, [w] {
        w->woken = true;
        w->timer.cancel();
      });
    });
    if (pushed == deliveryQueue::Push::Taken) co_return true;
    if (pushed == deliveryQueue::Push::Closed) co_return false;
    if (!w->woken) co_await w->timer.async_wait(kAwait);
    w->woken = false;
  }
}

// The reader of one connection: reads, cuts, batches and hands off until
// the peer ends, an error occurs or the handler stops.
template <class Stream>
awaitable<void> readConnection(handlerState& s, Stream& stream, const std::string& address,
                               mempool::Buffer& buf) {
  Scanner scanner(s.cfg.MaxEventSize, s.cfg.Trailer, s.cfg.Strict, s.cfg.SupportsOctetCounting);
  size_t filled = 0;
  for (;;) {
    // A buffer grows while the peer sends more than it holds, up to one
    // read step (busy connections read in large steps, idle ones stay
    // small), and when the unconsumed bytes fill it; at its limit it always
    // holds room for one more step's bytes. Reads of at most one step keep
    // what was read in the cache while it is cut and copied.
    if (filled == buf.Capacity() && !buf.Grow(filled)) co_return;  // cannot happen: limit >= MinBufferSize
    const size_t room = std::min(buf.Capacity() - filled, kReadStep);
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf.Data() + filled, room), kAwait);
    if (ec) {
      if (!isQuietEnd(ec)) {
        s.logger.Error().Err(Error::New(ec.message())).Msg("error reading from TCP connection");
      }
      co_return;
    }
    filled += n;

    size_t off = 0;
    for (;;) {
      const domain::Time collectedAt = domain::Now();
      std::optional<FrameBatcher> batch;
      for (;;) {
        const Scanner::State saved = scanner.Save();
        ScanResult r = scanner.Scan(std::string_view(buf.Data() + off, filled - off));
        if (r.err) {
          // The batch under construction is dropped; its events were taken.
          if (batch) s.metrics.eventSizes->UpdateMany(batch->Lengths());
          s.logger.Info().Err(r.err).Str("address", address).Msg("dropping connection due to invalid frame");
          co_return;
        }
        if (!r.hasEvent && r.consumed == 0) break;
        if (r.hasEvent) {
          // One field node per batch, made with its first event.
          if (!batch) batch.emplace(s.limits, s.makeFields(address), (filled - off) / 256 + 1);
          const FrameBatcher::Added added = batch->Append(r.event);
          if (added == FrameBatcher::Added::Refused) {
            scanner.Restore(saved);
            break;
          }
          if (added == FrameBatcher::Added::Cut) r.truncated = true;
        }
        if (r.truncated) s.metrics.truncatedEvents->Mark(1);
        off += static_cast<size_t>(r.consumed);
      }
      if (!batch || batch->Count() == 0) break;
      s.metrics.eventSizes->UpdateMany(batch->Lengths());
      delivery d{std::move(*batch).Result(collectedAt), static_cast<int64_t>(n), address};
      if (!co_await handOff(s, d)) co_return;
    }
    if (off > 0) {
      std::memmove(buf.Data(), buf.Data() + off, filled - off);
      filled -= off;
    }
    if (n == room && buf.Capacity() < kReadStep) buf.Grow(filled);
  }
}

template <class Stream>
awaitable<void> serve(std::shared_ptr<handlerState> s, std::shared_ptr<Stream> stream, std::string address) {
  liveGuard guard(s);
  s->metrics.activeConnections->Inc(1);
  mempool::Buffer buf = s->pool->Get();
  auto ex = co_await asio::this_coro::executor;
  uint64_t id = 0;
  const bool open = s->addCloser(id, [stream, ex] {
    asio::post(ex, [stream] {
      boost::system::error_code ignored;
      stream->lowest_layer().close(ignored);
    });
  });
  if (open) {
    bool ready = true;
    if constexpr (!std::is_same_v<Stream, tcp::socket>) {
      // A handshake that never completes would hold the connection for
      // ever: it gets a time-out.
      asio::steady_timer timer(ex, s->handshakeTimeout);
      // Shared: a time-out already queued when the handshake completes still
      // runs after this block.
      auto timedOut = std::make_shared<bool>(false);
      timer.async_wait([stream, timedOut](const boost::system::error_code& ec) {
        if (ec) return;
        *timedOut = true;
        boost::system::error_code ignored;
        stream->lowest_layer().close(ignored);
      });
      auto [ec] = co_await stream->async_handshake(asio::ssl::stream_base::server, kAwait);
      timer.cancel();
      Error err;
      if (*timedOut) {
        err = Errorf("TLS handshake did not complete within {}",
                     x::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(s->handshakeTimeout)));
      } else if (ec) {
        const char* refusal = HandshakeRefusal(stream->native_handle());
        if (ec != asio::error::operation_aborted && ec != asio::error::bad_descriptor) {
          err = Error::New(refusal != nullptr ? refusal : ec.message());
        }
      } else if (s->requireClientCertificate && SSL_get0_peer_certificate(stream->native_handle()) == nullptr) {
        err = Error::New("no certificates provided");
      }
      if (err) s->logger.Error().Err(err).Msg("error reading from TCP connection");
      ready = !err && !ec;
    }
    if (ready) co_await readConnection(*s, *stream, address, buf);
    s->removeCloser(id);
    bool stopping = false;
    {
      std::lock_guard lock(s->mu);
      stopping = s->stopping;
    }
    // The reader ended on its own, not because the handler stops.
    if (!stopping) s->logger.Trace().Msg("returned because doneChan closed");
  }
  s->logger.Info().Str("address", address).Msg("closing TCP connection");
  boost::system::error_code ignored;
  stream->lowest_layer().close(ignored);
  buf.Put();
  s->metrics.activeConnections->Dec(1);
}

awaitable<void> acceptLoop(std::shared_ptr<handlerState> s, std::shared_ptr<tcp::acceptor> acceptor) {
  liveGuard guard(s);
  for (;;) {
    tcp::socket sock(asio::make_strand(IOContext()));
    auto [ec] = co_await acceptor->async_accept(sock, kAwait);
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || !acceptor->is_open()) {
        co_return;
      }
      s->logger.Error().Err(Error::New(ec.message())).Msg("error accepting incoming connection");
      // Out of descriptors, say: do not spin.
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
      co_await pause.async_wait(kAwait);
      continue;
    }
    boost::system::error_code peerErr;
    const tcp::endpoint peer = sock.remote_endpoint(peerErr);
    const std::string address = peerErr ? std::string() : peerText(peer);
    s->metrics.accepts->Mark(1);
    s->logger.Info().Str("address", address).Int("inUse", s->pool->Count()).Msg("incoming TCP connection");
    auto ex = sock.get_executor();
    s->enter();
    if (s->tls) {
      auto stream = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(sock), *s->tls);
      asio::co_spawn(ex, serve(s, std::move(stream), address), asio::detached);
    } else {
      auto stream = std::make_shared<tcp::socket>(std::move(sock));
      asio::co_spawn(ex, serve(s, std::move(stream), address), asio::detached);
    }
  }
}

}  // namespace

void RequestHandler::Run(const rt::Context& parent, UniqueFd listener, interfaces::BatchReceiver receiver,
                         TCPMetrics metrics, const TLSServer* tls) {
  auto [ctx, cancel] = rt::WithCancel(parent);
  Config cfg = cfg_;
  if (cfg.BufferSize < MinBufferSize(cfg.MaxEventSize)) {
    logger_.Warn()
        .Int("configured", cfg.BufferSize)
        .Int("bufferSize", MinBufferSize(cfg.MaxEventSize))
        .Msg("Receive buffer size raised above the maximum event size");
    cfg.BufferSize = MinBufferSize(cfg.MaxEventSize);
  }
  const int64_t queueBytes = std::max<int64_t>(limits_.MaxBatchSize, 1 << 20) * 2;
  auto s = std::make_shared<handlerState>(cfg, fields_, limits_, logger_, handshakeTimeout_, std::move(metrics),
                                          queueBytes);
  s->pool = mempool::NewMemPool(ctx, 1024, static_cast<size_t>(cfg.BufferSize), std::chrono::seconds(60));
  if (tls != nullptr) {
    SSL_CTX_up_ref(tls->ctx.get());
    s->tls.emplace(tls->ctx.get());
    s->requireClientCertificate = tls->requireClientCertificate;
  }

  logger_.Info().Str("bind", LocalAddress(listener.get())).Msg("Syslog listening on TCP");

  // The delivery thread: the only caller of the receiver.
  std::thread deliverer([s, ctx, receiver = std::move(receiver)] {
    while (auto d = s->queue.Pop()) {
      const int64_t lines = d->batch->Count();
      const bool taken = receiver(ctx, std::move(d->batch), nullptr);
      s->logger.Debug()
          .Int("bytes", d->bytes)
          .Str("address", d->address)
          .Int("lines", taken ? lines : 0)
          .Msg("Read from TCP");
    }
  });

  auto strand = asio::make_strand(IOContext());
  auto acceptor = std::make_shared<tcp::acceptor>(strand);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  boost::system::error_code ec;
  acceptor->assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), listener.release(), ec);
  if (ec) {
    logger_.Error().Err(Error::New(ec.message())).Msg("error accepting incoming connection");
  } else {
    s->enter();
    asio::co_spawn(strand, acceptLoop(s, acceptor), asio::detached);
  }

  // The closer: the end of ctx closes the listener and every connection.
  // What they had read is still handed over: a reader finishes the frames
  // in its buffer (its next read fails), and the delivery thread offers
  // everything queued to the receiver, which takes it or refuses it.
  rt::AfterDone(ctx, [s, acceptor, strand] {
    s->stopAll();
    asio::post(strand, [acceptor] {
      boost::system::error_code ignored;
      acceptor->close(ignored);
    });
  });

  {
    std::unique_lock lock(s->mu);
    s->cv.wait(lock, [&] { return s->live == 0 && s->stopping; });
  }
  cancel();
  s->queue.Close();
  deliverer.join();
  s->pool->Close();
}

}  // namespace pivra::syslog
