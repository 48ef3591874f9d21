#include "rt/signals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "rt/tasks.h"
#include "x/syserr.h"

namespace pivra::rt {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t HubSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kSignals) sigaddset(&set, s);
  return set;
}

uint64_t Bit(int sig) { return sig > 0 && sig < 64 ? uint64_t{1} << sig : 0; }

// The hub's signals that the process inherited as ignored (a shell ignores
// SIGINT for background commands): nobody wanting them drops them, as the
// kernel would have.
std::atomic<uint64_t> inheritedIgnored{0};

// Ends the process the way the signal's default action would have, had it
// not been blocked: killed by that signal, as its sender and a shell expect.
[[noreturn]] void DieOf(int sig) {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(sig);
  _exit(128 + sig);  // not reached: the default action of a stop signal ends the process
}

}  // namespace

void BlockSignals() {
  uint64_t ignored = 0;
  for (int s : kSignals) {
    struct sigaction old {};
    if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) ignored |= Bit(s);
  }
  inheritedIgnored.store(ignored);
  sigset_t set = HubSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}

void RestoreChildSignalMask() noexcept {
  // Dispositions first, mask second: a signal that is pending now must meet
  // the default action, not a handler of the parent's.
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  for (int s = 1; s < NSIG; s++) {
    if (s == SIGKILL || s == SIGSTOP) continue;
    sigaction(s, &sa, nullptr);  // fails harmlessly for the C library's own signals
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

namespace detail {

struct SignalSub {
  uint64_t wanted = 0;              // signal bits; fixed at subscription
  std::condition_variable_any cv;   // waits with the hub's mutex
  std::optional<int> slot;          // guarded by the hub's mu
};

struct SignalHubCore {
  std::mutex mu;
  std::vector<std::shared_ptr<SignalSub>> subs;  // guarded by mu
  int sigfd = -1;
  int stopfd = -1;  // an eventfd: written once to stop the thread
  std::thread thread;

  ~SignalHubCore() {
    if (sigfd >= 0) close(sigfd);
    if (stopfd >= 0) close(stopfd);
  }

  void Deliver(int sig) {
    bool wanted = false;
    {
      std::lock_guard lk(mu);
      for (auto& s : subs) {
        if ((s->wanted & Bit(sig)) == 0) continue;
        wanted = true;
        if (s->slot) continue;  // one already pending
        s->slot = sig;
        s->cv.notify_all();
      }
    }
    if (!wanted && sig != SIGHUP && (inheritedIgnored.load() & Bit(sig)) == 0) DieOf(sig);
  }

  void Loop() {
    pthread_setname_np(pthread_self(), "signal-hub");
    TaskScope scope("signal-hub");
    pollfd fds[2] = {{sigfd, POLLIN, 0}, {stopfd, POLLIN, 0}};
    for (;;) {
      int n;
      {
        WaitPoint wp("signal read");
        n = poll(fds, 2, -1);
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // cannot happen with valid descriptors
      }
      if (fds[1].revents != 0) return;
      signalfd_siginfo si;
      while (read(sigfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) Deliver(static_cast<int>(si.ssi_signo));
    }
  }
};

}  // namespace detail

std::expected<std::unique_ptr<SignalHub>, Error> SignalHub::Open() {
  sigset_t cur;
  pthread_sigmask(SIG_BLOCK, nullptr, &cur);
  for (int s : kSignals) {
    if (sigismember(&cur, s) != 1) {
      return std::unexpected(Error::New("signals are not blocked: BlockSignals must run before any thread starts"));
    }
  }
  auto core = std::make_shared<detail::SignalHubCore>();
  sigset_t set = HubSet();
  core->sigfd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (core->sigfd < 0) return std::unexpected(Errorf("could not open signalfd: {}", ErrnoText(errno)));
  core->stopfd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (core->stopfd < 0) return std::unexpected(Errorf("could not open eventfd: {}", ErrnoText(errno)));
  try {
    core->thread = std::thread([c = core.get()] { c->Loop(); });
  } catch (const std::system_error& e) {
    return std::unexpected(Errorf("could not start signal thread: {}", e.what()));
  }
  std::unique_ptr<SignalHub> hub(new SignalHub());
  hub->core_ = std::move(core);
  return hub;
}

SignalHub::~SignalHub() {
  uint64_t one = 1;
  // An eventfd write of 1 cannot fail short of overflow, which one write cannot reach.
  (void)!write(core_->stopfd, &one, sizeof one);
  core_->thread.join();
  // Subscriptions may keep the core; the descriptors go with the hub.
  close(core_->sigfd);
  close(core_->stopfd);
  core_->sigfd = core_->stopfd = -1;
}

SignalSubscription SignalHub::Subscribe(std::initializer_list<int> signals) {
  auto sub = std::make_shared<detail::SignalSub>();
  for (int s : signals) sub->wanted |= Bit(s);
  {
    std::lock_guard lk(core_->mu);
    core_->subs.push_back(sub);
  }
  return SignalSubscription(core_, std::move(sub));
}

SignalSubscription::SignalSubscription(std::shared_ptr<detail::SignalHubCore> hub,
                                       std::shared_ptr<detail::SignalSub> sub)
    : hub_(std::move(hub)), sub_(std::move(sub)) {}

SignalSubscription::SignalSubscription(SignalSubscription&& o) noexcept = default;

SignalSubscription& SignalSubscription::operator=(SignalSubscription&& o) noexcept {
  if (this != &o) {
    Reset();
    hub_ = std::move(o.hub_);
    sub_ = std::move(o.sub_);
  }
  return *this;
}

SignalSubscription::~SignalSubscription() { Reset(); }

void SignalSubscription::Reset() {
  if (!sub_) return;
  {
    std::lock_guard lk(hub_->mu);
    std::erase(hub_->subs, sub_);
  }
  sub_.reset();
  hub_.reset();
}

std::optional<int> SignalSubscription::Wait(const Context& ctx, std::source_location loc) {
  if (!sub_) return std::nullopt;
  std::unique_lock lk(hub_->mu);
  if (!sub_->slot) {
    WaitPoint wp("signal wait", loc);
    if (!sub_->cv.wait(lk, ctx.StopToken(), [&] { return sub_->slot.has_value(); })) return std::nullopt;
  }
  return std::exchange(sub_->slot, std::nullopt);
}

std::optional<int> SignalSubscription::TryTake() {
  if (!sub_) return std::nullopt;
  std::lock_guard lk(hub_->mu);
  return std::exchange(sub_->slot, std::nullopt);
}

}  // namespace pivra::rt
