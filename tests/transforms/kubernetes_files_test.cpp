// A file source tailing files named like container logs through the
// Kubernetes transform, with the fake API server behind it: every event
// carries its own pod's fields, and file names that would change the request
// are never requested.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "controller/controller.h"
#include "controller/factories.h"
#include "database/database.h"
#include "metrics/metrics.h"
#include "rt/task_group.h"
#include "rt/test_util.h"
#include "support/config_snippets.h"
#include "support/fake_kube.h"
#include "support/func_sink.h"
#include "support/tempdir.h"
#include "support/test_ca.h"
#include "transforms/kubernetes/kubernetes.h"
#include "transforms/kubernetes_fixtures.h"

namespace pivra::kubernetes {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::testing::UnorderedElementsAre;
using testing::Fixed;
using testing::PodJSON;

// The fake server is started with this token and the client is given the same one, so the two must
// stay equal.
constexpr const char* kToken = "sa-token";

// Positions nobody reads back: each test starts from the files' beginnings.
class noCheckpoints final : public interfaces::Checkpointer {
 public:
  domain::Position Get(const domain::CheckpointKey&) override { return {}; }
  void Sync() override {}
  void Update(const domain::CheckpointKey&, const domain::Position&) override {}
};

// What the sink got: per line, the file and the pod fields it carried.
struct Delivered {
  // Guards byLine, which record() fills from the sink while the test body polls it.
  std::mutex mu;
  // Keyed by the line's text alone, so lines must differ across files; a line delivered twice
  // still counts once in Size().
  std::map<std::string, std::string> byLine;  // line -> "file|pod|namespace|container|node"

  size_t Size() {
    std::lock_guard lk(mu);
    return byLine.size();
  }
  // Returns a copy made under the lock, or nullopt while the line has not arrived, so a caller can
  // poll without holding mu.
  std::optional<std::string> Of(const std::string& line) {
    std::lock_guard lk(mu);
    auto it = byLine.find(line);
    if (it == byLine.end()) return std::nullopt;
    return it->second;
  }
};

// Records, per line, the file and the pod fields the event carried.
Error record(Delivered& d, std::span<const domain::EventBatchPtr> batches) {
  std::lock_guard lk(d.mu);
  for (const auto& b : batches) {
    for (int64_t i = 0; i < b->Count(); ++i) {
      const domain::Event e = b->Event(i);
      // Only the last path component is kept, so expected values do not depend on where the
      // temporary directory is.
      std::string v = fs::path(domain::Get(e.fields, "@collect.file").first).filename().string();
      for (const char* k : {"kubernetes.pod_name", "kubernetes.namespace", "kubernetes.container_name",
                            "kubernetes.node_name"}) {
        auto [value, found] = domain::Get(e.fields, k);
        // A field that is missing reads as "-", which keeps it apart from one that is present but
        // empty. A plain file gives "plain.log|-|-|-|-".
        v += "|" + (found ? std::string(value) : "-");
      }
      d.byLine[std::string(e.line)] = v;
    }
  }
  // An empty Error converts to false and stands for success.
  return {};
}

// Two lifetimes are at work here: the controller's loop runs from SetUp to TearDown, while a
// generation of pipelines is started by SetupGeneration and can be ended and replaced within one
// test.
class KubernetesFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = ::pivra::testing::TestCA::Create();
    ASSERT_TRUE(ca.has_value()) << ca.error().Message();
    ca_ = std::move(*ca);
    auto s = ::pivra::testing::FakeKube::Start(
        {.token = kToken, .certPEM = ca_->ServerCertPEM(), .keyPEM = ca_->ServerKeyPEM()});
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);

    auto db = database::Open((dir_.path() / "state.db").string(), false, pivralog::Logger());
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    database_ = std::move(*db);

    // The client gets its token, CA certificate, host and port as fixed values. The CA is the one
    // that issued the fake server's certificate, so the TLS connection can be verified.
    auto client = NewClient(Fixed(kToken), Fixed(ca_->CACertPEM()),
                            Fixed("127.0.0.1"),
                            Fixed(std::to_string(server_->Port())));
    ASSERT_TRUE(client.has_value());
    // Factories are registered by name outside the fixture, so TearDown has to remove them again.
    // Pipelines built later share this one client, which points at the fake server.
    controller::RegisterTransformFactory(
        "kubernetes", controller::transformFactoryTypeAssert<config::TransformKubernetes>(
                          [c = *client](const config::TransformKubernetes& r, const pivralog::Logger& l) {
                            return NewTransformWithClient(c, r, l);
                          }));
    // The lambda holds its own reference to the Delivered object, so a sink that outlives the test
    // body still writes to live memory.
    controller::RegisterSinkFactory("hec", [d = delivered_](const rt::Context&, const std::string&,
                                                            const config::Sink&, const controller::SinkFactoryOptions&)
                                               -> controller::SinkManagerResult {
      return std::make_shared<::pivra::testing::FuncSinkManager>(
          [d](const rt::Context&, std::span<const domain::EventBatchPtr> batches) { return record(*d, batches); });
    });
    // The identities store is passed as an aliasing shared_ptr: it points into the database and
    // shares its ownership, so the store cannot dangle while the controller holds it.
    controller_ = controller::NewPipelineController(
        {.checkpointer = std::make_shared<noCheckpoints>(),
         .dataDirectory = dir_.str(),
         .registry = registry_,
         .identitiesStore = std::shared_ptr<database::IdentitiesStore>(database_, &database_->IdentitiesStore())});
    auto [loopCtx, stop] = rt::WithCancel(metrics::WithRegistry(rt::Context::Background(), registry_));
    stopLoop_ = stop;
    // The async policy matters: a deferred task would not start until loop_.get(), which TearDown
    // calls only after stopping the loop.
    loop_ = std::async(std::launch::async, [this, loopCtx = loopCtx] { return controller_->Run(loopCtx); });
  }

  void TearDown() override {
    // The order is generation, controller, loop, database, so that users stop before what they
    // use. The null checks cover a SetUp that ended early at a failed assertion and a test that
    // started no generation.
    if (group_) {
      stopGen_();
      EXPECT_FALSE(group_->Wait());
    }
    if (controller_) {
      controller_->Drain();
      stopLoop_();
      // Blocks until Run has returned, hence the cancel just before it.
      EXPECT_FALSE(loop_.get());
    }
    if (database_) {
      EXPECT_FALSE(database_->Close());
    }
    controller::UnregisterTransformFactory("kubernetes");
    controller::UnregisterSinkFactory("hec");
  }

  // Writes `n` lines "file <tag> line <i>"; returns them.
  std::vector<std::string> WriteFile(const std::string& name, int tag, int n) {
    std::vector<std::string> lines;
    std::ofstream out(dir_.path() / name);
    for (int i = 0; i < n; ++i) {
      lines.push_back(fmt::format("file {} line {}", tag, i));
      out << lines.back() << "\n";
    }
    return lines;
  }

  // Starts a fresh set of pipelines over the files in dir_. An earlier generation must have been
  // cancelled and waited for first, because its context, cancel function and group are overwritten
  // here.
  Error SetupGeneration() {
    // The pattern also covers files created after the start, which the second test relies on for
    // its healthy pod.
    const config::Source source = config::testing::SourceFromYAML(
        "type: file\ninclude: [" + (dir_.path() / "*.log").string() + "]\nsink: main\ntransforms:\n  - type: kubernetes\n");
    // The "hec" factory registered in SetUp ignores this record, so the URL and token never reach
    // the sink that collects the lines.
    const config::Sink sink = config::testing::SinkFromYAML(
        "type: hec\nurl: https://127.0.0.1:9\ntoken: t\nqueue: {type: memory, flushTimeOutInMillisecond: 10}\n");
    rt::Context base = metrics::WithRegistry(rt::Context::Background(), registry_);
    std::tie(genCtx_, stopGen_) = rt::WithCancel(base);
    group_ = std::make_unique<rt::TaskGroup>(genCtx_);
    // The key "main" has to match the source's "sink: main".
    return controller_->SetupPipelines(genCtx_, *group_, {{"pods", source}}, {{"main", sink}},
                                       config::Settings{.maxEventSize = 1 << 20, .maxBatchSize = 16 << 20});
  }

  std::unique_ptr<::pivra::testing::TestCA> ca_;
  std::unique_ptr<::pivra::testing::FakeKube> server_;
  ::pivra::testing::TempDir dir_{"pivra-kube"};
  // Declared after dir_, so this handle is destroyed before the directory that holds its state.db.
  std::shared_ptr<database::Database> database_;
  std::shared_ptr<metrics::Registry> registry_ = metrics::NewRegistry();
  std::shared_ptr<Delivered> delivered_ = std::make_shared<Delivered>();
  std::unique_ptr<controller::PipelineController> controller_;
  rt::CancelFunc stopLoop_;
  // A future from std::async blocks in its destructor until the task ends, so stopLoop_ must be
  // called before the fixture goes away.
  std::future<Error> loop_;
  rt::Context genCtx_;
  rt::CancelFunc stopGen_;
  std::unique_ptr<rt::TaskGroup> group_;
};

TEST_F(KubernetesFilesTest, EveryEventCarriesItsPodAndHostileNamesAreNeverRequested) {
  // Pod, namespace, container and ID repeat the parts of the file names below:
  // "web-1_default_nginx-aaa111.log" splits into web-1, default, nginx and aaa111.
  server_->AddPod("default", "web-1", PodJSON("default", "web-1", "nginx", "aaa111"));
  server_->AddPod("storage", "db-0", PodJSON("storage", "db-0", "postgres", "bbb222"));
  struct File {
    std::string name;
    std::string want;  // the fields every line of the file carries
  };
  // The middle names have the shape of a container log, but their pod or namespace is not a DNS
  // name. The 64 n's are one over the 63 a namespace may have. The next name has a namespace of
  // 241 characters with a dot, and is 255 characters long in all, the usual limit for a file name
  // on Linux. "plain.log" does not have the shape at all.
  const std::vector<File> files = {
      {"web-1_default_nginx-aaa111.log", "|web-1|default|nginx|node-web-1"},
      {"db-0_storage_postgres-bbb222.log", "|db-0|storage|postgres|node-db-0"},
      {".._default_x-1.log", "|-|-|-|-"},
      {"%2F_default_x-2.log", "|-|-|-|-"},
      {"a%2Fb_default_x-3.log", "|-|-|-|-"},
      {"a?b_default_x-4.log", "|-|-|-|-"},
      {"a#b_default_x-5.log", "|-|-|-|-"},
      {"web-1_" + std::string(64, 'n') + "_x-6.log", "|-|-|-|-"},
      {"web-1_" + std::string(120, 'n') + "." + std::string(120, 'm') + "_x-7.log", "|-|-|-|-"},
      {"plain.log", "|-|-|-|-"},
  };
  std::map<std::string, std::string> want;
  for (size_t i = 0; i < files.size(); ++i) {
    // The file's index is its tag, so the ten files give 300 distinct lines and none hides another
    // in the map.
    for (const std::string& line : WriteFile(files[i].name, static_cast<int>(i), 30)) {
      want[line] = files[i].name + files[i].want;
    }
  }
  Error err = SetupGeneration();
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(rt::testing::Eventually([&] { return delivered_->Size() >= want.size(); }, 60s));
  {
    std::lock_guard lk(delivered_->mu);
    // Comparing whole maps also catches a line credited to the wrong file and any line nobody
    // wrote.
    EXPECT_EQ(delivered_->byLine, want);
  }
  std::vector<std::string> targets;
  for (const auto& r : server_->Requests()) targets.push_back(r.target);
  // The match is exact: one request per real pod although its file has 30 lines, and none for the
  // other eight files. Order is left open because the two look-ups are independent.
  EXPECT_THAT(targets, UnorderedElementsAre("/api/v1/namespaces/default/pods/web-1",
                                            "/api/v1/namespaces/storage/pods/db-0"));
}

// Pods the API fails (a 500 for each) or stalls on (its headers, then a
// byte a second) hold up no other pod: every line of every file arrives, the
// healthy pod's with its fields, theirs without; and once the API answers
// for one of them, its later lines carry its fields.
TEST_F(KubernetesFilesTest, FailingAndStalledPodsHoldUpNoOtherPod) {
  struct Case {
    const char* name;
    int pods;
    ::pivra::testing::KubeAnswer answer;
  };
  // The stalled body is over 200 bytes, so at a byte a second it cannot complete within the 30 s
  // the lines are given below.
  const Case cases[] = {
      {"failing", 120, {.status = 500, .body = "boom"}},
      {"stalled", 10, {.body = PodJSON("default", "x", "c", "00"), .delay = 1s, .trickle = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (group_) {  // the previous case's generation, files and lines
      stopGen_();
      ASSERT_FALSE(group_->Wait());
      group_.reset();
      for (const auto& e : fs::directory_iterator(dir_.path())) {
        if (e.path().extension() == ".log") fs::remove(e.path());
      }
      std::lock_guard lk(delivered_->mu);
      delivered_->byLine.clear();
    }
    std::map<std::string, std::string> want;
    for (int i = 0; i < c.pods; ++i) {
      const std::string pod = fmt::format("{}-{}", c.name, i);
      server_->SetAnswer("default", pod, c.answer);
      const std::string file = pod + "_default_c-0" + std::to_string(i) + ".log";
      // These lines are expected without fields, since a first batch goes on when its look-up
      // fails or takes too long. The failing case expects 240 such lines, the stalled one 20.
      for (const std::string& line : WriteFile(file, i, 2)) want[line] = file + "|-|-|-|-";
    }
    const std::string good = std::string(c.name) + "-good";
    server_->AddPod("default", good, PodJSON("default", good, "app", "abc"));
    Error err = SetupGeneration();
    ASSERT_FALSE(err) << err.Message();
    // Written once the others' look-ups are under way.
    std::this_thread::sleep_for(2s);
    const std::string goodFile = good + "_default_app-abc.log";
    // The "-" is a placeholder: whether the first lines already carry the fields depends on when
    // the look-up is answered, so either outcome is accepted.
    for (const std::string& line : WriteFile(goodFile, 1000, 2)) want[line] = "-";
    ASSERT_TRUE(rt::testing::Eventually([&] { return delivered_->Size() >= want.size(); }, 30s))
        << delivered_->Size() << " of " << want.size();
    {
      std::lock_guard lk(delivered_->mu);
      for (auto& [line, fields] : want) {
        // Taking over the delivered value lets the whole-map comparison below stay strict for the
        // other pods' lines.
        if (fields == "-") fields = delivered_->byLine[line];  // the good pod's first lines: checked below
      }
      EXPECT_EQ(delivered_->byLine, want);
    }

    // The API answers now: later lines carry the pods' fields.
    const std::string bad = std::string(c.name) + "-0";
    server_->ClearAnswer("default", bad);
    // Container "c" and ID "00" agree with the file name of pod 0, whose ID part is "0" followed
    // by the index.
    server_->AddPod("default", bad, PodJSON("default", bad, "c", "00"));
    // Appends a line a second to `file` until one arrives with `fields`.
    auto carries = [&](const std::string& file, int tag, const std::string& fields) {
      for (int i = 100; i < 160; ++i) {
        const std::string line = fmt::format("file {} line {}", tag, i);
        // The temporary stream closes at the end of the statement, so the line is in the file
        // before the polling starts.
        std::ofstream(dir_.path() / file, std::ios::app) << line << "\n";
        // A line that does not arrive at all fails at once; one that arrives without the fields
        // only leads to another try.
        if (!rt::testing::Eventually([&] { return delivered_->Of(line).has_value(); }, 10s)) return false;
        if (delivered_->Of(line) == file + fields) return true;
        std::this_thread::sleep_for(1s);
      }
      return false;
    };
    EXPECT_TRUE(carries(goodFile, 1000, "|" + good + "|default|app|node-" + good));
    EXPECT_TRUE(carries(bad + "_default_c-00.log", 0, "|" + bad + "|default|c|node-" + bad));
  }
}

}  // namespace
}  // namespace pivra::kubernetes
