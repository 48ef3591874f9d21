// The running agent with a journal source beside a file source, end to end
// with two fake receivers: a journal file cut short while the journal source
// reads it ends only that source, with a line naming the file; the agent and
// the file source run on. And the journal files of two hosts whose clocks
// disagree, read whole across stops and an upgrade of the stored position.
#include <signal.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_process.h"
#include "sources/journald/journal_files.h"
#include "support/fake_ingest.h"

namespace {

namespace fs = std::filesystem;
using pivra::testing::Agent;
using pivra::testing::Answer;
using pivra::testing::FakeIngest;
using pivra::testing::ReceivedRequest;
using pivra::testing::WriteFile;

class JournalAgentTest : public pivra::testing::AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    if (!Ready()) return;
    for (auto* rx : {&journalRx_, &fileRx_}) {
      auto fake = FakeIngest::Start({.token = "t", .keep_bodies = false});
      ASSERT_TRUE(fake.has_value()) << fake.error().Message();
      *rx = std::move(*fake);
    }
    journalRx_->SetResponder([this](const ReceivedRequest&) -> std::optional<Answer> {
      if (refusing_.load()) return Answer{.status = 503};
      return std::nullopt;
    });
  }
  void TearDown() override {
    for (auto* rx : {&journalRx_, &fileRx_}) {
      if (*rx) (*rx)->Stop();
    }
    AgentTest::TearDown();
  }

  std::unique_ptr<FakeIngest> journalRx_, fileRx_;
  std::atomic<bool> refusing_{true};
};

// The journal holds far more than the journal source's pipeline takes in
// while its receiver refuses (a small queue, small batches, the adapter's
// 16 MiB), so the source is held mid-file when the file is cut to its first
// page; once the receiver accepts, it reads on into pages that are gone.
TEST_F(JournalAgentTest, AJournalFileCutUnderTheReaderEndsOnlyTheJournalSource) {
  if (!Ready()) return;
  const fs::path journals = dir_ / "journal";
  fs::create_directories(journals);
  std::vector<pivra::testing::JournalEntry> entries;
  const std::string text(8192, 'j');
  for (int i = 1; i <= 4000; i++) entries.push_back(pivra::testing::Entry(i, {{"MESSAGE", std::to_string(i) + text}}));
  const fs::path cut = journals / "a.journal";
  ASSERT_EQ(pivra::testing::WriteJournal(cut, entries), "");
  const fs::path log = dir_ / "app.log";
  WriteFile(log, "before\n");
  const fs::path cfg = dir_ / "agent.yaml";
  WriteFile(cfg, "dataDirectory: " + data_.string() + "\nsources:\n  journal:\n    type: journald\n    directory: " +
                     journals.string() + "\n    sink: slow\n  app:\n    type: file\n    include: [" + log.string() +
                     "]\n    sink: fast\nsinks:\n  slow:\n    type: hec\n    url: " + journalRx_->URL() +
                     "\n    token: t\n    workers: 1\n    maxBatchSize: 65536\n    queue:\n      type: memory\n"
                     "      maxLimitInMB: 1\n  fast:\n    type: hec\n    url: " +
                     fileRx_->URL() + "\n    token: t\n");
  Agent a(dir_, {"--cfg", cfg.string(), "--log-level", "info", "--allow-insecure-http"});
  ASSERT_TRUE(fileRx_->WaitForEvents(1, pivra::testing::kPatience)) << a.Stderr();
  ASSERT_TRUE(journalRx_->WaitForRequests(1, pivra::testing::kPatience)) << a.Stderr();
  fs::resize_file(cut, 4096);
  refusing_ = false;

  EXPECT_TRUE(a.WaitForStderr("Journal file was cut short or damaged while being read")) << a.Stderr();
  EXPECT_NE(a.Stderr().find(cut.string()), std::string::npos) << a.Stderr();
  std::ofstream(log, std::ios::app) << "after\n";
  ASSERT_TRUE(fileRx_->WaitForEvents(2, pivra::testing::kPatience)) << a.Stderr();
  a.Signal(SIGTERM);
  EXPECT_EQ(a.Wait(), 0) << a.Stderr().substr(0, 4096);
  EXPECT_LT(journalRx_->AcceptedEvents(), entries.size());
}

// The journal source's stored position as the state database holds it.
std::string StoredPosition(const fs::path& db) {
  sqlite3* h = nullptr;
  std::string value;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << db;
    sqlite3_close(h);
    return value;
  }
  sqlite3_stmt* st = nullptr;
  const char* find =
      "SELECT CAST(e.value AS TEXT) FROM entries e JOIN buckets b ON b.id = e.bucket "
      "WHERE CAST(b.name AS TEXT) = 'checkpoints'";
  if (sqlite3_prepare_v2(h, find, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
    value = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
  return value;
}

// Rewrites the journal source's stored position to the form the earlier
// version kept: its cursor alone. Returns the cursor.
std::string KeepCursorOnly(const fs::path& db) {
  const std::string value = StoredPosition(db);
  std::string cursor;
  const size_t at = value.find("\"cursor\":\"");
  if (at != std::string::npos) cursor = value.substr(at + 10, value.find('"', at + 10) - at - 10);
  EXPECT_NE(value.find("\"bookmark\":"), std::string::npos) << value;
  const std::string earlier = "{\"cursor\":\"" + cursor + "\"}";
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << db;
    sqlite3_close(h);
    return cursor;
  }
  sqlite3_stmt* st = nullptr;
  const char* update =
      "UPDATE entries SET value = CAST(?1 AS BLOB) WHERE bucket = "
      "(SELECT id FROM buckets WHERE CAST(name AS TEXT) = 'checkpoints')";
  if (sqlite3_prepare_v2(h, update, -1, &st, nullptr) == SQLITE_OK) {
    sqlite3_bind_text(st, 1, earlier.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
  return cursor;
}

// hostX's clock is a day behind hostY's, so all it writes is stamped before
// what hostY wrote. The first run stands for the earlier version: both
// files were there from the start, so it delivered all in time order and
// kept the cursor of hostY's last entry, and that is all it kept. Then, with
// the stored position in that form, entries written while stopped and live
// arrive, and after another stop and start, each exactly once.
TEST_F(JournalAgentTest, TwoHostsWhoseClocksDisagreeAreReadWholeAcrossStopsAndTheUpgrade) {
  if (!Ready()) return;
  refusing_ = false;
  const fs::path journals = dir_ / "journal";
  fs::create_directories(journals);
  auto write = [&](const std::string& host, int from, int to) {
    std::vector<pivra::testing::JournalEntry> entries;
    const int stamp = host == "hostX" ? 100'000 - 86'400 : 100'000;
    const std::string boot(32, host == "hostX" ? 'a' : 'b');
    for (int i = from; i <= to; i++) {
      entries.push_back(pivra::testing::Entry(stamp + i, {{"MESSAGE", host + "-" + std::to_string(i)}}, boot));
    }
    ASSERT_EQ(pivra::testing::WriteJournal(journals / ("remote-" + host + ".journal"), entries), "");
  };
  const fs::path cfg = dir_ / "agent.yaml";
  WriteFile(cfg, "dataDirectory: " + data_.string() + "\nsources:\n  journal:\n    type: journald\n    directory: " +
                     journals.string() + "\n    sink: hec\nsinks:\n  hec:\n    type: hec\n    url: " +
                     journalRx_->URL() + "\n    token: t\n");
  const std::vector<std::string> args = {"--cfg", cfg.string(), "--log-level", "info", "--allow-insecure-http"};
  auto stop = [](Agent& a) {
    a.Signal(SIGTERM);
    EXPECT_EQ(a.Wait(), 0) << a.Stderr().substr(0, 4096);
  };

  write("hostX", 1, 3);
  write("hostY", 1, 3);
  {
    Agent a(dir_, args);
    ASSERT_TRUE(journalRx_->WaitForEvents(6, pivra::testing::kPatience)) << a.Stderr();
    stop(a);
  }
  EXPECT_EQ(journalRx_->Events().back().message, "hostY-3");
  EXPECT_NE(KeepCursorOnly(data_ / "database.db"), "");

  write("hostY", 4, 6);
  {
    Agent a(dir_, args);
    EXPECT_TRUE(journalRx_->WaitForEvents(9, pivra::testing::kPatience)) << a.Stderr();
    write("hostX", 4, 6);
    EXPECT_TRUE(journalRx_->WaitForEvents(12, pivra::testing::kPatience)) << a.Stderr();
    write("hostY", 7, 9);
    write("hostX", 7, 9);
    EXPECT_TRUE(journalRx_->WaitForEvents(18, pivra::testing::kPatience)) << a.Stderr();
    stop(a);
  }
  write("hostX", 10, 10);
  Agent a(dir_, args);
  EXPECT_TRUE(journalRx_->WaitForEvents(19, pivra::testing::kPatience)) << a.Stderr();
  // Anything read twice would arrive before this one.
  write("hostY", 10, 10);
  EXPECT_TRUE(journalRx_->WaitForEvents(20, pivra::testing::kPatience)) << a.Stderr();
  stop(a);

  std::map<std::string, int> seen;
  for (const auto& e : journalRx_->Events()) seen[e.message]++;
  std::map<std::string, int> want;
  for (const char* host : {"hostX", "hostY"}) {
    for (int i = 1; i <= 10; i++) want[std::string(host) + "-" + std::to_string(i)] = 1;
  }
  EXPECT_EQ(seen, want);

  // Killed while both write: after the restart nothing is missing, and only
  // what was in flight may come twice.
  {
    Agent killed(dir_, args);
    for (int i = 11; i <= 40; i++) {
      write("hostY", i, i);
      write("hostX", i, i);
    }
    EXPECT_TRUE(journalRx_->WaitForEvents(40, pivra::testing::kPatience)) << killed.Stderr();
    killed.Signal(SIGKILL);
    killed.Wait();
  }
  Agent again(dir_, args);
  write("hostX", 41, 41);
  write("hostY", 41, 41);
  const auto all = [&] {
    std::map<std::string, int> got;
    for (const auto& e : journalRx_->Events()) got[e.message]++;
    return got;
  };
  EXPECT_TRUE(pivra::testing::PollUntil([&] { return all().size() == 82; })) << again.Stderr();
  stop(again);
  for (const auto& [message, count] : all()) {
    EXPECT_LE(count, 2) << message;
    const int i = std::stoi(message.substr(message.find('-') + 1));
    if (i <= 10) {
      EXPECT_EQ(count, 1) << message;
    }
  }
}

}  // namespace
