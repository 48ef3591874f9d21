// One tailer reading one large file that is already in the page cache, as
// fast as a consumer that takes every batch at once lets it: the consumer
// walks every event (sums the line lengths), calls the acknowledgement
// callback at once and asks again with the next request, until the whole
// file is consumed. The file's final size is given when the tailer is made.
//
// Variants: LF lines, CR LF lines, multi-line events (beginsWith ^\d{4}-,
// some continuation lines), a gzip file (zlib level 6 of the LF content) and
// UTF-16LE with its mark (the LF content converted). Beside each, in the same
// run: a memchr line scan of the same bytes in memory and a read loop over
// the file with a 128 KiB buffer (what `cat FILE > /dev/null` costs); for
// gzip, zlib inflating the same file into a buffer.
//
// A multi-line file ends with an event that only the end-of-data wait (1 s)
// releases; the figure is taken at the last batch before that wait.
//
// Each figure is the best of `repeats` runs: on a shared machine the best
// run is the one least disturbed by other work.
//
//   tailer_bench [MiB] [repeats]   (defaults 1024 and 3)
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "domain/batches.h"
#include "domain/event.h"
#include "domain/signals.h"
#include "interfaces/interfaces.h"
#include "pivralog/logger.h"
#include "rt/alloc.h"
#include "rt/context.h"
#include "rt/executor.h"
#include "sources/files/filesource/filesource.h"
#include "sources/files/filesource/input.h"
#include "sources/util/file.h"
#include "sources/util/multiline.h"

namespace {

using namespace pivra;
using Clock = std::chrono::steady_clock;

constexpr int64_t kMaxBatchSize = 4 << 20;
constexpr int64_t kMaxEventSize = 1 << 20;
constexpr size_t kReadBuffer = 128 << 10;

double Secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Warnings and errors of the tailer go to standard error.
class StderrWriter final : public pivralog::LevelWriter {
 public:
  void WriteLevel(pivralog::Level, std::string_view line) override {
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
};

class MemoryCheckpointer final : public interfaces::Checkpointer {
 public:
  domain::Position Get(const domain::CheckpointKey& key) override {
    std::lock_guard lk(mu_);
    auto it = positions_.find(Key(key));
    return it == positions_.end() ? domain::Position{} : it->second;
  }
  void Sync() override {}
  void Update(const domain::CheckpointKey& key, const domain::Position& pos) override {
    std::lock_guard lk(mu_);
    positions_[Key(key)] = pos;
  }

 private:
  static std::string Key(const domain::CheckpointKey& k) {
    return k.SourceType + '\0' + k.SourceName + '\0' + k.SourceIdentifier;
  }
  std::mutex mu_;
  std::map<std::string, domain::Position> positions_;
};

// ---- content ----------------------------------------------------------

// One log line of 100-200 bytes, without its ending.
std::string Line(uint64_t i) {
  std::string line = fmt::format("2026-12-14T16:{:02d}:{:02d}.{:06d}Z web-{:02d} app[{}]: GET /api/v1/items/{} 200 ",
                                 i / 60 % 60, i % 60, i * 37 % 1000000, i % 17, 1000 + i % 5000, i * 7919 % 1000003);
  size_t want = 100 + (i * 2654435761u) % 101;
  static const char pad[] = "user=alice agent=curl/8.1 bytes=51234 took=0.0123s cache=miss region=eu-west-1 trace=";
  while (line.size() < want) line.append(pad, std::min(sizeof pad - 1, want - line.size()));
  return line;
}

// A block of distinct lines, repeated to `size` bytes; ends with a line end.
std::string Lines(size_t size, std::string_view eol) {
  std::string block;
  for (uint64_t i = 0; block.size() < (8 << 20); i++) (block += Line(i)) += eol;
  std::string out;
  out.reserve(size + block.size());
  while (out.size() < size) out += block;
  size_t cut = out.rfind('\n', size);
  out.resize(cut == std::string::npos ? out.size() : cut + 1);
  return out;
}

// Dated lines; every fourth event carries 1-3 indented continuation lines.
std::string MultiLines(size_t size) {
  std::string block;
  for (uint64_t i = 0; block.size() < (8 << 20); i++) {
    (block += Line(i)) += '\n';
    if (i % 4 == 0) {
      for (uint64_t k = 0; k <= i / 4 % 3; k++) {
        block += fmt::format("    at com.example.service.Handler{}.handle(Handler.java:{})\n", i % 97, 100 + k);
      }
    }
  }
  std::string out;
  out.reserve(size + block.size());
  while (out.size() < size) out += block;
  size_t cut = out.rfind("\n2026-", size);
  out.resize(cut == std::string::npos ? out.size() : cut + 1);
  return out;
}

std::string UTF16LE(std::string_view ascii) {
  std::string out;
  out.resize(2 + 2 * ascii.size());
  out[0] = '\xff';
  out[1] = '\xfe';
  char* p = out.data() + 2;
  for (char c : ascii) {
    *p++ = c;
    *p++ = 0;
  }
  return out;
}

std::string Gzip(std::string_view in) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out;
  out.resize(deflateBound(&z, in.size()));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  // avail fields are 32-bit: feed in slices.
  size_t fed = 0;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    size_t slice = std::min<size_t>(in.size() - fed, 1 << 30);
    z.avail_in = static_cast<uInt>(slice);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + fed));
    z.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - z.total_out, 1u << 30));
    rc = deflate(&z, fed + slice == in.size() ? Z_FINISH : Z_NO_FLUSH);
    fed += slice - z.avail_in;
  }
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

bool WriteFile(const std::string& path, std::string_view data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, std::min<size_t>(data.size() - done, 1 << 30));
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  return done == data.size();
}

// ---- references -------------------------------------------------------

// Reads the file through a 128 KiB buffer; the bytes read.
size_t ReadLoop(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::vector<char> buf(kReadBuffer);
  size_t total = 0;
  for (ssize_t n; (n = read(fd, buf.data(), buf.size())) > 0;) total += static_cast<size_t>(n);
  close(fd);
  return total;
}

// The line count, by memchr.
size_t MemchrLines(std::string_view s) {
  size_t lines = 0;
  const char* p = s.data();
  const char* end = p + s.size();
  while (const void* q = std::memchr(p, '\n', static_cast<size_t>(end - p))) {
    lines++;
    p = static_cast<const char*>(q) + 1;
  }
  return lines;
}

// Inflates the whole gzip file into a 4 MiB buffer; the bytes produced.
size_t Inflate(std::string_view gz) {
  z_stream z{};
  inflateInit2(&z, 15 + 16);
  std::vector<char> out(kMaxBatchSize);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  size_t total = 0;
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    rc = inflate(&z, Z_NO_FLUSH);
    total += out.size() - z.avail_out;
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END ? total : 0;
}

// The tailer's own gzip reader alone, into a 4 MiB buffer: the bytes
// produced. What the tailer spends beyond this is scanning and batching.
size_t ReaderAlone(const std::string& path) {
  auto f = sourceutil::OpenFile(path);
  if (!f) return 0;
  auto choice = filesource::setupReader(*f, pivralog::Logger());
  if (!choice) return 0;
  std::vector<char> buf(kMaxBatchSize);
  size_t total = 0;
  for (;;) {
    auto [n, err] = filesource::ReadFull(*choice->reader, buf);
    total += n;
    if (err) return err.Is(filesource::ErrEOF) ? total : 0;
  }
}

template <class F>
double Timed(F&& f) {
  auto t0 = Clock::now();
  f();
  return Secs(Clock::now() - t0);
}

// ---- the consumer -----------------------------------------------------

// Takes every batch at once, as a scheduler with an empty queue and a sink
// that keeps up would; asks again after each answer.
class Consumer final : public interfaces::ProduceHandle,
                       public interfaces::LogSourceNotifier,
                       public std::enable_shared_from_this<Consumer> {
 public:
  Consumer(int64_t size, bool compressed) : size_(size), compressed_(compressed) {}

  std::shared_ptr<filesource::FileSource> source;

  void DataAvailable(const rt::Context&, int64_t) override {
    if (!asked_.exchange(true)) source->Produce(kMaxBatchSize, shared_from_this());
  }

  bool Submit(const rt::Context&, domain::MultiBatch batches, int64_t stillHeld) override {
    bool any = false;
    for (auto& e : batches.Entries()) {
      if (e.batch) {
        const auto& b = *e.batch;
        for (int64_t i = 0, n = b.Count(); i < n; i++) lineBytes_ += static_cast<int64_t>(b.Event(i).line.size());
        events_ += e.batch->Count();
        any = any || e.batch->Count() > 0;
      }
      e.batch.reset();
      if (e.ack) e.ack();
    }
    auto now = Clock::now();
    if (any) {
      if (now - last_ > std::chrono::milliseconds(500) && events_ > 0 && lastLineBytes_ > 0) stalled_ = true;
      if (!stalled_) {
        atLast_ = now;
        lastLineBytes_ = lineBytes_;
        lastConsumed_ = size_ - stillHeld;
      }
      last_ = now;
    }
    // A compressed file has no known end: it says so with an empty answer
    // holding nothing, then ends by itself.
    bool more = stillHeld > 0;
    if (more) {
      source->Produce(kMaxBatchSize, shared_from_this());
    } else if (!compressed_) {
      Finish();
    }
    return true;
  }

  void Finish() {
    std::lock_guard lk(mu_);
    finished_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return finished_; });
  }

  void Begin() { last_ = atLast_ = Clock::now(); }

  int64_t lineBytes_ = 0, events_ = 0;
  // At the last batch before a stall (the end-of-data wait).
  Clock::time_point atLast_;
  int64_t lastLineBytes_ = 0, lastConsumed_ = 0;
  bool stalled_ = false;

 private:
  const int64_t size_;
  const bool compressed_;
  std::atomic<bool> asked_{false};
  Clock::time_point last_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool finished_ = false;
};

struct Run {
  double secs = 0;        // to the last batch before a stall
  int64_t consumed = 0;   // file (or decompressed) bytes by then
  int64_t lineBytes = 0;  // line bytes seen by then
  int64_t events = 0;     // all events
  bool stalled = false;
  double sysSecs = 0;  // system CPU of the process during the run
  long faults = 0;     // minor page faults of the process during the run
  Error err;
};

Run TailOnce(const std::string& path, int64_t size, bool compressed, sourceutil::MultiLineContinuationFunc cont) {
  filesource::Config cfg;
  cfg.SourceName = "bench";
  cfg.Checkpointer = std::make_shared<MemoryCheckpointer>();
  cfg.MultiLineContinuationFunc = std::move(cont);
  cfg.Limits = {kMaxBatchSize, kMaxEventSize};
  auto executor = std::make_shared<rt::Executor>();
  cfg.Executor = executor;
  cfg.Logger = pivralog::Logger(std::make_shared<StderrWriter>(), pivralog::Level::Warn);

  auto consumer = std::make_shared<Consumer>(size, compressed);
  consumer->source = cfg.NewFileSource("00000000-0000-4000-8000-000000000001", path, size,
                                       [path] { return sourceutil::OpenFile(path); });
  auto [ctx, cancel] = rt::WithCancel(rt::Context::Background());
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error result;
  consumer->Begin();
  auto t0 = Clock::now();
  consumer->source->Start(ctx, *consumer, [&](Error err) {
    std::lock_guard lk(mu);
    done = true;
    result = std::move(err);
    cv.notify_all();
  });
  if (!compressed) {
    consumer->Wait();
    consumer->source->Close();
  }
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return done; });
  }
  cancel();
  executor->Stop();
  Run r;
  r.secs = Secs(consumer->atLast_ - t0);
  r.consumed = compressed ? consumer->lastLineBytes_ : consumer->lastConsumed_;
  r.lineBytes = consumer->lastLineBytes_;
  r.events = consumer->events_;
  r.stalled = consumer->stalled_;
  if (result && !result.Is(domain::signalSourceCompleted)) r.err = result;
  return r;
}

template <class F>
double Best(int repeats, F&& f) {
  double best = 0;
  for (int i = 0; i < repeats; i++) {
    double t = Timed(f);
    best = i == 0 ? t : std::min(best, t);
  }
  return best;
}

double Secs(timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// The fastest run; the first failed one, if any. `all` gets every run's
// time.
template <class F>
Run BestRun(int repeats, std::vector<double>& all, Run& worst, F&& f) {
  Run best;
  for (int i = 0; i < repeats; i++) {
    struct rusage a, b;
    getrusage(RUSAGE_SELF, &a);
    Run r = f();
    getrusage(RUSAGE_SELF, &b);
    r.sysSecs = Secs(b.ru_stime) - Secs(a.ru_stime);
    r.faults = b.ru_minflt - a.ru_minflt;
    all.push_back(r.secs);
    if (i == 0 || r.secs > worst.secs) worst = r;
    if (r.err) return r;
    if (i == 0 || static_cast<double>(r.consumed) / r.secs > static_cast<double>(best.consumed) / best.secs) {
      best = r;
    }
  }
  return best;
}

double MBs(double bytes, double secs) { return secs > 0 ? bytes / secs / 1e6 : 0; }

// Every run's time, and the page faults and system time of the best one:
// batch memory that is mapped afresh for every batch shows here.
void Detail(const Run& r, const Run& worst, const std::vector<double>& all) {
  std::string runs;
  for (double t : all) runs += fmt::format(" {:.3f}", t);
  std::printf("  %-10s runs:%s s; best: %.3f s system, %ld page faults; slowest: %.3f s system, %ld page faults\n",
              "", runs.c_str(), r.sysSecs, r.faults, worst.sysSecs, worst.faults);
}

void Report(const char* name, const Run& r, double target, const char* targetText, double memchrMBs, double catMBs) {
  double mbs = MBs(static_cast<double>(r.consumed), r.secs);
  std::printf("  %-10s %8.0f MB/s  (%lld events, %.3f s)   memchr %6.0f MB/s   cat %6.0f MB/s   target %s %s%s\n",
              name, mbs, static_cast<long long>(r.events), r.secs, memchrMBs, catMBs, targetText,
              mbs >= target ? "met" : "MISSED", r.stalled ? "   (end-of-data wait excluded)" : "");
  if (r.err) std::printf("    tailer ended with: %s\n", r.err.Message().c_str());
}

struct Variant {
  const char* name;
  std::string file;
  double target;  // MB/s of file bytes
  const char* targetText;
  sourceutil::MultiLineContinuationFunc cont;
};

}  // namespace

int main(int argc, char** argv) {
  rt::TuneAllocator();
  const size_t size = (argc > 1 ? std::max(1L, std::atol(argv[1])) : 1024L) << 20;
  const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;

  std::string tmpl = (std::filesystem::temp_directory_path() / "tailer-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = tmpl;
  bool ok = true;

  std::printf("tailer: one file of %zu MiB through one tailer, %lld MiB requests, in %s\n", size >> 20,
              static_cast<long long>(kMaxBatchSize >> 20), dir.c_str());
  auto cont = sourceutil::NewMultiLineContinuationFunc("^\\d{4}-", "");
  if (!cont) {
    std::fprintf(stderr, "pattern: %s\n", cont.error().Message().c_str());
    return 1;
  }

  std::vector<Variant> variants;
  {
    std::string lf = Lines(size, "\n");
    WriteFile(dir + "/lf.log", lf);
    WriteFile(dir + "/utf16.log", UTF16LE(lf));
    auto gzT0 = Clock::now();
    std::string gz = Gzip(lf);
    std::printf("  (gzip level 6 of %zu MiB: %zu MiB, %.1f s)\n", lf.size() >> 20, gz.size() >> 20,
                Secs(Clock::now() - gzT0));
    WriteFile(dir + "/lf.log.gz", gz);
  }
  WriteFile(dir + "/crlf.log", Lines(size, "\r\n"));
  WriteFile(dir + "/multi.log", MultiLines(size));
  // Written back before measuring, so the disk's work does not fall into
  // the first figures.
  sync();
  variants.push_back({"LF", dir + "/lf.log", 1000, ">= 1.0 GB/s", nullptr});
  variants.push_back({"CR LF", dir + "/crlf.log", 800, ">= 0.8 GB/s", nullptr});
  variants.push_back({"beginsWith", dir + "/multi.log", 300, ">= 300 MB/s", *cont});
  variants.push_back({"UTF-16LE", dir + "/utf16.log", 400, ">= 400 MB/s", nullptr});

  for (auto& v : variants) {
    int64_t fileSize = static_cast<int64_t>(std::filesystem::file_size(v.file));
    std::string bytes;
    {
      sourceutil::File f = *sourceutil::OpenFile(v.file);  // read once: in the page cache from here on
      bytes.resize(static_cast<size_t>(fileSize));
      size_t got = 0;
      while (got < bytes.size()) {
        auto n = f.Read(std::span<char>(bytes.data() + got, bytes.size() - got));
        if (!n || *n == 0) break;
        got += *n;
      }
    }
    size_t lines = 0;
    double memchrSecs = Best(repeats, [&] { lines = MemchrLines(bytes); });
    double catSecs = Best(repeats, [&] { ReadLoop(v.file); });
    bytes.clear();
    bytes.shrink_to_fit();
    std::vector<double> all;
    Run worst;
    Run r = BestRun(repeats, all, worst, [&] { return TailOnce(v.file, fileSize, false, v.cont); });
    Report(v.name, r, v.target, v.targetText, MBs(static_cast<double>(fileSize), memchrSecs),
           MBs(static_cast<double>(fileSize), catSecs));
    Detail(r, worst, all);
    if (std::string(v.name) == "UTF-16LE") {
      std::printf("  %-10s %8.0f MB/s of UTF-8 text out\n", "", MBs(static_cast<double>(r.lineBytes), r.secs));
    }
    if (r.err || (!r.stalled && r.consumed != fileSize)) {
      std::printf("    consumed %lld of %lld bytes\n", static_cast<long long>(r.consumed),
                  static_cast<long long>(fileSize));
      ok = false;
    }
    if (lines == 0) std::printf("    (no lines in %s)\n", v.file.c_str());
  }

  // gzip: decompressed bytes per second, against inflating the same file.
  {
    const std::string gzPath = dir + "/lf.log.gz";
    int64_t gzSize = static_cast<int64_t>(std::filesystem::file_size(gzPath));
    std::string gz(static_cast<size_t>(gzSize), '\0');
    {
      sourceutil::File f = *sourceutil::OpenFile(gzPath);
      size_t got = 0;
      while (got < gz.size()) {
        auto n = f.Read(std::span<char>(gz.data() + got, gz.size() - got));
        if (!n || *n == 0) break;
        got += *n;
      }
    }
    size_t plain = 0;
    double inflateSecs = Best(repeats, [&] { plain = Inflate(gz); });
    double catSecs = Best(repeats, [&] { ReadLoop(gzPath); });
    size_t fromReader = 0;
    double readerSecs = Best(repeats, [&] { fromReader = ReaderAlone(gzPath); });
    gz.clear();
    gz.shrink_to_fit();
    std::vector<double> all;
    Run worst;
    Run r = BestRun(repeats, all, worst, [&] { return TailOnce(gzPath, gzSize, true, nullptr); });
    // Line bytes exclude the line endings; count them back for the
    // decompressed total.
    double bytes = static_cast<double>(r.lineBytes + r.events);
    double mbs = MBs(bytes, r.secs);
    double ref = MBs(static_cast<double>(plain), inflateSecs);
    std::printf("  %-10s %8.0f MB/s  (%lld events, %.3f s)   inflate %5.0f MB/s   cat %6.0f MB/s   "
                "%.0f%% of inflate, target >= 80%% %s\n",
                "gzip", mbs, static_cast<long long>(r.events), r.secs, ref,
                MBs(static_cast<double>(gzSize), catSecs), ref > 0 ? 100 * mbs / ref : 0,
                mbs >= 0.8 * ref ? "met" : "MISSED");
    std::printf("  %-10s (decompressed bytes per second)\n", "");
    Detail(r, worst, all);
    std::printf("  %-10s the tailer's gzip reader alone: %.0f MB/s (%.3f s); scanning and batching: %.3f s\n", "",
                MBs(static_cast<double>(fromReader), readerSecs), readerSecs, r.secs - readerSecs);
    if (r.err) std::printf("    tailer ended with: %s\n", r.err.Message().c_str());
    if (r.err || static_cast<size_t>(bytes) != plain) {
      std::printf("    read %.0f of %zu decompressed bytes\n", bytes, plain);
      ok = false;
    }
  }

  std::filesystem::remove_all(dir);
  return ok ? 0 : 1;
}
