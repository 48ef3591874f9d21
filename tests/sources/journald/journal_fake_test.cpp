// The journal source's failure paths, over a scripted library, and the
// loading of the real one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "rt/test_util.h"
#include "sources/journald/harness.h"
#include "sources/journald/journal.h"
#include "sources/journald/library.h"
#include "support/json_log.h"

namespace pivra::journald {
namespace {

using ::testing::ElementsAre;
using ::testing::SizeIs;
using ::testing::StartsWith;
using testing::MemoryCheckpointer;
using testing::Running;

// A journal of scripted entries. Its descriptor never becomes readable and
// it asks to be looked at again at once, so a wait ends without delay.
class fakeLibrary final : public Library {
 public:
  struct entry {
    std::vector<std::string> data;  // "NAME=value"
    int realtimeErr = 0;
    int enumerateErr = 0;
  };

  fakeLibrary() : fd_(::eventfd(0, EFD_CLOEXEC)) {}
  ~fakeLibrary() override { ::close(fd_); }

  std::vector<entry> entries;
  int failNextCall = 0;  // the call of Next (from 1) that fails with -EIO
  int processErr = 0;
  int bootErr = 0;
  bool closed = false;

  int Open(sd_journal** ret, int) override {
    *ret = handle();
    return 0;
  }
  int OpenDirectory(sd_journal** ret, const char*, int) override { return Open(ret, 0); }
  int OpenFiles(sd_journal** ret, const char**, int) override { return Open(ret, 0); }
  void Close(sd_journal*) override { closed = true; }
  int SetDataThreshold(sd_journal*, size_t) override { return 0; }
  int AddMatch(sd_journal*, const void*, size_t) override { return 0; }
  int SeekCursor(sd_journal*, const char*) override { return 0; }
  int TestCursor(sd_journal*, const char*) override { return 0; }
  int Next(sd_journal*) override {
    if (++nextCalls_ == failNextCall) return -EIO;
    if (pos_ >= entries.size()) return 0;
    cur_ = pos_++;
    return 1;
  }
  int Previous(sd_journal*) override { return 0; }
  int GetFd(sd_journal*) override { return fd_; }
  int GetEvents(sd_journal*) override { return POLLIN; }
  int GetTimeout(sd_journal*, uint64_t* t) override {
    *t = 0;
    return 0;
  }
  int Process(sd_journal*) override { return processErr; }
  int GetRealtimeUsec(sd_journal*, uint64_t* ret) override {
    *ret = 1000 + cur_;
    return entries[cur_].realtimeErr;
  }
  int GetMonotonicUsec(sd_journal*, uint64_t* ret) override {
    *ret = 7;
    return 0;
  }
  int GetCursor(sd_journal*, std::string* out) override {
    *out = "c" + std::to_string(cur_);
    return 0;
  }
  void RestartData(sd_journal*) override { data_ = 0; }
  int EnumerateData(sd_journal*, const void** data, size_t* size) override {
    const entry& e = entries[cur_];
    if (e.enumerateErr != 0) return e.enumerateErr;
    if (data_ >= e.data.size()) return 0;
    *data = e.data[data_].data();
    *size = e.data[data_].size();
    data_++;
    return 1;
  }
  int GetBootID(sd_id128_t* ret) override {
    *ret = sd_id128_t{};
    return bootErr;
  }
  std::string IDToString(sd_id128_t) override { return std::string(32, '0'); }

 private:
  sd_journal* handle() { return reinterpret_cast<sd_journal*>(this); }

  int fd_;
  int nextCalls_ = 0;
  size_t pos_ = 0;
  size_t cur_ = 0;
  size_t data_ = 0;
};

class FakeJournalTest : public ::testing::Test {
 protected:
  std::expected<std::shared_ptr<JournalLog>, Error> New(Config cfg = {}) {
    cfg.sourceName = "journal";
    cfg.checkpointer = std::make_shared<MemoryCheckpointer>();
    cfg.logger = pivralog::Logger(log, pivralog::Level::Trace);
    return NewJournalLog(lib, std::move(cfg));
  }

  std::shared_ptr<fakeLibrary> lib = std::make_shared<fakeLibrary>();
  std::shared_ptr<pivra::testing::JSONLogCapture> log = std::make_shared<pivra::testing::JSONLogCapture>();
};

TEST_F(FakeJournalTest, SteppingAndWaitingFailuresEndRunAndCloseTheJournal) {
  struct Case {
    const char* name;
    int failNextCall;
    int processErr;
    std::string err;
  };
  const Case cases[] = {
      {"step", 1, 0, "failed to iterate journal: input/output error"},
      {"step after the wait", 2, 0, "error reading journal: failed to iterate journal: input/output error"},
      {"wait", 0, -EIO, "error waiting for journal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lib = std::make_shared<fakeLibrary>();
    lib->failNextCall = c.failNextCall;
    lib->processErr = c.processErr;
    auto j = New();
    ASSERT_TRUE(j.has_value());
    Running run(*j);
    auto err = run.Ended();
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Message(), c.err);
    EXPECT_TRUE(lib->closed);
  }
  EXPECT_THAT(log->With("journal closed"), SizeIs(3));
}

TEST_F(FakeJournalTest, UnreadableEntriesAreLoggedAndSkipped) {
  lib->entries = {
      {.data = {"MESSAGE=a"}, .realtimeErr = -EIO},
      {.data = {"MESSAGE=b"}, .enumerateErr = -EBADMSG},
      {.data = {"MESSAGE=c", "NOEQUALS"}},
      {.data = {"MESSAGE=first", "A=x=y", "MESSAGE=later"}},
  };
  auto j = New();
  ASSERT_TRUE(j.has_value());
  Running run(*j);
  auto got = run.WaitFor(1);
  ASSERT_THAT(got, SizeIs(1));
  // The later value of a repeated field wins; a value keeps its "=".
  EXPECT_EQ(got[0].line, "later");
  EXPECT_EQ(got[0].fields.at("A"), "x=y");
  EXPECT_EQ(got[0].fields.at("__CURSOR"), "c3");
  EXPECT_FALSE(run.Stop());

  std::vector<std::string> errors;
  for (const auto& l : log->With("Skipping entry due to error")) errors.push_back(l["error"]);
  EXPECT_THAT(errors, ElementsAre("failed to get realtime timestamp: input/output error",
                                  "failed to read message field: bad message", "failed to parse field"));
}

// The names of the fields the source adds alone exceed this batch size.
TEST_F(FakeJournalTest, AnEntryThatCannotFitEvenCutIsDropped) {
  lib->entries = {{.data = {"MESSAGE=x"}}, {.data = {"MESSAGE=y"}}};
  auto j = New({.limits = {.MaxBatchSize = 60}});
  ASSERT_TRUE(j.has_value());
  Running run(*j);
  const std::string dropped = "Journal entry does not fit the maximum batch size even when cut, dropped";
  EXPECT_TRUE(rt::testing::Eventually([&] { return log->With(dropped).size() == 2; }));
  EXPECT_FALSE(run.Stop());
  EXPECT_THAT(run.WaitFor(0), ::testing::IsEmpty());
}

TEST_F(FakeJournalTest, ASecondRunFindsTheJournalClosed) {
  auto j = New();
  ASSERT_TRUE(j.has_value());
  { Running run(*j); }
  Running again(*j);
  auto err = again.Ended();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "must call init before run");
}

TEST_F(FakeJournalTest, ABootThatCannotBeReadFailsTheConstruction) {
  lib->bootErr = -ENOENT;
  auto j = New({.bootSource = std::make_shared<BootSourceCurrent>(lib)});
  ASSERT_FALSE(j.has_value());
  EXPECT_EQ(j.error().Message(), "failed to get boot id: no such file or directory");
  EXPECT_TRUE(lib->closed);
}

TEST(LibraryLoading, FirstNameThatOpensMustHaveEveryFunction) {
  const std::string_view missing[] = {"libpivra-missing.so.0"};
  EXPECT_EQ(LoadLibrary(missing).error().Message(), "unable to open a handle to the library");
  // The first name that opens decides, even without the functions.
  const std::string_view notJournal[] = {"libpivra-missing.so.0", "libz.so.1", "libsystemd.so.0"};
  EXPECT_THAT(LoadLibrary(notJournal).error().Message(), StartsWith(R"(error resolving symbol "sd_journal_open": )"));
  EXPECT_TRUE(LoadLibrary(kLibraryNames).has_value());
}

TEST(LibraryLoading, WithoutTheLibraryNoJournalOpens) {
  {
    ScopedLibraryNames none({"libpivra-missing.so.0"});
    auto j = NewJournalLog(Config{.sourceName = "journal", .checkpointer = std::make_shared<MemoryCheckpointer>()});
    ASSERT_FALSE(j.has_value());
    EXPECT_EQ(j.error().Message(), "unable to open a handle to the library");
  }
  EXPECT_TRUE(SystemLibrary().has_value());
}

}  // namespace
}  // namespace pivra::journald
