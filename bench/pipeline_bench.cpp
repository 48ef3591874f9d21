// Throughput of the pipeline core: 8 pull sources of 200-byte lines, each
// on its own pipeline of the controller, feed one memory queue through its
// scheduler; 4 sink workers deliver to a sink that reads every event and
// drops it. Beside it, in the same run: memcpy of the same line bytes on one
// thread, the yardstick for this machine.
//
// The process tunes the allocator as the agent does (rt/alloc.h); without
// that, page faults of freed and re-faulted batch memory dominate.
//
// The figures are the line bytes and events that reached the sink in the
// measuring window (after a warm-up), per second of wall time.
//
//   pipeline_bench [seconds]   (default 3)
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "controller/controller.h"
#include "controller/factories.h"
#include "controller/sink_workers.h"
#include "domain/batches.h"
#include "domain/event.h"
#include "domain/fields.h"
#include "interfaces/interfaces.h"
#include "queue/memqueue/memqueue.h"
#include "rt/alloc.h"
#include "rt/context.h"
#include "rt/mailbox.h"
#include "rt/task_group.h"

namespace {

using namespace pivra;
using Clock = std::chrono::steady_clock;

constexpr int kSources = 8;
constexpr int kWorkers = 4;
constexpr size_t kLineBytes = 200;
constexpr int64_t kMaxBatchSize = 16 << 20;  // the settings' default
constexpr int64_t kQueueMB = 1024;           // the memory queue's default
// What each source claims to hold: it never runs dry.
constexpr int64_t kHeld = int64_t{1} << 40;

// 4096 different 200-byte lines, back to back.
std::string MakeLines() {
  std::string s;
  s.reserve(4096 * kLineBytes);
  for (int i = 0; i < 4096; i++) {
    std::string line = fmt::format("2026-12-14T16:39:14.{:06d}Z web-{:02d} nginx[{}]: GET /api/v1/items/{} 200 ",
                                   i * 37 % 1000000, i % 17, 1000 + i, i * 7919);
    line.resize(kLineBytes, 'x');
    s += line;
  }
  return s;
}

// A pull source whose task answers each request with one batch that fills
// the budget with lines, as a file tailer does from its read buffer.
class LineSource final : public interfaces::LogSource {
 public:
  LineSource(const std::string& lines, domain::FieldsPtr fields) : lines_(lines), fields_(std::move(fields)) {}

  void Produce(int64_t budget, std::shared_ptr<interfaces::ProduceHandle> handle) override {
    requests_.TrySend(Request{budget, std::move(handle)});
  }

  Error Run(const rt::Context& ctx, interfaces::LogSourceNotifier& notifier) override {
    notifier.DataAvailable(ctx, kHeld);
    const size_t n = lines_.size() / kLineBytes;
    size_t next = 0;
    while (auto r = requests_.Receive(ctx)) {
      domain::MultiEventBatchBuilderWithLimits b({r->budget, 0});
      while (b.AppendLine(std::string_view(lines_).substr(next * kLineBytes, kLineBytes), fields_)) {
        next = next + 1 == n ? 0 : next + 1;
      }
      if (!r->handle->Submit(ctx, domain::SingleBatch(b.Result(), "0", nullptr), kHeld)) break;
    }
    return {};
  }

 private:
  struct Request {
    int64_t budget;
    std::shared_ptr<interfaces::ProduceHandle> handle;
  };
  const std::string& lines_;
  domain::FieldsPtr fields_;
  rt::Mailbox<Request> requests_;
};

std::atomic<uint64_t> gLineBytes{0};
std::atomic<uint64_t> gEvents{0};
std::atomic<uint64_t> gTouched{0};

// Reads every event (its line and its fields) and drops it.
class NullSink final : public interfaces::LogSink {
 public:
  Error Receive(const rt::Context&, std::span<const domain::EventBatchPtr> batches) override {
    uint64_t bytes = 0, events = 0, touched = 0;
    for (const auto& b : batches) {
      const int64_t count = b->Count();
      for (int64_t i = 0; i < count; i++) {
        domain::Event e = b->Event(i);
        bytes += e.line.size();
        touched += static_cast<unsigned char>(e.line.front()) + static_cast<unsigned char>(e.line.back()) +
                   static_cast<uint64_t>(domain::Size(e.fields));
      }
      events += static_cast<uint64_t>(count);
    }
    gLineBytes.fetch_add(bytes, std::memory_order_relaxed);
    gEvents.fetch_add(events, std::memory_order_relaxed);
    gTouched.fetch_add(touched, std::memory_order_relaxed);
    return {};
  }
};

class NullSinkManager final : public interfaces::LogSinkManager {
 public:
  Error NewWorker(std::unique_ptr<interfaces::LogSink>& out) override {
    out = std::make_unique<NullSink>();
    return {};
  }
};

struct Figures {
  double bytesPerSec;
  double eventsPerSec;
};

Figures RunPipeline(double seconds) {
  const std::string lines = MakeLines();
  controller::RegisterSinkFactory(
      "hec", [](const rt::Context&, const std::string&, const config::Sink&, const controller::SinkFactoryOptions&) {
        return controller::SinkManagerResult(std::make_shared<NullSinkManager>());
      });

  auto [ctx, cancel] = rt::WithCancel(rt::Context::Background());
  auto ctl = controller::NewPipelineController({});
  std::thread loop([&, ctx = ctx] { (void)ctl->Run(ctx); });

  rt::TaskGroup group(ctx);
  auto queue = memqueue::NewQueue(group.Context(), "main", 1000, kQueueMB, "pause",
                                  memqueue::Options{.limits = {kMaxBatchSize, 0}});
  Error err = controller::setupSinks(group.Context(), group, "main", config::Sink(config::SinkHec{}), queue,
                                     {.workers = kWorkers, .limits = {kMaxBatchSize, 0}});
  if (err) {
    std::fprintf(stderr, "could not set up the sink: %s\n", err.Message().c_str());
    std::exit(1);
  }
  for (int i = 0; i < kSources; i++) {
    std::string name = fmt::format("src{}", i);
    auto fields = domain::Extend(ctl->HostFields())
                      .Add("@collect.source_name", name)
                      .Add("@collect.source_type", "file")
                      .Result();
    ctl->SubmitPipeline(group.Context(),
                        controller::Pipeline{"file", name, "", std::make_shared<LineSource>(lines, fields), nullptr, queue},
                        nullptr);
  }

  // Warm up, then measure a window.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const uint64_t b0 = gLineBytes.load(), e0 = gEvents.load();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const uint64_t b1 = gLineBytes.load(), e1 = gEvents.load();
  const double dt = std::chrono::duration<double>(Clock::now() - t0).count();

  cancel();
  (void)group.Wait();
  ctl->Drain();
  loop.join();
  return {static_cast<double>(b1 - b0) / dt, static_cast<double>(e1 - e0) / dt};
}

// memcpy of `total` bytes of lines in 16 MiB pieces on one thread.
double MemcpyBytesPerSec(uint64_t total) {
  std::string src = MakeLines();
  while (src.size() < static_cast<size_t>(kMaxBatchSize)) src += src;
  src.resize(kMaxBatchSize);
  std::vector<char> dst(src.size());
  uint64_t done = 0;
  const auto t0 = Clock::now();
  while (done < total) {
    std::memcpy(dst.data(), src.data(), src.size());
    asm volatile("" : : "r"(dst.data()) : "memory");
    done += src.size();
  }
  const double dt = std::chrono::duration<double>(Clock::now() - t0).count();
  return static_cast<double>(done) / dt;
}

}  // namespace

int main(int argc, char** argv) {
  rt::TuneAllocator();  // as the agent does
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  Figures f = RunPipeline(seconds > 0 ? seconds : 3.0);
  const uint64_t total = static_cast<uint64_t>(f.bytesPerSec * (seconds > 0 ? seconds : 3.0));
  const double ref = MemcpyBytesPerSec(total > 0 ? total : uint64_t{1} << 30);
  std::printf("pipeline: %d sources -> scheduler -> memory queue -> %d workers -> null sink, %zu-byte lines\n",
              kSources, kWorkers, kLineBytes);
  std::printf("  pipeline   %6.2f GB/s  %6.2f M events/s\n", f.bytesPerSec / 1e9, f.eventsPerSec / 1e6);
  std::printf("  memcpy     %6.2f GB/s  (same bytes, one thread)\n", ref / 1e9);
  std::printf("  ratio      %6.2f of memcpy\n", f.bytesPerSec / ref);
  if (gTouched.load() == 0) std::printf("  (the sink read nothing)\n");
  return 0;
}
