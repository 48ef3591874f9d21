// The agent with a disk queue killed with SIGKILL a hundred times while a
// file it tails keeps growing: some kills come right after the start (while
// it opens its database and queue), some while a batch is on its way, some at
// any moment. Each restart runs the same configuration on the same data
// directory. At the end one more run drains, and every line must have
// arrived at least once; lines sent again after a kill are allowed (they were
// in flight) and counted.
//
// The seed of the kill schedule is printed with every failure; set
// PIVRA_KILL9_SEED to replay one.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "receiver_agent.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pivra::testing::Agent;
using pivra::testing::PollUntil;
using pivra::testing::WriteFile;

constexpr int kKills = 100;
constexpr std::string_view kTag = " kill9 line";

// How a kill is timed.
enum class Moment { kRightAfterStart, kWhileDelivering, kAnyTime };

class Kill9Test : public pivra::testing::ReceiverAgentTest {
 protected:
  Kill9Test() : ReceiverAgentTest("kill9-token") {}

  void SetUp() override {
    ReceiverAgentTest::SetUp();
    if (!Ready()) return;
    log_ = dir_ / "app.log";
    cfg_ = dir_ / "agent.yaml";
    WriteFile(log_, "");
    WriteFile(cfg_, fmt::format(R"(dataDirectory: {}
sources:
  app:
    type: file
    include: [{}]
    sink: hec
sinks:
  hec:
    type: hec
    url: {}
    token: {}
    workers: 2
    queue:
      type: disk
      maxLimitInMB: 8
)",
                                data_.string(), log_.string(), fake_->URL(), token_));
  }

  Agent Start() { return Agent(dir_, {"--cfg", cfg_.string(), "--log-level", "warn", "--allow-insecure-http"}); }

  // How often each of the first `lines` lines was accepted; `unexpected`
  // counts the other messages (a torn or merged line would be one).
  std::vector<int> Delivered(int64_t lines, std::vector<std::string>* unexpected = nullptr) const {
    std::vector<int> seen(static_cast<size_t>(lines));
    for (const auto& e : fake_->Events()) {
      int64_t n = -1;
      const std::string& m = e.message;
      const auto [end, ec] = std::from_chars(m.data(), m.data() + m.size(), n);
      if (ec != std::errc() || std::string_view(end, m.data() + m.size()) != kTag || n < 0 || n >= lines) {
        if (unexpected != nullptr) unexpected->push_back(m);
        continue;
      }
      seen[static_cast<size_t>(n)]++;
    }
    return seen;
  }

  fs::path log_, cfg_;
};

uint32_t Seed() {
  if (const char* s = std::getenv("PIVRA_KILL9_SEED"); s != nullptr && *s != '\0') {
    return static_cast<uint32_t>(std::strtoul(s, nullptr, 10));
  }
  return 20261215;
}

TEST_F(Kill9Test, HundredKillsAtRandomMomentsLoseNoLine) {
  if (!Ready()) return;
  const uint32_t seed = Seed();
  SCOPED_TRACE(fmt::format("kill schedule seed {} (PIVRA_KILL9_SEED)", seed));
  std::mt19937 rng(seed);

  // The writer appends numbered lines, one write(2) per batch of them, until
  // the kills are over.
  std::atomic<int64_t> written{0};
  std::jthread writer([&](std::stop_token st) {
    const int fd = ::open(log_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int64_t n = 0;
    while (!st.stop_requested()) {
      std::string chunk;
      for (int i = 0; i < 20; i++, n++) chunk += fmt::format("{}{}\n", n, kTag);
      ASSERT_EQ(::write(fd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
      written = n;
      std::this_thread::sleep_for(10ms);
    }
    ::close(fd);
  });

  int moments[3] = {0, 0, 0};
  for (int k = 0; k < kKills; k++) {
    const auto moment = static_cast<Moment>(rng() % 3);
    const auto delay = std::chrono::milliseconds(rng() % (moment == Moment::kAnyTime ? 300 : 30));
    const size_t accepted = fake_->AcceptedEvents();
    Agent a = Start();
    if (moment == Moment::kWhileDelivering) {
      // Once this run has had a batch accepted, so later ones are under way.
      ASSERT_TRUE(PollUntil([&] { return fake_->AcceptedEvents() > accepted; }))
          << "kill " << k << ": nothing delivered\n" << a.Stderr();
    }
    std::this_thread::sleep_for(delay);
    a.Signal(SIGKILL);
    const std::optional<int> code = a.Wait();
    // It may have ended by itself before the kill only by failing.
    ASSERT_EQ(code, 128 + SIGKILL) << "kill " << k << "\n" << a.Stderr();
    moments[static_cast<int>(moment)]++;
  }
  writer.request_stop();
  writer.join();
  const int64_t lines = written;

  // One last run drains what the file and the queue hold.
  Agent a = Start();
  const bool all = PollUntil([&] {
    return fake_->AcceptedEvents() >= static_cast<size_t>(lines) && std::ranges::count(Delivered(lines), 0) == 0;
  });
  a.Signal(SIGTERM);
  EXPECT_EQ(a.Wait(), 0) << a.Stderr();
  // What dead runs sent is recorded once their connections have ended.
  ASSERT_TRUE(PollUntil([&] { return fake_->OpenConnections() == 0; }));

  std::vector<std::string> unexpected;
  const std::vector<int> seen = Delivered(lines, &unexpected);
  EXPECT_TRUE(unexpected.empty()) << unexpected.size() << " unexpected events, the first: " << unexpected.front();
  int64_t missing = 0, again = 0, firstMissing = -1;
  for (int64_t n = 0; n < lines; n++) {
    const int c = seen[static_cast<size_t>(n)];
    if (c == 0 && missing++ == 0) firstMissing = n;
    if (c > 1) again += c - 1;
  }
  EXPECT_TRUE(all);
  EXPECT_EQ(missing, 0) << "first missing line: " << firstMissing;
  std::cout << lines << " lines across " << kKills << " kills (" << moments[0] << " right after the start, "
            << moments[1] << " while delivering, " << moments[2] << " at any time); delivered again: " << again
            << "\n";
}

}  // namespace
