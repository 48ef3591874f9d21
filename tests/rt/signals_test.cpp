// Real signals sent to this process; the binary blocks them before main (see
// signal_mask.cpp), so they reach the hub's signalfd.
#include "rt/signals.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace pivra::rt {
namespace {

using namespace std::chrono_literals;

// A generous limit so that a broken hub fails the test instead of hanging it.
Context Patient() { return WithTimeout(Context::Background(), 60s).first; }

std::unique_ptr<SignalHub> OpenHub() {
  auto hub = SignalHub::Open();
  EXPECT_TRUE(hub) << hub.error().Message();
  return hub ? std::move(*hub) : nullptr;
}

TEST(SignalHub, DeliversEachSignalToTheSubscriptionsThatWantIt) {
  auto hub = OpenHub();
  ASSERT_TRUE(hub);
  auto hup = hub->Subscribe({SIGHUP});
  auto stop = hub->Subscribe({SIGINT, SIGTERM});

  for (int sig : {SIGHUP, SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    kill(getpid(), sig);
    auto& wants = sig == SIGHUP ? hup : stop;
    auto& other = sig == SIGHUP ? stop : hup;
    EXPECT_EQ(wants.Wait(Patient()), sig);
    // The hub hands a signal to every subscription in one step, so the other
    // one has been passed over by now.
    EXPECT_EQ(other.TryTake(), std::nullopt);
  }
}

TEST(SignalHub, ASubscriptionHoldsOneSignalAndDropsTheNext) {
  auto hub = OpenHub();
  ASSERT_TRUE(hub);
  auto slow = hub->Subscribe({SIGHUP});
  auto witness = hub->Subscribe({SIGHUP});  // tells when the hub has handed a signal out

  kill(getpid(), SIGHUP);
  ASSERT_EQ(witness.Wait(Patient()), SIGHUP);
  kill(getpid(), SIGHUP);
  ASSERT_EQ(witness.Wait(Patient()), SIGHUP);

  EXPECT_EQ(slow.TryTake(), SIGHUP);
  EXPECT_EQ(slow.TryTake(), std::nullopt);
}

TEST(SignalHub, EndedAndMovedSubscriptions) {
  auto hub = OpenHub();
  ASSERT_TRUE(hub);
  auto witness = hub->Subscribe({SIGHUP});
  {
    auto gone = hub->Subscribe({SIGHUP});
  }
  auto moved = hub->Subscribe({SIGHUP});
  SignalSubscription kept = std::move(moved);
  kill(getpid(), SIGHUP);  // must not touch the ended subscription (ASan)
  ASSERT_EQ(witness.Wait(Patient()), SIGHUP);
  EXPECT_EQ(kept.TryTake(), SIGHUP);
  EXPECT_EQ(moved.TryTake(), std::nullopt);

  hub.reset();
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_EQ(kept.Wait(ctx), std::nullopt) << "a subscription may outlive its hub";
}

TEST(SignalHub, RefusesToOpenWhenSignalsAreNotBlocked) {
  sigset_t pending;
  sigpending(&pending);
  for (int s : {SIGHUP, SIGINT, SIGTERM}) ASSERT_EQ(sigismember(&pending, s), 0) << "a signal is pending";
  std::string err;
  std::thread t([&] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    auto hub = SignalHub::Open();
    err = hub ? "opened" : hub.error().Message();
  });
  t.join();
  EXPECT_EQ(err, "signals are not blocked: BlockSignals must run before any thread starts");
}

// A stop signal nobody subscribed to ends the process as its default action
// would; one a subscription wants reaches it, and an unwanted SIGHUP is only
// dropped. Each case runs in a child process of its own.
TEST(SignalHubDeathTest, AStopSignalNobodyWantsEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Sends sig to the child itself with a hub and a subscription to `wanted`
  // open; exits 0 once the subscription has what it waits for.
  auto child = [](int sig, std::initializer_list<int> wanted) {
    auto hub = SignalHub::Open();
    if (!hub) _exit(3);
    auto sub = (*hub)->Subscribe(wanted);
    kill(getpid(), sig);
    int expected = sig;
    if (sig == SIGHUP) {
      // The hub reads pending signals lowest number first, so once SIGTERM
      // has arrived, SIGHUP has been handled.
      kill(getpid(), SIGTERM);
      expected = SIGTERM;
    }
    _exit(sub.Wait(Patient()) == expected ? 0 : 4);
  };
  EXPECT_EXIT(child(SIGTERM, {SIGHUP}), ::testing::KilledBySignal(SIGTERM), "");
  EXPECT_EXIT(child(SIGINT, {SIGTERM}), ::testing::KilledBySignal(SIGINT), "");
  EXPECT_EXIT(child(SIGTERM, {SIGINT, SIGTERM}), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(child(SIGHUP, {SIGTERM}), ::testing::ExitedWithCode(0), "");

  // One the process inherited as ignored (as a shell starts a background
  // command) stays ignored.
  auto inheritedIgnored = [] {
    signal(SIGTERM, SIG_IGN);
    BlockSignals();
    auto hub = SignalHub::Open();
    if (!hub) _exit(3);
    auto sub = (*hub)->Subscribe({SIGINT});
    kill(getpid(), SIGTERM);
    // Pending until the hub has read it; SIGINT, sent after, arrives only
    // if SIGTERM left the process alive.
    for (sigset_t pending; sigpending(&pending) == 0 && sigismember(&pending, SIGTERM) == 1;) usleep(1000);
    kill(getpid(), SIGINT);
    _exit(sub.Wait(Patient()) == SIGINT ? 0 : 4);
  };
  EXPECT_EXIT(inheritedIgnored(), ::testing::ExitedWithCode(0), "");
}

std::set<int> DescriptorsWithoutCloexec() {
  std::set<int> fds;
  DIR* d = opendir("/proc/self/fd");
  while (auto* e = readdir(d)) {
    int fd = atoi(e->d_name);
    if (e->d_name[0] == '.' || fd == dirfd(d)) continue;
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) fds.insert(fd);
  }
  closedir(d);
  return fds;
}

TEST(SignalHub, DescriptorsAreCloseOnExec) {
  auto before = DescriptorsWithoutCloexec();
  auto hub = OpenHub();
  ASSERT_TRUE(hub);
  EXPECT_EQ(DescriptorsWithoutCloexec(), before);
}

// Runs a child that reports its own mask and ignored signals, as the kernel
// sees them after exec.
std::pair<uint64_t, uint64_t> ChildBlockedAndIgnored(bool restore) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return {~0ull, ~0ull};
  pid_t pid = fork();
  if (pid == 0) {
    if (restore) RestoreChildSignalMask();
    dup2(p[1], 1);
    execl("/bin/grep", "grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status", nullptr);
    _exit(127);
  }
  close(p[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  uint64_t blk = ~0ull, ign = ~0ull;
  std::istringstream in(out);
  for (std::string key, hex; in >> key >> hex;) {
    (key == "SigBlk:" ? blk : ign) = std::stoull(hex, nullptr, 16);
  }
  return {blk, ign};
}

uint64_t Bit(int sig) { return uint64_t{1} << (sig - 1); }

TEST(ChildSignals, RestoreGivesAnEmptyMaskAndDefaultDispositions) {
  auto [blk, ign] = ChildBlockedAndIgnored(false);
  const uint64_t ours = Bit(SIGHUP) | Bit(SIGINT) | Bit(SIGTERM);
  EXPECT_EQ(blk & ours, ours) << "without restoring, the child inherits the blocked mask";
  EXPECT_NE(ign & Bit(SIGPIPE), 0u) << "and the ignored SIGPIPE";

  std::tie(blk, ign) = ChildBlockedAndIgnored(true);
  EXPECT_EQ(blk, 0u);
  EXPECT_EQ(ign, 0u);
}

}  // namespace
}  // namespace pivra::rt
