// The running agent under backpressure: the receiver refuses everything for
// minutes while a log file keeps growing and compressed files keep arriving.
// The memory queue must stop the tailers rather than read ahead into memory,
// nothing may be lost meanwhile, and everything must arrive once the receiver
// accepts again.
//
// Release builds only: AddressSanitizer's shadow memory makes the resident
// size meaningless.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_process.h"
#include "support/fake_ingest.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pivra::testing::Agent;
using pivra::testing::Answer;
using pivra::testing::FakeIngest;
using pivra::testing::ProcStatusKiB;
using pivra::testing::ReadFile;
using pivra::testing::ReceivedEvent;
using pivra::testing::ReceivedRequest;
using pivra::testing::WriteFile;
using ::testing::HasSubstr;

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kQueueMiB = 64;
// What the agent may use on top of its queue.
constexpr int64_t kHeadroomMiB = 100;

// The plain log: a burst larger than the queue and everything the sink
// workers can hold together, so the queue fills at once, then a steady trickle
// while the receiver keeps refusing.
constexpr int64_t kBurstBytes = 150 * kMiB;
constexpr int64_t kTrickleBytesPerStep = 32 * 1024;
constexpr auto kTrickleStep = 50ms;
constexpr size_t kLineBytes = 400;  // with its newline

// Many small compressed files, arriving through most of the refusal.
constexpr int kGzFiles = 800;
constexpr int kGzLines = 40;
constexpr auto kGzStep = 100ms;

// How long the receiver refuses, counted from the first request it sees.
constexpr auto kRefusal = 95s;
// The sink's back-off doubles up to minutes and cannot be configured: after
// the refusal a worker may wait out its current delay (at most ~35 s with
// the refusal above) before the drain starts.
constexpr auto kDrainPatience = 170s;

// Pads a line's identity to kLineBytes with text that compresses like a log.
std::string Line(std::string_view id, uint64_t n) {
  static constexpr std::string_view kWords =
      "request served user=alice path=/api/v1/items status=200 bytes=5123 latency_ms=17 "
      "upstream=backend-3 region=eu-west trace=4bf92f3577b34da6a3ce929d0e0e4736 ";
  std::string s(id);
  s += ' ';
  size_t at = n % kWords.size();
  while (s.size() < kLineBytes - 1) {
    s += kWords[at];
    at = (at + 1) % kWords.size();
  }
  s += '\n';
  return s;
}

std::string PlainId(uint64_t n) {
  char b[32];
  std::snprintf(b, sizeof b, "p%09llu", static_cast<unsigned long long>(n));
  return b;
}

std::string GzId(int file, int line) {
  char b[32];
  std::snprintf(b, sizeof b, "g%04d-%03d", file, line);
  return b;
}

// How far the process has read `file` through its own descriptor; nullopt
// when it holds none.
std::optional<int64_t> ReadOffset(pid_t pid, const fs::path& file) {
  const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fds, ec)) {
    std::error_code lec;
    if (fs::read_symlink(e.path(), lec) != file || lec) continue;
    const std::string info =
        ReadFile("/proc/" + std::to_string(pid) + "/fdinfo/" + e.path().filename().string());
    size_t at = info.find("pos:");
    if (at != std::string::npos) return std::stoll(info.substr(at + 4));
  }
  return std::nullopt;
}

// Appends to the plain log on its own thread: the burst, then the trickle
// until stopped. Lines are numbered from 0 without gaps.
class LogWriter {
 public:
  explicit LogWriter(const fs::path& path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    EXPECT_GE(fd_, 0) << path;
    thread_ = std::jthread([this](std::stop_token st) { Run(st); });
  }
  ~LogWriter() {
    Stop();
    if (fd_ >= 0) ::close(fd_);
  }

  void Stop() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }
  uint64_t Lines() const { return lines_.load(); }
  int64_t Bytes() const { return bytes_.load(); }

 private:
  void Append(int64_t bytes) {
    std::string chunk;
    chunk.reserve(static_cast<size_t>(bytes) + kLineBytes);
    uint64_t n = lines_.load();
    while (static_cast<int64_t>(chunk.size()) < bytes) {
      chunk += Line(PlainId(n), n);
      n++;
    }
    std::string_view rest = chunk;
    while (!rest.empty()) {
      ssize_t w = ::write(fd_, rest.data(), rest.size());
      if (w <= 0) {
        ADD_FAILURE() << "writing the log failed";
        return;
      }
      rest.remove_prefix(static_cast<size_t>(w));
    }
    lines_.store(n);
    bytes_ += static_cast<int64_t>(chunk.size());
  }

  void Run(std::stop_token st) {
    for (int64_t done = 0; done < kBurstBytes && !st.stop_requested(); done += 4 * kMiB) Append(4 * kMiB);
    // Pacing only: the trickle keeps the file growing, nothing waits on it.
    while (!st.stop_requested()) {
      Append(kTrickleBytesPerStep);
      std::this_thread::sleep_for(kTrickleStep);
    }
  }

  int fd_ = -1;
  std::atomic<uint64_t> lines_{0};
  std::atomic<int64_t> bytes_{0};
  std::jthread thread_;
};

// Writes kGzFiles gzip files of kGzLines lines each, one per step, into dir.
// Each is written under a name the source ignores and renamed into place
// whole, as a log rotator would.
void WriteGzFiles(std::stop_token st, const fs::path& dir, const fs::path& scratch, std::atomic<int>& written) {
  for (int f = 0; f < kGzFiles && !st.stop_requested(); f++) {
    const fs::path tmp = scratch / ("part-" + std::to_string(f));
    gzFile gz = gzopen(tmp.c_str(), "wb");
    if (gz == nullptr) {
      ADD_FAILURE() << "gzopen " << tmp;
      return;
    }
    for (int l = 0; l < kGzLines; l++) {
      const std::string line = Line(GzId(f, l), static_cast<uint64_t>(f * kGzLines + l));
      if (gzwrite(gz, line.data(), static_cast<unsigned>(line.size())) != static_cast<int>(line.size())) {
        ADD_FAILURE() << "gzwrite " << tmp;
      }
    }
    if (gzclose(gz) != Z_OK) ADD_FAILURE() << "gzclose " << tmp;
    char name[32];
    std::snprintf(name, sizeof name, "app-%04d.log.gz", f);
    fs::rename(tmp, dir / name);
    written.store(f + 1);
    std::this_thread::sleep_for(kGzStep);
  }
}

class BackpressureTest : public pivra::testing::AgentTest {
 protected:
  void SetUp() override {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "resident memory means nothing under AddressSanitizer";
#endif
    AgentTest::SetUp();
    if (!Ready()) return;
    fs::create_directories(dir_ / "gz");
    fs::create_directories(dir_ / "scratch");
  }
};

TEST_F(BackpressureTest, RefusingReceiverKeepsMemoryBoundedAndLosesNothing) {
  std::atomic<bool> refusing{true};
  auto started = FakeIngest::Start({.keep_bodies = false});
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  std::unique_ptr<FakeIngest> ingest = std::move(*started);
  ingest->SetResponder([&refusing](const ReceivedRequest&) -> std::optional<Answer> {
    if (refusing.load()) return Answer{.status = 503};
    return std::nullopt;
  });

  const fs::path log = dir_ / "app.log";
  WriteFile(log, "");
  const fs::path cfg = dir_ / "agent.yaml";
  WriteFile(cfg, "dataDirectory: " + data_.string() +
                     "\n"
                     "sources:\n"
                     "  app:\n"
                     "    type: file\n"
                     "    include: [" + log.string() + "]\n"
                     "    sink: hec\n"
                     "  archives:\n"
                     "    type: file\n"
                     "    include: [" + (dir_ / "gz").string() + "/*.gz]\n"
                     "    sink: hec\n"
                     "sinks:\n"
                     "  hec:\n"
                     "    type: hec\n"
                     "    url: " + ingest->URL() + "\n"
                     "    token: t\n"
                     "    queue:\n"
                     "      type: memory\n"
                     "      fullAction: pause\n"
                     "      maxLimitInMB: " + std::to_string(kQueueMiB) + "\n");

  Agent agent(dir_, {"--cfg", cfg.string(), "--log-level", "info", "--allow-insecure-http"});
  LogWriter writer(log);
  std::atomic<int> gzWritten{0};
  std::jthread gzThread([&](std::stop_token st) { WriteGzFiles(st, dir_ / "gz", dir_ / "scratch", gzWritten); });

  ASSERT_TRUE(ingest->WaitForRequests(1, 60s)) << agent.Stderr();
  const auto refusalStart = std::chrono::steady_clock::now();

  // The burst fills the queue at once; from then on the tailer must stay
  // well behind the writer for as long as the receiver refuses.
  gzThread.join();
  ASSERT_EQ(gzWritten.load(), kGzFiles);
  std::this_thread::sleep_until(refusalStart + kRefusal);  // the refusal's length is the scenario
  writer.Stop();
  ASSERT_GT(writer.Bytes(), 2 * kQueueMiB * kMiB);
  {
    const std::optional<int64_t> read = ReadOffset(agent.pid(), log);
    ASSERT_TRUE(read.has_value()) << "the agent does not hold the log open";
    EXPECT_LT(*read, writer.Bytes() - 16 * kMiB) << "the tailer read on while the queue was full";
    std::cout << "refusal over: written " << writer.Bytes() / kMiB << " MiB, read " << *read / kMiB
              << " MiB, VmRSS " << ProcStatusKiB(agent.pid(), "VmRSS").value_or(-1) << " kB\n";
  }
  const uint64_t plainLines = writer.Lines();
  const size_t total = plainLines + static_cast<size_t>(kGzFiles) * kGzLines;
  EXPECT_EQ(ingest->Events().size(), 0u) << "nothing is accepted while refusing";
  refusing.store(false);

  const bool drained = ingest->WaitForEvents(total, kDrainPatience);

  const std::optional<int64_t> hwm = ProcStatusKiB(agent.pid(), "VmHWM");
  ASSERT_TRUE(hwm.has_value());
  std::cout << "VmHWM " << *hwm << " kB (" << *hwm / 1024 << " MiB), plain lines " << plainLines << " ("
            << writer.Bytes() / kMiB << " MiB), gz files " << kGzFiles << "\n";
  RecordProperty("VmHWM_kB", std::to_string(*hwm));
  EXPECT_LT(*hwm, (kQueueMiB + kHeadroomMiB) * 1024) << "peak resident size in kB";

  // Every line exactly once: the receiver refused every earlier attempt, so
  // a resend is no duplicate, and the memory queue never reads anything
  // twice.
  std::vector<uint8_t> plainSeen(plainLines), gzSeen(static_cast<size_t>(kGzFiles) * kGzLines);
  size_t unknown = 0, twice = 0;
  for (const ReceivedEvent& e : ingest->Events()) {
    unsigned long long n = 0;
    int f = 0, l = 0;
    uint8_t* slot = nullptr;
    if (std::sscanf(e.message.c_str(), "p%9llu ", &n) == 1 && n < plainLines) {
      slot = &plainSeen[n];
    } else if (std::sscanf(e.message.c_str(), "g%4d-%3d ", &f, &l) == 2 && f >= 0 && f < kGzFiles && l >= 0 &&
               l < kGzLines) {
      slot = &gzSeen[static_cast<size_t>(f) * kGzLines + static_cast<size_t>(l)];
    }
    if (slot == nullptr) {
      unknown++;
      continue;
    }
    if (*slot != 0) twice++;
    *slot = 1;
    // Spot-check the content: the whole line, without its newline.
    if (slot == &plainSeen[0] || slot == &gzSeen[0]) {
      EXPECT_EQ(e.message.size(), kLineBytes - 1);
    }
  }
  size_t plainMissing = 0, gzMissing = 0;
  for (uint8_t s : plainSeen) plainMissing += s == 0;
  for (uint8_t s : gzSeen) gzMissing += s == 0;
  EXPECT_TRUE(drained) << "not everything arrived in time";
  EXPECT_EQ(plainMissing, 0u) << "of " << plainLines << " plain lines";
  EXPECT_EQ(gzMissing, 0u) << "of " << kGzFiles * kGzLines << " compressed lines";
  EXPECT_EQ(twice, 0u);
  EXPECT_EQ(unknown, 0u);

  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(), 0) << agent.Stderr().substr(0, 4096);
  EXPECT_THAT(agent.Stderr(), HasSubstr("Log collector is shutting down"));
}

}  // namespace
