#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <numeric>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "metrics/metrics.h"
#include "sources/syslog/batching.h"
#include "sources/syslog/joining/combiner.h"
#include "sources/syslog/sources.h"
#include "sources/util/throttled_log.h"
#include "x/syserr.h"

namespace pivra::syslog {

namespace {
const Error errClosed = Error::New("use of closed network connection");

// What the socket may hold at once: the most a run's end, or a stop with no
// run, reads of what senders sent before it, should they go on sending.
int64_t receiveBufferBytes(int sock) {
  int size = 0;
  socklen_t len = sizeof size;
  if (::getsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, &len) != 0 || size <= 0) return 1 << 20;
  return size;
}

// Counts what the kernel dropped on the socket, looking every
// kDropLookEvery while the run reads: the meter, and a warn line at most
// every 10 s with the count since the line before (what is pending is
// logged when the watch ends). What the kernel drops after the last look
// is counted by the next run, or when the socket goes.
class dropWatch {
 public:
  dropWatch(rt::Clock& clock, int sock, std::shared_ptr<DropTally> tally, std::shared_ptr<metrics::Meter> meter,
            const pivralog::Logger& logger)
      : clock_(clock),
        sock_(sock),
        tally_(std::move(tally)),
        meter_(std::move(meter)),
        log_(clock, [logger](const dropped& d) { logger.Warn().Int("count", d.count).Msg(kDroppedDatagrams); }) {
    auto timer = clock_.AfterFunc(kDropLookEvery, [this] { look(); });
    std::lock_guard lock(mu_);
    timer_ = std::move(timer);
  }
  ~dropWatch() {
    std::unique_ptr<rt::Timer> timer;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      timer = std::move(timer_);
    }
    timer.reset();  // waits for a look under way
  }
  dropWatch(const dropWatch&) = delete;
  dropWatch& operator=(const dropWatch&) = delete;

 private:
  void look() {
    if (const int64_t n = tally_->Take(sock_); n > 0) {
      meter_->Mark(n);
      log_.Note([n](dropped& d) { d.count += n; });
    }
    std::lock_guard lock(mu_);
    if (!stopped_ && timer_) timer_->Reset(kDropLookEvery);
  }

  rt::Clock& clock_;
  const int sock_;
  const std::shared_ptr<DropTally> tally_;
  const std::shared_ptr<metrics::Meter> meter_;
  struct dropped {
    int64_t count = 0;
  };
  sourceutil::ThrottledLog<dropped> log_;  // outlives timer_
  std::mutex mu_;
  std::unique_ptr<rt::Timer> timer_;
  bool stopped_ = false;
};

// Reads until the socket is empty, or for as much as it holds at once should
// senders go on. readSome makes one receive call and returns the bytes it
// charges (at least one per datagram), or -1 when nothing came (errno says
// why).
template <class F>
void readUntilEmpty(int sock, F&& readSome) {
  for (int64_t budget = receiveBufferBytes(sock); budget > 0;) {
    const int64_t charged = readSome();
    if (charged < 0 && errno == EINTR) continue;
    if (charged <= 0) break;
    budget -= charged;
  }
}
}  // namespace

int64_t ReadUnservedDatagrams(UniqueFd sock) {
  // Each datagram lands in the one buffer: only their number matters.
  auto storage = std::make_unique_for_overwrite<char[]>(UDPSyslogSource::kSlotSize);
  iovec iov{storage.get(), UDPSyslogSource::kSlotSize};
  mmsghdr msgs[UDPSyslogSource::kSlots]{};
  for (auto& m : msgs) {
    m.msg_hdr.msg_iov = &iov;
    m.msg_hdr.msg_iovlen = 1;
  }
  int64_t count = 0;
  readUntilEmpty(sock.get(), [&]() -> int64_t {
    const int n = ::recvmmsg(sock.get(), msgs, UDPSyslogSource::kSlots, MSG_DONTWAIT, nullptr);
    if (n < 0) return -1;
    count += n;
    int64_t charged = 0;
    for (int i = 0; i < n; i++) charged += std::max<int64_t>(msgs[i].msg_len, 1);
    return charged;
  });
  return count;
}

udpMetrics newUDPMetrics(const rt::Context& ctx) {
  return {.datagramSizes = metrics::NewHistogram(ctx, "datagram_sizes"),
          .truncatedEvents = metrics::NewMeter(ctx, "truncated_events"),
          .droppedDatagrams = metrics::NewMeter(ctx, "dropped_datagrams")};
}

int64_t unwrapWorkersOrDefault(const config::Optional<int64_t>& workers) {
  int64_t n = workers.OrZero();
  if (n == 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    n = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : std::thread::hardware_concurrency();
  }
  return n <= 0 ? 1 : n;
}

UDPSyslogSource::UDPSyslogSource(std::shared_ptr<PacketConnGetter> getter, domain::FieldsPtr fields,
                                 int64_t maxBatchSize, int64_t maxEventSize, int64_t workers,
                                 joiningFactoryFunc joining, pivralog::Logger logger)
    : getter_(std::move(getter)),
      fields_(std::move(fields)),
      maxBatchSize_(maxBatchSize),
      maxEventSize_(maxEventSize),
      workers_(workers),
      joining_(std::move(joining)),
      logger_(std::move(logger)) {}

Error UDPSyslogSource::Run(const rt::Context& ctx, const interfaces::BatchReceiverFactory& newReceiver) {
  interfaces::BatchReceiver receiver = newReceiver();
  if (joining_) {
    auto joined = joining_(std::move(receiver));
    if (!joined) return joined.error();
    receiver = std::move(*joined);
  }
  auto conn = getter_->GetPacketConn();
  if (!conn) return conn.error();
  // Closing a duplicated descriptor wakes no blocked receive: the workers
  // wait on this beside the socket.
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return Error::New("could not create eventfd: " + ErrnoText(errno));

  const std::string bind = LocalAddress(conn->get());
  // Registered before the line that says the source listens: what watches
  // for it finds them.
  const udpMetrics m = newUDPMetrics(ctx);
  logger_.Info().Str("bind", bind).Msg("Syslog listening on UDP");
  auto fields = domain::Extend(fields_).Add("@collect.socket", getSocketField(bind, "udp")).Result();
  std::shared_ptr<DropTally> tally = getter_->Drops();
  if (!tally) tally = std::make_shared<DropTally>(conn->get());
  dropWatch drops(ctx.GetClock(), conn->get(), std::move(tally), m.droppedDatagrams, logger_);
  // Logs what is pending once the workers are done.
  sourceutil::CutLog cuts(logger_, ctx.GetClock(), pivralog::Level::Warn, std::string(kCutMessage));

  std::vector<std::thread> workers;
  for (int64_t i = 0; i < workers_; i++) {
    workers.emplace_back(
        [&, i] { worker(ctx, static_cast<int>(i), conn->get(), wake.get(), receiver, fields, m, cuts); });
  }
  rt::AfterDoneHandle stop = rt::AfterDone(ctx, [fd = wake.get()] {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  });
  for (auto& t : workers) t.join();
  stop.Stop();
  return {};
}

void UDPSyslogSource::worker(const rt::Context& ctx, int number, int sock, int wake,
                             const interfaces::BatchReceiver& receiver, const domain::FieldsPtr& fields,
                             const udpMetrics& m, sourceutil::CutLog& cuts) {
  // Allocated once, reused by every call; pages are touched only as
  // datagrams fill them.
  auto storage = std::make_unique_for_overwrite<char[]>(kSlots * kSlotSize);
  mmsghdr msgs[kSlots];
  iovec iov[kSlots];
  sockaddr_storage addrs[kSlots];
  auto reset = [&] {
    for (int i = 0; i < kSlots; i++) {
      iov[i] = {storage.get() + i * kSlotSize, kSlotSize};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &addrs[i];
      msgs[i].msg_hdr.msg_namelen = sizeof addrs[i];
    }
  };
  std::vector<std::string> senders(kSlots);
  std::vector<int> order(kSlots);
  int64_t sizes[kSlots];  // of one call's datagrams: one histogram update per call
  const domain::UpstreamLimits limits{.MaxBatchSize = maxBatchSize_, .MaxEventSize = 0};
  SplittingBatchBuilder builder(limits, [&](domain::EventBatchPtr b) { receiver(ctx, std::move(b), nullptr); });

  // One call's datagrams, handed on: the bytes charged for them (at least
  // one per datagram), or -1 when none came (errno says why).
  bool mayHaveMore = false;  // the last call filled every slot: ask again before waiting
  auto readSome = [&]() -> int64_t {
    reset();
    const int n = ::recvmmsg(sock, msgs, kSlots, MSG_DONTWAIT, nullptr);
    mayHaveMore = n == kSlots;
    if (n <= 0) return -1;
    int64_t charged = 0;
    const rt::Time now = domain::Now();
    for (int i = 0; i < n; i++) {
      senders[i] = AddressText(reinterpret_cast<const sockaddr*>(&addrs[i]));
      order[i] = i;
    }
    std::sort(order.begin(), order.begin() + n, [&](int a, int b) { return senders[a] < senders[b]; });

    for (int k = 0; k < n;) {
      const std::string& sender = senders[order[k]];
      auto runFields = domain::Extend(fields).AddTimestamp(now).Add("@collect.remote", sender).Result();
      int64_t runBytes = 0;
      int lines = 0;
      for (; k < n && senders[order[k]] == sender; k++) {
        const int i = order[k];
        const int64_t size = msgs[i].msg_len;
        sizes[k] = size;
        runBytes += size;
        charged += std::max<int64_t>(size, 1);
        lines++;
        std::string_view line(storage.get() + i * kSlotSize, static_cast<size_t>(size));
        if (maxEventSize_ > 0 && size > maxEventSize_) line = line.substr(0, static_cast<size_t>(maxEventSize_));
        if (const auto kept = static_cast<int64_t>(builder.Append(line, runFields)); kept < size) {
          m.truncatedEvents->Mark(1);
          cuts.Cut(1, size, kept);
        }
      }
      logger_.Debug().Int("bytes", runBytes).Str("address", sender).Int("lines", lines).Msg("Read from UDP");
    }
    m.datagramSizes->UpdateMany(std::span<const int64_t>(sizes, static_cast<size_t>(n)));
    builder.Flush();
    return charged;
  };

  for (;;) {
    if (!mayHaveMore) {
      pollfd fds[2] = {{sock, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
      }
      if (fds[1].revents != 0) {
        // What the socket holds was sent while this run read it: it is
        // handed on before the run ends (as much as the socket holds at
        // once, should senders go on).
        readUntilEmpty(sock, readSome);
        logger_.Debug().Err(errClosed).Msgf("Worker {} stopping.", number);
        return;
      }
    }
    if (readSome() < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      logger_.Error().Err(Error::New("recvmmsg: " + ErrnoText(errno))).Msg("reading from UDP failed");
      pollfd pause{wake, POLLIN, 0};
      ::poll(&pause, 1, 100);
    }
  }
}

std::shared_ptr<UDPSyslogSource> NewUDPSyslogSource(std::shared_ptr<PacketConnGetter> getter, domain::FieldsPtr fields,
                                                    int64_t maxBatchSize, int64_t maxEventSize,
                                                    const config::Optional<int64_t>& workers,
                                                    const config::Optional<config::SourceSyslogUDPJoining>& joining,
                                                    pivralog::Logger logger) {
  joiningFactoryFunc factory;
  if (joining.IsDefined()) {
    if (const auto* ise = joining.OrZero().If<config::SourceSyslogUDPJoiningCiscoISE>()) {
      const domain::UpstreamLimits limits{.MaxBatchSize = maxBatchSize, .MaxEventSize = maxEventSize};
      factory = [rec = *ise, logger, limits](interfaces::BatchReceiver upstream)
          -> std::expected<interfaces::BatchReceiver, Error> {
        std::optional<std::string> expr;
        rec.regex.Do([&](const std::string& r) { expr = r; });
        auto combiner = joining::NewCombiner(rec.bufferSize, rec.windowSize, rec.eventLimit, expr,
                                             std::move(upstream), logger, limits);
        if (!combiner) return std::unexpected(combiner.error());
        return interfaces::BatchReceiver(
            [c = std::move(*combiner)](const rt::Context& ctx, domain::EventBatchPtr b, domain::AckFunc ack) {
              return c->Receive(ctx, std::move(b), std::move(ack));
            });
      };
    }
  }
  return std::make_shared<UDPSyslogSource>(std::move(getter), std::move(fields), maxBatchSize, maxEventSize,
                                           unwrapWorkersOrDefault(workers), std::move(factory), std::move(logger));
}

}  // namespace pivra::syslog
