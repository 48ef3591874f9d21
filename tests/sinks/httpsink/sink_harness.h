// A sink built through the registered factory, with everything a test looks
// at: its log lines, diagnostics, metrics registry and a fake clock for the
// back-off. Receive can run on a thread of its own while the test drives the
// clock.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "controller/factories.h"
#include "diagnostics/diagnostics.h"
#include "domain/config/records.h"
#include "domain/event.h"
#include "domain/fields.h"
#include "metrics/metrics.h"
#include "pivralog/logger.h"
#include "rt/clock.h"
#include "rt/context.h"
#include "sinks/httpsink/register.h"
#include "support/json_log.h"
#include "httpclient/options.h"

namespace pivra::httpsink::testing {

using domain::EventBatchPtr;

// n events "<prefix>0", "<prefix>1", ... sharing one chain {"k": "v"}.
inline EventBatchPtr Events(int n, const std::string& prefix = "e", size_t pad = 0) {
  static const domain::FieldsPtr chain = domain::FieldsBuilder().Add("k", "v").Result();
  domain::MultiEventBatchBuilder b;
  for (int i = 0; i < n; i++) b.AppendLine(prefix + std::to_string(i) + std::string(pad, 'x'), chain);
  return b.Result();
}

// n pseudo-random bytes, the same for the same seed: any byte, or with
// `letters` > 0 the first that many lowercase letters (compressing to about
// log2(letters) bits each, no better).
inline std::string Noise(size_t n, uint32_t seed, unsigned letters = 0) {
  std::string s(n, '\0');
  for (char& ch : s) {
    const unsigned r = (seed = seed * 1103515245 + 12345) >> 24;
    ch = static_cast<char>(letters > 0 ? 'a' + r % letters : r);
  }
  return s;
}

template <class... B>
std::vector<EventBatchPtr> Group(B... b) {
  std::vector<EventBatchPtr> v;
  (v.push_back(std::move(b)), ...);
  return v;
}

// The HTTP record for `url` with token "tok" and compression `compression`.
inline config::HTTPSink HTTPRecord(std::string url, std::string compression = "none") {
  config::HTTPSink h;
  h.url = std::move(url);
  h.token = "tok";
  h.compression = config::SinkPivraCompression(std::move(compression));
  return h;
}

inline config::Sink PivraRecord(config::HTTPSink h) {
  config::SinkPivra s;
  s.httpSink = std::move(h);
  return config::Sink(std::move(s));
}

class Harness {
 public:
  Harness() {
    logs = std::make_shared<pivra::testing::JSONLogCapture>();
    logger = pivralog::Logger(logs, pivralog::Level::Debug);
    registry = metrics::NewRegistry();
    auto [c, cancel] = rt::WithCancel(metrics::WithRegistry(rt::Context::Background(), registry));
    setupCtx = c;
    cancelSetup = cancel;
    clock = std::make_shared<rt::FakeClock>();
    store = diagnostics::NewDiagnostics();
    RegisterSinkFactories({xhttp::WithAllowInsecureHTTP(true, logger)});
  }
  ~Harness() {
    CancelReceive();
    if (running.valid()) running.wait();
    cancelSetup();
  }

  // Builds the sink of `sink`'s type and one worker; the factory's or
  // NewWorker's error.
  Error Build(const config::Sink& sink, const std::string& name = "s1") {
    auto factory = controller::LookupSinkFactory(sink.SinkType().String());
    if (!factory) return Error::New("no factory");
    auto m = factory(setupCtx, name, sink, {store->Register(name), logger});
    if (!m) return m.error();
    manager = *m;
    return manager->NewWorker(worker);
  }

  // A fresh context for the next Receive, on the fake clock.
  rt::Context ReceiveContext() {
    auto [c, cancel] = rt::WithCancel(rt::WithClock(rt::Context::Background(), clock));
    cancelReceive = cancel;
    return c;
  }
  void CancelReceive() {
    if (cancelReceive) cancelReceive();
  }

  Error Receive(const std::vector<EventBatchPtr>& group) { return worker->Receive(ReceiveContext(), group); }
  // Starts Receive of `group` (kept alive by the harness) on its own thread.
  void Start(std::vector<EventBatchPtr> group) {
    pending = std::move(group);
    rt::Context ctx = ReceiveContext();
    running = std::async(std::launch::async, [this, ctx] { return worker->Receive(ctx, pending); });
  }
  // The result of the started Receive; fails the test if it does not come.
  Error Result() {
    if (running.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "Receive did not return";
      CancelReceive();
    }
    return running.get();
  }

  int64_t Meter(const std::string& name) const {
    auto m = std::dynamic_pointer_cast<metrics::Meter>(registry->Get(name));
    EXPECT_TRUE(m) << name;
    return m ? m->Count() : -1;
  }

  std::shared_ptr<pivra::testing::JSONLogCapture> logs;
  pivralog::Logger logger;
  std::shared_ptr<metrics::Registry> registry;
  rt::Context setupCtx;
  rt::CancelFunc cancelSetup;
  std::shared_ptr<rt::FakeClock> clock;
  std::shared_ptr<diagnostics::AllDiagnostics> store;
  std::shared_ptr<interfaces::LogSinkManager> manager;
  std::unique_ptr<interfaces::LogSink> worker;
  rt::CancelFunc cancelReceive;
  std::vector<EventBatchPtr> pending;
  std::future<Error> running;
};

}  // namespace pivra::httpsink::testing
