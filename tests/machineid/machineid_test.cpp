#include "machineid/machineid.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace pivra::machineid {
namespace {

namespace fs = std::filesystem;

class MachineID : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("machineid-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    ::chmod(dir_.c_str(), 0700);
    fs::remove_all(dir_);
  }
  std::string File() const { return (dir_ / ".machine-id").string(); }
  void Put(const std::string& text) { std::ofstream(File()) << text; }
  std::string Read() const {
    std::ifstream in(File());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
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
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
  EXPECT_NE(a, b);
}

TEST(UUID, ShapeCheck) {
  EXPECT_TRUE(IsValid("0f8fad5b-d9cb-469f-a165-70867728950e"));
  EXPECT_TRUE(IsValid("0f8fad5b-d9cb-169f-0165-70867728950e"));  // any version digit
  EXPECT_FALSE(IsValid("0F8FAD5B-D9CB-469F-A165-70867728950E"));
  EXPECT_FALSE(IsValid("0f8fad5b-d9cb-469f-a165-70867728950"));
  EXPECT_FALSE(IsValid("0f8fad5bd9cb-469f-a165-70867728950e0"));
  EXPECT_FALSE(IsValid(""));
}

TEST_F(MachineID, MissingDirectoryIsCreatedPrivately) {
  std::string data = (dir_ / "a" / "b").string();
  auto [id, err] = GetOrCreate(data);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(IsValid(id));
  EXPECT_EQ(Mode(data), 0700u);
  EXPECT_EQ(Mode((dir_ / "a").string()), 0700u);
  EXPECT_EQ(Mode(data + "/.machine-id"), 0600u);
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
    EXPECT_EQ(err.Message(), "could not read file: read " + File() + ": is a directory");
    return;
  }
  Put("0f8fad5b-d9cb-469f-a165-70867728950e");
  ::chmod(File().c_str(), 0);
  auto [id, err] = GetOrCreate(dir_.string());
  EXPECT_EQ(id, "");
  EXPECT_EQ(err.Message(), "could not read file: open " + File() + ": permission denied");
}

TEST_F(MachineID, WriteFailureReportsTheDirectoryFailureToo) {
  // Nothing can be created below /proc, and reading finds no file there.
  std::string data = "/proc/pivra-no-such-dir/data";
  Error seen;
  std::string seenDir;
  auto [id, err] = GetOrCreate(data, [&](const Error& e, const std::string& d) {
    seen = e;
    seenDir = d;
  });
  EXPECT_EQ(id, "");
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
  Error second = Init((dir_ / "other").string());
  EXPECT_FALSE(second);
  EXPECT_EQ(Get(), id);
  EXPECT_FALSE(fs::exists(dir_ / "other"));
}

}  // namespace
}  // namespace pivra::machineid
