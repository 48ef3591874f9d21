// The control loop where threads meet: the metric tasks read the token and
// the error texts while the loop refreshes, pulls and records results that
// a configuration loop on its own thread sends back. Runs under TSan too, so
// the service is an in-memory HTTP client rather than a server.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "fleet/management.h"
#include "support/tempdir.h"

namespace pivra::fleet {
namespace {

using namespace std::chrono_literals;

// Answers every fleet request at once: each poll asks for a pull, a token
// refresh and a report; each pull hands out a new text.
class InMemoryService final : public xhttp::HTTPClient {
 public:
  std::expected<xhttp::Response, Error> Do(const rt::Context&, const xhttp::Request& req) override {
    const std::string& path = req.url.Path();
    xhttp::Response r;
    r.status = 200;
    r.statusLine = "200 OK";
    std::lock_guard lk(mu_);
    if (path.ends_with("/poll")) {
      polls++;
      r.body = R"({"pollAfterSeconds":1,"serverVersion":1,"actions":[{"pull":true},{"refreshToken":true},)"
               R"({"reportConfig":true}]})";
    } else if (path.ends_with("/pull")) {
      r.body = R"({"serverState":"s","yaml":"n: )" + std::to_string(++pulls) + R"("})";
    } else if (path.ends_with("/refresh")) {
      r.body = R"({"token":"token-)" + std::to_string(++refreshes) + R"("})";
    } else {
      r.body = "{}";
    }
    return r;
  }
  std::mutex mu_;
  int polls = 0, pulls = 0, refreshes = 0;
};

// A configuration loop on its own thread: takes texts and answers each,
// every other one rejected.
class ConfigLoop {
 public:
  ConfigLoop() : thread_([this] { Loop(); }) {}
  ~ConfigLoop() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  ApplyFunc Apply() {
    return [this](const rt::Context&, const std::string& text, ResultFunc onResult) {
      std::lock_guard lk(mu_);
      queue_.emplace_back(text, std::move(onResult));
      cv_.notify_all();
    };
  }
  int Answered() {
    std::lock_guard lk(mu_);
    return answered_;
  }

 private:
  void Loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return done_ || !queue_.empty(); });
      if (done_) return;
      auto [text, onResult] = std::move(queue_.front());
      queue_.pop_front();
      const bool reject = answered_++ % 2 == 1;
      lk.unlock();
      onResult(reject ? "" : text, reject ? "rejected" : "");
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::string, ResultFunc>> queue_;
  int answered_ = 0;
  bool done_ = false;
  std::thread thread_;
};

TEST(ManagementThreadsTest, MetricTasksReadWhileTheLoopWorks) {
  pivra::testing::TempDir dir("mgmt-threads");
  auto service = new InMemoryService();
  ManagementSettings s;
  s.fleetDirectory = dir.str();
  s.client = std::make_shared<fleetapi::Client>("https://fleet.example.com", false,
                                                std::unique_ptr<xhttp::HTTPClient>(service));
  s.accessToken = "token-0";
  s.mode = "full";
  Management m(std::move(s));

  auto clock = std::make_shared<rt::FakeClock>();
  auto [ctx, cancel] = rt::WithCancel(rt::WithClock(rt::Context(), clock));
  ConfigLoop configLoop;
  Error runErr;
  std::thread loop([&, c = ctx] { runErr = m.Run(c, configLoop.Apply()); });

  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; i++) {
    readers.emplace_back([&] {
      auto token = m.MetricsAccessTokenFunc();
      auto errs = m.ErrorsFunc();
      while (!stop.load()) {
        EXPECT_EQ(token()->APIVersion(), 2);
        EXPECT_TRUE(token()->Token().starts_with("token-"));
        EXPECT_LE(errs().size(), 1u);
        reads++;
      }
    });
  }
  for (int i = 0; i < 20; i++) {
    ASSERT_TRUE(clock->WaitForWaiters(1));
    clock->Advance(1s);
  }
  ASSERT_TRUE(clock->WaitForWaiters(1));
  stop = true;
  for (auto& r : readers) r.join();
  cancel();
  loop.join();
  EXPECT_FALSE(runErr);
  EXPECT_GT(reads.load(), 0);
  EXPECT_GE(configLoop.Answered(), 1);
  std::lock_guard lk(service->mu_);
  EXPECT_EQ(service->polls, 21);
  EXPECT_EQ(m.AccessToken(), "token-" + std::to_string(service->refreshes));
}

}  // namespace
}  // namespace pivra::fleet
