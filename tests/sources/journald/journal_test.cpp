// The journal source against real journal files made at test time.
#include "sources/journald/journal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "pivralog/logger.h"
#include "sources/journald/harness.h"
#include "sources/journald/journal_files.h"
#include "support/json_log.h"
#include "support/proc.h"
#include "support/tempdir.h"

namespace pivra::journald {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using pivra::testing::Entry;
using pivra::testing::JournalEntry;
using pivra::testing::TempDir;
using pivra::testing::WriteJournal;
using testing::Delivered;
using testing::MemoryCheckpointer;
using testing::Running;
using namespace std::chrono_literals;

constexpr int64_t k16MiB = 16'777'216;

std::vector<std::string> Lines(const std::vector<Delivered>& got) {
  std::vector<std::string> out;
  for (const auto& d : got) out.push_back(d.line);
  return out;
}

class JournalTest : public ::testing::Test {
 protected:
  // A source over the journal files of dir.
  std::shared_ptr<JournalLog> Open(Config cfg = {}) {
    cfg.directory = dir.str();
    cfg.sourceName = "journal";
    cfg.checkpointer = checkpointer;
    cfg.fields = domain::NewFieldsBuilder().Add("@collect.source_name", "journal").Result();
    if (cfg.limits.MaxBatchSize == 0) cfg.limits = {.MaxBatchSize = k16MiB, .MaxEventSize = 1'048'576};
    cfg.logger = pivralog::Logger(log, pivralog::Level::Trace);
    auto j = NewJournalLog(std::move(cfg));
    EXPECT_TRUE(j.has_value()) << j.error().Message();
    return j ? *j : nullptr;
  }
  void Write(const std::string& file, const std::vector<JournalEntry>& entries) {
    ASSERT_EQ(WriteJournal(dir.path() / file, entries), "");
  }
  std::string StoredCursor() { return checkpointer->Get({"journald", "journal", ""}).Cursor; }

  TempDir dir{"pivra-journal"};
  std::shared_ptr<MemoryCheckpointer> checkpointer = std::make_shared<MemoryCheckpointer>();
  std::shared_ptr<pivra::testing::JSONLogCapture> log = std::make_shared<pivra::testing::JSONLogCapture>();
};

TEST_F(JournalTest, EntriesBecomeEventsOldestFirstWithEveryField) {
  Write("x.journal", {Entry(1, {{"MESSAGE", "first"}, {"_SYSTEMD_UNIT", "a.service"}, {"PRIORITY", "6"}}),
                      Entry(2, {{"CODE_LINE", "12"}}), Entry(3, {{"MESSAGE", "third"}})});
  Running run(Open());
  auto got = run.WaitFor(3);
  ASSERT_THAT(got, SizeIs(3));
  EXPECT_THAT(Lines(got), ElementsAre("first", "", "third"));

  const auto& f = got[0].fields;
  EXPECT_EQ(f.at("MESSAGE"), "first");
  EXPECT_EQ(f.at("PRIORITY"), "6");
  EXPECT_EQ(f.at("_SYSTEMD_UNIT"), "a.service");
  EXPECT_EQ(f.at("@collect.unit"), "a.service");
  EXPECT_EQ(f.at("_BOOT_ID"), pivra::testing::kFixtureBoot);
  EXPECT_EQ(f.at("__REALTIME_TIMESTAMP"), "1700000001000000");
  EXPECT_EQ(f.at("__MONOTONIC_TIMESTAMP"), "1000001");
  EXPECT_THAT(f.at("__CURSOR"), ::testing::HasSubstr(";i=1;"));
  EXPECT_THAT(f.at("@collect.timestamp"), ::testing::MatchesRegex("[0-9]{13}"));
  EXPECT_EQ(f.at("@collect.source_name"), "journal");
  // No MESSAGE: an empty line with all fields; no unit: an empty unit.
  EXPECT_EQ(got[1].fields.at("CODE_LINE"), "12");
  EXPECT_FALSE(got[1].fields.contains("MESSAGE"));
  EXPECT_EQ(got[1].fields.at("@collect.unit"), "");

  EXPECT_FALSE(run.Stop());
  EXPECT_THAT(log->With("journal closed"), SizeIs(1));
  EXPECT_THAT(log->With("New journal from directory"), SizeIs(1));
}

// The position moves only with acknowledgements; a new source goes on after
// the newest acknowledged entry and follows what is written meanwhile.
TEST_F(JournalTest, RestartResumesAfterTheLastAcknowledgedEntryAndFollowsNewOnes) {
  Write("x.journal", {Entry(1, {{"MESSAGE", "one"}}), Entry(2, {{"MESSAGE", "two"}}), Entry(3, {{"MESSAGE", "three"}})});
  {
    Running run(Open());
    ASSERT_THAT(run.WaitFor(3), SizeIs(3));
    EXPECT_EQ(StoredCursor(), "");
    run.Ack(0);
    run.Ack(1);
    EXPECT_FALSE(run.Stop());
  }
  EXPECT_THAT(StoredCursor(), ::testing::HasSubstr(";i=2;"));

  Running run(Open());
  ASSERT_THAT(Lines(run.WaitFor(1)), ElementsAre("three"));
  // Written while the source waits for a change.
  Write("x.journal", {Entry(4, {{"MESSAGE", "four"}})});
  EXPECT_THAT(Lines(run.WaitFor(2)), ElementsAre("three", "four"));
  EXPECT_THAT(log->With("Stored cursor no longer in the journal, reading on from there"), IsEmpty());
  EXPECT_FALSE(run.Stop());
}

TEST_F(JournalTest, AVacuumedCursorDeliversTheEntryInItsPlaceAndNamesTheOldCursor) {
  Write("a.journal", {Entry(1, {{"MESSAGE", "one"}}), Entry(2, {{"MESSAGE", "two"}})});
  Write("b.journal", {Entry(3, {{"MESSAGE", "three"}}), Entry(4, {{"MESSAGE", "four"}})});
  {
    Running run(Open());
    ASSERT_THAT(run.WaitFor(4), SizeIs(4));
    run.Ack(1);
  }
  const std::string cursor = StoredCursor();
  ASSERT_THAT(cursor, ::testing::HasSubstr(";i=2;"));
  std::filesystem::remove(dir.path() / "a.journal");

  Running run(Open());
  EXPECT_THAT(Lines(run.WaitFor(2)), ElementsAre("three", "four"));
  auto warned = log->With("Stored cursor no longer in the journal, reading on from there");
  ASSERT_THAT(warned, SizeIs(1));
  EXPECT_EQ(warned[0]["level"], "warn");
  EXPECT_EQ(warned[0]["cursor"], cursor);
}

TEST_F(JournalTest, BinaryValuesArriveByteForByte) {
  const std::string binary("a\0b\nc\xff\x01", 7);
  const std::string multiLine = "line one\nline two";
  Write("x.journal", {Entry(1, {{"MESSAGE", multiLine}, {"BLOB", binary}})});
  Running run(Open());
  auto got = run.WaitFor(1);
  ASSERT_THAT(got, SizeIs(1));
  EXPECT_EQ(got[0].line, multiLine);
  EXPECT_EQ(got[0].fields.at("MESSAGE"), multiLine);
  EXPECT_EQ(got[0].fields.at("BLOB"), binary);
}

// A 10 MB field fits a batch of 16 MiB and arrives whole. Under a smaller
// batch size an entry is cut to fit: its message first (which counts twice,
// as the line and as the MESSAGE field), then its largest fields.
TEST_F(JournalTest, LargeFieldsArriveWholeAndAnEntryBeyondTheBatchSizeIsCutToFit) {
  const std::string big(10'000'000, 'x');
  const std::string message(1'500'000, 'm');
  Write("x.journal", {Entry(1, {{"MESSAGE", "small"}, {"DUMP", big}}), Entry(2, {{"MESSAGE", message}})});
  {
    Running run(Open());
    auto got = run.WaitFor(2);
    ASSERT_THAT(got, SizeIs(2));
    EXPECT_EQ(got[0].fields.at("DUMP"), big);
    EXPECT_EQ(got[0].line, "small");
    EXPECT_EQ(got[1].line, message);
  }
  EXPECT_THAT(log->With("Journal entry larger than the maximum batch size, cut to fit"), IsEmpty());

  constexpr int64_t kMiB = 1'048'576;
  Running run(Open({.limits = {.MaxBatchSize = kMiB}}));
  auto got = run.WaitFor(2);
  ASSERT_THAT(got, SizeIs(2));
  for (const auto& d : got) {
    EXPECT_LE(d.size, kMiB);
    EXPECT_GT(d.size, kMiB - 2);  // cut by no more than needed
    EXPECT_EQ(d.line, d.fields.at("MESSAGE"));
  }
  EXPECT_EQ(got[0].line, "");
  EXPECT_EQ(got[0].fields.at("DUMP"), big.substr(0, got[0].fields.at("DUMP").size()));
  EXPECT_EQ(got[1].line, message.substr(0, got[1].line.size()));
  auto cut = log->With("Journal entry larger than the maximum batch size, cut to fit");
  ASSERT_THAT(cut, SizeIs(2));
  EXPECT_EQ(cut[1]["level"], "warn");
  EXPECT_EQ(cut[1]["maxBatchSize"], kMiB);
  EXPECT_EQ(cut[1]["cursor"], got[1].fields.at("__CURSOR"));
}

// The running system's boot, as the journal writes it.
std::string CurrentBoot() {
  std::string id = pivra::testing::ReadFile("/proc/sys/kernel/random/boot_id");
  std::erase(id, '-');
  std::erase(id, '\n');
  return id;
}

TEST_F(JournalTest, UnitAndBootFilters) {
  const std::string now = CurrentBoot();
  Write("x.journal", {
                         Entry(1, {{"MESSAGE", "a now"}, {"_SYSTEMD_UNIT", "a.service"}}, now),
                         Entry(2, {{"MESSAGE", "b now"}, {"_SYSTEMD_UNIT", "b.service"}}, now),
                         Entry(3, {{"MESSAGE", "c now"}, {"_SYSTEMD_UNIT", "c.service"}}, now),
                         Entry(4, {{"MESSAGE", "a before"}, {"_SYSTEMD_UNIT", "a.service"}}),
                         Entry(5, {{"MESSAGE", "no unit now"}}, now),
                     });
  struct Case {
    const char* name;
    Config cfg;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"everything", {}, {"a now", "b now", "c now", "a before", "no unit now"}},
      {"two units", {.includeUnits = {"a.service", "b.service"}}, {"a now", "b now", "a before"}},
      {"two units of this boot",
       {.bootSource = std::make_shared<BootSourceCurrent>(), .includeUnits = {"a.service", "b.service"}},
       {"a now", "b now"}},
      {"a unit excluded", {.excludeUnits = {"a.service"}}, {"b now", "c now", "no unit now"}},
      {"no unit excluded", {.excludeUnits = {""}}, {"a now", "b now", "c now", "a before"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Running run(Open(c.cfg));
    // The last wanted entry is the last of the file that passes, so nothing
    // more can follow it.
    EXPECT_EQ(Lines(run.WaitFor(c.want.size())), c.want);
    EXPECT_FALSE(run.Stop());
  }
}

TEST_F(JournalTest, ConstructionErrors) {
  Write("x.journal", {Entry(1, {{"MESSAGE", "one"}})});
  struct Case {
    const char* name;
    Config cfg;
    std::string cursor;
    std::string err;
  };
  const Case cases[] = {
      {"includes and excludes",
       {.includeUnits = {"a.service"}, .excludeUnits = {"b.service"}},
       "",
       "cannot specify excludes and includes at the same time"},
      {"no such directory", {.directory = dir.str() + "/missing"}, "",
       "failed to open journal in directory \"" + dir.str() + "/missing\": no such file or directory"},
      {"cursor that is no cursor", {}, "garbage", "failed to seek to cursor \"garbage\": invalid argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    checkpointer->Update({"journald", "journal", ""}, {.Cursor = c.cursor});
    Config cfg = c.cfg;
    if (cfg.directory.empty()) cfg.directory = dir.str();
    cfg.sourceName = "journal";
    cfg.checkpointer = checkpointer;
    auto j = NewJournalLog(std::move(cfg));
    ASSERT_FALSE(j.has_value());
    EXPECT_EQ(j.error().Message(), c.err);
  }
}

// A journal file cut short while the source reads it (the pages it had
// mapped vanish, which is SIGBUS to the reader): the source ends with an
// error naming the file instead of taking the process down; started again,
// it reads the files as they now are, the cut one as far as it holds.
TEST_F(JournalTest, AFileCutShortUnderTheReaderEndsTheSourceNamingItAndTheProcessLivesOn) {
  const std::string text(4000, 'x');
  std::vector<JournalEntry> first, second;
  for (int i = 1; i <= 400; i++) first.push_back(Entry(i, {{"MESSAGE", "a" + std::to_string(i) + text}}));
  for (int i = 401; i <= 403; i++) second.push_back(Entry(i, {{"MESSAGE", "b" + std::to_string(i)}}));
  Write("a.journal", first);
  Write("b.journal", second);
  const std::string cutFile = (dir.path() / "a.journal").string();

  auto source = Open();
  ASSERT_TRUE(source);
  std::promise<void> firstSeen;
  std::promise<void> cut;
  std::shared_future<void> cutDone = cut.get_future().share();
  std::atomic<int> delivered{0};
  auto [ctx, cancel] = rt::WithCancel(rt::Context::Background());
  auto done = std::async(std::launch::async, [&, ctx = ctx] {
    return source->Run(ctx, [&] {
      return [&](const rt::Context&, domain::EventBatchPtr, domain::AckFunc) {
        if (delivered++ == 0) {
          firstSeen.set_value();
          cutDone.wait();
        }
        return true;
      };
    });
  });
  ASSERT_EQ(firstSeen.get_future().wait_for(30s), std::future_status::ready);
  std::filesystem::resize_file(cutFile, 256 * 1024);
  cut.set_value();
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  const Error err = done.get();
  cancel();
  EXPECT_EQ(err.Message(), "journal file " + cutFile + " was cut short or damaged while being read");
  EXPECT_LT(delivered.load(), 400);
  auto said = log->With("Journal file was cut short or damaged while being read");
  ASSERT_THAT(said, SizeIs(1));
  EXPECT_EQ(said[0]["level"], "error");
  EXPECT_EQ(said[0]["path"], cutFile);
  EXPECT_THAT(log->With("journal closed"), SizeIs(1));

  // Started again (nothing was acknowledged): what the cut file still
  // holds, then the other file whole.
  Running again(Open());
  std::vector<Delivered> got;
  do {
    got = again.WaitFor(got.size() + 1);
  } while (!got.empty() && got.back().line != "b403" && got.size() <= 403);
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got.back().line, "b403");
  EXPECT_EQ(got[got.size() - 3].line, "b401");
  EXPECT_FALSE(again.Stop());
}

}  // namespace
}  // namespace pivra::journald
