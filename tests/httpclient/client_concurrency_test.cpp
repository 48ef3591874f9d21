// One client shared by many threads at once, as fleet management and the
// Kubernetes transform share theirs: every answer reaches the request that
// asked for it, connections are reused, and cancelling one request ends only
// that one. Built under TSan too (the other client tests need peers that are
// not).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "httpclient/client.h"
#include "httpclient/options.h"
#include "httpclient/test_server.h"

namespace pivra::xhttp {
namespace {

using namespace std::chrono_literals;
using testsrv::Reply;
using testsrv::SeenRequest;
using testsrv::TestServer;

Request Get(const std::string& url) {
  Request r;
  r.url = *URL::Parse(url);
  return r;
}

std::unique_ptr<HTTPClient> PlainClient() {
  auto c = NewHTTPClient("127.0.0.1", {WithAllowInsecureHTTP(true, pivralog::Logger())});
  EXPECT_TRUE(c) << c.error().Message();
  return c ? std::move(*c) : nullptr;
}

// Holds each request until `n` are in flight at once (or a generous while
// has passed, which the test then notices by the count of connections).
class Rendezvous {
 public:
  explicit Rendezvous(int n) : n_(n) {}
  void Arrive() {
    std::unique_lock lk(mu_);
    const int round = arrived_ / n_;
    ++arrived_;
    cv_.notify_all();
    cv_.wait_for(lk, 10s, [&] { return arrived_ / n_ > round; });
  }

 private:
  const int n_;
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
};

TEST(ClientConcurrency, EveryAnswerReachesItsRequestOverReusedConnections) {
  constexpr int kThreads = 8, kRounds = 3, kEach = 25;
  Rendezvous all(kThreads);
  std::atomic<bool> meet{true};
  TestServer server([&](const SeenRequest& r) {
    if (meet.load()) all.Arrive();
    return Reply{.body = r.target};
  });
  auto client = PlainClient();
  ASSERT_TRUE(client);
  std::atomic<int> ok{0};
  auto run = [&](int each, const std::string& tag) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < each; ++i) {
          const std::string path = "/" + tag + "/" + std::to_string(t) + "/" + std::to_string(i);
          auto resp = client->Do(rt::Context::Background(), Get(server.URL(path)));
          if (resp && resp->status == 200 && resp->body == path) ++ok;
        }
      });
    }
    for (auto& t : threads) t.join();
  };

  // Rounds of kThreads requests all in flight at once: the first round opens
  // kThreads connections, the later ones reuse exactly those.
  for (int r = 0; r < kRounds; ++r) run(1, "round" + std::to_string(r));
  EXPECT_EQ(ok.load(), kThreads * kRounds);
  EXPECT_EQ(server.Connections(), kThreads) << "each round reuses the connections of the first";

  // Then as they come: never more connections than requests at once.
  meet = false;
  run(kEach, "free");
  EXPECT_EQ(ok.load(), kThreads * (kRounds + kEach));
  EXPECT_EQ(server.Connections(), kThreads);
}

TEST(ClientConcurrency, CancellingOneRequestEndsOnlyThatOne) {
  TestServer server([](const SeenRequest& r) {
    if (r.target == "/stall") return Reply{.mode = Reply::Mode::Silent};
    return Reply{.body = r.target};
  });
  auto client = PlainClient();
  ASSERT_TRUE(client);
  auto [ctx, cancel] = rt::WithCancel(rt::Context::Background());
  std::expected<Response, Error> stalled;
  std::thread waiter([&, ctx = ctx] { stalled = client->Do(ctx, Get(server.URL("/stall"))); });
  ASSERT_TRUE(server.WaitForRequests(1));

  constexpr int kThreads = 4, kEach = 20;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t, cancel = cancel] {
      for (int i = 0; i < kEach; ++i) {
        const std::string path = "/" + std::to_string(t) + "/" + std::to_string(i);
        auto resp = client->Do(rt::Context::Background(), Get(server.URL(path)));
        if (resp && resp->body == path) ++ok;
        if (t == 0 && i == kEach / 2) cancel();  // while the others send
      }
    });
  }
  for (auto& t : threads) t.join();
  waiter.join();
  EXPECT_EQ(ok.load(), kThreads * kEach);
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(stalled.error().Is(rt::ErrCanceled)) << stalled.error().Message();

  // The handle of the cancelled request serves others again.
  std::vector<std::thread> more;
  for (int t = 0; t < kThreads + 1; ++t) {
    more.emplace_back([&, t] {
      const std::string path = "/after/" + std::to_string(t);
      auto resp = client->Do(rt::Context::Background(), Get(server.URL(path)));
      if (resp && resp->body == path) ++ok;
    });
  }
  for (auto& t : more) t.join();
  EXPECT_EQ(ok.load(), kThreads * kEach + kThreads + 1);
}

}  // namespace
}  // namespace pivra::xhttp
