#include "sources/files/scanner_inotify.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "database/database.h"
#include "database/db_test_util.h"
#include "sources/files/glob.h"
#include "sources/files/log_lines.h"

namespace pivra::files {
namespace {

namespace fs = std::filesystem;
using database::testing::TempDir;

using testlog::Lines;

// --- the system calls the seam cases replace ---

struct FakeKernel {
  int initErrno = 0;
  std::string noWatchFor;  // inotify_add_watch fails with ENOSPC for this path
  int readErrno = 0;
  std::string nextRead;  // bytes served by the next read, once
};
FakeKernel* kernel = nullptr;

int fakeInit1(int flags) {
  if (kernel->initErrno != 0) {
    errno = kernel->initErrno;
    return -1;
  }
  return ::inotify_init1(flags);
}
int fakeAddWatch(int fd, const char* path, uint32_t m) {
  if (kernel->noWatchFor == path) {
    errno = ENOSPC;
    return -1;
  }
  return ::inotify_add_watch(fd, path, m);
}
int fakeRmWatch(int fd, int wd) { return ::inotify_rm_watch(fd, wd); }
ssize_t fakeRead(int fd, void* buf, size_t n) {
  if (kernel->readErrno != 0) {
    errno = kernel->readErrno;
    return -1;
  }
  if (kernel->nextRead.empty()) return ::read(fd, buf, n);
  std::string next = std::exchange(kernel->nextRead, {});
  std::memcpy(buf, next.data(), next.size());
  return static_cast<ssize_t>(next.size());
}
const inotify::Syscalls fakeSys{fakeInit1, fakeAddWatch, fakeRmWatch, fakeRead};

std::string OverflowEvent() {
  std::string out(16, '\0');
  int32_t wd = -1;
  uint32_t m = IN_Q_OVERFLOW;
  std::memcpy(out.data(), &wd, 4);
  std::memcpy(out.data() + 4, &m, 4);
  return out;
}

// Distinct first bytes per name, so every file gets its own identity.
std::string Content(const std::string& name, size_t n) {
  std::string s;
  while (s.size() < n) s += name + ":" + std::to_string(s.size()) + "\n";
  s.resize(n);
  return s;
}

void Write(const std::string& path, const std::string& text, std::ios::openmode mode = std::ios::app) {
  std::ofstream f(path, mode | std::ios::binary);
  f << text;
}

class ScannerInotifyTest : public ::testing::Test {
 public:  // the cases' lambdas reach the tree through the fixture
  void SetUp() override {
    kernel = &kernel_;
    lines_ = std::make_shared<Lines>();
    log_ = pivralog::Logger(lines_, pivralog::Level::Trace);
    auto db = database::Open(dir_.Path("state.db"), false, log_);
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    db_ = std::move(*db);
    ids_ = std::make_unique<Identities>(NewIdentities(db_->IdentitiesStore(), "src", log_));
    fs::create_directories(Path("d"));
    fs::create_directories(Path("other"));
    auto s = newScannerWithInotify(ids_.get(), {}, log_, clock_, fakeSys);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    scanner_ = std::move(*s);
  }
  void TearDown() override {
    if (scanner_) scanner_->Close();
    scanner_.reset();
    ids_.reset();
    if (db_) {
      EXPECT_FALSE(db_->Close());
    }
    db_.reset();
    kernel = nullptr;
  }

  std::string Path(const std::string& rel) const { return dir_.Path("tree/" + rel); }

  void SetDirs(const std::vector<std::string>& rels) {
    auto pattern = GlobToRegexp("*.log");
    ASSERT_TRUE(pattern.has_value());
    std::vector<FileDirectory> dirs;
    for (const auto& r : rels) dirs.push_back({Path(r), *pattern, std::nullopt});
    scanner_->SetDirectories(std::move(dirs));
  }

  // One call of Scan, each record in words, identities named by the file
  // they were first reported for: "new a.log 100", "size a.log 150",
  // "moved a.log d/b.log", "removed a.log".
  std::vector<std::string> Scan() {
    std::vector<std::string> out;
    for (const auto& c : scanner_->Scan()) {
      if (c.Has(FileChangeNew)) {
        names_.try_emplace(c.ID, fs::path(c.NewPath).filename().string());
        EXPECT_TRUE(c.FileOpener) << c.NewPath;
      }
      const std::string& who = names_.contains(c.ID) ? names_[c.ID] : c.ID;
      std::string words;
      auto word = [&](const std::string& w) { words += (words.empty() ? "" : " ") + w; };
      if (c.Has(FileChangeNew)) word("new");
      if (c.Has(FileChangeSize)) word("size");
      if (c.Has(FileChangeMoved)) word("moved");
      if (c.Has(FileChangeRemoved)) word("removed");
      word(who);
      if (c.Has(FileChangeNew) || c.Has(FileChangeSize)) word(std::to_string(c.NewSize));
      if (c.Has(FileChangeMoved)) word(c.NewPath.substr(Path("").size()));
      out.push_back(words);
    }
    return out;
  }

  // The records of a call, and whether it was a full pass.
  std::pair<std::vector<std::string>, bool> ScanCounted() {
    uint64_t before = scanner_->FullPasses();
    auto got = Scan();
    return {got, scanner_->FullPasses() > before};
  }

  static std::pair<std::vector<std::string>, bool> Quiet() { return {{}, false}; }

  FakeKernel kernel_;
  TempDir dir_;
  std::shared_ptr<Lines> lines_;
  pivralog::Logger log_;
  rt::FakeClock clock_;
  std::unique_ptr<database::Database> db_;
  std::unique_ptr<Identities> ids_;
  std::unique_ptr<ScannerInotify> scanner_;
  std::map<std::string, std::string> names_;
};

using Records = std::vector<std::string>;
using Pass = std::pair<Records, bool>;

TEST_F(ScannerInotifyTest, AppendsToTrackedFilesAreSizeChecksNotPasses) {
  // Big enough for its identity to be stored, so a copy is recognised.
  Write(Path("d/a.log"), Content("a", 300));
  fs::create_symlink(Path("other/t.txt"), Path("d/link.log"));
  Write(Path("other/t.txt"), Content("t", 50));
  SetDirs({"d"});
  EXPECT_EQ(ScanCounted(), Pass({"new a.log 300", "new link.log 50"}, true));
  EXPECT_EQ(ScanCounted(), Quiet());

  Write(Path("d/a.log"), "more\n");
  EXPECT_EQ(ScanCounted(), Pass({"size a.log 305"}, false));

  // The link's own watch follows it into the unwatched directory.
  Write(Path("other/t.txt"), "more\n");
  EXPECT_EQ(ScanCounted(), Pass({"size link.log 55"}, false));

  // A copy appears (a pass, nothing to report: it is suppressed); its
  // appends are passed over like the pass would.
  fs::copy_file(Path("d/a.log"), Path("d/copy.log"));
  EXPECT_EQ(ScanCounted(), Pass({}, true));
  Write(Path("d/copy.log"), "more\n");
  EXPECT_EQ(ScanCounted(), Quiet());
  EXPECT_EQ(lines_->Count({"Inotify changes detected", "\"paths\":1"}), 4);
}

TEST_F(ScannerInotifyTest, EventsThatNeedAFullPass) {
  struct Case {
    std::string name;
    std::function<void(ScannerInotifyTest&)> act;
    std::vector<Pass> want;  // one per call of Scan after the act
  };
  const std::vector<Case> cases = {
      {"created", [](auto& t) { Write(t.Path("d/b.log"), Content("b", 70)); },
       {{{"new b.log 70"}, true}, {{}, false}}},
      {"renamed", [](auto& t) { fs::rename(t.Path("d/a.log"), t.Path("d/b.log")); },
       {{{"moved a.log d/b.log"}, true}}},
      {"renamed and appended",
       [](auto& t) {
         fs::rename(t.Path("d/a.log"), t.Path("d/b.log"));
         Write(t.Path("d/b.log"), "x\n");
       },
       {{{"size moved a.log 102 d/b.log"}, true}}},
      {"deleted", [](auto& t) { fs::remove(t.Path("d/a.log")); }, {{{"removed a.log"}, true}}},
      // The size check finds the shrink and leaves it to the pass of the
      // following call, which reports the file removed; the next pass finds
      // it anew.
      {"truncated", [](auto& t) { fs::resize_file(t.Path("d/a.log"), 10); },
       {{{}, false}, {{"removed a.log"}, true}, {{}, false}}},
      // Truncated and written to the same size before the size check
      // looked: the first bytes differ, so the same as a shrink.
      {"rewritten to the same size",
       [](auto& t) {
         fs::resize_file(t.Path("d/a.log"), 0);
         Write(t.Path("d/a.log"), Content("z", 100));
       },
       {{{}, false}, {{"removed a.log"}, true}, {{}, false}}},
      // Created empty before the first pass, so not tracked: its first write
      // is a modification of an unknown file.
      {"written to an untracked file", [](auto& t) { Write(t.Path("d/empty.log"), Content("e", 20)); },
       {{{}, false}, {{"new empty.log 20"}, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    fs::remove_all(Path(""));
    names_.clear();
    SetUp();
    Write(Path("d/a.log"), Content("a", 100));
    std::ofstream(Path("d/empty.log")).close();
    SetDirs({"d"});
    ASSERT_EQ(ScanCounted(), Pass({"new a.log 100"}, true));
    c.act(*this);
    for (const auto& want : c.want) EXPECT_EQ(ScanCounted(), want);
  }
}

TEST_F(ScannerInotifyTest, AFullPassRunsAfterTenSecondsWithoutEvents) {
  // The watch of d fails, so only the periodic pass sees it.
  kernel_.noWatchFor = Path("d");
  Write(Path("d/a.log"), Content("a", 100));
  SetDirs({"d"});
  EXPECT_EQ(lines_->Count({"\"level\":\"error\"", "Add inotify watch", "no space left on device", Path("d")}), 1);
  EXPECT_EQ(ScanCounted(), Pass({"new a.log 100"}, true));

  Write(Path("d/b.log"), Content("b", 30));
  Write(Path("d/a.log"), "more\n");
  EXPECT_EQ(ScanCounted(), Quiet());
  clock_.Advance(std::chrono::seconds(10));
  EXPECT_EQ(ScanCounted(), Quiet()) << "ten seconds exactly is not more than ten";
  clock_.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(ScanCounted(), Pass({"size a.log 105", "new b.log 30"}, true));
  EXPECT_EQ(ScanCounted(), Quiet());
}

TEST_F(ScannerInotifyTest, LostEventsCauseAFullPass) {
  struct Case {
    std::string name;
    std::function<void(FakeKernel&)> fail;
    std::vector<std::string_view> logged;
  };
  const std::vector<Case> cases = {
      {"queue overflow", [](FakeKernel& k) { k.nextRead = OverflowEvent(); },
       {"\"level\":\"info\"", "Read() returned Q_OVERFLOW. Rescanning directory"}},
      {"read error", [](FakeKernel& k) { k.readErrno = EIO; },
       {"\"level\":\"error\"", "Reading inotify failed", "input/output error"}},
  };
  Write(Path("d/a.log"), Content("a", 100));
  SetDirs({"d"});
  ASSERT_EQ(ScanCounted(), Pass({"new a.log 100"}, true));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ScanCounted(), Quiet());
    c.fail(kernel_);
    Write(Path("d/a.log"), "x");
    auto [got, full] = ScanCounted();
    kernel_.readErrno = 0;
    EXPECT_TRUE(full);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].starts_with("size a.log")) << got[0];
    EXPECT_EQ(lines_->Count(c.logged), 1);
    (void)ScanCounted();  // drains what the fault left queued
  }
}

TEST_F(ScannerInotifyTest, ADirectoryThatLeavesTheSetLosesItsWatch) {
  fs::create_directories(Path("e"));
  Write(Path("d/a.log"), Content("a", 100));
  Write(Path("e/x.log"), Content("x", 40));
  SetDirs({"d", "e"});
  EXPECT_EQ(lines_->Count({"\"level\":\"info\"", "Add inotify watch", Path("e")}), 1);
  EXPECT_EQ(ScanCounted(), Pass({"new a.log 100", "new x.log 40"}, true));

  SetDirs({"d"});
  EXPECT_EQ(lines_->Count({"\"level\":\"info\"", "Remove inotify watch", Path("e")}), 1);
  EXPECT_EQ(ScanCounted(), Pass({"removed x.log"}, true));
  Write(Path("e/x.log"), "more\n");
  Write(Path("e/y.log"), "new\n");
  EXPECT_EQ(ScanCounted(), Quiet());
}

TEST_F(ScannerInotifyTest, AWatchedDirectoryDeletedAndRecreatedIsWatchedAgain) {
  struct Case {
    std::string name;
    bool moveAway;       // renamed out of the set instead of deleted
    bool scanWhileGone;  // a call of Scan sees it gone before it exists again
  };
  const std::vector<Case> cases = {
      {"deleted and recreated at once", false, false},
      {"deleted, recreated later", false, true},
      {"moved away, recreated later", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    fs::remove_all(Path(""));
    names_.clear();
    SetUp();
    fs::create_directories(Path("d/sub"));
    Write(Path("d/sub/a.log"), Content("a", 100));
    // Keeps a.log's inode alive, so the new file cannot reuse its number and
    // pass for it.
    fs::create_hard_link(Path("d/sub/a.log"), Path("other/a.keep"));
    SetDirs({"d/sub"});
    ASSERT_EQ(ScanCounted(), Pass({"new a.log 100"}, true));

    if (c.moveAway) {
      fs::rename(Path("d/sub"), Path("other/sub"));
    } else {
      fs::remove_all(Path("d/sub"));
    }
    if (c.scanWhileGone) {
      EXPECT_EQ(ScanCounted(), Pass({"removed a.log"}, true));
      EXPECT_EQ(ScanCounted(), Quiet());
    }
    fs::create_directories(Path("d/sub"));
    Write(Path("d/sub/b.log"), Content("b", 60));
    auto [got, full] = ScanCounted();
    EXPECT_TRUE(full);
    Records want = c.scanWhileGone ? Records{"new b.log 60"} : Records{"new b.log 60", "removed a.log"};
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(lines_->Count({"\"level\":\"info\"", "Add inotify watch", Path("d/sub")}), 2);

    // Only a watch on the new directory can report this without a pass.
    Write(Path("d/sub/b.log"), "more\n");
    EXPECT_EQ(ScanCounted(), Pass({"size b.log 65"}, false));
  }
}

TEST_F(ScannerInotifyTest, FallsBackToThePollingScannerWithoutInotify) {
  kernel_.initErrno = EMFILE;
  auto s = newFileScanner(ids_.get(), {}, log_, clock_, fakeSys);
  EXPECT_NE(dynamic_cast<Scanner*>(s.get()), nullptr);
  EXPECT_EQ(lines_->Count({"\"level\":\"error\"", "Failed to initialize inotify. Fallback to file scanning",
                           "too many open files"}),
            1);
  auto real = NewFileScanner(ids_.get(), {}, log_);
  EXPECT_NE(dynamic_cast<ScannerInotify*>(real.get()), nullptr);
}

}  // namespace
}  // namespace pivra::files
