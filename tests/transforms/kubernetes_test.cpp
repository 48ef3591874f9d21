// The Kubernetes transform without a server: file names, pod objects, field
// names and the per-stream look over a scripted client.
#include "transforms/kubernetes/kubernetes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "domain/event.h"
#include "domain/fields.h"
#include "domain/pipeline_state.h"
#include "rt/clock.h"
#include "rt/context.h"
#include "support/config_snippets.h"
#include "support/json_log.h"
#include "transforms/kubernetes/filename.h"
#include "transforms/kubernetes/lookups.h"
#include "x/duration.h"
#include "x/gofmt.h"

namespace pivra::kubernetes {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

TEST(FileName, PartsOfContainerLogNames) {
  struct Case {
    const char* name;
    std::optional<FileNameParts> want;
  };
  const Case cases[] = {
      {"nginx-7d9f_default_web-3f2a1b.log", FileNameParts{"nginx-7d9f", "default", "web", "3f2a1b"}},
      // The container name takes as much as it can.
      {"api_prod_side-car-2-AB12ef.log", FileNameParts{"api", "prod", "side-car-2", "AB12ef"}},
      {"a_b_c_d-0.log", FileNameParts{"a", "b", "c_d", "0"}},
      {"nginx-7d9f_default_web-3f2a1b.log.1", std::nullopt},
      {"nginx-7d9f_default_web-3f2a1b", std::nullopt},
      {"nginx-7d9f_web-3f2a1b.log", std::nullopt},
      {"nginx_default_web-xyz.log", std::nullopt},
      {"nginx_default_web3f2a1b.log", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = validFileName(c.name);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->PodName, c.want->PodName);
    EXPECT_EQ(got->Namespace, c.want->Namespace);
    EXPECT_EQ(got->ContainerName, c.want->ContainerName);
    EXPECT_EQ(got->ContainerID, c.want->ContainerID);
  }
}

TEST(FileName, OnlyDNSNamesMayGoIntoTheRequestPath) {
  const std::string l63(63, 'a'), l64(64, 'a');
  std::string s253 = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'b');
  struct Case {
    std::string s;
    bool label, subdomain;
  };
  const Case cases[] = {
      {"default", true, true},       {"kube-system", true, true}, {"a", true, true},
      {"0abc9", true, true},         {l63, true, true},           {l64, false, true},
      {"web.v2", false, true},       {s253, false, true},         {s253 + "b", false, false},
      {"", false, false},            {"..", false, false},        {"a..b", false, false},
      {".a", false, false},          {"a.", false, false},        {"-a", false, false},
      {"a-", false, false},          {"Nginx", false, false},     {"%2F", false, false},
      {"a%2Fb", false, false},       {"a?b", false, false},       {"a#b", false, false},
      {"a b", false, false},         {"a/b", false, false},       {"caf\xc3\xa9", false, false},
      {"a_b", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.s);
    EXPECT_EQ(IsDNS1123Label(c.s), c.label);
    EXPECT_EQ(IsDNS1123Subdomain(c.s), c.subdomain);
  }
}

constexpr const char* kPod = R"({
  "kind": "Pod",
  "metadata": {"name": "nginx-7d9f", "namespace": "default", "uid": "u-1",
               "labels": {"app": "web", "tier": null}, "annotations": {"note": "x"}, "other": [1, 2]},
  "spec": {"nodeName": "node-1", "containers": [{"name": "web"}]},
  "status": {
    "containerStatuses": [
      {"name": "web", "image": "nginx:1", "imageID": "sha256:aa", "containerID": "containerd://ffff"},
      {"name": "side", "image": "busybox", "imageID": "sha256:bb", "containerID": "3f2a1b"}
    ],
    "initContainerStatuses": [
      {"name": "init", "image": "alpine", "imageID": "sha256:cc", "containerID": "docker://3f2a1b"}
    ]
  }
} trailing text is not read)";

TEST(PodObject, ContainerByIDThenByNameElseNone) {
  struct Case {
    const char* name;
    std::string containerName, containerID;
    std::vector<std::string> want;  // name, image, image hash, ID
  };
  const Case cases[] = {
      // The ID after "://" wins over a status named like the file's
      // container, also from the init containers; an ID without a scheme
      // never matches.
      {"by ID", "web", "3f2a1b", {"init", "alpine", "sha256:cc", "docker://3f2a1b"}},
      {"by name", "side", "0000", {"side", "busybox", "sha256:bb", "3f2a1b"}},
      {"none", "other", "0000", {"", "", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto md = parsePodMetadataResponse(kPod, c.containerName, c.containerID);
    ASSERT_TRUE(md.has_value()) << md.error().Message();
    EXPECT_EQ((std::vector<std::string>{md->ContainerName, md->Image, md->ImageHash, md->ContainerID}), c.want);
    // The pod's own fields whatever the container.
    EXPECT_EQ(md->PodName, "nginx-7d9f");
    EXPECT_EQ(md->Namespace, "default");
    EXPECT_EQ(md->PodID, "u-1");
    EXPECT_EQ(md->NodeName, "node-1");
    EXPECT_THAT(md->Labels, ElementsAre(Pair("app", "web")));
    EXPECT_THAT(md->Annotations, ElementsAre(Pair("note", "x")));
  }
}

TEST(PodObject, AnswersThatAreNotAPodFail) {
  for (const char* body : {"", "{", "not json", "[1]", R"({"metadata": {"name": 5}})",
                           R"({"metadata": {"labels": {"app": 1}}})", R"({"metadata": []})",
                           R"({"status": {"containerStatuses": {}}})", R"({"status": {"containerStatuses": [1]}})"}) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(parsePodMetadataResponse(body, "web", "1").has_value());
  }
  auto md = parsePodMetadataResponse(R"({"metadata": null})", "web", "1");
  ASSERT_TRUE(md.has_value());
  EXPECT_EQ(md->PodName, "");
}

// An answer is read only as deep and as wide as the bounds; beyond them it
// fails at once with the bound named, however little of it would be used.
TEST(PodObject, AnswersBeyondTheBoundsFailWithTheBoundNamed) {
  auto nested = [](size_t depth, const char* open, const char* close) {
    std::string s;
    for (size_t i = 0; i < depth; ++i) s += open;
    s += "1";
    for (size_t i = 0; i < depth; ++i) s += close;
    return s;
  };
  auto labels = [](const char* key, size_t n) {
    std::string s = fmt::format(R"({{"metadata": {{"name": "p", "{}": {{)", key);
    for (size_t i = 0; i < n; ++i) s += fmt::format(R"({}"k{}": "v")", i ? "," : "", i);
    return s + "}}}";
  };
  const std::string tooDeep = fmt::format("the answer nests deeper than {} levels", kMaxPodDepth);
  struct Case {
    const char* name;
    std::string body;
    std::string err;  // empty: read
  };
  const Case cases[] = {
      // The answer's object is the first level.
      {"lists at the limit in a key not used",
       R"({"metadata": {"name": "p"}, "x": )" + nested(kMaxPodDepth - 1, "[", "]") + "}", ""},
      {"lists beyond it", R"({"metadata": {"name": "p"}, "x": )" + nested(kMaxPodDepth, "[", "]") + "}", tooDeep},
      {"a 4 MB answer of lists", R"({"metadata": {"name": "p"}, "x": )" + nested(2 << 20, "[", "]") + "}", tooDeep},
      {"objects in a label's value", R"({"metadata": {"labels": {"a": )" + nested(kMaxPodDepth, R"({"x": )", "}") + "}}}",
       tooDeep},
      {"lists in a container status", R"({"status": {"containerStatuses": [{"name": "web", "x": )" +
                                          nested(kMaxPodDepth, "[", "]") + "}]}}",
       tooDeep},
      {"labels at the limit", labels("labels", kMaxPodLabels), ""},
      {"labels beyond it", labels("labels", kMaxPodLabels + 1),
       fmt::format("metadata.labels holds more than {} entries", kMaxPodLabels)},
      {"annotations beyond it", labels("annotations", kMaxPodLabels + 1),
       fmt::format("metadata.annotations holds more than {} entries", kMaxPodLabels)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto md = parsePodMetadataResponse(c.body, "web", "1");
    if (c.err.empty()) {
      ASSERT_TRUE(md.has_value()) << md.error().Message();
      EXPECT_EQ(md->PodName, "p");
      continue;
    }
    ASSERT_FALSE(md.has_value());
    EXPECT_EQ(md.error().Message(), c.err);
  }
}

// Only the last of repeated keys counts, and values of keys not used are
// skipped whatever they hold; of a container's statuses only the chosen one
// is kept, from any number.
TEST(PodObject, RepeatedKeysAndManyStatusesReadAsTheLastAndTheChosen) {
  std::string statuses;
  for (int i = 0; i < 20000; ++i) statuses += fmt::format(R"({{"name": "c{}", "containerID": "docker://{}"}},)", i, i);
  const std::string body = R"({"metadata": {"name": "old", "labels": {"a": 1, "b": "x"}}, )"
                           R"("metadata": {"name": "p", "uid": 7, "uid": null, "labels": {"a": 1, "a": "y", "b": null},)"
                           R"( "skipped": {"deep": [[{"name": 1}]]}},)"
                           R"( "spec": {"nodeName": "n"}, "spec": null,)"
                           R"( "status": {"containerStatuses": [)" + statuses +
                           R"({"name": "web", "image": "i", "containerID": "docker://19999"}]}})";
  struct Case {
    const char* name;
    std::string containerName, containerID;
    std::vector<std::string> want;  // name, image, ID
  };
  const Case cases[] = {
      {"by ID among many", "web", "19999", {"c19999", "", "docker://19999"}},
      {"by name after them", "web", "abc", {"web", "i", "docker://19999"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto md = parsePodMetadataResponse(body, c.containerName, c.containerID);
    ASSERT_TRUE(md.has_value()) << md.error().Message();
    EXPECT_EQ((std::vector<std::string>{md->ContainerName, md->Image, md->ContainerID}), c.want);
    EXPECT_EQ(md->PodName, "p");
    EXPECT_EQ(md->PodID, "");
    EXPECT_EQ(md->NodeName, "");
    EXPECT_THAT(md->Labels, ElementsAre(Pair("a", "y")));
  }
}

config::TransformKubernetes recordFromYAML(std::string_view yaml) {
  config::Transform t = config::testing::TransformFromYAML(yaml);
  const auto* r = t.If<config::TransformKubernetes>();
  EXPECT_NE(r, nullptr);
  return r ? *r : config::TransformKubernetes{};
}

// Every visible field of a chain, "key=value", front first.
std::vector<std::string> visible(const domain::Fields* f) {
  std::vector<std::string> out;
  domain::All(f, [&](std::string_view k, std::string_view v) {
    out.push_back(std::string(k) + "=" + std::string(v));
    return true;
  });
  return out;
}

Metadata sampleMetadata() {
  return Metadata{.Image = "img", .ImageHash = "", .ContainerName = "web", .ContainerID = "docker://1",
                  .NodeName = "n1", .Namespace = "default", .PodName = "p1", .PodID = "u1",
                  .Labels = {{"app", "a"}, {"app.kubernetes.version", "2"}, {"team", "t"}},
                  .Annotations = {{"note", "x"}}};
}

TEST(FieldsMapper, NamesPrefixesAndFilters) {
  struct Case {
    const char* name;
    const char* yaml;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"defaults", "type: kubernetes",
       {"kubernetes.image=img", "kubernetes.image_hash=", "kubernetes.container_name=web",
        "kubernetes.container_id=docker://1", "kubernetes.node_name=n1", "kubernetes.namespace=default",
        "kubernetes.pod_name=p1", "kubernetes.pod_id=u1", "kubernetes.labels.app=a",
        "kubernetes.labels.app.kubernetes.version=2", "kubernetes.labels.team=t", "kubernetes.annotations.note=x"}},
      // The fields' prefix applies to the eight fields only; an empty name
      // leaves its field out.
      {"prefixes and names",
       "type: kubernetes\nprefix: k.\nfields: {prefix: f., image: '', pod_name: pod, image_hash: '', "
       "container_name: '', container_id: '', node_name: '', namespace: '', pod_id: ''}\n"
       "labels: {prefix: l., include: ^app, exclude: version}\nannotations: {prefix: '', exclude: .}",
       {"k.f.pod=p1", "k.l.app=a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = NewFieldsMapper(recordFromYAML(c.yaml));
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    domain::FieldsBuilder b;
    m->addToFieldsBuilder(sampleMetadata(), b);
    EXPECT_EQ(visible(b.Result().get()), c.want);
  }
}

TEST(FieldsMapper, FilterOfIncludeAndExclude) {
  using config::Optional;
  const auto some = [](const char* s) { return optional::Some<std::string>(s); };
  struct Case {
    Optional<std::string> include, exclude;
    std::vector<bool> want;  // for app, app.kubernetes.version, myapp, team
  };
  const Case cases[] = {
      {some("^app"), some("version"), {true, false, false, false}},
      {some("app"), {}, {true, true, true, false}},
      {{}, some("app"), {false, false, false, true}},
  };
  for (const Case& c : cases) {
    auto f = NewFilter(c.include, c.exclude);
    ASSERT_TRUE(f.has_value());
    ASSERT_TRUE(*f);
    std::vector<bool> got;
    for (const char* key : {"app", "app.kubernetes.version", "myapp", "team"}) got.push_back((*f)(key));
    EXPECT_EQ(got, c.want);
  }
  auto none = NewFilter({}, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(*none);
  // The compiler's text, unchanged, and no transform.
  auto bad = NewFilter(some("("), {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "missing ): (");
  auto t = NewTransformWithClient(nullptr, recordFromYAML("type: kubernetes\nannotations: {exclude: '['}"), {});
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().Message(), "missing ]: [");
}

// A client that answers from a script and records its calls.
class scriptedClient final : public transformClient {
 public:
  using Answer = std::function<std::expected<Metadata, Error>(int call, std::string_view pod)>;
  explicit scriptedClient(Answer a) : answer_(std::move(a)) {}

  std::expected<Metadata, Error> GetPodMetadata(const rt::Context&, std::string_view ns, std::string_view pod,
                                                std::string_view container, std::string_view id) override {
    int n;
    {
      std::lock_guard lk(mu_);
      calls_.push_back(fmt::format("{}/{}/{}/{}", ns, pod, container, id));
      n = static_cast<int>(calls_.size());
    }
    return answer_(n, pod);
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  const Answer answer_;
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

std::expected<Metadata, Error> found(int, std::string_view pod) {
  Metadata md = sampleMetadata();
  md.PodName = pod;
  return md;
}

// A batch of `n` lines read from `file` (no file field when empty).
domain::EventBatchPtr fileBatch(const std::string& file, int n) {
  domain::FieldsPtr f = domain::NewFieldsBuilder().Add("@collect.source_name", "logs").Result();
  if (!file.empty()) f = domain::Extend(f).Add("@collect.file", file).Result();
  domain::MultiEventBatchBuilder b;
  for (int i = 0; i < n; ++i) b.AppendLine("line " + std::to_string(i), f);
  return b.Result();
}

class KubernetesTransformTest : public ::testing::Test {
 protected:
  void Build(scriptedClient::Answer a) {
    client = std::make_shared<scriptedClient>(std::move(a));
    auto t = NewTransformWithClient(client, recordFromYAML("type: kubernetes\nlabels: {include: ^app$}"),
                                    pivralog::Logger(log, pivralog::Level::Trace));
    ASSERT_TRUE(t.has_value());
    transform = *t;
  }
  domain::EventBatchPtr Apply(domain::TransformPipelineState& st, domain::EventBatchPtr b,
                              const rt::Context& ctx = rt::Context::Background()) {
    return transform->Apply(ctx, st, std::move(b));
  }
  // As the file source hands a batch on: once the transform is ready for it.
  domain::EventBatchPtr Submit(domain::TransformPipelineState& st, domain::EventBatchPtr b) {
    auto ready = std::make_shared<std::promise<void>>();
    if (!transform->Ready(rt::Context::Background(), st, *b, [ready] { ready->set_value(); })) {
      EXPECT_EQ(ready->get_future().wait_for(10s), std::future_status::ready);
    }
    return Apply(st, std::move(b));
  }

  std::shared_ptr<testing::JSONLogCapture> log = std::make_shared<testing::JSONLogCapture>();
  std::shared_ptr<scriptedClient> client;
  std::shared_ptr<interfaces::Transform> transform;
};

TEST_F(KubernetesTransformTest, OneLookPerStreamAtItsFirstNonEmptyBatch) {
  Build(found);
  domain::TransformPipelineState st;
  // An empty batch does not use the look up.
  EXPECT_EQ(Apply(st, fileBatch("", 0))->Count(), 0);
  EXPECT_THAT(client->Calls(), IsEmpty());

  const std::string file = "/var/log/containers/nginx-7d9f_default_web-3f2a1b.log";
  for (int round = 0; round < 3; ++round) {
    domain::EventBatchPtr out = Submit(st, fileBatch(file, 2));
    ASSERT_EQ(out->Count(), 2);
    for (int64_t i = 0; i < 2; ++i) {
      const domain::Fields* f = out->Event(i).fields;
      EXPECT_EQ(domain::Get(f, "kubernetes.pod_name").first, "nginx-7d9f");
      EXPECT_EQ(domain::Get(f, "kubernetes.labels.app").first, "a");
      EXPECT_FALSE(domain::Get(f, "kubernetes.labels.team").second);
      EXPECT_EQ(domain::Get(f, "@collect.file").first, file);
    }
  }
  EXPECT_THAT(client->Calls(), ElementsAre("default/nginx-7d9f/web/3f2a1b"));

  // Another stream looks for itself.
  domain::TransformPipelineState other;
  Submit(other, fileBatch("/x/redis_cache_db-ab.log", 1));
  EXPECT_THAT(client->Calls(), ElementsAre("default/nginx-7d9f/web/3f2a1b", "cache/redis/db/ab"));
}

TEST_F(KubernetesTransformTest, StreamsWhoseNamesCannotBeRequestedAreLeftAloneForGood) {
  Build(found);
  const std::string longPod(254, 'a'), longNS(64, 'n');
  struct Case {
    const char* name;
    std::string file;
    bool warns;
  };
  const Case cases[] = {
      {"no file field", "", false},
      {"not a container log", "/var/log/syslog", false},
      {"fewer parts", "/c/nginx_web-3f.log", false},
      {"dot dot pod", "/c/.._default_web-3f.log", true},
      {"dot dot namespace", "/c/nginx_.._web-3f.log", true},
      {"escaped slash", "/c/%2F_default_web-3f.log", true},
      {"escaped slash in the namespace", "/c/nginx_a%2Fb_web-3f.log", true},
      {"query", "/c/a?b_default_web-3f.log", true},
      {"fragment", "/c/a#b_default_web-3f.log", true},
      {"capitals", "/c/Nginx_default_web-3f.log", true},
      {"pod name over 253", "/c/" + longPod + "_default_web-3f.log", true},
      {"namespace over 63", "/c/nginx_" + longNS + "_web-3f.log", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    domain::TransformPipelineState st;
    for (int round = 0; round < 2; ++round) {
      domain::EventBatchPtr in = fileBatch(c.file, 1);
      const domain::EventBatch* p = in.get();
      EXPECT_EQ(Apply(st, std::move(in)).get(), p);
    }
  }
  EXPECT_THAT(client->Calls(), IsEmpty());
  // One warning per hostile stream, however many batches it has.
  const size_t hostile = std::count_if(std::begin(cases), std::end(cases), [](const Case& c) { return c.warns; });
  auto warnings =
      log->With("The pod name or namespace in the file name is not valid; no kubernetes metadata is added.");
  ASSERT_EQ(warnings.size(), hostile);
  EXPECT_EQ(warnings[0]["level"], "warn");
  EXPECT_EQ(warnings[0]["podName"], "..");
  EXPECT_EQ(warnings[0]["namespace"], "default");
}

// Waits (real time) until `done` holds.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 10000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

std::string podOf(const domain::EventBatchPtr& b) {
  auto [v, found] = domain::Get(b->Event(0).fields, "kubernetes.pod_name");
  return found ? std::string(v) : "-";
}

// The wait of each "Could not fetch metadata" line, by pod, in log order.
std::vector<std::pair<std::string, rt::Duration>> retryWaits(const testing::JSONLogCapture& log) {
  std::vector<std::pair<std::string, rt::Duration>> out;
  constexpr std::string_view kPrefix = "Could not fetch metadata from kubernetes. Retrying in ";
  for (const auto& l : log.Lines()) {
    const std::string m = l.value("message", "");
    if (!m.starts_with(kPrefix)) continue;
    auto d = x::ParseDuration(std::string_view(m).substr(kPrefix.size(), m.size() - kPrefix.size() - 1));
    EXPECT_TRUE(d.has_value()) << m;
    out.emplace_back(l.value("podName", ""), d ? std::chrono::duration_cast<rt::Duration>(*d) : rt::Duration{});
  }
  return out;
}

// A failing API lets the stream's first batch go on at once without the
// fields; the look-up is called again about 1, 2, 4, 8, 16 and 32 s later, each
// wait between half and all of that, and once answered, the stream's
// batches (and a new stream of the same container) carry the fields.
// Failures are logged at most every 10 s, with a count.
TEST_F(KubernetesTransformTest, AFailingLookupLetsItsStreamGoOnAndEnrichesItOnceAnswered) {
  Build([](int call, std::string_view pod) -> std::expected<Metadata, Error> {
    if (call <= 6) return std::unexpected(Error::New("http status 500 Internal Server Error: boom"));
    return found(call, pod);
  });
  auto clock = std::make_shared<rt::FakeClock>();
  const rt::Context ctx = rt::WithClock(rt::Context::Background(), clock);
  const std::string file = "/c/nginx_default_web-3f.log";
  domain::TransformPipelineState st;
  EXPECT_EQ(podOf(Apply(st, fileBatch(file, 1), ctx)), "-");
  ASSERT_TRUE(eventually([&] { return client->Calls().size() == 1; }));
  // When each failure was logged (every one has a line, at debug level
  // between the counted ones).
  std::vector<rt::Duration> failedAt;
  rt::Duration now{};
  for (int call = 2; call <= 7; ++call) {
    ASSERT_TRUE(eventually([&] { return retryWaits(*log).size() == static_cast<size_t>(call - 1); }));
    failedAt.push_back(now);
    const rt::Duration wait = retryWaits(*log).back().second;
    const rt::Duration backoff = std::chrono::seconds(1 << (call - 2));
    EXPECT_GE(wait, backoff / 2);
    EXPECT_LE(wait, backoff);
    clock->Advance(wait - 1ms);
    EXPECT_EQ(podOf(Apply(st, fileBatch(file, 1), ctx)), "-");
    EXPECT_EQ(client->Calls().size(), static_cast<size_t>(call - 1));
    clock->Advance(1ms);
    now += wait;
    ASSERT_TRUE(eventually([&] { return client->Calls().size() == static_cast<size_t>(call); }));
  }
  ASSERT_TRUE(eventually([&] { return podOf(Apply(st, fileBatch(file, 1), ctx)) == "nginx"; }));
  domain::TransformPipelineState again;
  EXPECT_EQ(podOf(Apply(again, fileBatch(file, 1), ctx)), "nginx");
  EXPECT_EQ(client->Calls().size(), 7u);

  // The counted lines: the first failure's, then each one 10 s or more
  // after the last, with the failures since.
  std::vector<std::string> want;
  std::optional<rt::Duration> logged;
  int since = 0;
  const auto waits = retryWaits(*log);
  for (size_t i = 0; i < failedAt.size(); ++i) {
    ++since;
    if (logged && failedAt[i] - *logged < 10s) continue;
    logged = failedAt[i];
    want.push_back(fmt::format("Could not fetch metadata from kubernetes. Retrying in {}. count={}",
                               x::FormatDuration(waits[i].second), std::exchange(since, 0)));
  }
  std::vector<std::string> messages;
  for (const auto& l : log->Lines()) {
    if (l["level"] != "warn") continue;
    messages.push_back(fmt::format("{} count={}", l["message"].get<std::string>(), l["count"].get<int>()));
    EXPECT_EQ(l["error"], "http status 500 Internal Server Error: boom");
    EXPECT_EQ(l["namespace"], "default");
    EXPECT_EQ(l["podName"], "nginx");
    EXPECT_EQ(l["containerName"], "web");
  }
  EXPECT_EQ(messages, want);
  // The sixth failure comes 15.5 s or more after the first.
  EXPECT_GE(want.size(), 2u);
}

// Pods that fail together are not asked again together: each retry comes
// between half and all of its back-off, the pods' spread over it.
TEST_F(KubernetesTransformTest, RetriesOfLookupsThatFailTogetherAreSpread) {
  Build([](int, std::string_view) -> std::expected<Metadata, Error> {
    return std::unexpected(Error::New("http status 500 Internal Server Error: boom"));
  });
  auto clock = std::make_shared<rt::FakeClock>();
  const rt::Context ctx = rt::WithClock(rt::Context::Background(), clock);
  constexpr size_t kPods = 64;
  std::vector<domain::TransformPipelineState> streams(kPods);
  for (size_t i = 0; i < kPods; ++i) {
    Apply(streams[i], fileBatch(fmt::format("/c/pod-{}_default_web-3f.log", i), 1), ctx);
  }
  ASSERT_TRUE(eventually([&] { return retryWaits(*log).size() == kPods; }));
  std::map<rt::Duration, size_t> due;  // pods by their retry's wait
  for (const auto& [pod, wait] : retryWaits(*log)) {
    EXPECT_GE(wait, 500ms) << pod;
    EXPECT_LE(wait, 1s) << pod;
    due[wait]++;
  }
  // 64 draws of 501 milliseconds: fewer than 16 distinct ones is as good as
  // impossible, and one alone is a back-off without spread.
  EXPECT_GE(due.size(), 16u);
  // The calls come at those times, no sooner and all of them.
  size_t called = kPods;
  rt::Duration at{};
  for (const auto& [wait, pods] : due) {
    clock->Advance(wait - at - 1ms);
    EXPECT_EQ(client->Calls().size(), called);
    clock->Advance(1ms);
    at = wait;
    called += pods;
    ASSERT_TRUE(eventually([&] { return client->Calls().size() == called; })) << client->Calls().size();
  }
}

// A client whose pods "ok-…" are found at once and "bad-…" fail at once;
// any other's answer waits until the test releases it (then found), or
// until its call ends.
class gatedClient final : public transformClient {
 public:
  std::expected<Metadata, Error> GetPodMetadata(const rt::Context& ctx, std::string_view, std::string_view pod,
                                                std::string_view, std::string_view) override {
    {
      std::lock_guard lk(mu_);
      calls_.push_back(std::string(pod));
    }
    if (pod.starts_with("bad-")) return std::unexpected(Error::New("http status 500 Internal Server Error: boom"));
    while (!pod.starts_with("ok-") && !Released(pod)) {
      if (ctx.Done()) return std::unexpected(Error::New("call ended"));
      std::this_thread::sleep_for(1ms);
    }
    return found(0, pod);
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  void Release(const std::string& pod) {
    std::lock_guard lk(mu_);
    released_.insert(pod);
  }

 private:
  bool Released(std::string_view pod) const {
    std::lock_guard lk(mu_);
    return released_.contains(std::string(pod));
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::set<std::string> released_;
};

class KubernetesWaitTest : public KubernetesTransformTest {
 protected:
  void SetUp() override {
    auto t = NewTransformWithClient(gated, recordFromYAML("type: kubernetes"),
                                    pivralog::Logger(log, pivralog::Level::Trace));
    ASSERT_TRUE(t.has_value());
    transform = *t;
  }
  // A stream of `pod`'s file, and how often it was called back.
  struct Stream {
    std::string file;
    domain::TransformPipelineState state;
    std::shared_ptr<std::atomic<int>> readies = std::make_shared<std::atomic<int>>(0);
  };
  std::unique_ptr<Stream> Open(const std::string& pod) {
    auto s = std::make_unique<Stream>();
    s->file = "/c/" + pod + "_default_web-3f.log";
    return s;
  }
  bool Ready(Stream& s) {
    return transform->Ready(ctx, s.state, *fileBatch(s.file, 1), [r = s.readies] { ++*r; });
  }
  std::string Next(Stream& s) { return podOf(Apply(s.state, fileBatch(s.file, 1), ctx)); }

  std::shared_ptr<gatedClient> gated = std::make_shared<gatedClient>();
  std::shared_ptr<rt::FakeClock> clock = std::make_shared<rt::FakeClock>();
  rt::Context ctx = rt::WithClock(rt::Context::Background(), clock);
};

// Apply never waits: a stream's first batch whose answer is not there goes
// on at once without the fields, whatever the look-up does.
TEST_F(KubernetesWaitTest, ApplyNeverWaitsForALookup) {
  auto s = Open("held-0");
  auto out = std::async(std::launch::async, [&] { return Next(*s); });
  ASSERT_EQ(out.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(out.get(), "-");
  ASSERT_TRUE(eventually([&] { return gated->Calls().size() == 1; }));
  gated->Release("held-0");
  EXPECT_TRUE(eventually([&] { return Next(*s) == "held-0"; }));
}

// A first batch is ready once its own look-up is answered or has failed,
// and at the latest 2 s after it was first asked about, whatever the calls
// do: answered at once, failing, stalled, or not even made while every
// look-up thread is held by stalled calls. The caller is called back once,
// on no thread of its own; later batches never wait.
TEST_F(KubernetesWaitTest, AFirstBatchIsReadyOnItsAnswerOrFailureOrAfterTwoSecondsWhateverTheCalls) {
  // Answered, or failed: called back without the clock moving.
  for (const std::string& pod : {"ok-0", "bad-0"}) {
    SCOPED_TRACE(pod);
    auto s = Open(pod);
    if (!Ready(*s)) ASSERT_TRUE(eventually([&] { return *s->readies == 1; }));
    EXPECT_TRUE(Ready(*s));
    EXPECT_EQ(Next(*s), pod == "ok-0" ? "ok-0" : "-");
  }

  // Stalled calls hold every look-up thread; a pod asked after them is not
  // even called.
  std::vector<std::unique_ptr<Stream>> stalled;
  for (int i = 1; i <= kLookupThreads; ++i) {
    stalled.push_back(Open(fmt::format("held-{}", i)));
    EXPECT_FALSE(Ready(*stalled.back()));
  }
  ASSERT_TRUE(eventually([&] { return gated->Calls().size() == 2 + kLookupThreads; }));
  clock->Advance(1s);
  auto queued = Open("ok-1");
  EXPECT_FALSE(Ready(*queued));
  // The stalled ones' 2 s are over, not the queued one's.
  clock->Advance(1s - 1ms);
  for (const auto& s : stalled) EXPECT_EQ(*s->readies, 0);
  clock->Advance(1ms);
  for (const auto& s : stalled) {
    EXPECT_EQ(*s->readies, 1);
    EXPECT_TRUE(Ready(*s));
    EXPECT_EQ(Next(*s), "-");
  }
  EXPECT_EQ(*queued->readies, 0);
  clock->Advance(1s - 1ms);
  EXPECT_EQ(*queued->readies, 0);
  clock->Advance(1ms);
  EXPECT_EQ(*queued->readies, 1);
  EXPECT_TRUE(Ready(*queued));
  EXPECT_EQ(Next(*queued), "-");
  EXPECT_EQ(gated->Calls().size(), 2 + kLookupThreads);

  // Answers that come later enrich the streams' later batches, the queued
  // one's once a thread is free; nobody is called back again.
  gated->Release("held-1");
  EXPECT_TRUE(eventually([&] { return Next(*stalled[0]) == "held-1"; }));
  EXPECT_TRUE(eventually([&] { return Next(*queued) == "ok-1"; }));
  for (const auto& s : stalled) EXPECT_EQ(*s->readies, 1);
  EXPECT_EQ(*queued->readies, 1);
  for (int i = 2; i <= kLookupThreads; ++i) gated->Release(fmt::format("held-{}", i));
  EXPECT_THAT(log->Messages("error"), IsEmpty());
}

// The transform ending (its pipeline configuration replaced) calls back
// the batches still waiting, and cuts the calls under way.
TEST_F(KubernetesWaitTest, AnEndingTransformCallsBackItsWaiters) {
  std::vector<std::unique_ptr<Stream>> streams;
  for (int i = 0; i <= kLookupThreads; ++i) {
    streams.push_back(Open(fmt::format("held-{}", i)));
    EXPECT_FALSE(Ready(*streams.back()));
  }
  ASSERT_TRUE(eventually([&] { return gated->Calls().size() == kLookupThreads; }));
  transform.reset();
  // The calls under way and the one never made alike.
  for (const auto& s : streams) EXPECT_EQ(*s->readies, 1);
}

TEST_F(KubernetesTransformTest, StreamsOnSeveralTasksEachGetTheirOwnPod) {
  Build(found);
  constexpr int kStreams = 8;
  std::vector<std::future<std::vector<std::string>>> tasks;
  for (int s = 0; s < kStreams; ++s) {
    tasks.push_back(std::async(std::launch::async, [this, s] {
      domain::TransformPipelineState st;
      std::vector<std::string> pods;
      const std::string file = fmt::format("/c/pod-{}_default_web-3f.log", s);
      for (int round = 0; round < 20; ++round) {
        domain::EventBatchPtr out = Submit(st, fileBatch(file, 3));
        for (int64_t i = 0; i < out->Count(); ++i) {
          pods.emplace_back(domain::Get(out->Event(i).fields, "kubernetes.pod_name").first);
        }
      }
      return pods;
    }));
  }
  for (int s = 0; s < kStreams; ++s) {
    const std::vector<std::string> pods = tasks[s].get();
    EXPECT_EQ(pods, std::vector<std::string>(60, fmt::format("pod-{}", s)));
  }
  EXPECT_EQ(client->Calls().size(), static_cast<size_t>(kStreams));
}

}  // namespace
}  // namespace pivra::kubernetes
