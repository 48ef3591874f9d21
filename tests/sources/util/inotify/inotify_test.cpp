/*
 * Tests the inotify wrapper, partly against the real kernel and partly through a table of
 * replacement system calls. A test adds directory watches, changes files in a temporary tree and
 * compares what Read returns, a map from path to the folded actions. The replacements find their
 * settings through the global kernel pointer, which the fixture sets before a test and clears
 * after it. They can fail a call, count watch removals or serve prepared bytes, and otherwise pass
 * the call on.
 */
#include "sources/util/inotify/inotify.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "x/syserr.h"

namespace pivra::inotify {
namespace {

namespace fs = std::filesystem;

// Owns a fresh directory and deletes it with its contents on destruction. mkdtemp writes the
// unique name into the string, so root_ is taken after the call.
class TempTree {
 public:
  TempTree() {
    std::string tmpl = (fs::temp_directory_path() / "pivra-inotify-XXXXXX").string();
    EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  ~TempTree() { fs::remove_all(root_); }
  std::string Path(const std::string& rel) const { return root_ + "/" + rel; }

 private:
  std::string root_;
};

// Creates the file if it is missing, in which case a watch sees a creation as well as a write.
void Append(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::app | std::ios::binary);
  f << text;
}

// A failed read is recorded as a test failure and yields an empty map, so the caller can go on
// comparing.
Events MustRead(Inotify& in) {
  auto got = in.Read();
  EXPECT_TRUE(got.has_value()) << got.error().Message();
  return got ? *got : Events{};
}

// --- the system calls seen by the seam tests ---

struct FakeKernel {
  // A nonzero errno makes the matching call fail without reaching the kernel, until the test sets
  // it back to 0.
  int initErrno = 0;
  int addWatchErrno = 0;
  int readErrno = 0;
  std::deque<std::string> reads;  // each one is one read's bytes
  int rmWatchCalls = 0;
};
// The replacement functions take no context argument, so they reach the current test's settings
// through this pointer. It must be set before an instance made with fakeSys is used.
FakeKernel* kernel = nullptr;

int fakeInit1(int flags) {
  if (kernel->initErrno != 0) {
    errno = kernel->initErrno;
    return -1;
  }
  return ::inotify_init1(flags);
}
int fakeAddWatch(int fd, const char* path, uint32_t m) {
  if (kernel->addWatchErrno != 0) {
    errno = kernel->addWatchErrno;
    return -1;
  }
  return ::inotify_add_watch(fd, path, m);
}
int fakeRmWatch(int fd, int wd) {
  // Counted before the real call, so the number covers failed removals too.
  ++kernel->rmWatchCalls;
  return ::inotify_rm_watch(fd, wd);
}
ssize_t fakeRead(int fd, void* buf, size_t n) {
  if (kernel->readErrno != 0) {
    errno = kernel->readErrno;
    return -1;
  }
  // Once the prepared reads are used up, calls fall through to the real descriptor, which is how a
  // draining Read finds its end.
  if (kernel->reads.empty()) return ::read(fd, buf, n);
  std::string next = std::move(kernel->reads.front());
  kernel->reads.pop_front();
  std::memcpy(buf, next.data(), next.size());
  return static_cast<ssize_t>(next.size());
}
const Syscalls fakeSys{fakeInit1, fakeAddWatch, fakeRmWatch, fakeRead};

// One raw event as the kernel lays it out, the name padded to `padTo`.
std::string RawEvent(int32_t wd, uint32_t m, uint32_t cookie, const std::string& name, uint32_t padTo = 0) {
  // The length covers the name, its terminating NUL and any padding: "a.log" padded to 32 gives
  // 32, "b.log" without padding gives 6. An event without a name has length 0 and no bytes after
  // the header.
  uint32_t len = name.empty() ? 0 : std::max<uint32_t>(padTo, name.size() + 1);
  // The header is four 4-byte fields: watch, mask, cookie and name length. Filling with zeros
  // supplies the NUL and the padding. An unpadded "x.log" makes a record of 22 bytes, so the next
  // one starts at an offset that is not a multiple of 4.
  std::string out(16 + len, '\0');
  std::memcpy(out.data(), &wd, 4);
  std::memcpy(out.data() + 4, &m, 4);
  std::memcpy(out.data() + 8, &cookie, 4);
  std::memcpy(out.data() + 12, &len, 4);
  std::memcpy(out.data() + 16, name.data(), name.size());
  return out;
}

// Gives each test its own kernel settings and a tree with two directories: "d", usually the
// watched one, and "other", for link targets and files moved in or out.
class InotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kernel = &kernel_;
    fs::create_directory(tree_.Path("d"));
    fs::create_directory(tree_.Path("other"));
  }
  void TearDown() override { kernel = nullptr; }

  // Returns null after recording a failure if the instance could not be made.
  std::unique_ptr<Inotify> Make(const Syscalls& sys = SystemCalls()) {
    auto in = NewInotify(sys);
    EXPECT_TRUE(in.has_value()) << in.error().Message();
    return in ? std::move(*in) : nullptr;
  }

  FakeKernel kernel_;
  TempTree tree_;
};

TEST_F(InotifyTest, FoldsEventsPerPath) {
  struct Case {
    std::string name;
    std::function<void(const TempTree&)> before;  // runs before the watch
    std::function<void(const TempTree&)> act;
    // A function and not a value, because the expected paths contain the tree's random root.
    std::function<Events(const TempTree&)> want;
  };
  auto nothing = [](const TempTree&) {};
  auto existing = [](const TempTree& t) { Append(t.Path("d/a.log"), "one\n"); };
  const std::vector<Case> cases = {
      {"append", existing, [](const TempTree& t) { Append(t.Path("d/a.log"), "two\n"); },
       [](const TempTree& t) { return Events{{t.Path("d/a.log"), {ActionModified, ""}}}; }},
      {"create and write", nothing, [](const TempTree& t) { Append(t.Path("d/a.log"), "x\n"); },
       [](const TempTree& t) { return Events{{t.Path("d/a.log"), {ActionCreated | ActionModified, ""}}}; }},
      {"write then delete", existing,
       [](const TempTree& t) {
         // The removal replaces the earlier modification instead of adding to it.
         Append(t.Path("d/a.log"), "two\n");
         fs::remove(t.Path("d/a.log"));
       },
       [](const TempTree& t) { return Events{{t.Path("d/a.log"), {ActionRemoved, ""}}}; }},
      {"delete then create", existing,
       [](const TempTree& t) {
         fs::remove(t.Path("d/a.log"));
         // Nothing is written, so the new file brings no modification, and the creation replaces
         // the removal before it.
         std::ofstream(t.Path("d/a.log")).close();
       },
       [](const TempTree& t) { return Events{{t.Path("d/a.log"), {ActionCreated, ""}}}; }},
      {"rename within the directory", existing,
       [](const TempTree& t) { fs::rename(t.Path("d/a.log"), t.Path("d/b.log")); },
       [](const TempTree& t) { return Events{{t.Path("d/a.log"), {ActionMoved, t.Path("d/b.log")}}}; }},
      {"written then renamed", existing,
       [](const TempTree& t) {
         // A rename adds to what was already noted under the old path. The new path is carried as
         // the target and gets no entry of its own.
         Append(t.Path("d/a.log"), "two\n");
         fs::rename(t.Path("d/a.log"), t.Path("d/b.log"));
       },
       [](const TempTree& t) {
         return Events{{t.Path("d/a.log"), {ActionModified | ActionMoved, t.Path("d/b.log")}}};
       }},
      {"moved out of the set", existing,
       [](const TempTree& t) { fs::rename(t.Path("d/a.log"), t.Path("other/a.log")); },
       [](const TempTree& t) { return Events{{t.Path("d/a.log"), {ActionRemoved, ""}}}; }},
      {"moved into the set",
       [](const TempTree& t) { Append(t.Path("other/a.log"), "one\n"); },
       [](const TempTree& t) { fs::rename(t.Path("other/a.log"), t.Path("d/a.log")); },
       [](const TempTree& t) { return Events{{t.Path("d/a.log"), {ActionCreated, ""}}}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree t;
    fs::create_directory(t.Path("d"));
    fs::create_directory(t.Path("other"));
    // Runs before the watch exists, so its changes must not appear in the result.
    c.before(t);
    auto in = Make();
    ASSERT_FALSE(in->AddDirectoryWatch(t.Path("d")));
    c.act(t);
    EXPECT_EQ(MustRead(*in), c.want(t));
    EXPECT_TRUE(MustRead(*in).empty()) << "events are drained by one read";
  }
}

TEST_F(InotifyTest, SymbolicLinksAreWatchedThroughToTheirTargets) {
  Append(tree_.Path("other/early.log"), "1\n");
  Append(tree_.Path("other/late.log"), "1\n");
  fs::create_symlink(tree_.Path("other/early.log"), tree_.Path("d/early.log"));
  auto in = Make();
  ASSERT_FALSE(in->AddDirectoryWatch(tree_.Path("d")));

  // A link present when the directory is watched.
  Append(tree_.Path("other/early.log"), "2\n");
  // A directory watch does not see writes made to a link's target elsewhere, so the target needs a
  // watch of its own. Its events are reported under the link's path.
  EXPECT_EQ(MustRead(*in), (Events{{tree_.Path("d/early.log"), {ActionModified, ""}}}));

  // A link created later gets its watch from the creation event.
  fs::create_symlink(tree_.Path("other/late.log"), tree_.Path("d/late.log"));
  // This read has to come before the next append: the target's watch is added while the creation
  // event is handled, and an earlier write would go unseen.
  EXPECT_EQ(MustRead(*in), (Events{{tree_.Path("d/late.log"), {ActionCreated, ""}}}));
  Append(tree_.Path("other/late.log"), "2\n");
  EXPECT_EQ(MustRead(*in), (Events{{tree_.Path("d/late.log"), {ActionModified, ""}}}));

  // Deleting the link releases its watch: the target is not followed any more.
  fs::remove(tree_.Path("d/late.log"));
  EXPECT_EQ(MustRead(*in), (Events{{tree_.Path("d/late.log"), {ActionRemoved, ""}}}));
  EXPECT_FALSE(in->Watched(tree_.Path("d/late.log")));
  Append(tree_.Path("other/late.log"), "3\n");
  EXPECT_TRUE(MustRead(*in).empty());

  // A link whose target goes is reported removed and its watch dropped.
  fs::remove(tree_.Path("other/early.log"));
  // The link itself still exists in d. It counts as removed because nothing is left behind it to
  // follow.
  EXPECT_EQ(MustRead(*in), (Events{{tree_.Path("d/early.log"), {ActionRemoved, ""}}}));
  EXPECT_FALSE(in->Watched(tree_.Path("d/early.log")));
}

TEST_F(InotifyTest, AWatchSharedByTwoPathsStaysUntilBothAreRemoved) {
  // d/link points at other: both paths stand for one inode, so one watch.
  fs::create_directory_symlink(tree_.Path("other"), tree_.Path("d/link"));
  auto in = Make(fakeSys);
  ASSERT_FALSE(in->AddDirectoryWatch(tree_.Path("other")));
  // Watching d also follows the link to other. The kernel returns the same descriptor for the same
  // inode, so the wrapper now holds two paths for one watch.
  ASSERT_FALSE(in->AddDirectoryWatch(tree_.Path("d")));
  EXPECT_TRUE(in->Watched(tree_.Path("other")));
  EXPECT_TRUE(in->Watched(tree_.Path("d/link")));

  ASSERT_FALSE(in->RemoveWatch(tree_.Path("other")));
  // The link still needs the descriptor, so dropping the first path must not reach the kernel.
  EXPECT_EQ(kernel_.rmWatchCalls, 0);
  EXPECT_FALSE(in->Watched(tree_.Path("other")));
  Append(tree_.Path("other/x.log"), "1\n");
  EXPECT_EQ(MustRead(*in), (Events{{tree_.Path("d/link/x.log"), {ActionCreated | ActionModified, ""}}}));

  ASSERT_FALSE(in->RemoveWatch(tree_.Path("d/link")));
  // With the last path gone the kernel watch is released, exactly once.
  EXPECT_EQ(kernel_.rmWatchCalls, 1);
  Append(tree_.Path("other/x.log"), "2\n");
  auto got = MustRead(*in);
  EXPECT_FALSE(got.contains(tree_.Path("d/link/x.log")));
  EXPECT_FALSE(got.contains(tree_.Path("other/x.log")));

  EXPECT_FALSE(in->RemoveWatch(tree_.Path("never/watched"))) << "an unknown path is not an error";
}

TEST_F(InotifyTest, ADirectoryDeletedOrMovedAwayHandsBackItsPaths) {
  struct Case {
    std::string name;
    std::function<void(const TempTree&)> act;
    int rmWatchCalls;  // deletion: the kernel dropped the watch itself
  };
  // A moved directory keeps its inode, and the kernel watch stays on it. Without the explicit
  // removal, changes in other/sub would still arrive as if they were in d/sub.
  const std::vector<Case> cases = {
      {"deleted", [](const TempTree& t) { fs::remove_all(t.Path("d/sub")); }, 0},
      {"moved away", [](const TempTree& t) { fs::rename(t.Path("d/sub"), t.Path("other/sub")); }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree t;
    fs::create_directories(t.Path("d/sub"));
    fs::create_directory(t.Path("other"));
    // Fresh settings for each row start the removal count at 0. They are declared before the
    // instance, so they outlive it.
    FakeKernel k;
    kernel = &k;
    auto in = Make(fakeSys);
    ASSERT_FALSE(in->AddDirectoryWatch(t.Path("d/sub")));
    c.act(t);
    auto got = MustRead(*in);
    ASSERT_TRUE(got.contains(t.Path("d/sub")));
    // Tests for the flag alone, as further actions on the same path would be acceptable here.
    EXPECT_TRUE(got[t.Path("d/sub")].Has(ActionRemoved));
    EXPECT_FALSE(in->Watched(t.Path("d/sub")));
    EXPECT_EQ(k.rmWatchCalls, c.rmWatchCalls);
    EXPECT_EQ(in->TakeDroppedPaths(), std::vector<std::string>{t.Path("d/sub")});
    EXPECT_TRUE(in->TakeDroppedPaths().empty()) << "handed out once";
    // The same path can be watched again once it exists again.
    fs::create_directories(t.Path("d/sub"));
    // Succeeds only if the old path and descriptor were fully forgotten. After the move, d/sub is
    // a new directory with another inode.
    ASSERT_FALSE(in->AddDirectoryWatch(t.Path("d/sub")));
    Append(t.Path("d/sub/n.log"), "1\n");
    EXPECT_EQ(MustRead(*in), (Events{{t.Path("d/sub/n.log"), {ActionCreated | ActionModified, ""}}}));
  }
}

TEST_F(InotifyTest, SystemCallFailures) {
  kernel_.initErrno = EMFILE;
  auto failed = NewInotify(fakeSys);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "inotify_init1: too many open files");
  kernel_.initErrno = 0;

  auto in = Make(fakeSys);
  // The kernel gives ENOSPC when the user's limit on watches is reached.
  kernel_.addWatchErrno = ENOSPC;
  Error err = in->AddDirectoryWatch(tree_.Path("d"));
  ASSERT_TRUE(err);
  EXPECT_EQ(ErrnoOf(err), ENOSPC);
  EXPECT_FALSE(in->Watched(tree_.Path("d"))) << "a failed watch records nothing";
  kernel_.addWatchErrno = 0;

  // The replacement is switched off again, so this failure comes from a path that really does not
  // exist.
  err = in->AddDirectoryWatch(tree_.Path("missing"));
  EXPECT_EQ(ErrnoOf(err), ENOENT);

  kernel_.readErrno = EIO;
  auto read = in->Read();
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(ErrnoOf(read.error()), EIO);
}

TEST_F(InotifyTest, ParsesRawEventsAndStopsOnBadOnes) {
  auto in = Make(fakeSys);
  // The watch is real, so the prepared events can name its descriptor and be resolved to d.
  ASSERT_FALSE(in->AddDirectoryWatch(tree_.Path("d")));
  // inotify numbers watches from 1 in a new instance.
  const int32_t wd = 1;

  struct Case {
    std::string name;
    // All strings of a row are consumed by one Read call, each as the result of a separate read.
    std::vector<std::string> reads;
    std::function<void(const std::expected<Events, Error>&)> check;
  };
  const std::string d = tree_.Path("d");
  const std::vector<Case> cases = {
      {"padded names, several events in one read, several reads",
       {RawEvent(wd, IN_MODIFY, 0, "a.log", 32) + RawEvent(wd, IN_MODIFY, 0, "b.log"),
        RawEvent(wd, IN_MOVED_FROM, 7, "b.log", 16) + RawEvent(wd, IN_MOVED_TO, 7, "c.log", 16)},
       [&](const auto& got) {
         ASSERT_TRUE(got.has_value());
         // Folding spans the reads: b.log is modified in the first and moved in the second. Both
         // halves of the move carry cookie 7, which links them.
         EXPECT_EQ(*got, (Events{{d + "/a.log", {ActionModified, ""}},
                                 {d + "/b.log", {ActionModified | ActionMoved, d + "/c.log"}}}));
       }},
      {"moves pair only within one read",
       {RawEvent(wd, IN_MOVED_FROM, 9, "a.log")},
       [&](const auto& got) {
         ASSERT_TRUE(got.has_value());
         // Without its other half the move looks like a file leaving the watched set.
         EXPECT_EQ(*got, (Events{{d + "/a.log", {ActionRemoved, ""}}}));
       }},
      {"unknown watch gives the bare name; IN_IGNORED stores nothing",
       {RawEvent(99, IN_MODIFY, 0, "x.log") + RawEvent(wd + 50, IN_IGNORED, 0, "")},
       [&](const auto& got) {
         ASSERT_TRUE(got.has_value());
         EXPECT_EQ(*got, (Events{{"x.log", {ActionModified, ""}}}));
       }},
      {"a created entry that vanished before it was examined is skipped",
       {RawEvent(wd, IN_CREATE, 0, "gone.log") + RawEvent(wd, IN_MODIFY, 0, "a.log")},
       [&](const auto& got) {
         ASSERT_TRUE(got.has_value());
         // The file gone.log was never on disk, so examining it fails. That must not stop the
         // events after it.
         EXPECT_EQ(*got, (Events{{d + "/a.log", {ActionModified, ""}}}));
       }},
      {"queue overflow",
       {RawEvent(wd, IN_MODIFY, 0, "a.log") + RawEvent(-1, IN_Q_OVERFLOW, 0, "")},
       [&](const auto& got) {
         // An overflow means events were lost, so the whole read fails and the modification of
         // a.log before it is not returned.
         ASSERT_FALSE(got.has_value());
         EXPECT_TRUE(got.error().Is(ErrQueueOverflow()));
         EXPECT_EQ(got.error().Message(), "inotify queue overflow");
       }},
      {"unhandled mask",
       {RawEvent(wd, IN_ACCESS, 0, "a.log")},
       [&](const auto& got) {
         ASSERT_FALSE(got.has_value());
         EXPECT_EQ(got.error().Message(), "inotify: unhandled mask: 1 for " + d + "/a.log");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kernel_.reads.assign(c.reads.begin(), c.reads.end());
    c.check(in->Read());
    // No prepared bytes may be left over, or the next row would start with them.
    EXPECT_TRUE(kernel_.reads.empty());
  }
}

}  // namespace
}  // namespace pivra::inotify
