/*
 * Exercises the identifier check and generator by themselves, then the calls that read an
 * identifier from .machine-id in a data directory or create one there. The file tests share a
 * fixture that gives each test a scratch directory; they plant a starting state, make the call,
 * then compare the returned identifier, the error text and what is left on disk. The last test
 * goes through Init and Get, whose result outlives a single call, so it relies on no earlier Init
 * in the same process.
 */
#include "machineid/machineid.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "x/unique_fd.h"

namespace pivra::machineid {
namespace {

namespace fs = std::filesystem;

class MachineID : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs apart and the test name keeps the tests of one run apart.
    // Process ids get reused, so leftovers under the same name are removed before the directory is
    // made.
    dir_ = fs::temp_directory_path() / ("machineid-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  // Gives the owner full access again before the removal, which has to list and unlink entries and
  // would fail in a directory a test had locked.
  void TearDown() override {
    ::chmod(dir_.c_str(), 0700);
    fs::remove_all(dir_);
  }
  std::string File() const { return (dir_ / ".machine-id").string(); }
  void Put(const std::string& text) { std::ofstream(File()) << text; }
  static std::string Contents(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string Read() const { return Contents(File()); }
  // Follows symlinks. The mask drops the file type and keeps the permission, set-id and sticky
  // bits, so the result compares directly with 0600 or 0700.
  static unsigned Mode(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  fs::path dir_;
};

TEST(UUID, NewIsLowerCaseVersion4AndRandom) {
  auto [a, err] = NewUUIDv4();
  ASSERT_FALSE(err);
  auto [b, err2] = NewUUIDv4();
  EXPECT_TRUE(IsValid(a)) << a;
  // With dashes at 8, 13, 18 and 23, index 14 is the version digit and index 19 the variant digit,
  // whose top two bits are 10 and which is therefore 8, 9, a or b.
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
  EXPECT_NE(a, b);
}

TEST(UUID, ShapeCheck) {
  EXPECT_TRUE(IsValid("0f8fad5b-d9cb-469f-a165-70867728950e"));
  EXPECT_TRUE(IsValid("0f8fad5b-d9cb-169f-0165-70867728950e"));  // any version digit
  EXPECT_FALSE(IsValid("0F8FAD5B-D9CB-469F-A165-70867728950E"));
  EXPECT_FALSE(IsValid("0f8fad5b-d9cb-469f-a165-70867728950"));
  // Still 36 characters long, so a length test alone would accept it; the missing first dash has
  // to be noticed by position.
  EXPECT_FALSE(IsValid("0f8fad5bd9cb-469f-a165-70867728950e0"));
  EXPECT_FALSE(IsValid(""));
}

TEST_F(MachineID, MissingDirectoryIsCreatedPrivately) {
  std::string data = (dir_ / "a" / "b").string();
  auto [id, err] = GetOrCreate(data);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(IsValid(id));
  EXPECT_EQ(Mode(data), 0700u);
  // The parent made along the way must be as private as the data directory itself.
  EXPECT_EQ(Mode((dir_ / "a").string()), 0700u);
  EXPECT_EQ(Mode(data + "/.machine-id"), 0600u);
  // The second call finds the file the first one wrote, so the identifier stays stable instead of
  // being drawn anew.
  auto [again, err2] = GetOrCreate(data);
  EXPECT_EQ(again, id);
}

TEST_F(MachineID, ExistingFileWithLineBreakIsKeptAsItIs) {
  Put("0f8fad5b-d9cb-469f-a165-70867728950e\n");
  auto [id, err] = GetOrCreate(dir_.string());
  ASSERT_FALSE(err);
  EXPECT_EQ(id, "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(Read(), "0f8fad5b-d9cb-469f-a165-70867728950e\n");  // not rewritten
}

TEST_F(MachineID, InvalidOrUpperCaseFileIsReplaced) {
  for (std::string bad : {"0F8FAD5B-D9CB-469F-A165-70867728950E", "garbage", ""}) {
    // Opening the stream truncates, so the valid identifier left by the previous round is gone
    // before each new bad text is tried.
    Put(bad);
    auto [id, err] = GetOrCreate(dir_.string());
    ASSERT_FALSE(err);
    EXPECT_TRUE(IsValid(id));
    EXPECT_EQ(Read(), id);  // exactly the identifier, no line break
  }
}

TEST_F(MachineID, UnreadableFileIsAnError) {
  if (::geteuid() == 0) {
    // root reads any file; a directory in the file's place is unreadable as a file.
    fs::create_directories(File());
    auto [id, err] = GetOrCreate(dir_.string());
    EXPECT_EQ(id, "");
    EXPECT_EQ(err.Message(), "could not read file: " + File() + " is not a regular file");
    return;
  }
  Put("0f8fad5b-d9cb-469f-a165-70867728950e");
  ::chmod(File().c_str(), 0);
  // Mode 0 makes the open itself fail. The identifier inside is valid, yet the call must report
  // the error and not take the file for a missing or invalid one and replace it.
  auto [id, err] = GetOrCreate(dir_.string());
  EXPECT_EQ(id, "");
  EXPECT_EQ(err.Message(), "could not read file: open " + File() + ": permission denied");
}

// A call run on a thread of its own and waited for at most ten
// seconds, so that a read that waits for ever fails the test instead of
// hanging it (the thread is then left behind).
using Call = std::function<std::pair<std::string, Error>()>;
std::optional<std::pair<std::string, Error>> WithinBound(Call call) {
  // Shared ownership keeps the task alive for the detached thread after a timeout has returned
  // from here. A future taken from a packaged_task does not block in its destructor, whereas one
  // from std::async would wait for the stuck call.
  auto task = std::make_shared<std::packaged_task<std::pair<std::string, Error>()>>(std::move(call));
  auto result = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::nullopt;
  return result.get();
}

// Only a regular file is taken as the identifier file, through both entry
// points: anything else at the name is an error naming the path, found at
// once, and nothing is written there or where it leads.
TEST_F(MachineID, AnythingButARegularFileIsAnError) {
  const std::string kID = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const fs::path victim = dir_ / "victim";
  struct Case {
    std::string name;
    std::function<void(const std::string& file)> plant;
    std::string beforePath, afterPath;  // the error's text around the path
  };
  const std::string loop = ": too many levels of symbolic links", notRegular = " is not a regular file";
  // Each case pairs a way to plant the file with the text expected around its path. The oversized
  // file starts with a valid identifier followed by 4096 spaces, 4132 bytes in all, so it must be
  // refused for its size even though its beginning looks right.
  const std::vector<Case> cases = {
      {"symlink to another file", [&](const std::string& f) { fs::create_symlink(victim, f); }, "open ", loop},
      {"dangling symlink", [&](const std::string& f) { fs::create_symlink(dir_ / "nowhere", f); }, "open ", loop},
      {"symlink to /dev/zero", [](const std::string& f) { fs::create_symlink("/dev/zero", f); }, "open ", loop},
      {"FIFO", [](const std::string& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, "", notRegular},
      {"directory", [](const std::string& f) { fs::create_directory(f); }, "", notRegular},
      {"oversized file", [&](const std::string& f) { std::ofstream(f) << kID << std::string(4096, ' '); }, "read ",
       ": more than 4096 bytes"},
  };
  const std::string data = dir_.string();
  x::UniqueFd dirfd(::open(data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dirfd.valid());
  // The path is captured by value, so a call left behind on its thread does not refer to a string
  // of this test.
  const std::vector<std::pair<std::string, Call>> callers = {
      {"GetOrCreate", [data] { return GetOrCreate(data); }},
      {"GetOrCreateAt", [data, fd = dirfd.get()] { return GetOrCreateAt(fd, data); }},
  };
  for (const auto& c : cases) {
    for (const auto& [caller, call] : callers) {
      SCOPED_TRACE(c.name + " through " + caller);
      // Removes the planted entry itself without following a symlink, so each caller starts from
      // the same state and the victim is not reached through a link.
      fs::remove_all(File());
      fs::remove(dir_ / "nowhere");
      std::ofstream(victim) << "precious\n";
      c.plant(File());
      struct stat before {};
      // lstat describes the entry at the name and not what a symlink points to, so the comparison
      // after the call notices a link that was replaced by a file.
      ASSERT_EQ(::lstat(File().c_str(), &before), 0);
      auto got = WithinBound(call);
      if (!got) {
        ADD_FAILURE() << "still waiting";
        continue;
      }
      EXPECT_EQ(got->first, "");
      EXPECT_EQ(got->second.Message(), "could not read file: " + c.beforePath + File() + c.afterPath);
      struct stat after {};
      ASSERT_EQ(::lstat(File().c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_mode, before.st_mode);
      EXPECT_EQ(after.st_size, before.st_size);
      EXPECT_EQ(Contents(victim), "precious\n");
      // Opening the dangling link with creation allowed would have made this target.
      EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
    }
  }
}

// An invalid file is replaced by a new one, not written over: another name
// of the same file keeps its content.
TEST_F(MachineID, AnInvalidFileIsReplacedNotWrittenOver) {
  const fs::path other = dir_ / "other";
  std::ofstream(other) << "garbage";
  fs::create_hard_link(other, File());
  auto [id, err] = GetOrCreate(dir_.string());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Read(), id);
  EXPECT_EQ(Mode(File()), 0600u);
  EXPECT_EQ(Contents(other), "garbage");
}

TEST_F(MachineID, WriteFailureReportsTheDirectoryFailureToo) {
  // Nothing can be created below /proc, and reading finds no file there.
  std::string data = "/proc/pivra-no-such-dir/data";
  Error seen;
  std::string seenDir;
  // The failure to make the directory goes to the callback and does not end the call: the write is
  // still tried, and its error is the one returned.
  auto [id, err] = GetOrCreate(data, [&](const Error& e, const std::string& d) {
    seen = e;
    seenDir = d;
  });
  EXPECT_EQ(id, "");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test that
  // leaves the system's own reason open.
  EXPECT_EQ(err.Message().rfind("could not write file: open " + data + "/.machine-id: ", 0), 0u) << err.Message();
  EXPECT_TRUE(seen);
  EXPECT_EQ(seenDir, data);
}

TEST_F(MachineID, InitRunsOnceAndGetReadsIt) {
  EXPECT_EQ(Get(), "");
  Error first = Init(dir_.string());
  ASSERT_FALSE(first);
  std::string id = Get();
  EXPECT_TRUE(IsValid(id));
  // A later Init succeeds without looking at its argument: the first identifier stays and the
  // other directory is not created.
  Error second = Init((dir_ / "other").string());
  EXPECT_FALSE(second);
  EXPECT_EQ(Get(), id);
  EXPECT_FALSE(fs::exists(dir_ / "other"));
}

}  // namespace
}  // namespace pivra::machineid
