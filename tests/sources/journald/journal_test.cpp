// The journal source against real journal files made at test time.
#include "sources/journald/journal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "pivralog/logger.h"
#include "rt/limits.h"
#include "rt/test_util.h"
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
  domain::Position Stored() { return checkpointer->Get({"journald", "journal", ""}); }
  // Entries "<host>-<i>" for i in [from, to], stamped `stamp` + i seconds.
  void WriteHost(const std::string& host, int from, int to, int stamp) {
    std::vector<JournalEntry> entries;
    const std::string boot(32, host.back() == 'X' ? 'a' : host.back() == 'Y' ? 'b' : 'c');
    for (int i = from; i <= to; i++) entries.push_back(Entry(stamp + i, {{"MESSAGE", fmt::format("{}-{}", host, i)}}, boot));
    Write("remote-" + host + ".journal", entries);
  }
  // Waits for n lines, then has `host` write entry `i` (stamped `stamp` +
  // i) and waits for it: anything read twice would arrive before it. The
  // lines before it.
  std::vector<std::string> Settle(Running& run, size_t n, const std::string& host, int i, int stamp) {
    EXPECT_THAT(run.WaitFor(n), SizeIs(n));
    WriteHost(host, i, i, stamp);
    const std::string sentinel = fmt::format("{}-{}", host, i);
    std::vector<std::string> lines;
    for (size_t k = n + 1; k < 10'000; k++) {
      lines = Lines(run.WaitFor(k));
      if (lines.size() < k || lines.back() == sentinel) break;
    }
    EXPECT_FALSE(lines.empty() || lines.back() != sentinel) << ::testing::PrintToString(lines);
    if (!lines.empty()) lines.pop_back();
    return lines;
  }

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

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

std::vector<std::string> Hosts(const std::string& host, int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; i++) out.push_back(fmt::format("{}-{}", host, i));
  return out;
}

std::vector<std::string> Cat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Each writer's entries in the order it wrote them.
bool InWriterOrder(const std::vector<std::string>& lines) {
  std::map<std::string, int> last;
  for (const auto& l : lines) {
    const size_t dash = l.rfind('-');
    const int i = std::stoi(l.substr(dash + 1));
    int& prev = last[l.substr(0, dash)];
    if (i <= prev) return false;
    prev = i;
  }
  return true;
}

// Two hosts' journals in one directory, hostX's clock far behind hostY's:
// everything hostX writes is stamped before what hostY wrote, and it still
// arrives, live and after restarts; each writer's acknowledged entries are
// not read again.
TEST_F(JournalTest, EveryWriterIsReadWhateverTheOrderOfTheTimeStamps) {
  WriteHost("hostY", 1, 5, 100'000);
  {
    Running run(Open());
    ASSERT_THAT(Lines(run.WaitFor(5)), ElementsAre("hostY-1", "hostY-2", "hostY-3", "hostY-4", "hostY-5"));
    // A new file whose entries are a day behind, written after the others
    // were delivered, then both writers go on.
    WriteHost("hostX", 1, 5, 100'000 - 86'400);
    ASSERT_THAT(run.WaitFor(10), SizeIs(10));
    WriteHost("hostY", 6, 10, 100'000);
    WriteHost("hostX", 6, 10, 100'000 - 86'400);
    const auto got = Lines(run.WaitFor(20));
    EXPECT_EQ(Sorted(got), Sorted(Cat(Hosts("hostX", 1, 10), Hosts("hostY", 1, 10))));
    EXPECT_TRUE(InWriterOrder(got)) << ::testing::PrintToString(got);
    // The queue calls only the newest of the callbacks it collected: that
    // one stands for all before it.
    run.Ack(19);
    EXPECT_FALSE(run.Stop());
  }
  const domain::Position stored = Stored();
  EXPECT_THAT(stored.Cursor, ::testing::StartsWith("s="));
  EXPECT_EQ(std::count(stored.Bookmark.begin(), stored.Bookmark.end(), '\n'), 1) << stored.Bookmark;

  // Written while the agent is stopped; only part of it is acknowledged.
  WriteHost("hostX", 11, 15, 100'000 - 86'400);
  WriteHost("hostY", 11, 15, 100'000);
  std::vector<std::string> unacked;
  {
    Running run(Open());
    const auto got = Lines(run.WaitFor(10));
    ASSERT_THAT(got, SizeIs(10));
    EXPECT_EQ(Sorted(got), Sorted(Cat(Hosts("hostX", 11, 15), Hosts("hostY", 11, 15))));
    EXPECT_TRUE(InWriterOrder(got)) << ::testing::PrintToString(got);
    run.Ack(5);
    unacked.assign(got.begin() + 6, got.end());
  }
  Running run(Open());
  EXPECT_EQ(Sorted(Settle(run, unacked.size(), "hostX", 16, 100'000 - 86'400)), Sorted(unacked));
  EXPECT_THAT(log->With("Stored cursor no longer in the journal, reading on from there"), IsEmpty());
}

// A position kept by the earlier version: one cursor, no bookmark. At the
// first start every writer resumes where that cursor placed it in the
// directory's merged view, so nothing it delivered comes again; from then
// on each writer keeps its own place, so entries stamped behind arrive.
TEST_F(JournalTest, APositionOfTheEarlierFormIsHonouredAtTheUpgrade) {
  WriteHost("hostX", 1, 3, 1'000);
  WriteHost("hostY", 1, 3, 100'000);
  std::string cursorY2;
  {
    Running run(Open());
    for (const auto& d : run.WaitFor(6)) {
      if (d.line == "hostY-2") cursorY2 = d.fields.at("__CURSOR");
    }
  }
  ASSERT_NE(cursorY2, "");
  // What the earlier version stored after delivering, in time order,
  // hostX-1..3, hostY-1 and hostY-2.
  checkpointer = std::make_shared<MemoryCheckpointer>();
  checkpointer->Update({"journald", "journal", ""}, {.Cursor = cursorY2});
  {
    Running run(Open());
    // Stored in the new form at once, the earlier cursor kept.
    const domain::Position converted = Stored();
    EXPECT_EQ(converted.Cursor, cursorY2);
    EXPECT_EQ(std::count(converted.Bookmark.begin(), converted.Bookmark.end(), '\n'), 1) << converted.Bookmark;
    ASSERT_THAT(Lines(run.WaitFor(1)), ElementsAre("hostY-3"));
    // A writer that shows up now, stamped before everything, and the
    // first writer, behind the stored cursor's time.
    WriteHost("hostZ", 1, 2, 0);
    WriteHost("hostX", 4, 4, 1'000);
    EXPECT_EQ(Sorted(Lines(run.WaitFor(4))), Sorted({"hostY-3", "hostZ-1", "hostZ-2", "hostX-4"}));
  }
  // Nothing was acknowledged: all of it again, and nothing before.
  Running run(Open());
  EXPECT_EQ(Sorted(Settle(run, 4, "hostY", 4, 100'000)), Sorted({"hostY-3", "hostZ-1", "hostZ-2", "hostX-4"}));
  EXPECT_THAT(log->With("Stored cursor no longer in the journal, reading on from there"), IsEmpty());
}

// A writer whose files are all gone is warned about at the start that finds
// it gone, and dropped from the stored position then, whether or not
// anything is delivered afterwards: the next start says nothing of it. When
// no writer is left, no cursor is left either, so a writer that comes later
// is read from its first entry, not placed as the earlier form's cursor
// would place it.
TEST_F(JournalTest, AGoneWriterIsWarnedAboutOnceAndDroppedFromThePositionAtOnce) {
  const std::string gone = "Stored cursor no longer in the journal, reading on from there";
  WriteHost("hostX", 1, 2, 1'000);
  WriteHost("hostY", 1, 2, 2'000);
  {
    Running run(Open());
    ASSERT_THAT(run.WaitFor(4), SizeIs(4));
    run.Ack(3);
  }
  const domain::Position both = Stored();
  ASSERT_EQ(std::count(both.Bookmark.begin(), both.Bookmark.end(), '\n'), 1) << both.Bookmark;
  std::filesystem::remove(dir.path() / "remote-hostX.journal");
  {
    // Nothing is acknowledged at this start.
    Running run(Open());
    EXPECT_THAT(Settle(run, 0, "hostY", 3, 2'000), IsEmpty());
    EXPECT_FALSE(run.Stop());
    ASSERT_THAT(log->With(gone), SizeIs(1));
  }
  {
    Running run(Open());
    EXPECT_THAT(Settle(run, 1, "hostY", 4, 2'000), ElementsAre("hostY-3"));
    EXPECT_FALSE(run.Stop());
    EXPECT_THAT(log->With(gone), SizeIs(1));
  }
  const domain::Position kept = Stored();
  EXPECT_EQ(std::count(kept.Bookmark.begin(), kept.Bookmark.end(), '\n'), 0) << kept.Bookmark;
  EXPECT_THAT(kept.Bookmark, ::testing::Not(::testing::IsEmpty()));

  // The last writer goes too; one that shows up later, stamped before the
  // old cursor, is read whole.
  std::filesystem::remove(dir.path() / "remote-hostY.journal");
  { Running run(Open()); }
  EXPECT_THAT(log->With(gone), SizeIs(2));
  EXPECT_EQ(Stored(), domain::Position{});
  WriteHost("hostZ", 1, 2, 0);
  Running run(Open());
  EXPECT_THAT(Lines(run.WaitFor(2)), ElementsAre("hostZ-1", "hostZ-2"));
  EXPECT_THAT(log->With(gone), SizeIs(2));
}

// Where a journal file's header keeps the numbers of its last and first
// entries.
constexpr std::streamoff kTailEntrySeqnum = 160;
constexpr std::streamoff kHeadEntrySeqnum = 168;

void PatchHeader(const std::filesystem::path& file, std::streamoff at, uint64_t value) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(at);
  for (int i = 0; i < 8; i++) f.put(static_cast<char>((value >> (8 * i)) & 0xff));
  ASSERT_TRUE(f.good());
}

// Makes the writer's next entries, appended by WriteJournal, numbered from
// `after` + 1: as if the ones between had gone with a vacuumed file.
void SkipSeqnums(const std::filesystem::path& file, uint64_t after) { PatchHeader(file, kTailEntrySeqnum, after); }

// Entries of a writer taken away before the source read them leave a step in
// the writer's sequence numbers: it is logged once, with the writer, the last
// entry read and the numbers skipped, whether seen while reading or at a
// start; and reading goes on. A stored cursor that is gone says so in its
// own words, with the numbers skipped.
TEST_F(JournalTest, EntriesTakenAwayUnreadAreLoggedOnceWithTheNumbersSkipped) {
  const std::string removed = "Journal entries were removed before they were read, skipped";
  const std::string gone = "Stored cursor no longer in the journal, reading on from there";
  const auto live = dir.path() / "remote-hostX.journal";
  TempDir aside{"pivra-journal-aside"};
  // The writer's file as a vacuum leaves it: entries 1 to 3, then 11 to 13
  // (and 14, written later).
  const auto gapped = aside.path() / "remote-hostX.journal";
  auto writeGapped = [&] {
    std::filesystem::copy_file(live, gapped);
    SkipSeqnums(gapped, 10);
    std::vector<JournalEntry> entries;
    for (int i = 11; i <= 13; i++) entries.push_back(Entry(1'000 + i, {{"MESSAGE", fmt::format("hostX-{}", i)}}));
    ASSERT_EQ(WriteJournal(gapped, entries), "");
  };
  auto checkSkipped = [&](const nlohmann::json& line, const std::string& cursor, uint64_t first) {
    EXPECT_EQ(line["level"], "warn");
    EXPECT_EQ(line["cursor"], cursor);
    EXPECT_EQ(line["writer"], CursorWriter(cursor));
    EXPECT_EQ(line["firstSkipped"], first);
    EXPECT_EQ(line["lastSkipped"], 10);
  };

  WriteHost("hostX", 1, 3, 1'000);
  std::string third;
  {
    Running run(Open());
    const auto got = run.WaitFor(3);
    ASSERT_THAT(got, SizeIs(3));
    third = got[2].fields.at("__CURSOR");
    // Swapped in while the source reads: the file it read is gone.
    writeGapped();
    std::filesystem::rename(gapped, live);
    EXPECT_EQ(Settle(run, 6, "hostX", 14, 1'000), Cat(Hosts("hostX", 1, 3), Hosts("hostX", 11, 13)));
    ASSERT_THAT(log->With(removed), SizeIs(1));
    checkSkipped(log->With(removed)[0], third, 4);
  }
  EXPECT_THAT(log->With(gone), IsEmpty());

  struct Case {
    const char* name;
    std::string stored;
    std::string message;
    uint64_t firstSkipped;
  };
  // The same cursor with another number: an entry this file never held.
  std::string fifth = third;
  fifth.replace(fifth.find(";i=3;"), 5, ";i=5;");
  const Case cases[] = {
      {"stored cursor there, the entries after it gone", third, removed, 4},
      {"stored cursor gone with the entries after it", fifth, gone, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log = std::make_shared<pivra::testing::JSONLogCapture>();
    checkpointer->Update({"journald", "journal", ""},
                         {.Cursor = c.stored, .Bookmark = CursorWriter(c.stored) + " " + c.stored});
    Running run(Open());
    EXPECT_EQ(Lines(run.WaitFor(4)), Hosts("hostX", 11, 14));
    EXPECT_FALSE(run.Stop());
    const auto said = log->With(c.message);
    ASSERT_THAT(said, SizeIs(1));
    checkSkipped(said[0], c.stored, c.firstSkipped);
    EXPECT_THAT(log->With(c.message == gone ? removed : gone), IsEmpty());
  }
}

// A copy of a journal file as another writer's: the same entries under a
// file and sequence-number identity of its own. The copy keeps the holes of
// what is zero (the file is mostly its empty hash tables).
void CopyAsWriter(const std::filesystem::path& from, const std::filesystem::path& to, uint8_t id) {
  constexpr size_t kFileID = 24;
  constexpr size_t kSeqnumID = 72;
  std::string bytes(std::filesystem::file_size(from), '\0');
  std::ifstream(from, std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  for (size_t at : {kFileID, kSeqnumID}) bytes[at + 15] = static_cast<char>(id);
  std::ofstream out(to, std::ios::binary);
  constexpr size_t kBlock = 4096;
  const std::string zero(kBlock, '\0');
  for (size_t at = 0; at < bytes.size(); at += kBlock) {
    const std::string_view block(bytes.data() + at, std::min(kBlock, bytes.size() - at));
    if (block == std::string_view(zero).substr(0, block.size()) && at + kBlock < bytes.size()) {
      out.seekp(static_cast<std::streamoff>(at + kBlock));
      continue;
    }
    out.seekp(static_cast<std::streamoff>(at));
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  ASSERT_TRUE(out.good());
}

// The most files under a directory the process held open at once while it
// lived, looked at every millisecond.
class OpenFilesWatch {
 public:
  explicit OpenFilesWatch(std::string dir)
      : dir_(std::move(dir)), watch_([this](std::stop_token st) {
          while (!st.stop_requested()) {
            const int n = Count();
            if (n > most_) most_ = n;
            std::this_thread::sleep_for(1ms);
          }
        }) {}
  int Most() {
    watch_.request_stop();
    if (watch_.joinable()) watch_.join();
    return most_;
  }

 private:
  int Count() const {
    int n = 0;
    std::error_code ec;
    // Without a descriptor for the listing (the limit is reached), no look.
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
      if (std::filesystem::read_symlink(e.path(), ec).string().starts_with(dir_ + "/")) n++;
    }
    return n;
  }

  const std::string dir_;
  std::atomic<int> most_{0};
  std::jthread watch_;
};

// Each writer's lines, by the writer its cursor names.
std::map<std::string, std::vector<std::string>> ByWriter(const std::vector<Delivered>& got) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& d : got) out[CursorWriter(d.fields.at("__CURSOR"))].push_back(d.line);
  return out;
}

// The host's library, but while `refuse` is set every open of journal files
// fails for want of descriptors.
class OutOfDescriptorsLibrary final : public Library {
 public:
  explicit OutOfDescriptorsLibrary(std::shared_ptr<Library> real) : real_(std::move(real)) {}
  std::atomic<bool> refuse{true};

  int Open(sd_journal** ret, int flags) override { return real_->Open(ret, flags); }
  int OpenDirectory(sd_journal** ret, const char* path, int flags) override {
    return real_->OpenDirectory(ret, path, flags);
  }
  int OpenFiles(sd_journal** ret, const char** paths, int flags) override {
    return refuse ? -EMFILE : real_->OpenFiles(ret, paths, flags);
  }
  void Close(sd_journal* j) override { real_->Close(j); }
  int SetDataThreshold(sd_journal* j, size_t size) override { return real_->SetDataThreshold(j, size); }
  int AddMatch(sd_journal* j, const void* data, size_t size) override { return real_->AddMatch(j, data, size); }
  int SeekCursor(sd_journal* j, const char* cursor) override { return real_->SeekCursor(j, cursor); }
  int TestCursor(sd_journal* j, const char* cursor) override { return real_->TestCursor(j, cursor); }
  int Next(sd_journal* j) override { return real_->Next(j); }
  int Previous(sd_journal* j) override { return real_->Previous(j); }
  int GetFd(sd_journal* j) override { return real_->GetFd(j); }
  int GetEvents(sd_journal* j) override { return real_->GetEvents(j); }
  int GetTimeout(sd_journal* j, uint64_t* t) override { return real_->GetTimeout(j, t); }
  int Process(sd_journal* j) override { return real_->Process(j); }
  int GetRealtimeUsec(sd_journal* j, uint64_t* ret) override { return real_->GetRealtimeUsec(j, ret); }
  int GetMonotonicUsec(sd_journal* j, uint64_t* ret) override { return real_->GetMonotonicUsec(j, ret); }
  int GetCursor(sd_journal* j, std::string* out) override { return real_->GetCursor(j, out); }
  void RestartData(sd_journal* j) override { real_->RestartData(j); }
  int EnumerateData(sd_journal* j, const void** data, size_t* size) override {
    return real_->EnumerateData(j, data, size);
  }
  int GetBootID(sd_id128_t* ret) override { return real_->GetBootID(ret); }
  std::string IDToString(sd_id128_t id) override { return real_->IDToString(id); }

 private:
  std::shared_ptr<Library> real_;
};

// More one-file writers than the open-file limit leaves descriptors for:
// the journal files held open never exceed the journal sources' share of
// that limit, every writer is read whole in turn, and no file is skipped.
// A file the process has no descriptor for is opened once it has one, with
// an error line that counts such failures.
TEST_F(JournalTest, JournalFilesHoldAtMostTheirShareOfDescriptorsAndAreReadInTurnBeyondIt) {
  constexpr int kWriters = 30;
  Write("base.journal", {Entry(1, {{"MESSAGE", "one"}}), Entry(2, {{"MESSAGE", "two"}})});
  for (int i = 0; i < kWriters; i++) CopyAsWriter(dir.path() / "base.journal", dir.path() / fmt::format("w{}.journal", i), static_cast<uint8_t>(i + 1));
  std::filesystem::remove(dir.path() / "base.journal");
  const std::vector<std::string> both{"one", "two"};

  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  constexpr rlim_t kLimit = 40;
  const auto share = std::make_shared<FileShare>(static_cast<int64_t>(rt::DescriptorBudgetFor(kLimit).journalFiles));
  ASSERT_EQ(share->Capacity(), 2);
  {
    struct rlimit low = saved;
    low.rlim_cur = kLimit;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    struct restore {
      rlimit rl;
      ~restore() { ::setrlimit(RLIMIT_NOFILE, &rl); }
    } restorer{saved};
    OpenFilesWatch watch(dir.str());
    Running run(Open({.share = share}));
    const auto got = run.WaitFor(2 * kWriters);
    const int most = watch.Most();
    EXPECT_FALSE(run.Stop());
    ASSERT_THAT(got, SizeIs(2 * kWriters));
    const auto writers = ByWriter(got);
    EXPECT_THAT(writers, SizeIs(kWriters));
    for (const auto& [writer, lines] : writers) EXPECT_EQ(lines, both) << writer;
    // The scan reads the header of a file it does not know yet, one at a
    // time.
    EXPECT_LE(most, share->Capacity() + 1);
    EXPECT_GT(most, 0);
    EXPECT_EQ(share->Held(), 0);
    EXPECT_THAT(log->With("Journal file cannot be read, skipped"), IsEmpty());
  }

  auto lib = SystemLibrary();
  ASSERT_TRUE(lib.has_value());
  auto refusing = std::make_shared<OutOfDescriptorsLibrary>(*lib);
  checkpointer = std::make_shared<MemoryCheckpointer>();
  log = std::make_shared<pivra::testing::JSONLogCapture>();
  Config cfg{.directory = dir.str(),
             .sourceName = "journal",
             .checkpointer = checkpointer,
             .fields = domain::NewFieldsBuilder().Result(),
             .limits = {.MaxBatchSize = k16MiB},
             .logger = pivralog::Logger(log, pivralog::Level::Trace),
             .share = share};
  auto source = NewJournalLog(refusing, std::move(cfg));
  ASSERT_TRUE(source.has_value()) << source.error().Message();
  Running run(*source);
  const std::string wanting = "Could not open files for want of descriptors; trying them again";
  ASSERT_TRUE(rt::testing::Eventually([&] { return !log->With(wanting).empty(); }));
  EXPECT_EQ(log->With(wanting)[0]["level"], "error");
  EXPECT_THAT(log->With(wanting)[0]["error"].get<std::string>(), ::testing::HasSubstr("too many open files"));
  refusing->refuse = false;
  const auto got = run.WaitFor(2 * kWriters);
  ASSERT_THAT(got, SizeIs(2 * kWriters));
  EXPECT_THAT(ByWriter(got), SizeIs(kWriters));
  EXPECT_THAT(log->With("Journal file cannot be read, skipped"), IsEmpty());
}

// A writer with more archived files than the source may open is read a
// few files at a time, in the order of its numbers: every entry once, in
// order. (Each file here holds the entries of the ones before it too, as a
// writer's files cannot be made apart; the header says where each begins.)
TEST_F(JournalTest, AWritersArchivedFilesBeyondItsShareAreReadAFewAtATimeInOrder) {
  const auto live = dir.path() / "w.journal";
  for (int part = 0; part < 4; part++) {
    Write("w.journal", {Entry(2 * part + 1, {{"MESSAGE", fmt::format("w-{}", 2 * part + 1)}}),
                        Entry(2 * part + 2, {{"MESSAGE", fmt::format("w-{}", 2 * part + 2)}})});
    const auto archived = dir.path() / fmt::format("w@{}.journal", part);
    if (part < 3) {
      std::filesystem::copy_file(live, archived);
    } else {
      std::filesystem::rename(live, archived);
    }
    PatchHeader(archived, kHeadEntrySeqnum, 2 * part + 1);
  }
  const auto share = std::make_shared<FileShare>(2);
  OpenFilesWatch watch(dir.str());
  Running run(Open({.share = share}));
  EXPECT_EQ(Lines(run.WaitFor(8)), Hosts("w", 1, 8));
  // Another writer's entry, once the first one's have come: nothing of the
  // first comes again meanwhile.
  EXPECT_EQ(Settle(run, 8, "hostX", 1, 0), Hosts("w", 1, 8));
  const int most = watch.Most();
  // The scan reads the header of a file it does not know yet, one at a time.
  EXPECT_LE(most, share->Capacity() + 1);
  EXPECT_GT(most, 0);
}

// One writer's files as rotation and vacuum leave them: a second file of
// the same writer (same sequence numbers, same entries), the first file
// renamed, then removed, while the source reads. Nothing is lost and
// nothing read twice, then or after a restart.
TEST_F(JournalTest, AWritersFilesRenamedDuplicatedAndRemovedWhileReadLoseAndRepeatNothing) {
  WriteHost("hostX", 1, 3, 1'000);
  const auto live = dir.path() / "remote-hostX.journal";
  const auto rotated = dir.path() / "remote-hostX@1.journal";
  {
    Running run(Open());
    ASSERT_THAT(run.WaitFor(3), SizeIs(3));
    std::filesystem::rename(live, rotated);
    // Copied under another name first: a half-copied file is no journal.
    std::filesystem::copy_file(rotated, dir.path() / "copy");
    std::filesystem::rename(dir.path() / "copy", live);
    WriteHost("hostX", 4, 5, 1'000);
    ASSERT_THAT(run.WaitFor(5), SizeIs(5));
    std::filesystem::remove(rotated);
    EXPECT_EQ(Settle(run, 5, "hostX", 6, 1'000), Hosts("hostX", 1, 5));
    for (size_t i = 0; i < 4; i++) run.Ack(i);
  }
  Running run(Open());
  EXPECT_EQ(Settle(run, 2, "hostX", 7, 1'000), Hosts("hostX", 5, 6));
}

// Files of the directory that are no journal, or that the library refuses,
// are skipped with one warning each, naming them; the others are read, and
// followed, as before.
TEST_F(JournalTest, FilesThatCannotBeReadAreSkippedWithOneWarningEach) {
  Write("good.journal", {Entry(1, {{"MESSAGE", "one"}})});
  std::ofstream(dir.path() / "empty.journal").flush();
  std::ofstream(dir.path() / "damaged.journal") << std::string(4096, 'z');
  // The same writer's header over a body that is gone: its group is read
  // without it.
  std::filesystem::copy_file(dir.path() / "good.journal", dir.path() / "cut.journal");
  std::filesystem::resize_file(dir.path() / "cut.journal", 128);
  Running run(Open());
  EXPECT_THAT(Lines(run.WaitFor(1)), ElementsAre("one"));
  const std::string warning = "Journal file cannot be read, skipped";
  EXPECT_TRUE(rt::testing::Eventually([&] { return log->With(warning).size() >= 3; }));
  Write("good.journal", {Entry(2, {{"MESSAGE", "two"}})});
  EXPECT_THAT(Lines(run.WaitFor(2)), ElementsAre("one", "two"));
  std::map<std::string, std::string> warned;
  for (const auto& l : log->With(warning)) {
    EXPECT_EQ(l["level"], "warn");
    EXPECT_TRUE(warned.emplace(l["path"], l["error"]).second) << "twice: " << l["path"];
  }
  EXPECT_THAT(warned, ::testing::UnorderedElementsAre(
                          ::testing::Pair(dir.str() + "/empty.journal", "empty file"),
                          ::testing::Pair(dir.str() + "/damaged.journal", "no journal file header"),
                          ::testing::Pair(dir.str() + "/cut.journal", ::testing::_)));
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

// Without an event size, a 10 MB field fits a batch of 16 MiB and arrives
// whole. An entry beyond the event size (or the batch size, when that is
// smaller) is cut to fit: its message first (which counts twice, as the
// line and as the MESSAGE field), then its largest fields, with the
// throttled warning every source gives for its cuts.
TEST_F(JournalTest, LargeFieldsArriveWholeAndAnEntryBeyondTheEventSizeIsCutToFit) {
  const std::string big(10'000'000, 'x');
  const std::string message(1'500'000, 'm');
  Write("x.journal", {Entry(1, {{"MESSAGE", "small"}, {"DUMP", big}}), Entry(2, {{"MESSAGE", message}})});
  const std::string cutLine = "Journal source entry too large, event truncated.";
  {
    Running run(Open({.limits = {.MaxBatchSize = k16MiB}}));
    auto got = run.WaitFor(2);
    ASSERT_THAT(got, SizeIs(2));
    EXPECT_EQ(got[0].fields.at("DUMP"), big);
    EXPECT_EQ(got[0].line, "small");
    EXPECT_EQ(got[1].line, message);
  }
  EXPECT_THAT(log->With(cutLine), IsEmpty());

  constexpr int64_t kMiB = 1'048'576;
  const domain::UpstreamLimits cases[] = {{.MaxBatchSize = k16MiB, .MaxEventSize = kMiB},
                                          {.MaxBatchSize = kMiB, .MaxEventSize = 0}};
  for (const auto& limits : cases) {
    SCOPED_TRACE(limits.MaxEventSize);
    log = std::make_shared<pivra::testing::JSONLogCapture>();
    {
      Running run(Open({.limits = limits}));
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
    }
    // The first cut at once, the second with the lines pending at the end.
    int64_t events = 0;
    for (const auto& l : log->With(cutLine)) {
      EXPECT_EQ(l["level"], "warn");
      EXPECT_EQ(l["available"], kMiB);
      events += l["events"].get<int64_t>();
    }
    EXPECT_EQ(events, 2);
  }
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
  // What a filter passes over is no entry taken away.
  EXPECT_THAT(log->With("Journal entries were removed before they were read, skipped"), IsEmpty());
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
