// The running agent with a disk queue, end to end with the fake receiver.
//
// Killed with SIGKILL at random moments while it delivers a growing file:
// after every restart it sends again only what its durable state (the queue
// file and the stored read position) tells it to, so every line arrives and
// a line arrives twice only when it was in flight at a kill.
//
// Refused with 503 while the file grows far past the queue: with "pause" the
// source stops reading once the queue is full, with "deleteOldest" it reads
// on and the oldest records make room; memory stays bounded either way, and
// what the queue holds is delivered from disk after a restart and once the
// receiver accepts again.
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent_process.h"
#include "queue/diskqueue/encoding.h"
#include "queue/diskqueue/file.h"
#include "queue/diskqueue/storage.h"
#include "support/fake_ingest.h"
#include "support/proc.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pivra::testing::Agent;
using pivra::testing::Answer;
using pivra::testing::FakeIngest;
using pivra::testing::ReceivedRequest;
using pivra::testing::WriteFile;

constexpr const char* kToken = "disk-token";
constexpr int64_t kMiB = 1 << 20;

// Lines of one fixed length, so that a read position is a line number:
// "<prefix><8-digit number> " padded to `width` bytes with the newline.
std::string Line(char prefix, int64_t n, size_t width) {
  char b[32];
  std::snprintf(b, sizeof b, "%c%08lld ", prefix, static_cast<long long>(n));
  std::string s(b);
  while (s.size() < width - 1) s += static_cast<char>('a' + s.size() % 26);
  return s;
}

// The line number of a received message, or -1 when it is none of ours.
int64_t LineNumber(const std::string& message, char prefix, size_t width) {
  long long n = -1;
  char p = 0;
  if (message.size() != width - 1 || std::sscanf(message.c_str(), "%c%8lld ", &p, &n) != 2 || p != prefix) return -1;
  return n;
}

// The read position stored for the one file the agent tails; 0 when none is
// stored yet. Read with SQLite itself, beside a running agent or after it.
int64_t StoredOffset(const fs::path& db) {
  if (!fs::exists(db)) return 0;
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << db << ": " << sqlite3_errmsg(h);
    sqlite3_close(h);
    return 0;
  }
  sqlite3_busy_timeout(h, 5000);
  sqlite3_stmt* st = nullptr;
  int64_t offset = 0;
  int rows = 0;
  if (sqlite3_prepare_v2(h,
                         "SELECT CAST(e.value AS TEXT) FROM entries e JOIN buckets b ON b.id = e.bucket "
                         "WHERE CAST(b.name AS TEXT) = 'checkpoints'",
                         -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      rows++;
      const std::string v = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      const size_t at = v.find("\"offset\":");
      if (at != std::string::npos) offset = std::stoll(v.substr(at + 9));
    }
  }  // no table yet: nothing stored
  sqlite3_finalize(st);
  sqlite3_close(h);
  EXPECT_LE(rows, 1) << "one file, one read position";
  return offset;
}

// What the queue file holds: its live records and their lines, decoded as
// the agent will read them at its next start (the agent must not run).
struct QueueContents {
  size_t records = 0;
  std::vector<std::string> lines;
};

QueueContents ReadQueueFile(const fs::path& file, uint64_t sizeMB) {
  using namespace pivra::diskqueue;
  QueueContents out;
  if (!fs::exists(file)) return out;
  auto s = Storage::Open(OSFileSystem(), file.string(), sizeMB, {});
  if (!s) {
    ADD_FAILURE() << "cannot open the queue file: " << s.error().Message();
    return out;
  }
  std::optional<uint32_t> after;
  ListedRecord rec;
  while ((*s)->List(after, std::span(&rec, 1)) == 1) {
    after = rec.counter;
    auto data = (*s)->ReadData(rec.counter);
    if (!data) {
      ADD_FAILURE() << "record " << rec.counter << ": " << data.error().Message();
      break;
    }
    out.records++;
    std::span<const uint8_t> rest = *data;
    for (;;) {
      DecodeResult r = DecodeBatch(rest);
      if (r.err) {
        EXPECT_EQ(r.err, ErrEOF) << "record " << rec.counter << ": " << r.err.Message();
        break;
      }
      for (int64_t i = 0; i < r.batch->Count(); i++) out.lines.emplace_back(r.batch->Event(i).line);
      rest = r.rest;
    }
  }
  (*s)->Close();
  return out;
}

// The live records of a copy of the queue file, read while the agent runs
// (it holds the file's lock); nullopt when the copy caught a write half-way.
std::optional<size_t> RecordsOfACopy(const fs::path& file, uint64_t sizeMB, const fs::path& copy) {
  using namespace pivra::diskqueue;
  std::error_code ec;
  fs::copy_file(file, copy, fs::copy_options::overwrite_existing, ec);
  if (ec) return std::nullopt;
  auto s = Storage::Open(OSFileSystem(), copy.string(), sizeMB, {});
  if (!s) return std::nullopt;
  size_t records = 0;
  std::optional<uint32_t> after;
  ListedRecord rec;
  while ((*s)->List(after, std::span(&rec, 1)) == 1) {
    after = rec.counter;
    records++;
  }
  (*s)->Close();
  return records;
}

class DiskQueueAgentTest : public pivra::testing::AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    if (!Ready()) return;
    auto fake = FakeIngest::Start({.token = kToken, .keep_bodies = false});
    ASSERT_TRUE(fake.has_value()) << fake.error().Message();
    fake_ = std::move(*fake);
    fake_->SetResponder([this](const ReceivedRequest&) -> std::optional<Answer> {
      if (refusing_.load()) return Answer{.status = 503};
      return std::nullopt;
    });
    log_ = dir_ / "app.log";
    cfg_ = dir_ / "agent.yaml";
    WriteFile(log_, "");
  }
  void TearDown() override {
    if (fake_) fake_->Stop();
    AgentTest::TearDown();
  }

  // maxBatchSize 0: the sink's default.
  void Configure(int64_t queueMiB, const std::string& fullAction, int workers, int64_t maxBatchSize = 0) {
    std::string sink = "    type: hec\n    url: " + fake_->URL() + "\n    token: " + kToken +
                       "\n    workers: " + std::to_string(workers) + "\n";
    if (maxBatchSize > 0) sink += "    maxBatchSize: " + std::to_string(maxBatchSize) + "\n";
    WriteFile(cfg_, "dataDirectory: " + data_.string() + "\nsources:\n  app:\n    type: file\n    include: [" +
                        log_.string() + "]\n    sink: hec\nsinks:\n  hec:\n" + sink +
                        "    queue:\n      type: disk\n      maxLimitInMB: " + std::to_string(queueMiB) +
                        "\n      fullAction: " + fullAction + "\n");
  }
  Agent Start(const char* level = "warn") {
    return Agent(dir_, {"--cfg", cfg_.string(), "--log-level", level, "--allow-insecure-http"});
  }
  fs::path QueueFile() const { return data_ / "queue" / "hec" / "queue.bin"; }
  int64_t Offset() const { return StoredOffset(data_ / "database.db"); }

  // How often each line has been accepted (unknown messages fail the test).
  std::vector<int> Delivered(char prefix, int64_t lines, size_t width) const {
    std::vector<int> seen(static_cast<size_t>(lines));
    for (const auto& e : fake_->Events()) {
      const int64_t n = LineNumber(e.message, prefix, width);
      if (n < 0 || n >= lines) {
        ADD_FAILURE() << "unexpected event: " << e.message;
        continue;
      }
      seen[static_cast<size_t>(n)]++;
    }
    return seen;
  }

  // Waits until the receiver has had no new request for `period`.
  void WaitUntilReceiverQuiet(std::chrono::milliseconds period) const {
    size_t requests = fake_->Requests().size();
    ASSERT_TRUE(pivra::testing::PollUntil([&] {
      std::this_thread::sleep_for(period);
      const size_t n = fake_->Requests().size();
      return std::exchange(requests, n) == n;
    }));
  }

  // After a kill: until the receiver has ended the dead agent's connections,
  // and so taken in everything it sent (a request still being read or
  // parsed would otherwise count for the next run).
  void WaitUntilKilledAgentTakenIn() const {
    ASSERT_TRUE(pivra::testing::PollUntil([&] { return fake_->OpenConnections() == 0; }));
    WaitUntilReceiverQuiet(std::chrono::milliseconds(100));
  }

  std::unique_ptr<FakeIngest> fake_;
  std::atomic<bool> refusing_{false};
  fs::path log_, cfg_;
};

// ---------------------------------------------------------------------------
// kill -9

constexpr int kKills = 20;
constexpr int64_t kKillLines = 20000;
constexpr size_t kKillWidth = 64;
constexpr int64_t kKillQueueMiB = 8;

// The durable state a kill leaves: the next run sends every line in the
// queue file, and reads (and sends) the file again from the stored position.
struct Durable {
  int64_t resumeLine = 0;
  std::vector<int> queued;  // per line, how many copies the queue file holds
  size_t records = 0;
};

TEST_F(DiskQueueAgentTest, KilledTwentyTimesWhileDeliveringResendsOnlyWhatWasInFlight) {
  if (!Ready()) return;
  Configure(kKillQueueMiB, "pause", 4);
  // The log grows through most of the kills.
  std::atomic<bool> writerDone{false};
  std::jthread writer([&](std::stop_token st) {
    std::ofstream out(log_, std::ios::app);
    for (int64_t i = 0; i < kKillLines && !st.stop_requested(); i++) {
      out << Line('k', i, kKillWidth) << '\n';
      if (i % 100 == 99) {
        out.flush();
        std::this_thread::sleep_for(70ms);
      }
    }
    out.flush();
    writerDone = true;
  });

  auto readDurable = [&] {
    Durable d;
    const int64_t offset = Offset();
    EXPECT_EQ(offset % static_cast<int64_t>(kKillWidth), 0) << "a read position inside a line: " << offset;
    d.resumeLine = offset / static_cast<int64_t>(kKillWidth);
    d.queued.assign(kKillLines, 0);
    const QueueContents q = ReadQueueFile(QueueFile(), kKillQueueMiB);
    d.records = q.records;
    for (const std::string& l : q.lines) {
      const int64_t n = LineNumber(l, 'k', kKillWidth);
      if (n < 0 || n >= kKillLines) {
        ADD_FAILURE() << "unexpected line in the queue: " << l;
        continue;
      }
      d.queued[static_cast<size_t>(n)]++;
    }
    return d;
  };
  // A run may send a line only as often as the state it started from holds
  // it: once per copy in the queue file, once more when it lies at or past
  // the stored position. More means it re-read what was stored as read, or
  // sent records that were acknowledged (gone from the file).
  auto checkRun = [&](int run, const Durable& from, const std::vector<int>& before, const std::vector<int>& after) {
    int violations = 0;
    for (int64_t n = 0; n < kKillLines; n++) {
      const auto i = static_cast<size_t>(n);
      const int allowed = from.queued[i] + (n >= from.resumeLine ? 1 : 0);
      if (after[i] - before[i] > allowed && violations++ < 5) {
        ADD_FAILURE() << "run " << run << " sent line " << n << " " << after[i] - before[i] << " times; queued "
                      << from.queued[i] << ", stored read position at line " << from.resumeLine;
      }
    }
    return violations == 0;
  };

  std::mt19937 rng(12345);
  Durable state;
  state.queued.assign(kKillLines, 0);
  std::vector<int> delivered(kKillLines, 0);
  int64_t inFlightTotal = 0;
  for (int k = 0; k < kKills; k++) {
    Agent a = Start();
    // Killed while delivering: once this run has had something accepted (or
    // nothing is left to send), after a random delay.
    const size_t accepted = fake_->AcceptedEvents();
    ASSERT_TRUE(pivra::testing::PollUntil([&] {
      return fake_->AcceptedEvents() > accepted ||
             (writerDone && std::ranges::count(Delivered('k', kKillLines, kKillWidth), 0) == 0);
    })) << a.Stderr();
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 400));
    a.Signal(SIGKILL);
    ASSERT_EQ(a.Wait(), 128 + SIGKILL) << a.Stderr();
    WaitUntilKilledAgentTakenIn();
    const std::vector<int> now = Delivered('k', kKillLines, kKillWidth);
    ASSERT_TRUE(checkRun(k, state, delivered, now));
    state = readDurable();
    // In flight at this kill: lines sent and still in the queue file (their
    // records were not yet acknowledged), and lines stored or sent at or past
    // the stored read position (their position was not yet written).
    int64_t unacked = 0, unchecked = 0;
    for (int64_t n = 0; n < kKillLines; n++) {
      const auto i = static_cast<size_t>(n);
      unacked += std::min(state.queued[i], now[i]);
      if (n >= state.resumeLine && state.queued[i] + now[i] > 0) unchecked++;
    }
    inFlightTotal += unacked + unchecked;
    std::cout << "kill " << k << ": " << state.records << " records queued, " << unacked
              << " lines sent but unacknowledged, " << unchecked << " lines past the read position "
              << state.resumeLine << "\n";
    delivered = now;
  }
  writer.join();

  // The last run delivers the rest; once the read position is at the end
  // and the receiver has been quiet for a second, the agent has nothing in
  // flight: a kill then may leave neither a record nor a line to send.
  {
    Agent a = Start();
    ASSERT_TRUE(pivra::testing::PollUntil([&] {
      return std::ranges::count(Delivered('k', kKillLines, kKillWidth), 0) == 0;
    })) << "missing lines: " << std::ranges::count(Delivered('k', kKillLines, kKillWidth), 0);
    ASSERT_TRUE(pivra::testing::PollUntil([&] { return Offset() == kKillLines * static_cast<int64_t>(kKillWidth); }));
    WaitUntilReceiverQuiet(1s);
    // The acknowledgements reach the file after the receiver's answers (on a
    // busy disk, a sync can take seconds): wait for them, not for a time.
    EXPECT_TRUE(pivra::testing::PollUntil(
        [&] { return RecordsOfACopy(QueueFile(), kKillQueueMiB, dir_ / "queue-copy.bin") == size_t{0}; }))
        << "acknowledged records stay in the queue file";
    a.Signal(SIGKILL);
    ASSERT_EQ(a.Wait(), 128 + SIGKILL) << a.Stderr();
    WaitUntilKilledAgentTakenIn();
    const std::vector<int> now = Delivered('k', kKillLines, kKillWidth);
    ASSERT_TRUE(checkRun(kKills, state, delivered, now));
    delivered = now;
    state = readDurable();
    EXPECT_EQ(state.records, 0u) << "acknowledged records stay in the queue file";
    EXPECT_EQ(state.resumeLine, kKillLines);
  }

  // Every line arrived; the copies beyond the first are what the kills
  // caught in flight.
  int64_t twice = 0;
  for (int64_t n = 0; n < kKillLines; n++) {
    ASSERT_GE(delivered[static_cast<size_t>(n)], 1) << Line('k', n, kKillWidth);
    twice += delivered[static_cast<size_t>(n)] - 1;
  }
  std::cout << "duplicated deliveries across " << kKills << " kills: " << twice << " (in flight at the kills: "
            << inFlightTotal << ")\n";
}

// ---------------------------------------------------------------------------
// 503 while the file grows past the queue

constexpr int64_t kFullQueueMiB = 8;
constexpr int kFullWorkers = 2;
// The sink's maximum batch size, and so the largest record and group.
constexpr int64_t kFullBatch = 1 * kMiB;
constexpr size_t kFullWidth = 100;
// What the agent may hold in memory on top of 64 MiB: the gathering buffers
// of its two producers (the pipeline's and the import's, 120 % of a batch
// each), the writer's concatenation buffer (two batches), and per worker
// one record read ahead plus the group in delivery, the group being
// gathered and the one record that did not fit it.
constexpr int64_t kAllowedKiB = (64 * kMiB + kFullBatch * 24 / 10 + 2 * kFullBatch + kFullWorkers * 4 * kFullBatch) / 1024;
#ifdef __SANITIZE_ADDRESS__
constexpr bool kMeasureMemory = false;  // shadow memory makes the resident size meaningless
constexpr int64_t kDropFileBytes = 16 * kMiB;
#else
constexpr bool kMeasureMemory = true;
// Far more than the agent may hold: keeping what it read would show.
constexpr int64_t kDropFileBytes = 128 * kMiB;
#endif

class FullQueueAgentTest : public DiskQueueAgentTest {
 protected:
  // Appends lines [from, to) to the log.
  void Append(char prefix, int64_t from, int64_t to) {
    std::ofstream out(log_, std::ios::app | std::ios::binary);
    std::string chunk;
    for (int64_t n = from; n < to; n++) {
      chunk += Line(prefix, n, kFullWidth);
      chunk += '\n';
      if (chunk.size() >= static_cast<size_t>(kMiB)) {
        out << chunk;
        chunk.clear();
      }
    }
    out << chunk;
  }
  Agent StartFull(const char* fullAction) {
    Configure(kFullQueueMiB, fullAction, kFullWorkers, kFullBatch);
    return Start("info");
  }
  void ExpectMemoryBounded(Agent& a) {
    if (!kMeasureMemory) return;
    const std::optional<int64_t> hwm = pivra::testing::ProcStatusKiB(a.pid(), "VmHWM");
    ASSERT_TRUE(hwm.has_value());
    std::cout << "VmHWM " << *hwm << " kB, allowed " << kAllowedKiB << " kB\n";
    EXPECT_LT(*hwm, kAllowedKiB) << "peak resident size in kB";
  }
};

TEST_F(FullQueueAgentTest, PauseStopsReadingWhileRefusedAndDeliversEverythingFromDiskLater) {
  if (!Ready()) return;
  // Three times the queue: a third before the agent starts, the rest while
  // it runs.
  constexpr int64_t kLines = 3 * kFullQueueMiB * kMiB / static_cast<int64_t>(kFullWidth);
  refusing_ = true;
  Append('p', 0, kLines / 3);
  constexpr int64_t kQueueBytes = kFullQueueMiB * kMiB;

  // Two runs while the receiver refuses, the first killed: each fills what
  // room there is and pauses; the source reads no further than the queue
  // can store.
  for (int run = 0; run < 2; run++) {
    Agent a = StartFull("pause");
    if (run == 0) Append('p', kLines / 3, kLines);
    // The source stops once the queue has no room left: the stored read
    // position settles (a source that read on would move it a second later).
    int64_t offset = -1;
    ASSERT_TRUE(pivra::testing::PollUntil([&] {
      std::this_thread::sleep_for(1s);
      const int64_t now = Offset();
      return std::exchange(offset, now) == now && now > 0;
    })) << a.Stderr().substr(0, 4096);
    EXPECT_LE(offset, kQueueBytes) << "stored as read more than the queue file holds";
    ExpectMemoryBounded(a);
    EXPECT_EQ(fake_->AcceptedEvents(), 0u);
    if (run == 0) {
      a.Signal(SIGKILL);
      ASSERT_EQ(a.Wait(), 128 + SIGKILL);
      continue;
    }
    // The receiver recovers: the queue file drains, the source reads on,
    // and every line arrives exactly once.
    refusing_ = false;
    ASSERT_TRUE(fake_->WaitForEvents(static_cast<size_t>(kLines), pivra::testing::kPatience))
        << fake_->AcceptedEvents() << " of " << kLines;
    a.Signal(SIGTERM);
    ASSERT_EQ(a.Wait(), 0) << a.Stderr().substr(0, 4096);
  }
  const std::vector<int> seen = Delivered('p', kLines, kFullWidth);
  EXPECT_EQ(std::ranges::count(seen, 1), kLines) << "missing: " << std::ranges::count(seen, 0);
}

TEST_F(FullQueueAgentTest, DeleteOldestReadsOnWhileRefusedAndDeliversTheNewestFromDiskLater) {
  if (!Ready()) return;
  constexpr int64_t kLines = kDropFileBytes / static_cast<int64_t>(kFullWidth);
  constexpr int64_t kQueueBytes = kFullQueueMiB * kMiB;
  refusing_ = true;
  Append('d', 0, kLines / 2);
  {
    // The file grows on under the running agent. The source reads it whole;
    // the queue keeps the newest records.
    Agent a = StartFull("deleteOldest");
    Append('d', kLines / 2, kLines);
    ASSERT_TRUE(pivra::testing::PollUntil([&] { return Offset() == kLines * static_cast<int64_t>(kFullWidth); }))
        << "stored read position " << Offset() << "\n" << a.Stderr().substr(0, 4096);
    EXPECT_TRUE(a.WaitForStderr("Disk queue is full and configured to delete oldest data."));
    ExpectMemoryBounded(a);
    EXPECT_EQ(fake_->AcceptedEvents(), 0u);
    a.Signal(SIGKILL);
    ASSERT_EQ(a.Wait(), 128 + SIGKILL);
  }
  const size_t queued = ReadQueueFile(QueueFile(), kFullQueueMiB).lines.size();
  ASSERT_GT(queued, 0u);
  {
    // Killed and restarted, then the receiver recovers: what the file held
    // arrives. A batch refused just before may wait out its back-off while
    // later ones arrive, so the wait is for all of it, not the last line.
    Agent a = StartFull("deleteOldest");
    ASSERT_TRUE(fake_->WaitForRequests(fake_->Requests().size() + 1, pivra::testing::kPatience));
    refusing_ = false;
    ASSERT_TRUE(fake_->WaitForEvents(queued, pivra::testing::kPatience))
        << fake_->AcceptedEvents() << " of " << queued;
    WaitUntilReceiverQuiet(1s);
    a.Signal(SIGTERM);
    ASSERT_EQ(a.Wait(), 0) << a.Stderr().substr(0, 4096);
  }
  EXPECT_EQ(ReadQueueFile(QueueFile(), kFullQueueMiB).records, 0u) << "delivered records stay in the queue file";
  // Delivered: the newest lines, each once, without a gap, as much as the
  // file could hold and at least a quarter of it.
  const std::vector<int> seen = Delivered('d', kLines, kFullWidth);
  const auto first = std::ranges::find(seen, 1) - seen.begin();
  EXPECT_GT(first, 0) << "nothing was dropped";
  EXPECT_TRUE(std::all_of(seen.begin() + first, seen.end(), [](int n) { return n == 1; }))
      << "not the newest lines once each";
  const int64_t kept = (kLines - first) * static_cast<int64_t>(kFullWidth);
  EXPECT_LE(kept, kQueueBytes);
  EXPECT_GE(kept, kQueueBytes / 4);
  std::cout << "kept the newest " << kept / 1024 << " KiB of " << kDropFileBytes / 1024 << " KiB\n";
}

// ---------------------------------------------------------------------------
// An import of older queue files stopped half-way

// An older file of one-event batches, stopped in the middle of its import by
// SIGTERM and then by a reload that replaces the pipelines: each start goes
// on where the last one stopped, so every event arrives once, and the file
// and the import's record of it are gone at the end.
TEST_F(DiskQueueAgentTest, AnImportStoppedHalfWayByAStopAndAReloadStoresEachOlderBatchOnce) {
  if (!Ready()) return;
  constexpr int64_t kBatches = 60;
  constexpr size_t kWidth = 40;
  Configure(8, "pause", 1);
  fs::create_directories(QueueFile().parent_path());
  std::string text = R"({"batches":[)";
  for (int64_t n = 0; n < kBatches; n++) {
    text += (n > 0 ? "," : "") + std::string(R"({"events":[{"Line":")") + Line('m', n, kWidth) + R"("}]})";
  }
  text += "]}";
  const fs::path old = QueueFile().parent_path() / "5000_1";
  WriteFile(old, text);

  {
    Agent a = Start("info");
    ASSERT_TRUE(fake_->WaitForEvents(10, pivra::testing::kPatience)) << a.Stderr().substr(0, 4096);
    a.Signal(SIGTERM);
    ASSERT_EQ(a.Wait(), 0) << a.Stderr().substr(0, 4096);
    EXPECT_TRUE(a.WaitForStderr("Disk queue migration job was cancelled")) << a.Stderr().substr(0, 4096);
  }
  ASSERT_LT(fake_->AcceptedEvents(), static_cast<size_t>(kBatches)) << "the import ended before the stop";
  {
    Agent a = Start("info");
    const size_t before = fake_->AcceptedEvents();
    ASSERT_TRUE(fake_->WaitForEvents(before + 10, pivra::testing::kPatience)) << a.Stderr().substr(0, 4096);
    // Another worker count: the reload replaces the pipelines and the queue.
    Configure(8, "pause", 2);
    a.Signal(SIGHUP);
    ASSERT_TRUE(pivra::testing::PollUntil([&] { return !fs::exists(old); })) << a.Stderr().substr(0, 4096);
    // The import went on where it stopped, after the reload too.
    const std::string log = a.Stderr();
    size_t resumed = 0;
    for (size_t at = 0; (at = log.find("Resuming the import of disk queue file 5000_1", at)) != std::string::npos; at++) {
      resumed++;
    }
    EXPECT_EQ(resumed, 2u) << log.substr(0, 4096);
    ASSERT_TRUE(fake_->WaitForEvents(kBatches, pivra::testing::kPatience)) << a.Stderr().substr(0, 4096);
    WaitUntilReceiverQuiet(1s);
    a.Signal(SIGTERM);
    ASSERT_EQ(a.Wait(), 0) << a.Stderr().substr(0, 4096);
    EXPECT_EQ(a.Stderr().find("\"level\":\"error\""), std::string::npos) << a.Stderr().substr(0, 4096);
  }
  const std::vector<int> seen = Delivered('m', kBatches, kWidth);
  EXPECT_EQ(std::ranges::count(seen, 1), kBatches) << "missing: " << std::ranges::count(seen, 0)
                                                   << ", twice or more: " << std::ranges::count_if(seen, [](int n) {
                                                        return n > 1;
                                                      });
  EXPECT_FALSE(fs::exists(QueueFile().parent_path() / "import.progress"));
}

// ---------------------------------------------------------------------------
// A queue file cut after its header, or a link in its place

// What a stopped agent left in its queue file is gone once the file is cut
// to its header; the next start says so in an error line with the path,
// rather than growing the file back in silence, and runs on.
TEST_F(DiskQueueAgentTest, AQueueFileCutAfterItsHeaderSaysWhatWasLost) {
  if (!Ready()) return;
  Configure(1, "pause", 1);
  refusing_ = true;
  std::string lines;
  for (int i = 0; i < 1000; i++) lines += "line " + std::to_string(i) + "\n";
  WriteFile(log_, lines);
  {
    Agent a = Start("info");
    // Stored as read once on disk: the records are in the file.
    ASSERT_TRUE(pivra::testing::PollUntil([&] { return Offset() == static_cast<int64_t>(lines.size()); }))
        << a.Stderr().substr(0, 4096);
    a.Signal(SIGTERM);
    ASSERT_EQ(a.Wait(), 0) << a.Stderr().substr(0, 4096);
  }
  ASSERT_GT(ReadQueueFile(QueueFile(), 1).lines.size(), 0u);
  fs::resize_file(QueueFile(), 4096);
  refusing_ = false;
  Agent a = Start("info");
  EXPECT_TRUE(a.WaitForStderr("Disk queue storage file was cut short inside its index")) << a.Stderr();
  EXPECT_NE(a.Stderr().find(QueueFile().string()), std::string::npos) << a.Stderr();
  // It runs on: a line written now arrives.
  std::ofstream(log_, std::ios::app) << "after the cut\n";
  ASSERT_TRUE(fake_->WaitForEvents(1, pivra::testing::kPatience)) << a.Stderr();
  a.Signal(SIGTERM);
  ASSERT_EQ(a.Wait(), 0) << a.Stderr();
  EXPECT_EQ(fs::file_size(QueueFile()), static_cast<uintmax_t>(kMiB));
}

// A symbolic link where the queue file belongs fails the set-up, naming the
// link; the file it points at is neither made nor written.
TEST_F(DiskQueueAgentTest, AQueueFileThatIsASymbolicLinkIsNotFollowed) {
  if (!Ready()) return;
  Configure(1, "pause", 1);
  const fs::path target = dir_ / "elsewhere.bin";
  fs::create_directories(QueueFile().parent_path());
  fs::create_symlink(target, QueueFile());
  Agent a = Start("info");
  EXPECT_TRUE(a.WaitForStderr("Could not apply the configuration")) << a.Stderr();
  EXPECT_TRUE(a.WaitForStderr("open " + QueueFile().string() + ": is a symbolic link")) << a.Stderr();
  a.Signal(SIGTERM);
  ASSERT_EQ(a.Wait(), 0) << a.Stderr();
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(fs::is_symlink(QueueFile()));
}

}  // namespace

// ---------------------------------------------------------------------------
// A queue file that cannot be opened at start

// Garbage where the queue file belongs: the set-up at start fails, and the
// agent waits, without pipelines, for the file to be dealt with.
class DamagedQueueAgentTest : public DiskQueueAgentTest {
 protected:
  Agent StartDamaged() {
    Configure(1, "pause", 1);
    fs::create_directories(QueueFile().parent_path());
    WriteFile(QueueFile(), std::string(kMiB, 'x'));
    WriteFile(log_, "first line\nsecond line\n");
    Agent a = Start("info");
    EXPECT_TRUE(a.WaitForStderr("Could not apply the configuration")) << a.Stderr();
    EXPECT_TRUE(a.WaitForStderr("disk queue storage file " + QueueFile().string() + ": wrong magic value"))
        << a.Stderr();
    // Its configuration loop listens once a SIGHUP shows.
    EXPECT_TRUE(a.WaitUntilRunning()) << a.Stderr();
    return a;
  }
};

TEST_F(DamagedQueueAgentTest, ASighupWithTheFileUnchangedSetsUpThePipelinesOnceTheQueueFileIsMovedAway) {
  if (!Ready()) return;
  Agent a = StartDamaged();
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(fake_->AcceptedEvents(), 0u);
  fs::rename(QueueFile(), dir_ / "queue.bin.damaged");
  a.Signal(SIGHUP);
  ASSERT_TRUE(fake_->WaitForEvents(2, pivra::testing::kPatience)) << a.Stderr();
  a.Signal(SIGTERM);
  ASSERT_EQ(a.Wait(), 0) << a.Stderr();
}

// What ends the agent ends it as usual while it waits for the next try.
TEST_F(DamagedQueueAgentTest, ARefusedFileOrAStopEndsTheAgentWhileTheSetUpWaits) {
  if (!Ready()) return;
  struct Case {
    const char* name;
    bool refusedFile;  // a SIGHUP with a file that does not pass the checks; else SIGTERM
    int code;
  };
  for (const Case& c : {Case{"refused file", true, 1}, Case{"stop", false, 0}}) {
    SCOPED_TRACE(c.name);
    Agent a = StartDamaged();
    ASSERT_FALSE(HasFailure());
    if (c.refusedFile) {
      WriteFile(cfg_, pivra::testing::ReadFile(cfg_) + "bogus: 1\n");
      a.Signal(SIGHUP);
    } else {
      a.Signal(SIGTERM);
    }
    ASSERT_EQ(a.Wait(), c.code) << a.Stderr();
    if (c.refusedFile) {
      EXPECT_TRUE(a.WaitForStderr("There were problems with the config")) << a.Stderr();
    }
  }
}
