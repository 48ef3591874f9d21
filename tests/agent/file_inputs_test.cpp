// The agent binary reading a file's less common inputs, delivered to the
// fake HEC receiver and compared with what was written: multi-line events
// larger than a batch, a multi-line event held back at a copying rotation,
// compressed files cut short or damaged, UTF-16 written a byte at a time, and
// patterns that match the agent's own files.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_process.h"
#include "receiver_agent.h"
#include "support/fake_ingest.h"

namespace {

namespace fs = std::filesystem;
using pivra::testing::Agent;
using pivra::testing::kPatience;
using pivra::testing::PollUntil;
using pivra::testing::ReadFile;
using pivra::testing::RunShell;
using pivra::testing::WriteFile;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr const char* kToken = "inputs-token";

// One write(2) of `bytes` at the end of `path`.
void Append(const fs::path& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

class FileInputsTest : public pivra::testing::ReceiverAgentTest {
 protected:
  FileInputsTest() : ReceiverAgentTest(kToken) {}

  void SetUp() override {
    ReceiverAgentTest::SetUp();
    cfg_ = dir_ / "agent.yaml";
  }

  // One file source per (name, pattern, extra settings) into one HEC sink,
  // with the event and batch sizes of `settings`.
  void WriteConfig(const std::vector<std::vector<std::string>>& sources, const std::string& settings = "") {
    std::string text = "dataDirectory: " + data_.string() + "\n" + settings + "sources:\n";
    for (const auto& s : sources) {
      text += "  " + s[0] + ":\n    type: file\n    include: ['" + s[1] + "']\n    sink: hec\n";
      for (size_t i = 2; i < s.size(); i++) text += "    " + s[i] + "\n";
    }
    text += "sinks:\n  hec:\n    type: hec\n    url: " + fake_->URL() + "\n    token: " + kToken +
            "\n    queue:\n      type: memory\n";
    WriteFile(cfg_, text);
  }

  Agent Start() { return Agent(dir_, {"--cfg", cfg_.string(), "--log-level", "debug", "--allow-insecure-http"}); }

  // The messages accepted so far.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& e : fake_->Events()) out.push_back(e.message);
    return out;
  }

  // Waits for n accepted events, then a moment more for any extra one.
  std::vector<std::string> MessagesOnce(size_t n, const Agent& a) {
    EXPECT_TRUE(fake_->WaitForEvents(n, kPatience)) << Messages().size() << " events\n" << a.Stderr();
    std::this_thread::sleep_for(2500ms);
    return Messages();
  }

  fs::path cfg_;
};

// A multi-line event far larger than a batch arrives as one event of its
// first bytes, not as one event per line; the next event starts at the line
// that begins one.
TEST_F(FileInputsTest, MultiLineEventLargerThanABatchArrivesCutNotBrokenIntoLines) {
  std::string big = "1 start of a large event\n";
  for (int i = 0; i < 3000; i++) big += fmt::format("    at frame {:05d} of a long trace here\n", i);
  const std::string text = "0 before\n" + big + "2 next\n    more\n3 last\n";
  WriteFile(dir_ / "begins.log", text);
  WriteFile(dir_ / "continues.log", text);
  WriteConfig({{"begins", (dir_ / "begins.log").string(), "multiLineBeginsWith: '^\\d'"},
               {"continues", (dir_ / "continues.log").string(), "multiLineContinuesWith: '^\\s'"}},
              "settings:\n  maxEventSize: 2000\n  maxBatchSize: 65536\n");
  Agent a = Start();
  auto got = MessagesOnce(8, a);
  const std::string cut = big.substr(0, 2000);
  std::map<std::string, int> counts;
  for (const auto& m : got) counts[m]++;
  EXPECT_EQ(got.size(), 8u);
  EXPECT_EQ(counts["0 before"], 2);
  EXPECT_EQ(counts[cut], 2);
  EXPECT_EQ(counts["2 next\n    more"], 2);
  EXPECT_EQ(counts["3 last"], 2);
  EXPECT_TRUE(a.WaitForStderr("File source line too large, event truncated.")) << a.Stderr();
}

// A copying rotation truncates the log while a multi-line event whose
// continuation may still follow is held back: that event still arrives, as
// it stands.
TEST_F(FileInputsTest, HeldMultiLineEventArrivesAtACopyTruncate) {
  const fs::path log = dir_ / "app.log";
  WriteFile(log, "0 first\n");
  WriteConfig({{"app", log.string(), "multiLineBeginsWith: '^\\d'"}});
  Agent a = Start();
  ASSERT_TRUE(fake_->WaitForEvents(1, kPatience)) << a.Stderr();
  Append(log, "1 held\n  continued\n");
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(RunShell(fmt::format("cp '{0}' '{0}.1' && : > '{0}'", log.string())).status, 0);
  Append(log, "  of the new file\n2 next\n3 last\n");
  auto got = MessagesOnce(5, a);
  EXPECT_EQ(got.size(), 5u) << ::testing::PrintToString(got);
  EXPECT_THAT(got, ::testing::Contains("0 first"));
  EXPECT_THAT(got, ::testing::Contains("1 held\n  continued")) << a.Stderr();
  EXPECT_THAT(got, ::testing::Contains("3 last"));
}

// A compressed file cut short or damaged gives every whole line before the
// damage, once, and its error line names the file and where it broke.
TEST_F(FileInputsTest, DamagedCompressedFilesDeliverTheLinesBeforeTheDamageOnce) {
  std::string text;
  for (int i = 0; i < 150000; i++) text += fmt::format("line-{:06d} of a compressed file\n", i);
  WriteFile(dir_ / "plain.txt", text);
  struct Case {
    std::string name, make, unpack;
  };
  const std::vector<Case> cases = {
      {"gzip-cut", "gzip -c plain.txt > gzip-cut.in && truncate -s $(( $(stat -c %s gzip-cut.in) / 2 )) gzip-cut.in",
       "gzip -dc"},
      {"bzip2-cut",
       "bzip2 -1 -c plain.txt > bzip2-cut.in && truncate -s $(( $(stat -c %s bzip2-cut.in) / 2 )) bzip2-cut.in",
       "bzip2 -dc"},
      {"gzip-zeros",
       "gzip -c plain.txt > gzip-zeros.in && dd if=/dev/zero of=gzip-zeros.in bs=1 count=64 conv=notrunc "
       "seek=$(( $(stat -c %s gzip-zeros.in) / 2 )) 2>/dev/null",
       "gzip -dc"},
  };
  size_t want = 0;
  std::vector<size_t> wholeLines;
  for (const auto& c : cases) {
    ASSERT_EQ(RunShell(fmt::format("cd '{}' && {}", dir_.string(), c.make)).status, 0) << c.name;
    // What the tool itself reads of it before the damage: its whole lines.
    const std::string prefix =
        RunShell(fmt::format("cd '{}' && {} < {}.in 2>/dev/null", dir_.string(), c.unpack, c.name)).out;
    // Only what matches the text counts: text decoded from damage is no line of it.
    const size_t same = static_cast<size_t>(
        std::mismatch(prefix.begin(), prefix.end(), text.begin(), text.end()).first - prefix.begin());
    const std::string whole = prefix.substr(0, prefix.rfind('\n', same == 0 ? 0 : same - 1) + 1);
    ASSERT_GT(whole.size(), 1000u) << c.name;
    wholeLines.push_back(static_cast<size_t>(std::count(whole.begin(), whole.end(), '\n')));
    want += wholeLines.back();
    fs::rename(dir_ / (c.name + ".in"), dir_ / (c.name + ".log"));
  }
  WriteConfig({{"damaged", (dir_ / "*.log").string()}});
  Agent a = Start();
  // Each file fails once its whole lines before the damage are read.
  for (const auto& c : cases) {
    const std::string path = (dir_ / (c.name + ".log")).string();
    EXPECT_TRUE(a.WaitForStderr(fmt::format("could not read \\\"{}\\\" past byte ", path))) << c.name << "\n"
                                                                                           << a.Stderr();
  }
  EXPECT_THAT(a.Stderr(), HasSubstr("of the file"));
  MessagesOnce(want, a);  // the whole lines; some more may follow
  std::map<std::string, std::vector<std::string>> byFile;
  for (const auto& e : fake_->Events()) byFile[pivra::testing::FieldOf(e, "@collect.file")].push_back(e.message);
  for (size_t k = 0; k < cases.size(); k++) {
    SCOPED_TRACE(cases[k].name);
    auto got = byFile[(dir_ / (cases[k].name + ".log")).string()];
    // At least the whole lines the tool itself reads (zlib may give a little
    // more of a cut member than gzip writes out), the file's first lines,
    // each whole and once (the sink's workers may deliver batches in any
    // order).
    std::sort(got.begin(), got.end());
    // The file's own lines, by number; anything else apart.
    std::vector<int> seen(150000, 0);
    std::vector<std::string> other;
    for (auto& m : got) {
      const int n = m.starts_with("line-") && m.size() == 32 ? std::atoi(m.c_str() + 5) : -1;
      if (n >= 0 && n < 150000 && m == fmt::format("line-{:06d} of a compressed file", n)) {
        seen[static_cast<size_t>(n)]++;
      } else {
        other.push_back(m);
      }
    }
    // A gzip member is checked only at its end: what the damaged stretch
    // decodes to before the decompressor notices goes out too, and it may
    // copy earlier lines. A cut stream gives nothing of the sort.
    const bool damaged = cases[k].name == "gzip-zeros";
    size_t first = 0;
    while (first < seen.size() && (damaged ? seen[first] >= 1 : seen[first] == 1)) first++;
    EXPECT_GE(first, wholeLines[k]) << "not every whole line before the damage came";
    if (!damaged) {
      EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](int n) { return n > 1; }), 0) << "lines sent twice";
      EXPECT_EQ(std::count(seen.begin() + static_cast<std::ptrdiff_t>(first), seen.end(), 1), 0) << "a gap";
      EXPECT_THAT(other, ::testing::IsEmpty());
    }
  }
}

// A UTF-16 line that stops growing inside a unit is delivered with its whole
// units only; the rest of the unit and what follows arrive as written.
TEST_F(FileInputsTest, UTF16PausedInsideAUnitKeepsItsAlignment) {
  auto utf16 = [](const std::string& ascii, bool be) {
    std::string out;
    for (char c : ascii) out += be ? std::string{'\0', c} : std::string{c, '\0'};
    return out;
  };
  const std::vector<std::pair<std::string, bool>> files = {{"le", false}, {"be", true}};
  std::vector<std::vector<std::string>> sources;
  for (const auto& [name, be] : files) {
    WriteFile(dir_ / (name + ".log"), std::string(be ? "\xFE\xFF" : "\xFF\xFE") + utf16("first\n", be));
    sources.push_back({name, (dir_ / (name + ".log")).string()});
  }
  WriteConfig(sources);
  Agent a = Start();
  ASSERT_TRUE(fake_->WaitForEvents(2, kPatience)) << a.Stderr();
  std::string rest;
  for (int i = 0; i < 10; i++) rest += fmt::format("line {} after the pause\n", i);
  for (const auto& [name, be] : files) Append(dir_ / (name + ".log"), utf16("ab", be).substr(0, 3));
  std::this_thread::sleep_for(2500ms);
  for (const auto& [name, be] : files) Append(dir_ / (name + ".log"), utf16("ab", be).substr(3) + utf16("c\n" + rest, be));
  auto got = MessagesOnce(2 + 2 * 12, a);
  std::map<std::string, int> counts;
  for (const auto& m : got) counts[m]++;
  EXPECT_EQ(got.size(), 26u) << ::testing::PrintToString(got);
  EXPECT_EQ(counts["first"], 2);
  // The whole unit before the pause went out as its line stood; the byte
  // of the next waited for its pair.
  EXPECT_EQ(counts["a"], 2);
  EXPECT_EQ(counts["bc"], 2);
  for (int i = 0; i < 10; i++) EXPECT_EQ(counts[fmt::format("line {} after the pause", i)], 2) << i;
}


// Patterns that match the agent's own files (its state database as it grows,
// its machine identifier, the fleet directory, the disk queues' directories,
// a link to the database) read none of them, though the data directory is
// named through a link: only the log's lines arrive, and one warning names
// what was left out.
TEST_F(FileInputsTest, TheAgentsOwnFilesAreNotRead) {
  const fs::path spool = dir_ / "spool";
  const fs::path logs = dir_ / "logs";
  fs::create_directories(data_ / "fleet");
  fs::create_directories(logs);
  fs::create_directory_symlink(data_, dir_ / "datalink");
  WriteFile(data_ / "fleet" / "token.json", "{\"accessToken\":\"not to be read\"}\n");
  fs::create_symlink(data_ / "database.db", logs / "db.log");
  std::vector<std::string> want;
  std::string text;
  for (int i = 0; i < 5; i++) {
    want.push_back(fmt::format("app line {}", i));
    text += want.back() + "\n";
  }
  WriteFile(logs / "app.log", text);
  const std::string sink = "    type: hec\n    url: " + fake_->URL() + "\n    token: " + kToken +
                           "\n    queue:\n      type: disk\n      maxLimitInMB: 4\n";
  WriteFile(cfg_, fmt::format("dataDirectory: {}\nsources:\n  own:\n    type: file\n    include: ['{}', '{}', '{}', "
                              "'{}', '{}']\n    sink: hec\nsinks:\n  hec:\n{}      storageDir: {}\n  other:\n{}",
                              (dir_ / "datalink").string(), (data_ / "*").string(), (data_ / "*" / "*").string(),
                              (data_ / "queue" / "*" / "*").string(), (spool / "*").string(),
                              (logs / "*").string(), sink, spool.string(), sink));
  Agent a = Start();
  auto got = MessagesOnce(want.size(), a);
  // More lines, so that their positions grow the database again.
  for (int i = 5; i < 10; i++) {
    want.push_back(fmt::format("app line {}", i));
    Append(logs / "app.log", want.back() + "\n");
  }
  got = MessagesOnce(want.size(), a);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want) << a.Stderr();
  for (const auto& e : fake_->Events()) {
    EXPECT_EQ(pivra::testing::FieldOf(e, "@collect.file"), (logs / "app.log").string());
  }
  const std::string warning = "The patterns match the agent's own files, which are not read";
  EXPECT_EQ(pivra::testing::Count(a.Stderr(), warning), 1u) << a.Stderr();
  for (const fs::path& p : {data_ / "database.db", data_ / ".machine-id", data_ / "fleet" / "token.json",
                            spool / "queue.bin", data_ / "queue" / "other" / "queue.bin", logs / "db.log"}) {
    EXPECT_THAT(a.Stderr(), HasSubstr("\"" + p.string() + "\"")) << p;
  }
}

// A reload that moves a disk queue's storage directory leaves the old queue
// file where it was. The agent's own files include the queue directories of
// every configuration it has run, so a pattern that matches the old one
// reads nothing of it: only the log's lines arrive, and the warning after
// the reload names the old queue file with the new one.
TEST_F(FileInputsTest, AQueueDirectoryLeftByAReloadIsNotRead) {
  const fs::path spool = dir_ / "spool";
  const fs::path logs = dir_ / "logs";
  fs::create_directories(logs);
  std::vector<std::string> want;
  auto add = [&](int from, int to) {
    for (int i = from; i < to; i++) {
      want.push_back(fmt::format("app line {}", i));
      Append(logs / "app.log", want.back() + "\n");
    }
  };
  add(0, 5);
  auto config = [&](const std::string& queue) {
    WriteFile(cfg_, fmt::format("dataDirectory: {}\nsources:\n  app:\n    type: file\n    include: ['{}', '{}']\n"
                                "    sink: hec\nsinks:\n  hec:\n    type: hec\n    url: {}\n    token: {}\n"
                                "    queue:\n      type: disk\n      maxLimitInMB: 4\n      storageDir: {}\n",
                                data_.string(), (spool / "*" / "*").string(), (logs / "*").string(), fake_->URL(),
                                kToken, (spool / queue).string()));
  };
  config("q1");
  Agent a = Start();
  MessagesOnce(want.size(), a);
  ASSERT_TRUE(fs::exists(spool / "q1" / "queue.bin"));

  const std::string warning = "The patterns match the agent's own files, which are not read";
  config("q2");
  a.Signal(SIGHUP);
  ASSERT_TRUE(PollUntil([&] { return pivra::testing::Count(a.Stderr(), warning) >= 2; })) << a.Stderr();
  add(5, 10);
  auto got = MessagesOnce(want.size(), a);
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "events of other files than the log";
  size_t others = 0;
  for (const auto& e : fake_->Events()) others += pivra::testing::FieldOf(e, "@collect.file") != (logs / "app.log").string();
  EXPECT_EQ(others, 0u);
  std::string after;  // the warning of the reloaded source
  std::istringstream lines(a.Stderr());
  for (std::string line; std::getline(lines, line);) {
    if (line.find(warning) != std::string::npos) after = line;
  }
  EXPECT_THAT(after, HasSubstr("\"" + (spool / "q1" / "queue.bin").string() + "\""));
  EXPECT_THAT(after, HasSubstr("\"" + (spool / "q2" / "queue.bin").string() + "\""));
}

}  // namespace
