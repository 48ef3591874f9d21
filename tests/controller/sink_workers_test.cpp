#include "controller/sink_workers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "controller/factories.h"
#include "domain/undelivered.h"
#include "metrics/metrics.h"
#include "pivralog/recording_writer.h"
#include "rt/mailbox.h"
#include "rt/test_util.h"
#include "support/numbered_batch.h"

namespace pivra::controller {
namespace {

using namespace std::chrono_literals;
using rt::testing::Eventually;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// What the fakes saw, shared by the test and the worker threads.
struct Recorder {
  std::mutex mu;
  std::vector<int> acks;                      // unit ids, in ACK order
  std::vector<std::vector<int64_t>> groups;   // sizes of each Receive's event batches
  std::atomic<int> liveBatches{0};            // event batches not yet released
  std::atomic<int> gets{0};                   // Consumer::Get calls
  std::atomic<int> consumers{0};              // Queue::Consumer calls
  std::atomic<int> newWorkers{0};             // LogSinkManager::NewWorker calls
  std::atomic<int> factoryCalls{0};

  std::vector<int> Acks() {
    std::lock_guard lk(mu);
    return acks;
  }
  std::vector<std::vector<int64_t>> Groups() {
    std::lock_guard lk(mu);
    return groups;
  }
  // Forgets the gets, groups and acknowledgements of an earlier case.
  void Reset() {
    gets = 0;
    std::lock_guard lk(mu);
    groups.clear();
    acks.clear();
  }
};

class fakeEventBatch final : public domain::EventBatch {
 public:
  fakeEventBatch(Recorder& r, int64_t size, rt::Time collectedAt) : r_(r), size_(size), collectedAt_(collectedAt) {
    r_.liveBatches++;
  }
  ~fakeEventBatch() override { r_.liveBatches--; }
  domain::Event Event(int64_t i) const override { domain::IndexOutOfRange("fake", i, 0); }
  domain::EventBatchInfo Info() const override { return {0, collectedAt_}; }
  int64_t Count() const override { return 0; }
  int64_t ByteSize() const override { return size_; }

 private:
  Recorder& r_;
  int64_t size_;
  rt::Time collectedAt_;
};

class fakeUnit final : public interfaces::Batch {
 public:
  fakeUnit(Recorder& r, int id, std::vector<domain::EventBatchPtr> batches)
      : r_(r), id_(id), batches_(std::move(batches)) {}
  std::vector<domain::EventBatchPtr>& Batches() override { return batches_; }
  void ACK() override {
    std::lock_guard lk(r_.mu);
    r_.acks.push_back(id_);
  }

 private:
  Recorder& r_;
  int id_;
  std::vector<domain::EventBatchPtr> batches_;
};

using Units = rt::Mailbox<std::unique_ptr<interfaces::Batch>>;

class fakeConsumer final : public interfaces::Consumer {
 public:
  fakeConsumer(Recorder& r, std::shared_ptr<Units> units) : r_(r), units_(std::move(units)) {}
  std::unique_ptr<interfaces::Batch> Get(const rt::Context& ctx) override {
    r_.gets++;
    auto u = units_->Receive(ctx);
    return u ? std::move(*u) : nullptr;
  }

 private:
  Recorder& r_;
  std::shared_ptr<Units> units_;
};

class fakeQueue final : public interfaces::Queue {
 public:
  fakeQueue(Recorder& r, int64_t maxBatchSize) : r_(r), limits_{maxBatchSize, 0} {}
  const std::string& ID() const override { return id_; }
  domain::UpstreamLimits Limits() const override { return limits_; }
  int64_t GetFreespace() const override { return 0; }
  bool DiscardsOnFull() const override { return false; }
  bool Durable() const override { return durable; }
  std::shared_ptr<interfaces::Producer> Producer() override { return nullptr; }
  std::shared_ptr<interfaces::Consumer> Consumer() override {
    r_.consumers++;
    return std::make_shared<fakeConsumer>(r_, units);
  }

  std::shared_ptr<Units> units = std::make_shared<Units>();
  bool durable = false;

 private:
  Recorder& r_;
  std::string id_ = "main";
  domain::UpstreamLimits limits_;
};

// How the sink answers: each Receive uses up one permit, waiting for one (or
// for the end of its context) while there is none, then returns what
// `result` gives.
struct SinkScript {
  std::mutex mu;
  std::condition_variable_any cv;
  int permits = 1'000'000;
  // An abandoned delivery says that none of it can have arrived.
  std::atomic<bool> unsent{false};
  std::function<Error(const rt::Context&)> result = [](const rt::Context&) { return Error(); };

  void Grant(int n) {
    std::lock_guard lk(mu);
    permits += n;
    cv.notify_all();
  }
  void SetResult(std::function<Error(const rt::Context&)> r) {
    std::lock_guard lk(mu);
    result = std::move(r);
  }
};

class fakeSink final : public interfaces::LogSink {
 public:
  fakeSink(Recorder& r, std::shared_ptr<SinkScript> s) : r_(r), s_(std::move(s)) {}
  Error Receive(const rt::Context& ctx, std::span<const domain::EventBatchPtr> batches) override {
    std::vector<int64_t> sizes;
    for (const auto& b : batches) sizes.push_back(b->ByteSize());
    {
      std::lock_guard lk(r_.mu);
      r_.groups.push_back(sizes);
    }
    std::unique_lock lk(s_->mu);
    s_->cv.wait(lk, ctx.StopToken(), [&] { return s_->permits > 0; });
    if (ctx.Done()) {
      Error err = Wrap(ctx.Err(), "could not send");
      return s_->unsent ? WrapNotSent(err) : err;
    }
    s_->permits--;
    return s_->result(ctx);
  }

 private:
  Recorder& r_;
  std::shared_ptr<SinkScript> s_;
};

class fakeManager final : public interfaces::LogSinkManager {
 public:
  fakeManager(Recorder& r, std::shared_ptr<SinkScript> s) : r_(r), s_(std::move(s)) {}
  Error NewWorker(std::unique_ptr<interfaces::LogSink>& out) override {
    if (++r_.newWorkers == failOnCall) return failure;
    out = std::make_unique<fakeSink>(r_, s_);
    return Error();
  }
  int failOnCall = 0;
  Error failure;

 private:
  Recorder& r_;
  std::shared_ptr<SinkScript> s_;
};

class SinkWorkersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterSinkFactory("hec", [this](const rt::Context&, const std::string& name, const config::Sink&,
                                      const SinkFactoryOptions&) -> SinkManagerResult {
      rec.factoryCalls++;
      EXPECT_EQ(name, "main");
      return manager;
    });
    std::tie(ctx, cancel) = rt::WithCancel(metrics::WithRegistry(rt::WithClock(rt::Context(), clock), registry));
  }
  void TearDown() override {
    cancel();
    UnregisterSinkFactory("hec");
  }

  // `workersCtx` (default: the fixture's) is the context whose end stops
  // the workers at once.
  Error Setup(rt::TaskGroup& group, int64_t workers, int64_t maxBatchSize,
              const config::Sink& sink = config::Sink(config::SinkHec{}), const rt::Context* workersCtx = nullptr,
              bool durable = false) {
    queue = std::make_shared<fakeQueue>(rec, maxBatchSize);
    queue->durable = durable;
    SetupSinkOptions opts{.workers = workers, .limits = {maxBatchSize, 0}, .logger = logger};
    return setupSinks(workersCtx ? *workersCtx : ctx, group, "main", sink, queue, std::move(opts));
  }

  // A queue batch `id` of event batches of the given sizes, collected at
  // `collectedAt` (the zero time: none).
  void Push(int id, std::vector<int64_t> sizes, rt::Time collectedAt = rt::Time{}) {
    std::vector<domain::EventBatchPtr> batches;
    for (int64_t s : sizes) batches.push_back(std::make_unique<fakeEventBatch>(rec, s, collectedAt));
    ASSERT_TRUE(queue->units->Send(ctx, std::make_unique<fakeUnit>(rec, id, std::move(batches))));
  }

  template <class M>
  std::shared_ptr<M> Metric(std::string_view name) {
    return std::dynamic_pointer_cast<M>(registry->Get(name));
  }

  std::vector<std::string> Lines() { return writer->Texts(); }

  Recorder rec;
  std::shared_ptr<SinkScript> script = std::make_shared<SinkScript>();
  std::shared_ptr<fakeManager> manager = std::make_shared<fakeManager>(rec, script);
  std::shared_ptr<fakeQueue> queue;
  std::shared_ptr<rt::FakeClock> clock = std::make_shared<rt::FakeClock>();
  std::shared_ptr<metrics::Registry> registry = metrics::NewRegistry();
  std::shared_ptr<pivralog::RecordingWriter> writer = std::make_shared<pivralog::RecordingWriter>();
  pivralog::Logger logger{writer, pivralog::Level::Debug};
  rt::Context ctx;
  rt::CancelFunc cancel;
};

// Each case: the queue batches (event batch sizes) that arrive while the
// sink is busy with a first one, the Get calls after which the worker can go
// no further until the sink is free, and the groups the sink then receives.
// The sink takes one group at a time, so that each is complete when the
// sink gets it whatever the timing.
struct GroupingCase {
  const char* name;
  int64_t maxBatchSize;
  std::vector<std::vector<int64_t>> units;
  int getsAtRest;
  std::vector<std::vector<int64_t>> groups;
};

TEST_F(SinkWorkersTest, GroupsQueueBatchesUpToTheMaximum) {
  const GroupingCase cases[] = {
      // The third would exceed the maximum: it waits in the overflow list,
      // reading pauses, and it starts the next group. A queue batch counts
      // all its event batches.
      {"overflow starts the next group",
       1'000'000,
       {{400'000}, {200'000, 200'000}, {400'000}, {100}},
       5,
       {{400'000, 200'000, 200'000}, {400'000, 100}}},
      // Alone above the maximum: delivered alone; the next one is read but
      // not taken while the group is full.
      {"large batch alone", 1'000'000, {{3'000'000}, {100}}, 3, {{3'000'000}, {100}}},
      // Reaching the maximum exactly is allowed.
      {"exactly full", 1'000'000, {{600'000}, {400'000}, {1}}, 4, {{600'000, 400'000}, {1}}},
  };
  for (const GroupingCase& c : cases) {
    SCOPED_TRACE(c.name);
    rec.Reset();
    script->permits = 0;
    auto [gctx, gcancel] = rt::WithCancel(ctx);
    {
      rt::TaskGroup group(gctx);
      ASSERT_FALSE(Setup(group, 1, c.maxBatchSize));
      Push(0, {1});
      ASSERT_TRUE(Eventually([&] { return rec.Groups().size() == 1; }));
      for (size_t i = 0; i < c.units.size(); i++) Push(static_cast<int>(i + 1), c.units[i]);
      ASSERT_TRUE(Eventually([&] { return rec.gets == c.getsAtRest; }));
      // The first group goes; the worker then takes every batch left (it
      // calls Get once more) while the sink holds on to that group.
      script->Grant(1);
      const int pushed = static_cast<int>(c.units.size()) + 1;
      ASSERT_TRUE(Eventually([&] { return rec.Groups().size() == 2 && rec.gets == pushed + 1; }));
      script->Grant(1'000'000);
      ASSERT_TRUE(Eventually([&] { return rec.Acks().size() == c.units.size() + 1; }));

      auto groups = rec.Groups();
      groups.erase(groups.begin());
      EXPECT_EQ(groups, c.groups);
      std::vector<int> order;
      for (size_t i = 0; i <= c.units.size(); i++) order.push_back(static_cast<int>(i));
      EXPECT_EQ(rec.Acks(), order);
      EXPECT_EQ(rec.liveBatches, 0);
      gcancel();
      EXPECT_FALSE(group.Wait());
    }
  }
}

TEST_F(SinkWorkersTest, MeasuresOnlySuccessfulDeliveries) {
  rt::TaskGroup group(ctx);
  ASSERT_FALSE(Setup(group, 1, 1'000'000));
  auto sent = Metric<metrics::Meter>("sent_bytes");
  auto latency = Metric<metrics::Histogram>("ingest_latency");
  ASSERT_TRUE(sent && latency);

  // Only the batch that carries a collection time gives a sample.
  Push(0, {1000}, clock->Now() - 250ms);
  Push(1, {500});
  ASSERT_TRUE(Eventually([&] { return rec.Acks().size() == 2; }));
  EXPECT_EQ(sent->Count(), 1500);
  EXPECT_THAT(latency->Snapshot().Values(), ElementsAre(250));

  // A failed delivery is dropped: acknowledged, released, not measured.
  const Error boom = Error::New("boom");
  script->SetResult([&](const rt::Context&) { return boom; });
  Push(2, {700}, clock->Now() - 10ms);
  ASSERT_TRUE(Eventually([&] { return rec.Acks().size() == 3; }));
  EXPECT_EQ(sent->Count(), 1500);
  EXPECT_EQ(latency->Count(), 1);
  EXPECT_EQ(rec.liveBatches, 0);
  EXPECT_EQ(rec.Acks(), (std::vector<int>{0, 1, 2}));

  bool failed = false;
  bool sending = false;
  for (const std::string& l : Lines()) {
    if (l.find("Failed sink receive.") != std::string::npos) {
      failed = true;
      EXPECT_THAT(l, HasSubstr(R"("error":"boom")"));
      EXPECT_THAT(l, HasSubstr(R"("workerID":0)"));
    }
    if (l.find("Sending 1 batches on worker 0") != std::string::npos) sending = true;
  }
  EXPECT_TRUE(failed);
  EXPECT_TRUE(sending);
}

TEST_F(SinkWorkersTest, AbandonedDeliveryIsReleasedWithoutAck) {
  struct Case {
    const char* name;
    // Else the sink reports a cancellation on its own.
    bool cancelGeneration;  // the group winds down, then the workers' context ends
    const char* wantErr;    // of the task group; "" for none
  };
  const Case cases[] = {
      {"generation ends and its grace passes during the delivery", true, ""},
      {"sink gives up while the worker runs", false, "sink sender stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script->permits = c.cancelGeneration ? 0 : 1;
    script->SetResult([](const rt::Context&) { return Wrap(rt::ErrCanceled, "could not send"); });
    auto [gctx, gcancel] = rt::WithCancel(ctx);
    auto [wctx, wcancel] = rt::WithCancel(ctx);
    rt::TaskGroup group(gctx);
    ASSERT_FALSE(Setup(group, 1, 1'000'000, config::Sink(config::SinkHec{}), &wctx));
    Push(0, {100, 200});
    ASSERT_TRUE(Eventually([&] { return rec.Groups().size() == 1; }));
    if (c.cancelGeneration) {
      gcancel();
      // Winding down, the worker waits for its delivery...
      ASSERT_TRUE(rt::testing::EventuallyWaiting("sink main worker 0", "sink worker grouping"));
      ASSERT_TRUE(rt::testing::FindTask("sink main worker 0"));
      // ...until its time is up.
      wcancel();
    }
    // Fails here, rather than hanging in Wait, when the worker runs on.
    ASSERT_TRUE(Eventually([] { return !rt::testing::FindTask("sink main worker 0"); }));
    Error err = group.Wait();
    EXPECT_EQ(err ? err.Message() : "", c.wantErr);
    EXPECT_TRUE(rec.Acks().empty());
    EXPECT_EQ(rec.liveBatches, 0);
    std::lock_guard lk(rec.mu);
    rec.groups.clear();
  }
}

// A generation that ends lets its workers finish, and they take nothing
// more from the queue. With a memory queue, what they took (the group in
// delivery, the group being gathered and the overflow) is delivered and
// acknowledged, as nothing would send it again. With a durable queue only
// the delivery in flight is finished: a further one could outlive the grace
// after the receiver took it, and the queue would send it a second time; the
// groups held go back unacknowledged, for the queue to send again.
TEST_F(SinkWorkersTest, WindingDownFinishesWhatTheQueueCannotSendAgainAndTakesNoMore) {
  struct Case {
    const char* name;
    bool durable;
    std::vector<std::vector<int64_t>> groups;
    std::vector<int> acks;
  };
  const Case cases[] = {
      {"memory queue", false, {{100}, {600}, {600}}, {0, 1, 2}},
      {"durable queue", true, {{100}}, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rec.Reset();
    script->permits = 0;
    auto [gctx, gcancel] = rt::WithCancel(ctx);
    rt::TaskGroup group(gctx);
    ASSERT_FALSE(Setup(group, 1, 1000, config::Sink(config::SinkHec{}), nullptr, c.durable));
    Push(0, {100});
    ASSERT_TRUE(Eventually([&] { return rec.Groups().size() == 1; }));
    // The next group and its overflow; reading then pauses with a Get waiting.
    Push(1, {600});
    Push(2, {600});
    ASSERT_TRUE(Eventually([&] { return rec.gets == 4; }));

    gcancel();
    ASSERT_TRUE(Eventually([] { return !rt::testing::FindTask("sink main worker 0 read"); }));
    Push(3, {10});
    script->Grant(1'000'000);
    EXPECT_FALSE(group.Wait());
    EXPECT_EQ(rec.Groups(), c.groups);
    EXPECT_EQ(rec.Acks(), c.acks);
    EXPECT_EQ(rec.gets, 4);
    EXPECT_EQ(rec.liveBatches, 1);
    auto left = queue->units->TryReceive();
    ASSERT_TRUE(left.has_value()) << "a batch taken from the queue after the wind-down began";
    ASSERT_EQ((*left)->Batches().size(), 1u);
    EXPECT_EQ((*left)->Batches()[0]->ByteSize(), 10);
  }
}

// With a queue that keeps nothing, the worker tells each batch's stream how
// its delivery ended, as the queue acknowledges only in order: one that
// succeeded counts no more, though unacknowledged; one abandoned in flight
// may have arrived, unless the sink says that none of it can have (it was
// refused, or never left); what the worker held without handing it to the
// sink stays outstanding. A durable queue's worker tells nothing: the queue
// sends again what it did not acknowledge.
TEST_F(SinkWorkersTest, TellsTheSourcesHowEachDeliveryEnded) {
  struct Case {
    const char* name;
    bool durable;
    bool unsent;
    int64_t outstanding;
    int64_t unconfirmed;
  };
  const Case cases[] = {
      {"memory queue", false, false, 4, 2},
      {"memory queue, abandoned before anything left", false, true, 6, 0},
      {"durable queue", true, false, 7, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rec.Reset();
    script->unsent = c.unsent;
    auto account = std::make_shared<domain::UndeliveredEvents>();
    auto stream = account->NewStream();
    // A queue batch of `events` one-event batches, published through the
    // stream; their acknowledgements never come.
    auto push = [&](int id, int events) {
      std::vector<domain::EventBatchPtr> batches;
      for (int i = 0; i < events; i++) {
        batches.push_back(stream->TrackBatch(std::make_unique<testing::NumberedBatch>(i, nullptr), nullptr).first);
      }
      return queue->units->Send(ctx, std::make_unique<fakeUnit>(rec, id, std::move(batches)));
    };
    script->permits = 1;
    auto [gctx, gcancel] = rt::WithCancel(ctx);
    auto [wctx, wcancel] = rt::WithCancel(ctx);
    rt::TaskGroup group(gctx);
    ASSERT_FALSE(Setup(group, 1, 1000, config::Sink(config::SinkHec{}), &wctx, c.durable));
    ASSERT_TRUE(push(0, 1));
    ASSERT_TRUE(Eventually([&] { return rec.Acks().size() == 1; }));
    ASSERT_TRUE(push(1, 2));
    ASSERT_TRUE(Eventually([&] { return rec.Groups().size() == 2; }));
    ASSERT_TRUE(push(2, 4));
    ASSERT_TRUE(Eventually([&] { return rec.gets == 4; }));

    gcancel();
    ASSERT_TRUE(rt::testing::EventuallyWaiting("sink main worker 0", "sink worker grouping"));
    wcancel();
    ASSERT_TRUE(Eventually([] { return !rt::testing::FindTask("sink main worker 0"); }));
    EXPECT_FALSE(group.Wait());
    EXPECT_EQ(rec.Groups().size(), 2u);
    EXPECT_EQ(account->Count(), c.outstanding);
    EXPECT_EQ(account->Unconfirmed(), c.unconfirmed);
  }
}

// A sink that split a group says how each part ended, and with a queue that
// keeps nothing the worker tells each batch's stream for its own events,
// also when a part ends inside a batch: a part delivered counts no more, one
// abandoned after it left may have arrived, one abandoned before it left or
// refused for good stays outstanding. A group not abandoned is acknowledged,
// and the error line counts only the events given up.
TEST_F(SinkWorkersTest, EachPartOfASplitDeliveryCountsForItsOwnEvents) {
  const Error refused = Error::New("400 Bad Request");
  const Error canceled = Wrap(rt::ErrCanceled, "could not send");
  using Part = interfaces::PartsError::Part;
  auto parts = [](const Error& whole, std::vector<Part> p) {
    return Error(std::make_shared<interfaces::PartsError>(whole, std::move(p)));
  };
  const struct {
    const char* name;
    Error result;  // for one queue batch of two event batches, of 3 and 2 events
    int64_t outstanding;  // before any acknowledgement
    int64_t unconfirmed;
    long givenUp;  // the error line's count; -1 for no line
  } cases[] = {
      {"first part taken, the rest abandoned before it left",
       parts(WrapNotSent(canceled), {{2, Error()}, {3, WrapNotSent(canceled)}}), 3, 0, -1},
      {"first part taken, the rest abandoned after it left", parts(canceled, {{2, Error()}, {3, canceled}}), 0, 3,
       -1},
      {"first part refused for good, the rest taken", parts(refused, {{2, refused}, {3, Error()}}), 2, 0, 2},
      {"first part refused for good, the rest abandoned after it left",
       parts(canceled, {{2, refused}, {3, canceled}}), 2, 3, -1},
      {"refused whole", refused, 5, 0, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec.Reset();
    const size_t linesBefore = Lines().size();
    auto account = std::make_shared<domain::UndeliveredEvents>();
    auto stream = account->NewStream();
    std::vector<domain::EventBatchPtr> batches;
    for (int events : {3, 2}) {
      domain::MultiEventBatchBuilder b;
      for (int i = 0; i < events; i++) b.AppendLine("line", nullptr);
      batches.push_back(stream->TrackBatch(b.Result(), nullptr).first);
    }
    script->SetResult([&](const rt::Context&) { return c.result; });
    auto [gctx, gcancel] = rt::WithCancel(ctx);
    rt::TaskGroup group(gctx);
    ASSERT_FALSE(Setup(group, 1, 1000));
    ASSERT_TRUE(queue->units->Send(ctx, std::make_unique<fakeUnit>(rec, 0, std::move(batches))));
    // An abandoned delivery ends the worker (its context lives on).
    ASSERT_TRUE(Eventually([&] { return rec.Groups().size() == 1; }));
    ASSERT_TRUE(Eventually([&] { return !rec.Acks().empty() || !rt::testing::FindTask("sink main worker 0"); }));
    gcancel();
    group.Wait();
    EXPECT_EQ(rec.Acks().size(), c.givenUp >= 0 ? 1u : 0u);
    // The fake queue runs no callbacks: what the worker gave up counts until
    // the acknowledgement, and the rest as the worker told the stream.
    EXPECT_EQ(account->Count(), c.outstanding);
    EXPECT_EQ(account->Unconfirmed(), c.unconfirmed);
    std::vector<std::string> failed;
    const std::vector<std::string> lines = Lines();
    for (size_t i = linesBefore; i < lines.size(); i++) {
      if (lines[i].find("Failed sink receive.") != std::string::npos) failed.push_back(lines[i]);
    }
    if (c.givenUp < 0) {
      EXPECT_THAT(failed, ::testing::IsEmpty());
    } else {
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_THAT(failed[0], HasSubstr(fmt::format(R"("count":{})", c.givenUp)));
    }
  }
}

// What a durable queue's worker abandons in flight is counted as sent again
// under the source each event's fields name, or under whom the set-up says
// it stands for in this queue (an internal source, for what it relayed).
TEST_F(SinkWorkersTest, CountsWhatIsSentAgainUnderTheSourcesThatPublishedIt) {
  const SourceID net{"net", "syslog"}, app{"app", "file"}, copyA{"copy-a", "internal"};
  const struct {
    const char* name;
    std::map<SourceID, SourceID> under;
    std::vector<SourceID> events;  // the sources each event's fields name
    std::map<SourceID, int64_t> sentAgain;
  } cases[] = {
      {"its own events", {{net, net}, {app, app}}, {net, app, net}, {{net, 2}, {app, 1}}},
      {"relayed beside a source's own", {{app, app}, {net, copyA}}, {net, app, net}, {{copyA, 2}, {app, 1}}},
      {"a source the set-up did not name", {{app, app}}, {net, app}, {{net, 1}, {app, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec.Reset();
    std::mutex mu;
    std::map<SourceID, int64_t> told;
    script->permits = 0;
    queue = std::make_shared<fakeQueue>(rec, 1000);
    queue->durable = true;
    auto [gctx, gcancel] = rt::WithCancel(ctx);
    auto [wctx, wcancel] = rt::WithCancel(ctx);
    rt::TaskGroup group(gctx);
    SetupSinkOptions opts{.workers = 1,
                          .limits = {1000, 0},
                          .logger = logger,
                          .sentAgain =
                              [&](const std::string& name, const std::string& type, int64_t n) {
                                std::lock_guard lk(mu);
                                told[{name, type}] += n;
                              },
                          .sentAgainUnder = c.under};
    ASSERT_FALSE(setupSinks(wctx, group, "main", config::Sink(config::SinkHec{}), queue, std::move(opts)));
    domain::MultiEventBatchBuilder events;
    std::vector<domain::FieldsPtr> fields;
    for (const auto& [name, type] : c.events) {
      fields.push_back(
          domain::NewFieldsBuilder().Add("@collect.source_name", name).Add("@collect.source_type", type).Result());
      events.AppendLine("line", fields.back());
    }
    std::vector<domain::EventBatchPtr> batches;
    batches.push_back(events.Result());
    ASSERT_TRUE(queue->units->Send(ctx, std::make_unique<fakeUnit>(rec, 0, std::move(batches))));
    ASSERT_TRUE(Eventually([&] { return rec.Groups().size() == 1; }));
    gcancel();
    wcancel();
    EXPECT_FALSE(group.Wait());
    std::lock_guard lk(mu);
    EXPECT_EQ(told, c.sentAgain);
  }
}

TEST_F(SinkWorkersTest, StoppedConsumerFailsTheWorker) {
  rt::TaskGroup group(ctx);
  ASSERT_FALSE(Setup(group, 1, 1'000'000));
  queue->units->Close();
  Error err = group.Wait();
  EXPECT_EQ(err.Message(), "queue consumer stopped");
  EXPECT_FALSE(ctx.Done());
}

TEST_F(SinkWorkersTest, StartsOneConsumerAndSinkPerWorker) {
  rt::TaskGroup group(ctx);
  ASSERT_FALSE(Setup(group, 4, 1'000'000));
  EXPECT_EQ(rec.consumers, 4);
  EXPECT_EQ(rec.newWorkers, 4);
  auto workers = Metric<metrics::Gauge>("workers");
  ASSERT_TRUE(workers);
  EXPECT_EQ(workers->Value(), 4);

  // Every worker reads, each with its own consumer.
  for (int i = 0; i < 8; i++) Push(i, {10});
  ASSERT_TRUE(Eventually([&] { return rec.Acks().size() == 8; }));
  EXPECT_EQ(Metric<metrics::Meter>("sent_bytes")->Count(), 80);
}

TEST_F(SinkWorkersTest, FailedSinkCreationFailsTheSetup) {
  // A worker that cannot be made: the error as it is; the workers made
  // before it run on.
  const Error full = Error::New("no more connections");
  manager->failOnCall = 3;
  manager->failure = full;
  rt::TaskGroup group(ctx);
  Error err = Setup(group, 4, 1'000'000);
  EXPECT_TRUE(err.Is(full));
  EXPECT_EQ(rec.consumers, 2);

  // A type without factory; the metrics are registered all the same.
  err = setupSinks(metrics::WithPrefixChildRegistry(ctx, "sinks", "other"), group, "other",
                   config::Sink(config::SinkTessary{}), queue, {.workers = 2, .limits = {1000, 0}});
  EXPECT_EQ(err.Message(), R"(unsupported sink type: "tessary")");
  auto workers = Metric<metrics::Gauge>("sinks/other/workers");
  ASSERT_TRUE(workers);
  EXPECT_EQ(workers->Value(), 2);
  EXPECT_TRUE(Metric<metrics::Meter>("sinks/other/sent_bytes"));
  EXPECT_TRUE(Metric<metrics::Histogram>("sinks/other/ingest_latency"));
}

TEST_F(SinkWorkersTest, RefusesSettingsThatWouldStallTheSink) {
  struct Case {
    int64_t workers;
    int64_t queueMax;
    int64_t sinkMax;
    const char* want;
  };
  const Case cases[] = {
      {0, 1000, 1000, R"(sink "main": workers must be at least 1, got 0)"},
      {-2, 1000, 1000, R"(sink "main": workers must be at least 1, got -2)"},
      {4, 0, 1000, R"(sink "main": maximum batch size must be positive, got 0)"},
      {4, -5, 1000, R"(sink "main": maximum batch size must be positive, got -5)"},
      {4, 1000, 0, R"(sink "main": maximum batch size must be positive, got 0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    rt::TaskGroup group(ctx);
    queue = std::make_shared<fakeQueue>(rec, c.queueMax);
    Error err = setupSinks(ctx, group, "main", config::Sink(config::SinkHec{}), queue,
                           {.workers = c.workers, .limits = {c.sinkMax, 0}, .logger = logger});
    EXPECT_EQ(err.Message(), c.want);
  }
  EXPECT_EQ(rec.factoryCalls, 0);
  EXPECT_EQ(rec.consumers, 0);
}

}  // namespace
}  // namespace pivra::controller
