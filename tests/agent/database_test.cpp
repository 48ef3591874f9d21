// The agent binary reading a real PostgreSQL (started by the test) into the
// fake receiver, stopped with SIGTERM in the middle of a key that many rows
// share, then started again. Within a key there is no position: the restart
// sends every row of that key again, and the stop's line "read again from
// its position" must have counted those already delivered too.
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent_process.h"
#include "sources/databases/servers.h"
#include "support/fake_ingest.h"
#include "support/test_ca.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pivra::testing::Agent;
using pivra::testing::Answer;
using pivra::testing::FakeIngest;
using pivra::testing::kPatience;
using pivra::testing::PollUntil;
using pivra::testing::ReceivedRequest;
using pivra::testing::WriteFile;

constexpr const char* kToken = "database-token";
constexpr const char* kReadAgain =
    "Events the source had read were not delivered at the end of its pipelines; they are read again from its "
    "position";
// Rows of key 1, each about 600 bytes: twelve times the memory queue's
// megabyte, so that when the stop comes more has been delivered than the
// queue can hold.
constexpr int kRows = 20000;
constexpr int kDeliveredBeforeTheStop = 4000;

class DatabaseAgentTest : public pivra::testing::AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    if (!Ready()) return;
    auto ca = pivra::testing::TestCA::Create();
    ASSERT_TRUE(ca) << ca.error().Message();
    ca_ = std::move(*ca);
    auto server = pivra::databases::testing::StartPostgres(*ca_);
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    auto fake = FakeIngest::Start({.token = kToken});
    ASSERT_TRUE(fake) << fake.error().Message();
    fake_ = std::move(*fake);
    // A receiver across a network: the key takes seconds to deliver.
    fake_->SetResponder([](const ReceivedRequest&) { return Answer{.delay = 40ms}; });
    cfg_ = dir_ / "agent.yaml";
    WriteFile(dir_ / "ca.pem", ca_->CACertPEM());
    WriteFile(cfg_, fmt::format(R"(dataDirectory: {data}
sources:
  db:
    type: postgres
    hostname: 127.0.0.1
    port: {port}
    database: {database}
    username: {user}
    password: {password}
    caFile: [{ca}]
    limit: 100
    query:
      type: builder
      table: t
      keyColumn: id
      messageColumn: msg
    sink: hec
sinks:
  hec:
    type: hec
    url: {url}
    token: {token}
    workers: 1
    maxBatchSize: 65536
    queue:
      type: memory
      maxLimitInMB: 1
      flushTimeOutInMillisecond: 50
)",
                                fmt::arg("data", data_.string()), fmt::arg("port", server_->Port()),
                                fmt::arg("database", pivra::databases::testing::kDatabase),
                                fmt::arg("user", pivra::databases::testing::kAgentUser),
                                fmt::arg("password", pivra::databases::testing::kAgentPassword),
                                fmt::arg("ca", (dir_ / "ca.pem").string()), fmt::arg("url", fake_->URL()),
                                fmt::arg("token", kToken)));
  }
  void TearDown() override {
    if (fake_) fake_->Stop();
    server_.reset();
    ca_.reset();
    AgentTest::TearDown();
  }

  Agent StartAgent() { return Agent(dir_, {"--cfg", cfg_.string(), "--log-level", "info", "--allow-insecure-http"}); }

  // How often each row arrived in the requests answered 200 from `from` on:
  // key 1's rows by number, key 2's row as -1.
  std::map<int, int> Arrived(size_t from = 0) const {
    std::map<int, int> out;
    const auto requests = fake_->Requests();
    for (size_t i = from; i < requests.size(); i++) {
      if (requests[i].status != 200) continue;
      for (const auto& e : requests[i].events) {
        int n = -1;
        if (e.message != "after" && std::sscanf(e.message.c_str(), "row-%d", &n) != 1) n = -2;
        out[n]++;
      }
    }
    return out;
  }

  std::unique_ptr<pivra::testing::TestCA> ca_;
  std::unique_ptr<pivra::databases::testing::SQLServer> server_;
  std::unique_ptr<FakeIngest> fake_;
  fs::path cfg_;
};

TEST_F(DatabaseAgentTest, AStopInTheMiddleOfAKeyCountsWhatTheRestartSendsAgain) {
  ASSERT_FALSE(server_->Exec("CREATE TABLE t (id BIGINT, msg TEXT)"));
  ASSERT_FALSE(server_->Exec(fmt::format(
      "INSERT INTO t SELECT 1, 'row-' || lpad(i::text, 6, '0') || ' ' || repeat('x', 580) FROM generate_series(1, {}) "
      "AS i",
      kRows)));
  ASSERT_FALSE(server_->Exec("INSERT INTO t VALUES (2, 'after')"));

  size_t firstRunRequests = 0;
  std::map<int, int> first;
  int64_t readAgain = -1;
  {
    Agent a = StartAgent();
    ASSERT_TRUE(PollUntil([&] { return Arrived().size() >= kDeliveredBeforeTheStop; })) << a.Stderr();
    a.Signal(SIGTERM);
    ASSERT_EQ(a.Wait(), 0) << a.Stderr();
    firstRunRequests = fake_->Requests().size();
    first = Arrived();
    const std::string err = a.Stderr();
    std::smatch m;
    const std::regex line("\\{[^\\n]*\"count\":([0-9]+)[^\\n]*\"message\":\"" + std::string(kReadAgain) + "\"");
    if (std::regex_search(err, m, line)) readAgain = std::stoll(m[1]);
    EXPECT_EQ(pivra::testing::Count(err, "\"level\":\"error\""), 0u) << "a clean stop, the key's query open: " << err;
    ASSERT_FALSE(first.contains(-1)) << "the key was not read to its end before the stop";
    EXPECT_FALSE(first.contains(-2));
    for (const auto& [row, times] : first) EXPECT_EQ(times, 1) << "row " << row;
  }
  // Every row of key 1 that arrived comes again with the restart: the stop
  // counted them all, and perhaps rows it had read and not delivered.
  const auto delivered = static_cast<int64_t>(first.size());
  std::cout << "delivered before the stop " << delivered << ", counted as read again " << readAgain << "\n";
  EXPECT_GE(readAgain, delivered) << "read again: " << readAgain << ", delivered: " << delivered;
  EXPECT_LE(readAgain, kRows);

  Agent b = StartAgent();
  ASSERT_TRUE(PollUntil([&] { return Arrived(firstRunRequests).contains(-1); })) << b.Stderr();
  b.Signal(SIGTERM);
  ASSERT_EQ(b.Wait(), 0) << b.Stderr();
  const auto second = Arrived(firstRunRequests);
  EXPECT_EQ(second.size(), static_cast<size_t>(kRows) + 1) << "the whole key again, then key 2";
  for (const auto& [row, times] : second) EXPECT_EQ(times, 1) << "row " << row;
  EXPECT_EQ(pivra::testing::Count(b.Stderr(), kReadAgain), 0u) << b.Stderr();
  EXPECT_EQ(pivra::testing::Count(b.Stderr(), "\"level\":\"error\""), 0u) << b.Stderr();
}

}  // namespace
