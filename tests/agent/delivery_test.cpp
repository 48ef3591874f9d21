// The agent binary delivering for real: files tailed into a memory queue and
// sent to an in-process HEC receiver, across a restart and configuration
// reloads. Every line is numbered, so a lost or repeated line shows up by
// name.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_process.h"
#include "support/fake_ingest.h"

namespace {

namespace fs = std::filesystem;
using pivra::testing::Agent;
using pivra::testing::Count;
using pivra::testing::FakeIngest;
using pivra::testing::kPatience;
using pivra::testing::PollUntil;
using pivra::testing::ReadFile;
using pivra::testing::ReceivedEvent;
using pivra::testing::WriteFile;
using ::testing::HasSubstr;

constexpr const char* kToken = "delivery-token";

// The lines of `text` holding every one of `needles`.
std::vector<std::string> LinesWith(const std::string& text, const std::vector<std::string>& needles) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (std::all_of(needles.begin(), needles.end(),
                    [&](const std::string& n) { return line.find(n) != std::string::npos; })) {
      out.push_back(line);
    }
    start = end + 1;
  }
  return out;
}

std::string Field(const ReceivedEvent& e, const std::string& key) {
  for (const auto& [k, v] : e.fields) {
    if (k == key) return v;
  }
  return "<missing " + key + ">";
}

// One tailed file: its lines are "<tag>-<n>" numbered from 0.
struct Numbered {
  fs::path path;
  std::string tag;
  int written = 0;

  // One write(2) per call, so the agent never sees half a batch of lines
  // because of our own buffering.
  void Append(int n) {
    std::string chunk;
    for (int i = 0; i < n; i++) chunk += fmt::format("{}-{:06d}\n", tag, written + i);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    ::close(fd);
    written += n;
  }
};

// What one source is expected to have delivered.
struct Expect {
  const Numbered* file;
  std::string sourceName;
};

class DeliveryTest : public pivra::testing::AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    if (!Ready()) return;
    cfg_ = dir_ / "agent.yaml";
    auto fake = FakeIngest::Start({.token = kToken});
    ASSERT_TRUE(fake.has_value()) << fake.error().Message();
    fake_ = std::move(*fake);
  }
  void TearDown() override {
    if (fake_) fake_->Stop();
    AgentTest::TearDown();
  }

  Numbered File(const std::string& tag) { return Numbered{dir_ / (tag + ".log"), tag}; }

  // One file source per entry, all into one HEC sink on a memory queue.
  void WriteConfig(const std::vector<std::pair<std::string, const Numbered*>>& sources) {
    std::string text = "dataDirectory: " + data_.string() + "\nsources:\n";
    for (const auto& [name, file] : sources) {
      text += "  " + name + ":\n    type: file\n    include: [" + file->path.string() + "]\n    sink: hec\n";
    }
    text += "sinks:\n  hec:\n    type: hec\n    url: " + fake_->URL() + "\n    token: " + kToken +
            "\n    source: delivery-test\n    index: main-idx\n    queue:\n      type: memory\n";
    WriteFile(cfg_, text);
  }

  Agent Start(const std::string& level = "info") {
    return Agent(dir_, {"--cfg", cfg_.string(), "--log-level", level, "--allow-insecure-http"});
  }

  // Waits until the receiver has accepted `n` events in all.
  bool WaitForEvents(size_t n) { return fake_->WaitForEvents(n, kPatience); }

  // Every line written to each file was accepted exactly once, with the
  // fields of its source and sink, and nothing else was.
  void ExpectExactlyOnce(const std::vector<Expect>& expects) {
    std::map<std::string, std::vector<ReceivedEvent>> byLine;
    for (auto& e : fake_->Events()) byLine[e.message].push_back(std::move(e));
    size_t wanted = 0;
    for (const auto& x : expects) {
      wanted += x.file->written;
      int missing = 0, repeated = 0;
      std::string firstMissing, firstRepeated;
      for (int i = 0; i < x.file->written; i++) {
        const std::string line = fmt::format("{}-{:06d}", x.file->tag, i);
        auto it = byLine.find(line);
        if (it == byLine.end()) {
          if (missing++ == 0) firstMissing = line;
          continue;
        }
        if (it->second.size() > 1 && repeated++ == 0) firstRepeated = line;
        const ReceivedEvent& e = it->second.front();
        if (i % 97 != 0) continue;  // the fields are shared by a run of events: a sample says enough
        SCOPED_TRACE(line);
        EXPECT_EQ(Field(e, "@collect.file"), x.file->path.string());
        EXPECT_EQ(Field(e, "@collect.source_name"), x.sourceName);
        EXPECT_EQ(Field(e, "@collect.source_type"), "file");
        EXPECT_EQ(e.source, "delivery-test");
        EXPECT_EQ(e.index, "main-idx");
      }
      EXPECT_EQ(missing, 0) << x.file->tag << ": first missing line " << firstMissing;
      EXPECT_EQ(repeated, 0) << x.file->tag << ": first repeated line " << firstRepeated;
    }
    EXPECT_EQ(byLine.size(), wanted) << "distinct lines received";
  }

  // Grows the file in chunks while the agent runs: each chunk is written
  // once the receiver has what came before the previous one, so reading and
  // writing overlap.
  void GrowWhileRunning(Numbered& f, int chunks, int perChunk, size_t alreadyAccepted) {
    for (int c = 0; c < chunks; c++) {
      f.Append(perChunk);
      ASSERT_TRUE(WaitForEvents(alreadyAccepted + static_cast<size_t>(c) * perChunk))
          << "chunk " << c << ": " << fake_->Events().size() << " events";
    }
  }

  // True once standard error holds `needle` at least n times.
  static bool WaitForCount(const Agent& a, const std::string& needle, size_t n) {
    return PollUntil([&] { return Count(a.Stderr(), needle) >= n; });
  }

  // The receiver's answer reaches the agent a moment after the receiver
  // counts the events; a stop in between would rightly send them again. So
  // wait until the agent has taken the answer for the whole file as its
  // position (trace level shows it).
  static bool WaitUntilAcknowledged(const Agent& a, const Numbered& f) {
    const std::string ack = fmt::format("\"tail\":{},", fs::file_size(f.path));
    return PollUntil([&] {
      return !LinesWith(a.Stderr(), {"Updated checkpoint after data was acknowledged", f.path.string(), ack}).empty();
    });
  }

  static void StopAgent(Agent& a) {
    a.Signal(SIGTERM);
    ASSERT_EQ(a.Wait(), 0) << a.Stderr();
    EXPECT_THAT(a.Stderr(), HasSubstr("\"message\":\"Log collector is shutting down\""));
  }

  // `n` files many/app000.log… of 20 numbered lines each, with what each
  // is expected to deliver through source `app`.
  struct ManyFiles {
    fs::path dir;
    std::deque<Numbered> files;
    std::vector<Expect> expects;
    size_t total = 0;
  };
  ManyFiles WriteManyFiles(int n) {
    ManyFiles m{dir_ / "many"};
    fs::create_directory(m.dir);
    for (int i = 0; i < n; i++) {
      m.files.push_back(Numbered{m.dir / fmt::format("app{:03d}.log", i), fmt::format("app{:03d}", i)});
      m.files.back().Append(20);
      m.expects.push_back({&m.files.back(), "app"});
      m.total += 20;
    }
    return m;
  }

  // The agent reading source `app` through the glob `pattern` of many/,
  // under an open-file limit of `nofile`.
  Agent StartLimited(const ManyFiles& m, const std::string& pattern, int nofile) {
    const Numbered glob{m.dir / pattern, ""};  // names the files in the configuration only
    WriteConfig({{"app", &glob}});
    return Agent(dir_, {"--cfg", cfg_.string(), "--log-level", "info", "--allow-insecure-http"}, {},
                 {"prlimit", fmt::format("--nofile={0}:{0}", nofile)});
  }

  fs::path cfg_;
  std::unique_ptr<FakeIngest> fake_;
};

TEST_F(DeliveryTest, GrowingFileArrivesExactlyOnceAcrossARestart) {
  Numbered f = File("grow");
  f.Append(500);
  WriteConfig({{"app", &f}});
  {
    Agent a = Start("trace");
    GrowWhileRunning(f, 10, 250, 0);
    ASSERT_TRUE(WaitForEvents(f.written)) << a.Stderr();
    ASSERT_TRUE(WaitUntilAcknowledged(a, f)) << a.Stderr();
    StopAgent(a);
  }
  ExpectExactlyOnce({{&f, "app"}});
  const auto deliveredSize = fs::file_size(f.path);

  // Written while nobody reads: the restart picks up at the checkpoint.
  f.Append(1000);
  {
    Agent a = Start("trace");
    ASSERT_TRUE(WaitForEvents(f.written)) << a.Stderr();
    GrowWhileRunning(f, 4, 250, f.written);
    ASSERT_TRUE(WaitForEvents(f.written)) << a.Stderr();
    ASSERT_TRUE(WaitUntilAcknowledged(a, f)) << a.Stderr();
    StopAgent(a);
    // The second run resumed where the first one's delivery ended.
    const auto identified = LinesWith(a.Stderr(), {"File identified"});
    ASSERT_EQ(identified.size(), 1u) << a.Stderr();
    EXPECT_THAT(identified[0], HasSubstr(fmt::format("\"offset\":{},", deliveredSize)));
  }
  ExpectExactlyOnce({{&f, "app"}});
}

// A stop while the rest of a cut line is skipped: the next run skips on to
// the line's ending, also over what the writer added to the line meanwhile,
// so the line gives one event of its first bytes and nothing of its middle.
TEST_F(DeliveryTest, LineCutBeforeAStopStaysCutAfterTheRestart) {
  Numbered f = File("cut");
  const size_t kEvent = 1 << 20;  // the default event size
  WriteFile(f.path, "cut-s0\n" + std::string(kEvent + kEvent / 2, 'x'));
  WriteConfig({{"app", &f}});
  {
    Agent a = Start("trace");
    ASSERT_TRUE(WaitForEvents(2)) << a.Stderr();
    ASSERT_TRUE(WaitUntilAcknowledged(a, f)) << a.Stderr();
    StopAgent(a);
  }
  int fd = ::open(f.path.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  const std::string more(2 * kEvent, 'y');
  ASSERT_EQ(::write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
  Agent a = Start();
  ASSERT_TRUE(a.WaitUntilRunning()) << a.Stderr();
  const std::string end = "\ncut-s2\n";
  ASSERT_EQ(::write(fd, end.data(), end.size()), static_cast<ssize_t>(end.size()));
  ::close(fd);
  ASSERT_TRUE(PollUntil([&] {
    auto events = fake_->Events();
    return !events.empty() && events.back().message == "cut-s2";
  })) << a.Stderr();
  StopAgent(a);
  std::vector<std::string> got;
  for (const auto& e : fake_->Events()) {
    // A long event as its first byte and its length.
    got.push_back(e.message.size() > 16 ? fmt::format("{}*{}", e.message[0], e.message.size()) : e.message);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"cut-s0", fmt::format("x*{}", kEvent), "cut-s2"}));
}

TEST_F(DeliveryTest, ReloadWithAnAddedSourceStartsItAndResendsNothing) {
  Numbered first = File("first"), second = File("second");
  first.Append(1000);
  second.Append(500);
  WriteConfig({{"one", &first}});
  Agent a = Start("trace");
  ASSERT_TRUE(WaitForEvents(first.written)) << a.Stderr();
  ASSERT_TRUE(WaitUntilAcknowledged(a, first)) << a.Stderr();
  ASSERT_TRUE(a.WaitUntilRunning()) << a.Stderr();

  const auto deliveredSize = fs::file_size(first.path);
  WriteConfig({{"one", &first}, {"two", &second}});
  a.Signal(SIGHUP);
  ASSERT_TRUE(WaitForEvents(first.written + second.written)) << a.Stderr();
  first.Append(500);
  second.Append(500);
  ASSERT_TRUE(WaitForEvents(first.written + second.written)) << a.Stderr();
  StopAgent(a);

  ExpectExactlyOnce({{&first, "one"}, {&second, "two"}});
  const std::string err = a.Stderr();
  EXPECT_EQ(LinesWith(err, {"File identified", second.tag}).size(), 1u) << err;
  // The new generation may open the first file again, but only at the
  // checkpoint of what was delivered before the reload, never from its start.
  const auto firstIds = LinesWith(err, {"File identified", first.tag});
  ASSERT_FALSE(firstIds.empty()) << err;
  EXPECT_THAT(firstIds[0], HasSubstr("\"offset\":0,"));
  for (size_t i = 1; i < firstIds.size(); i++) {
    EXPECT_THAT(firstIds[i], HasSubstr(fmt::format("\"offset\":{},", deliveredSize)));
  }
}

TEST_F(DeliveryTest, ReloadWithAnUnchangedFileChangesNothing) {
  Numbered f = File("same");
  f.Append(1000);
  WriteConfig({{"app", &f}});
  // Trace level shows the configuration loop's verdict on every reload.
  Agent a = Start("trace");
  ASSERT_TRUE(WaitForEvents(f.written)) << a.Stderr();
  ASSERT_TRUE(a.WaitUntilRunning()) << a.Stderr();

  // Each rewrite keeps the meaning of the file it is given.
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> rewrite;
  };
  const std::vector<Case> cases = {
      {"same bytes written again", [](const std::string& t) { return t; }},
      {"a comment added", [](const std::string& t) { return t + "# reloaded without a change\n"; }},
      {"sinks before sources",
       [](const std::string& t) {
         const size_t sources = t.find("sources:\n"), sinks = t.find("sinks:\n");
         return t.substr(0, sources) + t.substr(sinks) + t.substr(sources, sinks - sources);
       }},
  };
  const std::string verdict = "Pipeline config was unchanged";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = Count(a.Stderr(), verdict);
    // Replaced whole: the previous case's reload may still be reading it.
    const fs::path next = cfg_.string() + ".next";
    WriteFile(next, c.rewrite(ReadFile(cfg_)));
    fs::rename(next, cfg_);
    a.Signal(SIGHUP);
    ASSERT_TRUE(WaitForCount(a, verdict, before + 1)) << a.Stderr();
  }

  f.Append(1000);
  ASSERT_TRUE(WaitForEvents(f.written)) << a.Stderr();
  StopAgent(a);

  ExpectExactlyOnce({{&f, "app"}});
  const std::string err = a.Stderr();
  EXPECT_EQ(Count(err, "\"message\":\"Effective limits in sink\""), 1u);
  EXPECT_EQ(Count(err, "\"message\":\"Setting up new pipelines\""), 1u);
  EXPECT_EQ(LinesWith(err, {"File identified"}).size(), 1u);
}

TEST_F(DeliveryTest, LinesWrittenToARenamedLogBeforeItIsReopenedArrive) {
  Numbered f = File("moved");
  f.Append(100);
  WriteConfig({{"app", &f}});
  Agent a = Start();
  ASSERT_TRUE(WaitForEvents(f.written)) << a.Stderr();

  // The usual rotation: the log is renamed out of the glob, the writer adds
  // to its open descriptor (now the renamed file) and only then reopens.
  const fs::path rotated = f.path.string() + ".1";
  int fd = ::open(f.path.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  fs::rename(f.path, rotated);
  for (int i = 0; i < 2; i++) {
    const std::string line = fmt::format("{}-{:06d}\n", f.tag, f.written++);
    ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ::close(fd);
  f.Append(50);  // the reopened app.log

  ASSERT_TRUE(WaitForEvents(f.written)) << a.Stderr();
  StopAgent(a);
  ExpectExactlyOnce({{&f, "app"}});
}

TEST_F(DeliveryTest, ShortFileArrivesOnceAcrossARestartAndAReload) {
  // Far shorter than a file identity's checksum, as a freshly rotated log.
  Numbered f = File("short");
  f.Append(3);
  ASSERT_LT(fs::file_size(f.path), 256u);
  WriteConfig({{"app", &f}});
  {
    Agent a = Start("trace");
    ASSERT_TRUE(WaitForEvents(f.written)) << a.Stderr();
    ASSERT_TRUE(WaitUntilAcknowledged(a, f)) << a.Stderr();
    StopAgent(a);
  }
  Agent a = Start("trace");
  ASSERT_TRUE(a.WaitUntilRunning()) << a.Stderr();
  // A reload that rebuilds the file's pipeline without touching the file.
  WriteFile(cfg_, ReadFile(cfg_) + "    workers: 2\n");
  const size_t generations = Count(a.Stderr(), "\"message\":\"Setting up new pipelines\"");
  a.Signal(SIGHUP);
  ASSERT_TRUE(WaitForCount(a, "\"message\":\"Setting up new pipelines\"", generations + 1)) << a.Stderr();
  f.Append(2);
  ASSERT_TRUE(WaitForEvents(f.written)) << a.Stderr();
  ASSERT_TRUE(WaitUntilAcknowledged(a, f)) << a.Stderr();
  StopAgent(a);
  ExpectExactlyOnce({{&f, "app"}});
}

// Under an open-file limit of 128 the tailed files may hold 32 descriptors:
// 200 files matched by one pattern are read in turn rather than failing,
// the sink keeps its connections, and every line arrives once, also what
// the files add while most of them are closed, and through a rotation by
// rename within the pattern (each log renamed to .1 and written on, and
// created anew).
TEST_F(DeliveryTest, MoreFilesThanTheirShareOfDescriptorsArriveInTurn) {
  constexpr int kFiles = 200;
  ManyFiles many = WriteManyFiles(kFiles);
  auto& [logs, files, expects, total] = many;
  Agent a = StartLimited(many, "*.log*", 128);
  ASSERT_TRUE(WaitForEvents(total)) << fake_->Events().size() << " events\n" << a.Stderr();

  for (Numbered& f : files) f.Append(10);
  total += 10 * kFiles;
  ASSERT_TRUE(WaitForEvents(total)) << fake_->Events().size() << " events\n" << a.Stderr();

  // Few enough lines per file that only each one's first line, read before
  // the rename, has its file name checked.
  for (int i = 0; i < kFiles; i++) {
    Numbered& f = files[static_cast<size_t>(i)];
    Numbered rotated{f.path.string() + ".1", f.tag, f.written};
    fs::rename(f.path, rotated.path);
    rotated.Append(5);
    f.written = rotated.written;
    files.push_back(Numbered{f.path, fmt::format("new{:03d}", i)});
    files.back().Append(5);
    expects.push_back({&files.back(), "app"});
    total += 10;
  }
  ASSERT_TRUE(WaitForEvents(total)) << fake_->Events().size() << " events\n" << a.Stderr();
  StopAgent(a);

  ExpectExactlyOnce(expects);
  const std::string err = a.Stderr();
  EXPECT_EQ(Count(err, "\"level\":\"error\""), 0u) << err;
  EXPECT_EQ(Count(err, "too many open files"), 0u);
}

// Files closed for want of descriptors that are renamed out of the patterns
// (here `*.log`, the rotated names ending in .1) and written to after the
// rename are opened again under their new names and read to their ends, as
// the open ones are: every line arrives once.
TEST_F(DeliveryTest, FilesClosedForWantOfDescriptorsAreReadToTheirEndsWhenRenamedOut) {
  // A file that left keeps its descriptor until it has not grown for 5 s:
  // 100 files take about three such turns of the 32 descriptors.
  constexpr int kFiles = 100;
  ManyFiles many = WriteManyFiles(kFiles);
  auto& [logs, files, expects, total] = many;
  Agent a = StartLimited(many, "*.log", 128);
  ASSERT_TRUE(WaitForEvents(total)) << fake_->Events().size() << " events\n" << a.Stderr();

  for (Numbered& f : files) {
    Numbered rotated{f.path.string() + ".1", f.tag, f.written};
    fs::rename(f.path, rotated.path);
    rotated.Append(5);
    f.written = rotated.written;
    total += 5;
  }
  ASSERT_TRUE(WaitForEvents(total)) << fake_->Events().size() << " events\n" << a.Stderr();
  StopAgent(a);
  ExpectExactlyOnce(expects);
  const std::string err = a.Stderr();
  EXPECT_EQ(Count(err, "could not be found again"), 0u) << err;
}

// Files taking turns at an open-file limit of 64 (16 descriptors for files),
// each in turn given a line and renamed out of the patterns at once, as a
// rotation does, while every file keeps growing through its open
// descriptor: a file whose turn comes before the discovery has seen its
// rename is looked for and found under its new name, so every line arrives
// once and no file is given up.
TEST_F(DeliveryTest, FilesRenamedOutRightAfterGivingTheirDescriptorsBackAreReadToTheirEnds) {
  constexpr int kFiles = 60;
  constexpr int kLaterRounds = 40;
  ManyFiles many = WriteManyFiles(kFiles);
  auto& [logs, files, expects, total] = many;
  Agent a = StartLimited(many, "*.log", 64);
  ASSERT_TRUE(WaitForEvents(total)) << fake_->Events().size() << " events\n" << a.Stderr();

  // The writers' descriptors stay open across the renames.
  std::vector<int> fds;
  for (const Numbered& f : files) {
    fds.push_back(::open(f.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_GE(fds.back(), 0) << f.path;
  }
  auto put = [&](int i) {
    Numbered& f = files[static_cast<size_t>(i)];
    const std::string line = fmt::format("{}-{:06d}\n", f.tag, f.written++);
    ASSERT_EQ(::write(fds[static_cast<size_t>(i)], line.data(), line.size()), static_cast<ssize_t>(line.size()));
    total++;
  };
  auto round = [&] {
    for (int j = 0; j < kFiles; j++) put(j);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  for (int i = 0; i < kFiles; i++) {
    put(i);
    fs::rename(files[static_cast<size_t>(i)].path, files[static_cast<size_t>(i)].path.string() + ".old");
    round();
  }
  for (int r = 0; r < kLaterRounds; r++) round();
  for (int fd : fds) ::close(fd);

  ASSERT_TRUE(WaitForEvents(total)) << fake_->Events().size() << " of " << total << " events\n" << a.Stderr();
  StopAgent(a);
  ExpectExactlyOnce(expects);
  const std::string err = a.Stderr();
  EXPECT_EQ(Count(err, "could not be found again"), 0u) << err;
  EXPECT_EQ(Count(err, "\"level\":\"error\""), 0u) << err;
}

// Files closed for want of descriptors and rotated by copytruncate, the
// copy inside the patterns: the copy takes each one's place and is read on
// from its position, so every line arrives once, and no warn line says a
// file was given up, whether lines were added before the rotation or its
// position was its length.
TEST_F(DeliveryTest, FilesClosedForWantOfDescriptorsAndCopiedAndTruncatedAreReadOnFromTheirCopies) {
  constexpr int kFiles = 40;
  ManyFiles many = WriteManyFiles(kFiles);
  auto& [logs, files, expects, total] = many;
  Agent a = StartLimited(many, "*.log*", 64);
  ASSERT_TRUE(WaitForEvents(total)) << fake_->Events().size() << " events\n" << a.Stderr();

  for (int i = 0; i < kFiles; i++) {
    Numbered& f = files[static_cast<size_t>(i)];
    if (i % 2 == 0) {
      f.Append(10);
      total += 10;
    }
    fs::copy_file(f.path, f.path.string() + ".1");
    ::close(::open(f.path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    files.push_back(Numbered{f.path, fmt::format("new{:03d}", i)});
    files.back().Append(5);
    expects.push_back({&files.back(), "app"});
    total += 5;
  }
  ASSERT_TRUE(WaitForEvents(total)) << fake_->Events().size() << " of " << total << " events\n" << a.Stderr();
  StopAgent(a);
  ExpectExactlyOnce(expects);
  const std::string err = a.Stderr();
  EXPECT_EQ(Count(err, "could not be found again"), 0u) << err;
}

// A file whose queue is full holds no descriptor others wait for. Under an
// open-file limit of 128 (32 descriptors for files), source `stuck` tails 60
// files of 1 MB into a sink whose receiver is absent, so its 1 MiB queue
// fills and its files are never asked for more; source `live` tails files
// made afterwards into the live receiver: each of their lines arrives once.
TEST_F(DeliveryTest, FilesOfAFullQueueGiveTheirDescriptorsToOtherPipelines) {
  const fs::path stuck = dir_ / "stuck";
  const fs::path live = dir_ / "live";
  fs::create_directory(stuck);
  fs::create_directory(live);
  const std::string line(99, 's');
  std::string mb;
  while (mb.size() < (1u << 20)) mb += line + "\n";
  for (int i = 0; i < 60; i++) WriteFile(stuck / fmt::format("s{:02d}.log", i), mb);
  // Nothing listens there: the port was free a moment ago.
  auto absent = FakeIngest::Start({.token = kToken});
  ASSERT_TRUE(absent.has_value()) << absent.error().Message();
  const std::string absentURL = (*absent)->URL();
  (*absent)->Stop();

  WriteFile(cfg_, "dataDirectory: " + data_.string() + "\nsources:\n"
                  "  stuck:\n    type: file\n    include: [" + (stuck / "*.log").string() + "]\n    sink: down\n"
                  "  live:\n    type: file\n    include: [" + (live / "*.log").string() + "]\n    sink: hec\n"
                  "sinks:\n"
                  "  down:\n    type: hec\n    url: " + absentURL + "\n    token: " + kToken +
                  "\n    queue:\n      type: memory\n      maxLimitInMB: 1\n"
                  "  hec:\n    type: hec\n    url: " + fake_->URL() + "\n    token: " + kToken +
                  "\n    source: delivery-test\n    index: main-idx\n    queue:\n      type: memory\n");
  Agent a(dir_, {"--cfg", cfg_.string(), "--log-level", "info", "--allow-insecure-http"}, {},
          {"prlimit", "--nofile=128:128"});
  ASSERT_TRUE(a.WaitUntilRunning()) << a.Stderr();
  // Long enough for the stuck files to take every slot and fill their queue.
  std::this_thread::sleep_for(std::chrono::seconds(3));

  std::deque<Numbered> files;
  std::vector<Expect> expects;
  for (int i = 0; i < 3; i++) {
    files.push_back(Numbered{live / fmt::format("l{}.log", i), fmt::format("l{}", i)});
    files.back().Append(2);
    expects.push_back({&files.back(), "live"});
  }
  ASSERT_TRUE(WaitForEvents(6)) << fake_->Events().size() << " events\n" << a.Stderr();
  StopAgent(a);
  ExpectExactlyOnce(expects);
  EXPECT_EQ(Count(a.Stderr(), "too many open files"), 0u);
}

}  // namespace
