#include "sources/syslog/handler.h"

#include <openssl/ssl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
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
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "metrics/metrics.h"
#include "rt/limits.h"
#include "sources/syslog/framed_batch.h"
#include "sources/syslog/io.h"
#include "sources/syslog/listener.h"
#include "sources/syslog/mempool.h"
#include "sources/syslog/scanner.h"
#include "sources/syslog/tls_hooks.h"
#include "sources/util/cut_log.h"
#include "x/gofmt.h"
#include "x/syserr.h"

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

using tlsStream = asio::ssl::stream<tcp::socket>;

// What a connection carries from one run to the next: its framing state and
// the bytes it had read but not yet cut.
struct carry {
  Scanner::State scan;
  std::string pending;
};

// A connection left for the next run.
class heldConnection final : public HeldConnection {
 public:
  std::shared_ptr<tcp::socket> plain;  // plain TCP, or TLS before its handshake
  std::shared_ptr<tlsStream> tls;      // TLS after its handshake
  std::string server;                  // the TLS server settings it was served under
  std::string clientAuthentication;    // and the client authentication that admitted it
  std::string address;
  carry state;
  // The bytes the kernel held for it when its run stopped reading; -1 when
  // not known.
  int64_t unreadAtHold = -1;
};

// How far the run's end has come. Running until its reading ends; then
// Holding (the next run keeps the listener: connections are left unread) or
// Draining (they are read to their end).
enum class phase { Running, Holding, Draining };

// Listeners running in the process: they share the connection descriptors
// of the budget equally.
std::atomic<int64_t> runningListeners{0};

// How often a repeated condition of a listener (a failing accept, a full
// share, failing handshakes) is logged at most.
constexpr std::chrono::seconds kRepeatedLogEvery{10};

// Each connection's read buffer may hold this much outside its listener's
// buffer budget; what a buffer holds beyond it comes out of the budget.
constexpr int64_t kBufferFloor = 64 << 10;

// What a read buffer of `capacity` bytes takes from the budget.
int64_t roomFor(size_t capacity) { return std::max<int64_t>(0, static_cast<int64_t>(capacity) - kBufferFloor); }

// The bytes of read buffers beyond their floors that a listener's
// connections may hold together, so that partial frames cannot take memory
// without bound. A frame that outgrows its buffer's floor is given room for
// a whole frame (the largest a frame can take, the maximum event size and a
// length prefix) at once, to one connection after another in the order they
// asked, while the budget holds that much: handed out in smaller steps, the
// room would spread over more frames than it can finish, none of them able
// to grow further. A connection that waits for its turn reads nothing: its
// client's bytes wait in the kernel, held back by TCP's flow control. Spare
// room, for busy connections to read in larger steps, is taken only while
// nobody waits, and never the room of the last whole frame, so that the
// frames always finish in turn.
class bufferBudget {
 public:
  // What one connection holds of the budget; it gives it back (Leave) when
  // it ends.
  struct holder {
    int64_t spare = 0;
    int64_t whole = 0;
    bool queued = false;
    int64_t Held() const { return spare + whole; }
  };

  bufferBudget(int64_t total, int64_t frame) : total_(total), frame_(frame) {}

  // h holds `to` bytes of spare room (more than it holds), if there is room.
  bool TakeSpare(holder& h, int64_t to) {
    std::lock_guard lock(mu_);
    const int64_t more = to - h.spare;
    if (!queue_.empty() || spare_ + more > total_ - frame_ || used_ + more > total_) return false;
    spare_ += more;
    used_ += more;
    h.spare = to;
    return true;
  }
  // h holds a whole frame's room (its spare room turned into it) when its
  // turn has come: when the free room holds a whole frame for it and for
  // each that waits before it. Otherwise it waits in line and asks again.
  // `force` takes it at once, beyond the total if need be (the rest of a
  // frame an earlier run read).
  bool TakeWhole(holder& h, bool force) {
    std::lock_guard lock(mu_);
    if (!force) {
      if (!h.queued) {
        queue_.push_back(&h);
        h.queued = true;
        waiting_++;
      }
      // Only the first few in line can fit: those are looked through, not
      // the whole line (thousands may wait).
      const int64_t fit = frame_ > 0 ? (total_ - used_ + h.spare) / frame_ : static_cast<int64_t>(queue_.size());
      const auto last = queue_.begin() + std::clamp<int64_t>(fit, 0, static_cast<int64_t>(queue_.size()));
      if (std::find(queue_.begin(), last, &h) == last) return false;
      unqueue(h);
    }
    used_ += frame_ - h.Held();
    spare_ -= h.spare;
    h.spare = 0;
    h.whole = frame_;
    return true;
  }
  // h gives back what it holds but `spare` bytes of spare room (no more
  // than it holds in all), or keeps what it holds when that spare room
  // cannot be had; false then.
  bool Keep(holder& h, int64_t spare) {
    std::lock_guard lock(mu_);
    if (spare > h.spare && (!queue_.empty() || spare_ - h.spare + spare > total_ - frame_)) return false;
    used_ += spare - h.Held();
    spare_ += spare - h.spare;
    h.spare = spare;
    h.whole = 0;
    return true;
  }
  // h ends: it leaves the line and gives everything back.
  void Leave(holder& h) {
    std::lock_guard lock(mu_);
    if (h.queued) unqueue(h);
    used_ -= h.Held();
    spare_ -= h.spare;
    h = holder{};
  }
  // Connections wait for room.
  bool Pressed() const { return waiting_.load() > 0; }

 private:
  void unqueue(holder& h) {
    queue_.erase(std::find(queue_.begin(), queue_.end(), &h));
    h.queued = false;
    waiting_--;
  }

  const int64_t total_;
  const int64_t frame_;  // what a whole frame's room takes
  std::mutex mu_;
  int64_t used_ = 0;
  int64_t spare_ = 0;
  std::deque<holder*> queue_;  // waiting for a whole frame's room, in turn
  std::atomic<int> waiting_{0};
};

// A listener's failed handshakes, logged at most once per kRepeatedLogEvery:
// a failure after a quiet spell is logged at once, so that a single refused
// client is seen when it happens; a crowd of clients that never finish their
// handshakes, or that are all refused, gives one line at the end of the
// spell that the last line opened, with the first one's error and address
// and how many failed, rather than a line each.
class failureLog {
 public:
  failureLog(rt::Clock& clock, pivralog::Logger logger) : clock_(clock), logger_(std::move(logger)) {}
  ~failureLog() { timer_.reset(); }  // before what its function reads
  failureLog(const failureLog&) = delete;
  failureLog& operator=(const failureLog&) = delete;

  void Add(Error err, const std::string& address) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || count_++ > 0) return;
      const rt::Time now = clock_.Now();
      if (logged_ && now - *logged_ < kRepeatedLogEvery) {
        // A line went out lately: this one waits for the end of its spell.
        first_ = std::move(err);
        address_ = address;
        const auto wait = *logged_ + kRepeatedLogEvery - now;
        if (timer_) {
          timer_->Reset(wait);
        } else {
          timer_ = clock_.AfterFunc(wait, [this] { flush(); });
        }
        return;
      }
      count_ = 0;
      logged_ = now;
    }
    write(err, address, 1);
  }
  // At the listener's end: what is pending is logged now.
  void Close() {
    std::unique_ptr<rt::Timer> timer;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      timer = std::move(timer_);
    }
    timer.reset();  // waits for a flush under way
    flush();
  }

 private:
  void flush() {
    Error err;
    std::string address;
    int64_t count = 0;
    {
      std::lock_guard lock(mu_);
      count = std::exchange(count_, 0);
      err = std::move(first_);
      address = std::move(address_);
      if (count > 0) logged_ = clock_.Now();
    }
    if (count > 0) write(err, address, count);
  }
  void write(const Error& err, const std::string& address, int64_t count) {
    logger_.Error().Err(err).Str("address", address).Int("count", count).Msg("error reading from TCP connection");
  }

  rt::Clock& clock_;
  const pivralog::Logger logger_;
  std::mutex mu_;
  std::unique_ptr<rt::Timer> timer_;  // armed by the first failure held back
  std::optional<rt::Time> logged_;    // when the last line went out
  Error first_;
  std::string address_;
  int64_t count_ = 0;  // held back since the last line
  bool closed_ = false;
};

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
  // A TLS listener whose run makes no handshake (ReadUnserved).
  bool noHandshakes = false;
  bool requireClientCertificate = false;
  std::function<Error(SSL*)> checkResumed;
  std::string server;
  std::string clientAuthentication;
  std::function<Error(SSL*)> authorize;
  failureLog handshakeFailures;
  // Messages cut to the event size; logged, what is pending, once every
  // connection has ended.
  std::optional<sourceutil::CutLog> cuts;
  // The buffer capacity that holds any frame (MinBufferSize).
  size_t frameCapacity;
  bufferBudget buffers;
  std::chrono::milliseconds stallTimeout{kStallTimeout};
  std::atomic<int64_t> open{0};  // connections counted against this listener's share

  // The listener's share of the descriptors for connections, under the
  // limit in force now (an operator may change it while the agent runs).
  int64_t share() const {
    const auto all = static_cast<int64_t>(rt::CurrentDescriptorBudget().connections);
    return std::max<int64_t>(1, all / std::max<int64_t>(1, runningListeners.load()));
  }

  // A connection's hooks: `nudge` on the run's end (interrupts its read so
  // that it holds or drains), `close` on the connections' end.
  struct hooks {
    std::function<void()> nudge;
    std::function<void()> close;
  };

  // What the run's end asks of the accept loop: nothing yet, to leave the
  // backlog to the next run, or to take it in and close the listener.
  enum class acceptEnd { None, Hold, Drain };
  std::atomic<acceptEnd> ending{acceptEnd::None};

  std::mutex mu;
  std::condition_variable cv;
  int live = 0;  // coroutines still running
  // Changed under mu (with conns), read without it on every read.
  std::atomic<phase> ph{phase::Running};
  // When a drain closes what is still open (set, under mu, with the phase).
  std::atomic<std::chrono::steady_clock::time_point> drainEnd{std::chrono::steady_clock::time_point::max()};
  std::atomic<bool> closed{false};  // the connections' end: everything is closed
  uint64_t nextID = 0;
  std::map<uint64_t, hooks> conns;                     // of open connections
  std::vector<std::unique_ptr<HeldConnection>> held;  // left for the next run

  handlerState(Config c, domain::FieldsPtr f, domain::UpstreamLimits l, pivralog::Logger lg,
               std::chrono::milliseconds hs, TCPMetrics m, int64_t queueBytes, rt::Clock& clock)
      : cfg(c), fields(std::move(f)), limits(l), logger(std::move(lg)), handshakeTimeout(hs), metrics(std::move(m)),
        queue(queueBytes), handshakeFailures(clock, logger),
        cuts(std::in_place, logger, clock, pivralog::Level::Warn, std::string(kCutMessage)),
        frameCapacity(static_cast<size_t>(std::min(c.BufferSize, MinBufferSize(c.MaxEventSize)))),
        buffers(kBuffersPerEventSize * c.MaxEventSize, roomFor(frameCapacity)) {}

  void enter() {
    std::lock_guard lock(mu);
    live++;
  }
  void leave() {
    std::lock_guard lock(mu);
    if (--live == 0) cv.notify_all();
  }
  phase Phase() const { return ph.load(); }
  bool Closed() const { return closed.load(); }
  // Registers a connection's hooks; false once everything is closed.
  bool addConnection(uint64_t& id, hooks h) {
    std::lock_guard lock(mu);
    if (closed) return false;
    id = nextID++;
    conns.emplace(id, std::move(h));
    return true;
  }
  void removeConnection(uint64_t id) {
    std::lock_guard lock(mu);
    conns.erase(id);
  }
  void hold(std::unique_ptr<HeldConnection> c) {
    std::lock_guard lock(mu);
    held.push_back(std::move(c));
  }
  // The end of reading: every connection is told to hold or drain.
  void endReading(phase p) {
    std::vector<std::function<void()>> nudges;
    {
      std::lock_guard lock(mu);
      if (ph != phase::Running) return;
      if (p == phase::Draining) drainEnd = std::chrono::steady_clock::now() + kDrainGrace;
      ph = p;
      for (auto& [id, h] : conns) nudges.push_back(h.nudge);
      cv.notify_all();  // everything may have ended already
    }
    for (auto& nudge : nudges) nudge();
  }
  // The end of the connections: whatever is still open is closed.
  void closeAll() {
    std::map<uint64_t, hooks> all;
    {
      std::lock_guard lock(mu);
      if (ph == phase::Running) ph = phase::Draining;
      closed = true;
      all.swap(conns);
      cv.notify_all();
    }
    for (auto& [id, h] : all) h.close();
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

enum class cutEnd {
  More,     // everything whole was handed over; the rest needs more bytes
  Invalid,  // a broken frame: what came before it was handed over
  Refused,  // the receiver takes nothing more
};

// Counts what a scanner step cut: an event cut to `kept` bytes, or the
// dropped rest of a message cut before.
void countCut(handlerState& s, const ScanResult& r, int64_t kept) {
  if (r.truncated) {
    s.metrics.truncatedEvents->Mark(1);
    s.cuts->Cut(1, static_cast<int64_t>(r.event.size()) + r.dropped, kept);
  } else if (r.dropped > 0) {
    s.cuts->Cut(0, r.dropped, 0);
  }
}

// Cuts the frames of data from `off` on into batches and hands them over,
// advancing `off` past what was consumed. `readBytes` is what the read that
// brought them counted, for the debug line.
awaitable<cutEnd> cutFrames(handlerState& s, Scanner& scanner, std::string_view data, size_t& off,
                            const std::string& address, int64_t readBytes, Error& invalid) {
  for (;;) {
    const domain::Time collectedAt = domain::Now();
    std::optional<FrameBatcher> batch;
    for (;;) {
      const Scanner::State saved = scanner.Save();
      ScanResult r = scanner.Scan(data.substr(off));
      if (r.err) {
        invalid = r.err;
        break;
      }
      if (!r.hasEvent && r.consumed == 0) break;
      if (r.hasEvent) {
        // One field node per batch, made with its first event.
        if (!batch) batch.emplace(s.limits, s.makeFields(address), (data.size() - off) / 256 + 1);
        const FrameBatcher::Added added = batch->Append(r.event);
        if (added == FrameBatcher::Added::Refused) {
          scanner.Restore(saved);
          break;
        }
        if (added == FrameBatcher::Added::Cut) r.truncated = true;
      }
      countCut(s, r, r.hasEvent ? batch->Lengths().back() : 0);
      off += static_cast<size_t>(r.consumed);
    }
    const bool any = batch && batch->Count() > 0;
    if (any) {
      // Also when a broken frame follows: the frames before it are whole.
      s.metrics.eventSizes->UpdateMany(batch->Lengths());
      delivery d{std::move(*batch).Result(collectedAt), readBytes, address};
      if (!co_await handOff(s, d)) co_return cutEnd::Refused;
    }
    if (invalid) co_return cutEnd::Invalid;
    if (!any) co_return cutEnd::More;
  }
}

// Hands over the last message of a stream its peer ended in good order.
awaitable<void> handOverLast(handlerState& s, const Scanner& scanner, std::string_view rest,
                             const std::string& address) {
  ScanResult r = scanner.Final(rest);
  if (!r.hasEvent) co_return;
  FrameBatcher batch(s.limits, s.makeFields(address), 1);
  const domain::Time collectedAt = domain::Now();
  if (batch.Append(r.event) == FrameBatcher::Added::Cut) r.truncated = true;
  countCut(s, r, batch.Count() > 0 ? batch.Lengths().back() : 0);
  if (batch.Count() == 0) co_return;
  s.metrics.eventSizes->UpdateMany(batch.Lengths());
  delivery d{std::move(batch).Result(collectedAt), static_cast<int64_t>(rest.size()), address};
  co_await handOff(s, d);
}

// A connection as its reader sees it; its fields belong to its strand.
struct connection {
  std::string address;
  carry state;
  bool handshaken = false;  // TLS: the handshake completed (plain TCP: always)
  bool drain = false;       // read to its end whatever the run does (this run's TLS settings do not take it over)
  bool finSent = false;
};

enum class readEnd { Ended, Held };

// What a connection holds of the buffer budget, given back when it ends.
struct budgetShare {
  explicit budgetShare(bufferBudget& b) : budget(b) {}
  ~budgetShare() { budget.Leave(held); }
  budgetShare(const budgetShare&) = delete;
  budgetShare& operator=(const budgetShare&) = delete;
  bufferBudget& budget;
  bufferBudget::holder held;
};

// Interrupts a read that holds budget for a frame cut short, once that
// frame has made no progress for the stall time-out while other
// connections wait for room. Lives on the connection's strand.
class stallWatch : public std::enable_shared_from_this<stallWatch> {
 public:
  stallWatch(const asio::any_io_executor& ex, const bufferBudget& budget, std::chrono::milliseconds timeout,
             std::function<void()> interrupt)
      : timer_(ex), budget_(budget), timeout_(timeout), interrupt_(std::move(interrupt)) {}
  void Arm() {
    fired_ = false;
    schedule(++round_, timeout_);
  }
  void Disarm() {
    round_++;
    timer_.cancel();
  }
  bool Fired() const { return fired_; }

 private:
  void schedule(uint64_t round, std::chrono::milliseconds after) {
    timer_.expires_after(after);
    timer_.async_wait([self = shared_from_this(), round](const boost::system::error_code& ec) {
      if (ec || round != self->round_) return;
      if (!self->budget_.Pressed()) {
        // Nobody needs the room yet: look again shortly.
        self->schedule(round, std::min(self->timeout_, std::chrono::milliseconds(1000)));
        return;
      }
      self->fired_ = true;
      self->interrupt_();
    });
  }

  asio::steady_timer timer_;
  const bufferBudget& budget_;
  const std::chrono::milliseconds timeout_;
  const std::function<void()> interrupt_;
  uint64_t round_ = 0;
  bool fired_ = false;
};

// Ends our side of a stream that is drained: our peer is told that we send
// nothing more, and may end its own side in good order. On TLS that is a
// close_notify alert (a bare FIN is a truncation to a TLS client, which
// answers it with an alert of its own and cannot end with its last message
// whole), after which the session still reads what the client sends until
// its own close_notify.
awaitable<void> endOurSide(tcp::socket& sock) {
  boost::system::error_code ignored;
  sock.shutdown(tcp::socket::shutdown_send, ignored);
  co_return;
}
awaitable<void> endOurSide(tlsStream& stream) {
  SSL* ssl = stream.native_handle();
  // The stream's shutdown sends close_notify and then waits for the peer's,
  // taking no data meanwhile: marked as received, the peer's is not waited
  // for, and unmarked again the session reads on to it.
  if (SSL_is_init_finished(ssl) == 1 && (SSL_get_shutdown(ssl) & SSL_SENT_SHUTDOWN) == 0) {
    SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
    co_await stream.async_shutdown(kAwait);
    SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) & ~SSL_RECEIVED_SHUTDOWN);
  }
  co_await endOurSide(stream.next_layer());
}

// The reader of one connection: reads, cuts, batches and hands off until
// the peer ends, an error occurs, the connections end, or the run's end
// tells it to hold (it then returns with what it read but did not cut in
// c.state) or to drain (it stops our side of the stream and reads on).
template <class Stream>
awaitable<readEnd> readConnection(handlerState& s, Stream& stream, connection& c, mempool::Buffer& buf,
                                  const std::function<void()>& startDrain, const std::function<void()>& interrupt,
                                  bool& reading, size_t& cutShort) {
  Scanner scanner(s.cfg.MaxEventSize, s.cfg.Trailer, s.cfg.Strict, s.cfg.SupportsOctetCounting);
  scanner.Restore(c.state.scan);
  size_t filled = 0;
  Error invalid;
  auto ex = co_await asio::this_coro::executor;
  budgetShare share(s.buffers);
  auto watch = std::make_shared<stallWatch>(ex, s.buffers, s.stallTimeout, interrupt);
  // Gives the frame up: its client sent nothing while others waited for room.
  auto giveUp = [&] {
    s.logger.Warn()
        .Str("address", c.address)
        .Int("bytes", static_cast<int64_t>(filled))
        .Msg("Closing a connection whose incomplete frame made no progress: no buffer room was free");
    return readEnd::Ended;
  };
  // Room for the frame that fills the buffer: within the floor the buffer
  // doubles; beyond it, it holds a whole frame at once, when its turn comes.
  auto growForFrame = [&] {
    if (roomFor(buf.NextCapacity()) == 0) return buf.Grow(filled);
    if (share.held.whole == 0 && !s.buffers.TakeWhole(share.held, false)) return false;
    buf.GrowTo(s.frameCapacity, filled);
    return true;
  };
  if (!c.state.pending.empty()) {
    // Bytes an earlier run read; cut under this run's settings, they leave
    // less than one event and its prefix, which the buffer always holds.
    size_t off = 0;
    const std::string pending = std::exchange(c.state.pending, {});
    switch (co_await cutFrames(s, scanner, pending, off, c.address, static_cast<int64_t>(pending.size()), invalid)) {
      case cutEnd::More:
        break;
      case cutEnd::Invalid:
        s.logger.Info().Err(invalid).Str("address", c.address).Msg("dropping connection due to invalid frame");
        co_return readEnd::Ended;
      case cutEnd::Refused:
        co_return readEnd::Ended;
    }
    if (const size_t rest = pending.size() - off; rest > buf.Capacity()) {
      if (roomFor(rest) > 0) s.buffers.TakeWhole(share.held, true);
      buf.GrowTo(roomFor(rest) > 0 ? s.frameCapacity : static_cast<size_t>(kBufferFloor), 0);
    }
    filled = std::min(pending.size() - off, buf.Capacity());
    std::memcpy(buf.Data(), pending.data() + off, filled);
  }
  for (;;) {
    if (s.Closed()) co_return readEnd::Ended;
    const phase ph = s.Phase();
    if (ph == phase::Holding && !c.drain) {
      c.state.scan = scanner.Save();
      c.state.pending.assign(buf.Data(), filled);
      co_return readEnd::Held;
    }
    if ((ph == phase::Draining || c.drain) && !c.finSent) {
      c.finSent = true;
      startDrain();
      co_await endOurSide(stream);
    }
    if (!stream.lowest_layer().is_open()) {
      // The drain's time is up: the frame begun is lost with the connection,
      // and so is what the TLS layer had decrypted and not yet handed out.
      cutShort = filled;
      if constexpr (std::is_same_v<Stream, tlsStream>) {
        cutShort += static_cast<size_t>(std::max(SSL_pending(stream.native_handle()), 0));
      }
      co_return readEnd::Ended;
    }
    // A buffer grows while the peer sends more than it holds, up to one
    // read step (busy connections read in large steps, idle ones stay
    // small), and when the unconsumed bytes fill it, up to the room of any
    // frame. Reads of at most one step keep what was read in the cache while
    // it is cut and copied. Beyond its floor the room comes from the
    // listener's budget: a frame that fills its buffer waits for its turn,
    // reading nothing meanwhile, and is never given up for the wait: the
    // frames before it finish, or are given up when their own clients send
    // nothing.
    if (filled == buf.Capacity()) {
      if (buf.Capacity() >= s.frameCapacity) co_return readEnd::Ended;  // cannot happen: a frame fits
      if (!growForFrame()) {
        asio::steady_timer pause(ex, std::chrono::milliseconds(100));
        co_await pause.async_wait(kAwait);
        continue;
      }
    }
    const size_t room = std::min(buf.Capacity() - filled, kReadStep);
    // A read that holds budget for a frame cut short may not last for ever.
    const bool watched = share.held.Held() > 0 && filled > 0;
    if (watched) watch->Arm();
    reading = true;
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf.Data() + filled, room), kAwait);
    reading = false;
    if (watched) watch->Disarm();
    if (ec == asio::error::operation_aborted && watched && watch->Fired()) co_return giveUp();
    if (ec == asio::error::operation_aborted && !s.Closed()) {
      // Interrupted by the run's end; what was read is in the buffer.
      filled += n;
      continue;
    }
    if (ec) {
      if (ec == asio::error::eof) {
        // Ended in good order (on TLS: with the peer's close_notify).
        co_await handOverLast(s, scanner, std::string_view(buf.Data(), filled), c.address);
        filled = 0;
        if constexpr (std::is_same_v<Stream, tlsStream>) {
          // Answered with ours before the connection closes, as TLS asks
          // (a client that reads nothing gets no longer than a drain).
          if (!c.finSent) {
            c.finSent = true;
            startDrain();
            co_await endOurSide(stream);
          }
        }
      } else if (!isQuietEnd(ec)) {
        s.logger.Error()
            .Err(Error::New(ec.message()))
            .Str("address", c.address)
            .Msg("error reading from TCP connection");
      }
      cutShort = filled;
      co_return readEnd::Ended;
    }
    filled += n;

    size_t off = 0;
    const cutEnd cut = co_await cutFrames(s, scanner, std::string_view(buf.Data(), filled), off, c.address,
                                          static_cast<int64_t>(n), invalid);
    if (cut == cutEnd::Invalid) {
      s.logger.Info().Err(invalid).Str("address", c.address).Msg("dropping connection due to invalid frame");
      co_return readEnd::Ended;
    }
    if (cut == cutEnd::Refused) co_return readEnd::Ended;
    if (off > 0) {
      std::memmove(buf.Data(), buf.Data() + off, filled - off);
      filled -= off;
    }
    if (n == room && buf.Capacity() < kReadStep && share.held.whole == 0) {
      const int64_t next = roomFor(buf.NextCapacity());
      if (next <= share.held.spare || s.buffers.TakeSpare(share.held, next)) buf.Grow(filled);
    } else {
      // A buffer that grew for a long frame gives its room back once the
      // frame is through: down to a read step (as spare room, if there is
      // any), or to the floor while other connections wait for room.
      const size_t keep = std::min(s.buffers.Pressed() ? static_cast<size_t>(kBufferFloor) : kReadStep, buf.Capacity());
      if (filled <= keep / 2 && (keep < buf.Capacity() || share.held.whole > 0)) {
        if (s.buffers.Keep(share.held, roomFor(keep))) {
          buf.Shrink(keep, filled);
        } else if (filled <= kBufferFloor / 2 && s.buffers.Keep(share.held, 0)) {
          buf.Shrink(kBufferFloor, filled);
        }
      }
    }
  }
}

// Closes a connection from our side once its time is up: a handshake that
// has not completed, or a drain whose reading time has passed. Belongs to
// the connection's strand.
class deadline : public std::enable_shared_from_this<deadline> {
 public:
  enum class Why { None, Handshake, Drain };

  deadline(const asio::any_io_executor& ex, std::function<void(Why)> close)
      : timer_(ex), close_(std::move(close)) {}

  // Closes the connection at `at`, unless it is due earlier already.
  void By(std::chrono::steady_clock::time_point at, Why why) {
    if (stopped_ || (why_ != Why::None && at >= at_)) return;
    why_ = why;
    at_ = at;
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this(), round = ++round_](const boost::system::error_code& ec) {
      if (ec || round != self->round_) return;
      self->fired_ = self->why_;
      self->close_(self->why_);
    });
  }
  void Cancel() {
    why_ = Why::None;
    round_++;
    timer_.cancel();
  }
  // Once the connection's reader is done: a nudge still on its way arms
  // nothing.
  void Stop() {
    stopped_ = true;
    Cancel();
  }
  // Why the connection was closed, if it was.
  Why Fired() const { return fired_; }

 private:
  asio::steady_timer timer_;
  const std::function<void(Why)> close_;
  std::chrono::steady_clock::time_point at_;
  Why why_ = Why::None;
  Why fired_ = Why::None;
  uint64_t round_ = 0;
  bool stopped_ = false;
};

// The TLS handshake of a new connection, under its time-out and, once the
// run's end drains the connections, under the drain's end; an error when it
// failed, none when the connections' end or the drain's end cut it.
awaitable<Error> handshake(handlerState& s, const std::shared_ptr<tlsStream>& stream, deadline& due, bool& ok) {
  ok = false;
  // A handshake that never completes would hold the connection for ever:
  // it gets a time-out.
  due.By(std::chrono::steady_clock::now() + s.handshakeTimeout, deadline::Why::Handshake);
  // Begun during the drain: no longer than the reading.
  if (const auto end = s.drainEnd.load(); end != std::chrono::steady_clock::time_point::max()) {
    due.By(end, deadline::Why::Drain);
  }
  auto [ec] = co_await stream->async_handshake(asio::ssl::stream_base::server, kAwait);
  const deadline::Why fired = due.Fired();
  due.Cancel();
  SSL* ssl = stream->native_handle();
  Error err;
  if (fired == deadline::Why::Handshake) {
    err = Errorf("TLS handshake did not complete within {}",
                 x::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(s.handshakeTimeout)));
  } else if (fired == deadline::Why::Drain) {
    // The drain's end closed it and said so.
  } else if (ec) {
    const char* refusal = HandshakeRefusal(ssl);
    if (ec != asio::error::operation_aborted && ec != asio::error::bad_descriptor) {
      err = Error::New(refusal != nullptr ? refusal : ec.message());
    }
  } else if (s.requireClientCertificate && SSL_get0_peer_certificate(ssl) == nullptr) {
    err = Error::New("no certificates provided");
  } else if (SSL_session_reused(ssl) == 1 && s.checkResumed) {
    // The verification did not run for a resumed session: judge again.
    err = s.checkResumed(ssl);
  }
  ok = !err && !ec && fired == deadline::Why::None;
  co_return err;
}

template <class Stream>
awaitable<void> serve(std::shared_ptr<handlerState> s, std::shared_ptr<Stream> stream, connection c) {
  liveGuard guard(s);
  s->metrics.activeConnections->Inc(1);
  mempool::Buffer buf = s->pool->Get();
  auto ex = co_await asio::this_coro::executor;
  // Whether a read may be interrupted: never a handshake in progress, which
  // would break the session. Belongs to the strand.
  auto interruptible = std::make_shared<bool>(false);
  // The end of a drain closes the connection whatever it is doing; what
  // the kernel held for it then is lost with it, counted once the reader
  // is done.
  auto unreadAtDrainEnd = std::make_shared<int>(0);
  auto due = std::make_shared<deadline>(ex, [stream, unreadAtDrainEnd](deadline::Why why) {
    boost::system::error_code ignored;
    if (why == deadline::Why::Drain &&
        ::ioctl(stream->lowest_layer().native_handle(), FIONREAD, unreadAtDrainEnd.get()) != 0) {
      *unreadAtDrainEnd = 0;
    }
    stream->lowest_layer().close(ignored);
  });
  // What the kernel held for the connection when the run stopped reading to
  // leave it for the next run: a next run that no longer admits its client
  // reads that much and nothing sent later, however long the runs between
  // take. Taken on the strand while no read is pending, since a read that
  // completes between the count and its cancel would take later bytes off
  // the socket: at the nudge when the reader is busy elsewhere (it reads
  // nothing more once the phase has changed), otherwise at the hold, once
  // the cancelled read has returned. Belongs to the strand.
  auto unreadAtHold = std::make_shared<int64_t>(-1);
  // Whether the reader waits in a read of the socket. Belongs to the strand.
  auto reading = std::make_shared<bool>(false);
  auto takeUnread = [stream, unreadAtHold] {
    int unread = 0;
    if (*unreadAtHold < 0 && ::ioctl(stream->lowest_layer().native_handle(), FIONREAD, &unread) == 0) {
      *unreadAtHold = unread;
    }
  };
  uint64_t id = 0;
  const bool open = s->addConnection(
      id, {.nudge =
               [s, stream, ex, interruptible, reading, due, takeUnread] {
                 asio::post(ex, [s, stream, interruptible, reading, due, takeUnread] {
                   if (s->Phase() == phase::Holding && *interruptible && !*reading) takeUnread();
                   // A handshake in progress, too, ends with the drain.
                   if (const auto end = s->drainEnd.load(); end != std::chrono::steady_clock::time_point::max()) {
                     due->By(end, deadline::Why::Drain);
                   }
                   boost::system::error_code ignored;
                   if (*interruptible) stream->lowest_layer().cancel(ignored);
                 });
               },
           .close =
               [stream, ex] {
                 asio::post(ex, [stream] {
                   boost::system::error_code ignored;
                   stream->lowest_layer().close(ignored);
                 });
               }});
  readEnd end = readEnd::Ended;
  size_t cutShort = 0;  // bytes of a frame begun when the reading ended
  bool closeQuietly = false;
  if (open) {
    bool ready = true;
    if constexpr (std::is_same_v<Stream, tlsStream>) {
      if (!c.handshaken && s->Phase() == phase::Holding) {
        // Accepted just before the run's end: the next run shakes hands.
        ready = false;
        end = readEnd::Held;
      } else if (!c.handshaken) {
        Error err = co_await handshake(*s, stream, *due, ready);
        if (err) s->handshakeFailures.Add(std::move(err), c.address);
        c.handshaken = ready;
      }
    }
    // Draining: the rest is read for at most kDrainGrace, counted from the
    // run's end when that is the cause (the reader then ends our side).
    auto startDrain = [&] {
      due->By(std::min(std::chrono::steady_clock::now() + kDrainGrace, s->drainEnd.load()), deadline::Why::Drain);
    };
    if (ready) {
      *interruptible = true;
      // Named, not a temporary: g++ 12 destroys temporaries passed to a
      // coroutine twice.
      const std::function<void()> interrupt = [stream] {
        boost::system::error_code ignored;
        stream->lowest_layer().cancel(ignored);
      };
      end = co_await readConnection(*s, *stream, c, buf, startDrain, interrupt, *reading, cutShort);
      *interruptible = false;
    }
    due->Stop();
    // What the client had sent that is lost with a connection the drain's
    // end closed: the kernel's bytes, and those of the frame begun.
    if (const int64_t lost = *unreadAtDrainEnd + static_cast<int64_t>(cutShort);
        due->Fired() == deadline::Why::Drain && lost > 0) {
      s->logger.Warn()
          .Str("address", c.address)
          .Int("bytes", lost)
          .Msg("Closing a connection still sending at the end of its drain; the bytes not yet read are lost");
    }
    s->removeConnection(id);
    // The reader ended on its own, not because the connections end.
    if (!s->Closed()) s->logger.Trace().Msg("returned because doneChan closed");
  }
  if (end == readEnd::Held) {
    auto h = std::make_unique<heldConnection>();
    if constexpr (std::is_same_v<Stream, tlsStream>) {
      if (c.handshaken) {
        takeUnread();
        h->tls = stream;
        h->server = s->server;
        h->clientAuthentication = s->clientAuthentication;
        h->unreadAtHold = *unreadAtHold;
      } else {
        h->plain = std::make_shared<tcp::socket>(std::move(stream->next_layer()));
      }
    } else {
      h->plain = stream;
    }
    h->address = c.address;
    h->state = std::move(c.state);
    s->hold(std::move(h));
    closeQuietly = true;
  }
  if (!closeQuietly) {
    s->logger.Info().Str("address", c.address).Msg("closing TCP connection");
    boost::system::error_code ignored;
    stream->lowest_layer().close(ignored);
  }
  buf.Put();
  s->open--;
  s->metrics.activeConnections->Dec(1);
}

// Starts serving a connection on its own strand; the caller has counted it.
void spawn(const std::shared_ptr<handlerState>& s, tcp::socket sock, connection c) {
  auto ex = sock.get_executor();
  if (s->noHandshakes) {
    s->logger.Info().Str("address", c.address).Msg("closing TCP connection");
    boost::system::error_code ignored;
    sock.close(ignored);
    s->open--;
    s->leave();
    return;
  }
  if (s->tls) {
    auto stream = std::make_shared<tlsStream>(std::move(sock), *s->tls);
    asio::co_spawn(ex, serve(s, std::move(stream), std::move(c)), asio::detached);
  } else {
    c.handshaken = true;
    auto stream = std::make_shared<tcp::socket>(std::move(sock));
    asio::co_spawn(ex, serve(s, std::move(stream), std::move(c)), asio::detached);
  }
}

void accepted(const std::shared_ptr<handlerState>& s, tcp::socket sock) {
  boost::system::error_code peerErr;
  const tcp::endpoint peer = sock.remote_endpoint(peerErr);
  const std::string address = peerErr ? std::string() : peerText(peer);
  s->metrics.accepts->Mark(1);
  s->logger.Info().Str("address", address).Int("inUse", s->pool->Count()).Msg("incoming TCP connection");
  s->enter();
  s->open++;
  spawn(s, std::move(sock), connection{.address = address});
}

// What a run does with a TLS connection an earlier run served.
enum class verdict { TakeOver, Drain, Cut };

// The client is judged first: one that this run's client authentication
// (changed, and judging its certificate now) refuses is cut, `why` saying
// what failed. One still admitted is taken over under the same server
// settings, and read to its end under others.
verdict judge(const handlerState& s, const heldConnection& h, Error& why) {
  if (!s.tls) return verdict::Drain;
  if (h.clientAuthentication != s.clientAuthentication && s.authorize) {
    why = s.authorize(h.tls->native_handle());
    if (why) return verdict::Cut;
  }
  return h.server == s.server ? verdict::TakeOver : verdict::Drain;
}

// Reads and drops what arrives on sock until its peer closes.
void discardUntilEnd(const std::shared_ptr<asio::local::stream_protocol::socket>& sock,
                     const std::shared_ptr<std::array<char, 512>>& buf) {
  sock->async_read_some(asio::buffer(*buf), [sock, buf](const boost::system::error_code& ec, size_t) {
    if (!ec) discardUntilEnd(sock, buf);
  });
}

// Cuts a TLS connection off from its client now: of the bytes the kernel
// holds for it, those that had reached it when its run stopped reading
// (`reached`; all of them when not known) are taken off its socket, which
// is then closed (what the client sent later is refused with it), and the
// stream goes on reading from a local pair that yields those bytes and then
// its end. Its reader so hands over the whole frames of what the TLS layer
// and the kernel held, and nothing sent later. The pair is made first: when
// it cannot be (no descriptor is free), the bytes are lost with the socket,
// and their count and the cause come back for the warn line, beside the
// count of the bytes sent later that the cut drops unread.
struct cutLoss {
  int64_t dropped = 0;
  int64_t bytes = 0;
  Error why;
};
cutLoss cutOff(tlsStream& stream, int64_t reached) {
  tcp::socket& sock = stream.next_layer();
  const int fd = sock.native_handle();
  int held = 0;
  if (::ioctl(fd, FIONREAD, &held) != 0 || held < 0) held = 0;
  const size_t want = reached < 0 ? static_cast<size_t>(held) : std::min<size_t>(held, static_cast<size_t>(reached));
  const auto dropped = static_cast<int64_t>(static_cast<size_t>(held) - want);
  boost::system::error_code ec;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    // Without a pair the stream reads as closed: what the TLS session had
    // taken in is all there is.
    cutLoss lost{dropped, static_cast<int64_t>(want), Errorf("could not make a socket pair: {}", ErrnoText(errno))};
    sock.close(ec);
    return lost;
  }
  std::string bytes(want, '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::recv(fd, bytes.data() + got, bytes.size() - got, MSG_DONTWAIT);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  bytes.resize(got);
  sock.close(ec);
  using local = asio::local::stream_protocol;
  auto feeder = std::make_shared<local::socket>(sock.get_executor());
  sock.assign(tcp::v4(), pair[0], ec);
  if (ec) {
    ::close(pair[0]);
    ::close(pair[1]);
    return {dropped, static_cast<int64_t>(got), Errorf("could not take the socket pair: {}", ec.message())};
  }
  feeder->assign(local(), pair[1], ec);
  if (ec) {
    ::close(pair[1]);
    sock.close(ec);
    return {dropped, static_cast<int64_t>(got), Errorf("could not take the socket pair: {}", ec.message())};
  }
  // Once the bytes are through, the pair's end says the end of the stream
  // and takes whatever the session writes (its close_notify, say) until the
  // reader closes its side: closed with bytes unread, it would reset the
  // reader's side, which would read as the client's failure.
  auto data = std::make_shared<std::string>(std::move(bytes));
  asio::async_write(*feeder, asio::buffer(*data), [feeder, data](const boost::system::error_code& ec, size_t) {
    if (ec) return;
    boost::system::error_code ignored;
    feeder->shutdown(local::socket::shutdown_send, ignored);
    discardUntilEnd(feeder, std::make_shared<std::array<char, 512>>());
  });
  return {.dropped = dropped};
}

// Takes over a connection an earlier run left, unless this run's TLS
// settings refuse its client (it is cut) or serve otherwise (it is only
// read to its end).
void takeOver(const std::shared_ptr<handlerState>& s, std::unique_ptr<HeldConnection> held) {
  auto* h = dynamic_cast<heldConnection*>(held.get());
  if (h == nullptr) return;
  connection c{.address = h->address, .state = std::move(h->state)};
  s->enter();
  s->open++;
  if (h->tls) {
    c.handshaken = true;
    Error why;
    const verdict v = judge(*s, *h, why);
    if (v == verdict::Cut) {
      const cutLoss lost = cutOff(*h->tls, h->unreadAtHold);
      auto line = s->logger.Warn();
      line.Err(why).Str("address", h->address).Int("bytes", lost.dropped);
      if (lost.why) line.Int("bytesLost", lost.bytes).Str("lostBecause", lost.why.Message());
      line.Msg("Closing TLS connection: client certificate not admitted by the new settings");
    }
    c.drain = v != verdict::TakeOver;
    auto ex = h->tls->get_executor();
    asio::co_spawn(ex, serve(s, std::move(h->tls), std::move(c)), asio::detached);
  } else if (h->plain) {
    // Plain TCP, or TLS that had not begun its handshake: served as new.
    spawn(s, std::move(*h->plain), std::move(c));
  } else {
    s->open--;
    s->leave();
  }
}

awaitable<void> acceptLoop(std::shared_ptr<handlerState> s, std::shared_ptr<tcp::acceptor> acceptor) {
  liveGuard guard(s);
  auto ex = co_await asio::this_coro::executor;
  using clock = std::chrono::steady_clock;
  clock::time_point failureLogged, shareLogged;
  int64_t failures = 0, waits = 0;
  while (s->ending.load() == handlerState::acceptEnd::None && s->Phase() == phase::Running) {
    // At its share of the descriptors the listener takes no further client:
    // new ones wait in the kernel's backlog until a connection closes.
    if (s->open.load() >= s->share()) {
      waits++;
      if (clock::now() - shareLogged >= kRepeatedLogEvery) {
        s->logger.Warn()
            .Int("connections", s->open.load())
            .Int("share", s->share())
            .Int("times", waits)
            .Msg("Syslog listener holds its share of descriptors; new clients wait");
        shareLogged = clock::now();
        waits = 0;
      }
      asio::steady_timer pause(ex, std::chrono::milliseconds(100));
      co_await pause.async_wait(kAwait);
      continue;
    }
    tcp::socket sock(asio::make_strand(IOContext()));
    auto [ec] = co_await acceptor->async_accept(sock, kAwait);
    if (ec) {
      if (s->ending.load() != handlerState::acceptEnd::None || s->Phase() != phase::Running) break;
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || !acceptor->is_open()) {
        co_return;
      }
      failures++;
      if (clock::now() - failureLogged >= kRepeatedLogEvery) {
        s->logger.Error().Err(Error::New(ec.message())).Int("count", failures).Msg("error accepting incoming connection");
        failureLogged = clock::now();
        failures = 0;
      }
      // Out of descriptors, say: wait before the next try.
      asio::steady_timer pause(ex, std::chrono::milliseconds(100));
      co_await pause.async_wait(kAwait);
      continue;
    }
    accepted(s, std::move(sock));
  }
  // The run's end. Holding: the backlog waits in the kept listener for the
  // next run. Draining: the listener is closed for good (the keeper has
  // closed its own descriptor), so take in what the kernel queued on it;
  // new clients are refused from then on, and only then are the
  // connections told that our side ends.
  const bool drain = s->ending.load() == handlerState::acceptEnd::Drain;
  if (drain && !s->Closed()) {
    TurnAwayNewClients(acceptor->native_handle());
    const std::function<void(tcp::socket)> take = [&s](tcp::socket sock) { accepted(s, std::move(sock)); };
    const std::function<bool()> closed = [&s] { return s->Closed(); };
    co_await TakeInBacklog(acceptor, take, closed);
  }
  boost::system::error_code ignored;
  acceptor->close(ignored);
  if (drain) s->endReading(phase::Draining);
}

}  // namespace

const rt::ContextKey<rt::Context> kConnectionsEndKey{"syslog connections end"};

void RequestHandler::Run(const rt::Context& parent, UniqueFd listener, interfaces::BatchReceiver receiver,
                         TCPMetrics metrics, const TLSServer* tls, ListenerGetter* home) {
  auto [ctx, cancel] = rt::WithCancel(parent);
  // The connections end with the run's reading unless the caller lets them
  // last longer.
  const std::shared_ptr<rt::Context> connectionsEnd = parent.Value(kConnectionsEndKey);
  auto [endCtx, cancelEnd] = rt::WithCancel(connectionsEnd ? *connectionsEnd : parent);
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
                                          queueBytes, parent.GetClock());
  s->pool = mempool::NewMemPool(endCtx, 1024, static_cast<size_t>(cfg.BufferSize), std::chrono::seconds(60));
  if (tls != nullptr && !tls->ctx) {
    s->noHandshakes = true;
  } else if (tls != nullptr) {
    SSL_CTX_up_ref(tls->ctx.get());
    s->tls.emplace(tls->ctx.get());
    s->requireClientCertificate = tls->requireClientCertificate;
    s->checkResumed = tls->checkResumed;
    s->server = tls->server;
    s->clientAuthentication = tls->clientAuthentication;
    s->authorize = tls->authorize;
  }
  s->stallTimeout = stallTimeout_;
  runningListeners++;

  // A run whose reading has ended before it began (ReadUnserved) only reads
  // what the listener had taken in: it does not listen.
  const bool listening = !ctx.Done();
  if (listening) logger_.Info().Str("bind", LocalAddress(listener.get())).Msg("Syslog listening on TCP");

  // The delivery thread: the only caller of the receiver, which may take
  // batches until the connections end.
  std::thread deliverer([s, endCtx, receiver = std::move(receiver)] {
    while (auto d = s->queue.Pop()) {
      const int64_t lines = d->batch->Count();
      const bool taken = receiver(endCtx, std::move(d->batch), nullptr);
      s->logger.Debug()
          .Int("bytes", d->bytes)
          .Str("address", d->address)
          .Int("lines", taken ? lines : 0)
          .Msg("Read from TCP");
    }
  });

  if (home != nullptr) {
    for (auto& held : home->TakeConnections()) takeOver(s, std::move(held));
  }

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
    // Turned away while no run served it (its set-up failed): this one does.
    if (listening) WelcomeNewClients(acceptor->native_handle());
    s->enter();
    asio::co_spawn(strand, acceptLoop(s, acceptor), asio::detached);
  }

  // The end of reading: the connections are left for the next run when it
  // keeps the listener, and read to their end otherwise, the listener
  // closed first so that new clients are refused rather than left waiting.
  const bool accepting = !ec;
  rt::AfterDoneHandle readingEnds = rt::AfterDone(ctx, [s, acceptor, strand, home, accepting] {
    const bool keep = home != nullptr && home->KeepsListener();
    if (!keep && home != nullptr) home->CloseListener();
    s->ending = keep ? handlerState::acceptEnd::Hold : handlerState::acceptEnd::Drain;
    // Draining waits for the accept loop, which closes the listener first.
    if (keep || !accepting) s->endReading(keep ? phase::Holding : phase::Draining);
    asio::post(strand, [acceptor] {
      boost::system::error_code ignored;
      acceptor->cancel(ignored);
    });
  });
  // The end of the connections: whatever is still open is closed. What
  // they had read is still handed over: a reader finishes the frames in its
  // buffer (its next read fails), and the delivery thread offers everything
  // queued to the receiver, which takes it or refuses it.
  rt::AfterDoneHandle connectionsEnding = rt::AfterDone(endCtx, [s, acceptor, strand] {
    s->closeAll();
    asio::post(strand, [acceptor] {
      boost::system::error_code ignored;
      acceptor->close(ignored);
    });
  });

  {
    std::unique_lock lock(s->mu);
    s->cv.wait(lock, [&] { return s->live == 0 && s->Phase() != phase::Running; });
  }
  readingEnds.Stop();
  connectionsEnding.Stop();
  s->handshakeFailures.Close();
  s->cuts.reset();
  runningListeners--;
  cancel();
  s->queue.Close();
  deliverer.join();
  cancelEnd();
  s->pool->Close();
  std::vector<std::unique_ptr<HeldConnection>> held;
  {
    std::lock_guard lock(s->mu);
    held.swap(s->held);
  }
  if (!held.empty()) {
    logger_.Debug().Int("connections", static_cast<int64_t>(held.size())).Msg("Connections left for the next run");
    home->LeaveConnections(std::move(held));
  }
}

namespace {

// What ReadUnserved's run takes over: the held connections, once; its
// listener is closed for good with the run.
class unservedHome final : public ListenerGetter {
 public:
  explicit unservedHome(std::vector<std::unique_ptr<HeldConnection>> held) : held_(std::move(held)) {}
  std::expected<UniqueFd, Error> GetListener() override { return std::unexpected(Error::New("no listener")); }
  std::vector<std::unique_ptr<HeldConnection>> TakeConnections() override { return std::exchange(held_, {}); }

 private:
  std::vector<std::unique_ptr<HeldConnection>> held_;
};

}  // namespace

int64_t ReadUnserved(UniqueFd listener, std::vector<std::unique_ptr<HeldConnection>> held, const Config& cfg,
                     bool tls, const pivralog::Logger& logger) {
  auto count = std::make_shared<std::atomic<int64_t>>(0);
  interfaces::BatchReceiver refuse = [count](const rt::Context&, domain::EventBatchPtr batch, domain::AckFunc) {
    if (batch) *count += batch->Count();
    return false;
  };
  // The reading ends at once; the connections end with their drain.
  auto [ctx, cancel] = rt::WithCancel(
      rt::WithValue(rt::Context::Background(), kConnectionsEndKey, std::make_shared<rt::Context>()));
  cancel();
  unservedHome home(std::move(held));
  const TLSServer noHandshakes;
  // Room in a batch for the largest event and its fields.
  const domain::UpstreamLimits limits{.MaxBatchSize = 2 * cfg.MaxEventSize + (1 << 20), .MaxEventSize = cfg.MaxEventSize};
  RequestHandler handler(cfg, domain::Extend(nullptr).Result(), limits, logger);
  handler.Run(ctx, std::move(listener), std::move(refuse), NewTCPMetrics(ctx), tls ? &noHandshakes : nullptr, &home);
  return count->load();
}

}  // namespace pivra::syslog
