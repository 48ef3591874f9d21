// The running agent with a journal source beside a file source, end to end
// with two fake receivers: a journal file cut short while the journal source
// reads it ends only that source, with a line naming the file; the agent and
// the file source run on.
#include <signal.h>

#include <atomic>
#include <filesystem>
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

}  // namespace
