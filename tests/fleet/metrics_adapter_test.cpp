// The newest format's sender: its retry schedule on an injected clock, the
// dropped batches, and cancellation while it waits.
#include "fleet/metrics_adapter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <mutex>

#include "rt/clock.h"
#include "support/json_log.h"

namespace pivra::fleet {
namespace {

using namespace std::chrono_literals;

// Answers requests with scripted statuses (200 once the script is used up)
// and keeps what it was asked.
class ScriptedHTTP : public xhttp::HTTPClient {
 public:
  explicit ScriptedHTTP(std::deque<int> statuses) : statuses_(std::move(statuses)) {}

  std::expected<xhttp::Response, Error> Do(const rt::Context& ctx, const xhttp::Request& req) override {
    // A finished context is refused before anything is recorded, so such a call neither adds to
    // seen_ nor uses up a scripted status.
    if (ctx.Done()) return std::unexpected(Wrap(ctx.Err(), "request"));
    std::lock_guard lock(mu_);
    const std::string* auth = xhttp::FindHeader(req.headers, "Authorization");
    // A missing Authorization header is kept as an empty string, and the body is copied because
    // the request may be gone when the test looks at it.
    seen_.push_back({req.url.Path(), auth ? *auth : "", std::string(req.body)});
    xhttp::Response r;
    r.status = 200;
    if (!statuses_.empty()) {
      r.status = statuses_.front();
      statuses_.pop_front();
    }
    // This text comes back in the logged errors, as in "received HTTP status 503 Service
    // Unavailable: answer".
    r.body = "answer";
    return r;
  }

  struct Seen {
    std::string path, auth, body;
  };
  // Hands out a copy made under the lock, so a test can look at the requests while Send is still
  // adding to them from another thread.
  std::vector<Seen> Requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;
  std::deque<int> statuses_;
  std::vector<Seen> seen_;
};

// Wires a MetricsAdapter to the scripted client, a fake clock and a captured log. The default
// member initializers run before the constructor body, so clock and log exist when the adapter
// takes them. The token callback holds this, so the rig has to stay where it was built.
struct Rig {
  explicit Rig(std::deque<int> statuses) {
    auto owned = std::make_unique<ScriptedHTTP>(std::move(statuses));
    // Borrowed pointer: the client takes ownership below, and http stays valid as long as the
    // client does.
    http = owned.get();
    client = std::make_shared<fleetapi::Client>("https://fleet.example/base", false, std::move(owned));
    // The token text counts the reads, from tok-1 on, which lets a test tell a token fetched anew
    // from one that was kept.
    adapter = std::make_unique<MetricsAdapter>(
        client, [this] { return "tok-" + std::to_string(++tokenReads); },
        pivralog::Logger(log, pivralog::Level::Debug), clock);
  }

  // Send on a task of its own.
  std::future<Error> SendAsync(const rt::Context& ctx) {
    // The task uses the rig through this, so the rig must outlive it. The tests declare the future
    // after the rig; it is destroyed first, and the destructor of a std::async future waits for
    // the task.
    return std::async(std::launch::async, [this, ctx] { return adapter->Send(ctx, records); });
  }

  // Views of string literals, which stay valid for the whole run whatever thread reads them.
  std::vector<std::string_view> records = {R"({"a":1})", R"({"b":2})"};
  std::shared_ptr<rt::FakeClock> clock = std::make_shared<rt::FakeClock>();
  std::shared_ptr<testing::JSONLogCapture> log = std::make_shared<testing::JSONLogCapture>();
  std::atomic<int> tokenReads{0};
  ScriptedHTTP* http = nullptr;
  std::shared_ptr<fleetapi::Client> client;
  std::unique_ptr<MetricsAdapter> adapter;
};

TEST(MetricsAdapterTest, RetriesOnScheduleWithAFreshToken) {
  // The wait doubles from 1s to 32s and is then held at 60s instead of 64s; the second 60s shows
  // that the cap stays.
  const std::vector<rt::Duration> waits = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s};
  const std::vector<std::string> texts = {"1s", "2s", "4s", "8s", "16s", "32s", "1m0s", "1m0s"};
  // Eight 503 answers, one for each wait; the ninth request finds the script empty and gets 200.
  Rig rig(std::deque<int>(waits.size(), 503));
  auto done = rig.SendAsync(rt::Context::Background());
  for (size_t i = 0; i < waits.size(); ++i) {
    SCOPED_TRACE(i);
    // Send must be waiting on the clock before time moves. An earlier Advance would not count
    // towards the wait, and the retry would come later than the test expects.
    ASSERT_TRUE(rig.clock->WaitForWaiters(1));
    ASSERT_EQ(rig.http->Requests().size(), i + 1);
    // Not a moment early.
    rig.clock->Advance(waits[i] - 1ms);
    EXPECT_EQ(rig.http->Requests().size(), i + 1);
    rig.clock->Advance(1ms);
  }
  // This limit is real time, unlike the waits above, and only keeps a stuck Send from blocking the
  // check.
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(done.get());

  auto seen = rig.http->Requests();
  ASSERT_EQ(seen.size(), waits.size() + 1);
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].path, "/base/api/v1/vez-iravorodi/metrics-v3");
    // Request i carries token i + 1, so the token is read once for each attempt, retries included.
    EXPECT_EQ(seen[i].auth, "Bearer tok-" + std::to_string(i + 1));
    EXPECT_EQ(seen[i].body, R"({"events":[{"a":1},{"b":2}]})");
  }
  auto warns = rig.log->With("Could not send metrics, waiting 1s and retrying.");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0]["level"], "warn");
  EXPECT_EQ(warns[0]["error"], "received HTTP status 503 Service Unavailable: answer");
  std::vector<std::string> messages;
  for (const auto& l : rig.log->Lines()) messages.push_back(l.value("message", ""));
  std::vector<std::string> want;
  for (const std::string& t : texts) want.push_back("Could not send metrics, waiting " + t + " and retrying.");
  want.push_back("Sent 2 metrics.");
  // Compares the whole log in order: eight warnings, one success line and nothing else.
  EXPECT_EQ(messages, want);
  EXPECT_EQ(rig.log->With("Sent 2 metrics.")[0]["level"], "debug");
}

TEST(MetricsAdapterTest, BadRequestDropsTheBatch) {
  Rig rig({400});
  // Called on the test thread with nobody to advance the clock, so a retry wait would hang here. A
  // dropped batch still returns no error.
  EXPECT_FALSE(rig.adapter->Send(rt::Context::Background(), rig.records));
  EXPECT_EQ(rig.http->Requests().size(), 1u);
  auto lines = rig.log->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "error");
  EXPECT_EQ(lines[0]["message"], "Received a bad request error when sending metrics. The metrics are discarded.");
  EXPECT_EQ(lines[0]["error"], "received HTTP status 400 Bad Request: answer");
}

TEST(MetricsAdapterTest, BadRequestAfterRetriesDropsTheBatch) {
  // The 500 is retried after 1s, and the 400 that follows ends the attempts without another wait.
  Rig rig({500, 400});
  auto done = rig.SendAsync(rt::Context::Background());
  ASSERT_TRUE(rig.clock->WaitForWaiters(1));
  rig.clock->Advance(1s);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(done.get());
  EXPECT_EQ(rig.http->Requests().size(), 2u);
  EXPECT_EQ(rig.log->With("Sent 2 metrics.").size(), 0u);
}

TEST(MetricsAdapterTest, CancelDuringWaitDropsTheBatch) {
  Rig rig({500, 500});
  auto [ctx, cancel] = rt::WithCancel(rt::Context::Background());
  auto done = rig.SendAsync(ctx);
  ASSERT_TRUE(rig.clock->WaitForWaiters(1));
  // The clock is never advanced here, so cancellation alone can end the wait. The second 500 stays
  // unused, hence the single request below.
  cancel();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(done.get());
  EXPECT_EQ(rig.http->Requests().size(), 1u);
  EXPECT_EQ(rig.log->With("Sent 2 metrics.").size(), 0u);
}

TEST(MetricsAdapterTest, CancelledContextSendsNothingAndDoesNotWait) {
  Rig rig({});
  auto [ctx, cancel] = rt::WithCancel(rt::Context::Background());
  cancel();
  EXPECT_FALSE(rig.adapter->Send(ctx, rig.records));
  EXPECT_TRUE(rig.http->Requests().empty());
  // Neither a retry warning nor a success line may appear when the context was over from the
  // start.
  EXPECT_TRUE(rig.log->Lines().empty());
}

TEST(ClientMetricsSenderTest, PassesTheRecordToTheClient) {
  auto owned = std::make_unique<ScriptedHTTP>(std::deque<int>{});
  ScriptedHTTP* http = owned.get();
  ClientMetricsSender sender(std::make_shared<fleetapi::Client>("https://fleet.example", false, std::move(owned)));
  fleetapi::MetricEvent ev;
  ev.MachineID = "m";
  // The last argument picks the endpoint: 1 goes to metrics and 2 to metrics-v2, each with the
  // token given in the call.
  ASSERT_FALSE(sender.Metrics(rt::Context::Background(), "ingest", ev, 1));
  ASSERT_FALSE(sender.Metrics(rt::Context::Background(), "access", ev, 2));
  // Version 3 is refused with an error before any request is made, which is why two requests are
  // seen below.
  EXPECT_EQ(sender.Metrics(rt::Context::Background(), "access", ev, 3).Message(), "invalid apiVersion argument 3");
  auto seen = http->Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/api/v1/vez-iravorodi/metrics");
  EXPECT_EQ(seen[0].auth, "Bearer ingest");
  EXPECT_EQ(seen[1].path, "/api/v1/vez-iravorodi/metrics-v2");
  EXPECT_EQ(seen[0].body, fleetapi::MetricEventJSON(ev));
}

}  // namespace
}  // namespace pivra::fleet
