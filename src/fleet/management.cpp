/*
 * Keeps the agent in step with the fleet service: enrolls if needed, then runs one loop that
 * polls, carries out the actions each good answer lists and sets metrics and log shipping to
 * match. The timer, the SIGHUP task and configuration results reach the loop as messages in one
 * inbox, so the loop alone decides what happens next. Pulled configuration goes the other way,
 * through a slot read by a helper task, and its outcome returns as a message. The access token and
 * the error texts are also read by other threads and are accessed under locked(); the remaining
 * loop state is not locked.
 */
#include "fleet/management.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <utility>
#include <variant>

#include "fleet/metrics_adapter.h"
#include "pivralog/filter.h"
#include "pivralog/setup.h"
#include "rt/mailbox.h"
#include "rt/task_group.h"
#include "rt/tasks.h"
#include "telemetry/agent_info.h"
#include "x/syserr.h"

namespace pivra::fleet {

// ---- managementErrors, backoff

void managementErrors::setResult(std::string& field, const std::string& s) {
  // An unchanged text requests no push, so a poll that keeps failing with the same message does
  // not ask for one each time. A change to "" does request one, which is how the service learns
  // that an error is over.
  if (field == s) return;
  field = s;
  pendingPush_ = true;
}

// The order is fixed and empty texts are skipped: with only a pull and a refresh error set, the
// list has two entries, the pull error first.
std::vector<std::string> managementErrors::errors() const {
  std::vector<std::string> out;
  for (const std::string* s : {&configResult_, &pullResult_, &pollResult_, &refreshResult_, &reportConfigResult_}) {
    if (!s->empty()) out.push_back(*s);
  }
  return out;
}

// The wait doubles with the count: a count of 1 shifts by 0 and gives kMin, 2 gives twice kMin, 3
// four times, until kMax caps it. A count of 0 gives kMin as well.
rt::Duration backoff::Duration() const {
  if (count_ == 0) return kMin;
  const uint64_t shift = count_ - 1;
  // Past 62 doublings the shift leaves the range; long before that the
  // value is past the maximum.
  if (shift >= 62) return kMax;
  const int64_t d = kMin.count() << shift;
  if (d <= 0 || rt::Duration(d) > kMax) return kMax;
  return rt::Duration(d);
}

// The client passes the service's interval through even when it is zero or negative; raising it to
// kMin here keeps such an answer from making the loop poll without a pause. Longer intervals are
// kept as they are.
rt::Duration PollInterval(rt::Duration pollAfter) { return pollAfter < backoff::kMin ? backoff::kMin : pollAfter; }

// ---- the loop's inbox and hand-offs

namespace {

struct TimerFired {
  uint64_t generation;
};
struct Hangup {};
struct ResultReady {};
using Message = std::variant<TimerFired, Hangup, ResultReady>;

struct ConfigResultMsg {
  std::string configString;
  std::string errorString;
};

// One slot where a newer value replaces one not yet taken; Put never waits.
template <class T>
class LatestSlot {
 public:
  // True when the slot was empty.
  bool Put(T v) {
    // The return value is what coalesces the wake-ups: the sender posts ResultReady only when it
    // filled an empty slot. Two results before the loop looks give one message, and the loop then
    // sees the second result.
    std::lock_guard lk(mu_);
    const bool wasEmpty = !v_.has_value();
    v_ = std::move(v);
    cv_.notify_one();
    return wasEmpty;
  }
  // Emptying the slot makes the next Put return true again, so a later result posts its own
  // message.
  std::optional<T> TryTake() {
    std::lock_guard lk(mu_);
    return std::exchange(v_, std::nullopt);
  }
  // Waits for a value; nullopt once ctx is done.
  std::optional<T> Take(const rt::Context& ctx) {
    std::unique_lock lk(mu_);
    rt::WaitPoint wp("latest slot take");
    cv_.wait(lk, ctx.StopToken(), [&] { return v_.has_value(); });
    // Once the context is done, a value still in the slot is not handed out, so a pulled text not
    // yet taken is dropped at shutdown.
    if (ctx.Done()) return std::nullopt;
    return std::exchange(v_, std::nullopt);
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<T> v_;
};

}  // namespace

// What the loop receives, shared with the timer functions, the SIGHUP task
// and the result functions, which may outlive Run.
struct Management::Loop {
  rt::Mailbox<Message> inbox;  // unbounded; each kind is coalesced below
  LatestSlot<ConfigResultMsg> results;
  // True from the posting of a Hangup until the loop receives it, so a burst of signals leaves a
  // single message in the unbounded inbox.
  std::atomic<bool> hangupQueued{false};
};

namespace {

// The poll timer on the context's clock. An expiry is a message carrying the
// timer's generation; re-arming starts a new generation, so an expiry that
// was already queued for the old one is discarded when it is received.
class PollTimer {
 public:
  PollTimer(rt::Clock& clock, std::shared_ptr<Management::Loop> loop) : clock_(clock), loop_(std::move(loop)) {}

  // Expires at once.
  void Now() {
    // Stopping first outdates any armed or queued expiry. If generation 3 was armed, this sends 4,
    // and a TimerFired{3} still in the inbox no longer matches.
    Stop();
    loop_->inbox.TrySend(TimerFired{generation_});
  }
  void After(rt::Duration d) {
    Stop();
    // The timer function gets its own copies of the loop pointer and the generation. It never
    // reads generation_, which therefore needs no lock, and it keeps the inbox alive for as long
    // as it may run.
    auto loop = loop_;
    const uint64_t g = generation_;
    timer_ = clock_.AfterFunc(d, [loop, g] { loop->inbox.TrySend(TimerFired{g}); });
  }
  bool Current(const TimerFired& t) const { return t.generation == generation_; }

 private:
  void Stop() {
    timer_.reset();  // waits for a function running on another thread
    generation_++;
  }

  rt::Clock& clock_;
  std::shared_ptr<Management::Loop> loop_;
  std::unique_ptr<rt::Timer> timer_;
  uint64_t generation_ = 0;
};

}  // namespace

// ---- Management

namespace {

// Stands in when no provider was given: no sources, no problems.
class NoPipelines final : public PipelineReportProvider {
 public:
  ProcessedReport ProcessReport(const rt::Context&) override { return {}; }
};

}  // namespace

// The loop's inbox exists from here on, so a configuration result reported before Run waits there
// until the loop starts. Without a machineID function, telemetry::MachineID is used.
Management::Management(ManagementSettings s)
    : fleetDirectory_(std::move(s.fleetDirectory)),
      client_(std::move(s.client)),
      mode_(std::move(s.mode)),
      systemMetricsCollectorConfig_(std::move(s.systemMetricsCollectorConfig)),
      httpClientOptions_(std::move(s.httpClientOptions)),
      autoEnrollmentOptions_(std::move(s.autoEnrollmentOptions)),
      reportMetrics_(std::make_shared<telemetry::ServerFeature>(std::string(fleetapi::kFeatureReportMetrics))),
      logger_(std::move(s.logger)),
      machineID_(s.machineID ? std::move(s.machineID) : std::function<std::string()>(telemetry::MachineID)),
      metricsOptions_(std::move(s.metricsOptions)),
      accessToken_(std::move(s.accessToken)),
      loop_(std::make_shared<Loop>()) {}

Management::~Management() {
  // The metrics service ends with Run's context already; the remote sender
  // lives until here.
  metricsService_.reset();
  logSender_.reset();
}

// Shares reportMetrics_ with the collector, the flag that each good poll switches. If this is not
// called before the metrics service starts, serverVersionChanged builds a collector without
// sources.
void Management::CreateReportsCollector(PipelineReportProvider& provider) {
  reportCollector_ = NewReportsCollector(ErrorsFunc(), provider, reportMetrics_);
}

std::string Management::AccessToken() const {
  return locked([&] { return accessToken_; });
}

std::vector<std::string> Management::Errors() const {
  return locked([&] { return errors_.errors(); });
}

// The function holds a bare this, so it must not be called after this object is gone. That goes
// for the two token functions below as well.
ErrorTextFunc Management::ErrorsFunc() const {
  return [this] { return Errors(); };
}

// Reads the token at each call rather than once, so a refreshed token reaches the metrics sender
// without a restart of the service.
std::function<std::string()> Management::AccessTokenFunc() const {
  return [this] { return AccessToken(); };
}

MetricsTokenFunc Management::MetricsAccessTokenFunc() const {
  return [this]() -> std::unique_ptr<MetricsToken> { return std::make_unique<MetricsAccessToken>(AccessToken()); };
}

// May be called from another thread: it only fills the slot and wakes the loop, and leaves errors_
// to the loop. push relies on that.
void Management::configResult(const rt::Context& ctx, const std::string& configString,
                              const std::string& errorString) {
  if (ctx.Done()) return;
  if (loop_->results.Put(ConfigResultMsg{configString, errorString})) loop_->inbox.TrySend(ResultReady{});
}

Error Management::Run(const rt::Context& ctx, const ApplyFunc& apply) {
  // A stop during enrollment is a stop, not a failure.
  if (Error err = autoEnrollment(ctx)) return ctx.Done() ? Error() : err;

  // The metrics service ends with this loop's context; it is joined here,
  // before the report provider it reads can go away.
  struct StopMetrics {
    std::unique_ptr<MetricsService>& s;
    ~StopMetrics() {
      if (s) s->Stop();
      s.reset();
    }
  } stopMetrics{metricsService_};
  rt::TaskGroup helpers(ctx);
  auto loop = loop_;

  // Without a signal hub there is no SIGHUP task, and polls come from the timer alone.
  if (hub_ != nullptr) {
    auto sub = std::make_shared<rt::SignalSubscription>(hub_->Subscribe({SIGHUP}));
    helpers.Go("fleet sighup", [sub, loop](rt::Context c) {
      while (sub->Wait(c)) {
        if (!loop->hangupQueued.exchange(true)) loop->inbox.TrySend(Hangup{});
      }
      return Error();
    });
  }

  // Pulled texts reach the configuration loop from here: its apply function
  // may wait for that loop, this loop never does.
  auto texts = std::make_shared<LatestSlot<std::string>>();
  // apply is captured by reference, so this task must end before Run returns to its caller. While
  // apply is busy, newer texts replace the waiting one, so intermediate versions may never be
  // applied.
  helpers.Go("fleet config handoff", [texts, loop, &apply](rt::Context c) {
    // Holds its own copies of the loop pointer and the context, because the configuration side may
    // call it after Run has ended; it then does nothing.
    ResultFunc onResult = [loop, c](const std::string& applied, const std::string& errorText) {
      if (c.Done()) return;
      if (loop->results.Put(ConfigResultMsg{applied, errorText})) loop->inbox.TrySend(ResultReady{});
    };
    while (auto text = texts->Take(c)) apply(c, *text, onResult);
    return Error();
  });

  PollTimer timer(ctx.GetClock(), loop);
  timer.Now();
  backoff bo;
  std::deque<fleetapi::Action> actions;
  // The queued push was appended by this loop (at most one is).
  bool pushAdded = false;
  // An appended push failed: none is appended until the next good poll.
  bool pushFailed = false;
  // Starting at 0 makes a first answer with version 2 or higher count as a change, which starts
  // the metrics service.
  int64_t lastServerVersion = 0;
  std::optional<fleetapi::PollLoggingConfiguration> lastLogging;
  bool actionServedLast = false;

  auto runAction = [&] {
    const fleetapi::Action action = std::move(actions.front());
    // The action leaves the queue before it runs, so a failed pull, refresh or report is not
    // repeated until the service lists it again.
    actions.pop_front();
    if (action == fleetapi::kActionPull) {
      const std::string before = receivedConfigString_;
      pull(ctx);
      // Only a changed text is handed over. A failed pull leaves receivedConfigString_ as it was,
      // so it hands over nothing either.
      if (receivedConfigString_ != before) texts->Put(receivedConfigString_);
    } else if (action == fleetapi::kActionPush) {
      // Tells an appended push from one the service asked for. A failed requested push may still
      // be followed by one appended push; if that fails too, pushFailed stops further ones, which
      // would otherwise repeat without a pause.
      const bool appended = std::exchange(pushAdded, false);
      if (!push(ctx) && appended) pushFailed = true;
    } else if (action == fleetapi::kActionRefreshToken) {
      refresh(ctx);
    } else if (action == fleetapi::kActionReportConfig) {
      reportConfig(ctx);
    }
  };

  for (;;) {
    if (ctx.Done()) return {};
    const bool pending = locked([&] { return errors_.pendingPush(); });
    const bool queuedPush = std::find(actions.begin(), actions.end(), fleetapi::kActionPush) != actions.end();
    if (pending && !queuedPush && !pushFailed) {
      actions.emplace_back(fleetapi::kActionPush);
      pushAdded = true;
    }

    // A ready action and a waiting message take turns.
    std::optional<Message> msg;
    // With two actions queued and a Hangup waiting, the order is action, Hangup, action. Neither a
    // long action list nor a busy inbox can hold up the other.
    if (!actions.empty()) {
      if (actionServedLast) msg = loop->inbox.TryReceive();
      if (!msg) {
        actionServedLast = true;
        runAction();
        continue;
      }
    } else {
      msg = loop->inbox.Receive(ctx);
      if (!msg) return {};
    }
    actionServedLast = false;

    if (std::holds_alternative<ResultReady>(*msg)) {
      if (auto r = loop->results.TryTake()) {
        // A changed error text marks a push as pending, which the next turn of the loop may queue.
        locked([&] { errors_.setConfigResult(r->errorString); });
        appliedConfigString_ = std::move(r->configString);
      }
      continue;
    }
    if (std::holds_alternative<Hangup>(*msg)) {
      // Cleared before the poll is requested, so a signal arriving from now on posts a new Hangup
      // and is not lost.
      loop->hangupQueued.store(false);
      timer.Now();
      continue;
    }
    if (!timer.Current(std::get<TimerFired>(*msg))) continue;

    logger_.Debug().Msg("Poll");
    auto result = client_->Poll(ctx, AccessToken(), serverState_, mode_);
    if (!result) {
      const Error& err = result.error();
      if (err.Is(fleetapi::ErrLostAuthorization)) return err;
      // A call cut short by the stop also comes back as an error; it ends the loop quietly instead
      // of being recorded as a poll failure.
      if (ctx.Done()) return {};
      logger_.Warn().Err(err).Msg("Could not poll fleet management");
      locked([&] { errors_.setPollResult(fmt::format("Could not poll fleet management: {}", err.Message())); });
      bo.Failed();
      timer.After(bo.Duration());
      continue;
    }
    locked([&] { errors_.setPollResult(""); });
    bo.Reset();
    // Armed before the actions run, so the interval counts from this answer and not from the end
    // of its actions.
    timer.After(PollInterval(result->PollAfter));
    if (result->ServerVersion != lastServerVersion) {
      serverVersionChanged(ctx, lastServerVersion, result->ServerVersion);
      lastServerVersion = result->ServerVersion;
    }
    // The block is remembered even when applying it failed, so a filter that does not compile is
    // not tried again until the service sends a different block.
    if (result->Logging != lastLogging) {
      loggingConfigurationChanged(ctx, result->Logging);
      lastLogging = result->Logging;
    }
    if (std::find(result->Features.begin(), result->Features.end(), fleetapi::kFeatureReportMetrics) !=
        result->Features.end()) {
      reportMetrics_->SetEnabled();
    } else {
      reportMetrics_->SetDisabled();
    }
    // Replaces whatever was left from the previous answer, an appended push included, so pushAdded
    // must be cleared with it. If errors are still pending, the next turn appends a push again.
    actions.assign(result->Actions.begin(), result->Actions.end());
    pushAdded = false;
    pushFailed = false;
  }
}

bool Management::pull(const rt::Context& ctx) {
  auto r = client_->Pull(ctx, AccessToken());
  if (!r) {
    logger_.Warn().Err(r.error()).Msg("Could not pull from fleet management");
    locked([&] {
      errors_.setPullResult(fmt::format("Could not pull from fleet management: {}", r.error().Message()));
    });
    return false;
  }
  // Text and server state change together and only on success, so the state sent with the next
  // poll belongs to the text held here.
  receivedConfigString_ = std::move(r->YAML);
  serverState_ = std::move(r->ServerState);
  logger_.Debug().Msg("Pulled information from fleet management");
  locked([&] { errors_.setPullResult(""); });
  return true;
}

bool Management::push(const rt::Context& ctx) {
  // Takes the token and the errors as one snapshot and sends them outside the lock, so readers are
  // not held up by the request.
  auto [token, errs] = locked([&] { return std::make_pair(accessToken_, errors_.errors()); });
  if (Error err = client_->Push(ctx, token, errs)) {
    logger_.Warn().Err(err).Msg("Could not push to fleet management");
    return false;
  }
  logger_.Debug().Msg("Pushed information to fleet management");
  // Result texts are set by the loop, which is busy in this call, so none can change between the
  // snapshot and this clear. Setting them from another thread could lose a push.
  locked([&] { errors_.clearPendingPush(); });
  return true;
}

void Management::refresh(const rt::Context& ctx) {
  auto fresh = client_->Refresh(ctx, AccessToken());
  if (!fresh) {
    logger_.Warn().Err(fresh.error()).Msg("Could not refresh token from fleet management");
    locked([&] {
      errors_.setRefreshResult(
          fmt::format("Could not refresh token from fleet management: {}", fresh.error().Message()));
    });
    return;
  }
  const std::string path = fleetapi::TokenFilePath(fleetDirectory_);
  // The file is written before the token in memory changes. If the write or the read-back fails,
  // the agent goes on with the old token and the failure becomes the refresh result.
  if (Error err = fleetapi::WriteTokenFile(path, *fresh)) {
    logger_.Error().Err(err).Msg("Could not write new access token");
    locked([&] { errors_.setRefreshResult(fmt::format("Could not write new access token: {}", err.Message())); });
    return;
  }
  auto stored = fleetapi::ReadTokenFile(path);
  if (!stored) {
    logger_.Error().Err(stored.error()).Msg("Could not read access token");
    locked([&] {
      errors_.setRefreshResult(fmt::format("Could not read access token: {}", stored.error().Message()));
    });
    return;
  }
  locked([&] {
    accessToken_ = *stored;
    errors_.setRefreshResult("");
  });
  logger_.Debug().Msg("Access token refreshed");
}

void Management::reportConfig(const rt::Context& ctx) {
  // Sends the text last reported by a configuration result, which can differ from the one last
  // pulled while an apply is under way.
  if (Error err = client_->ReportConfig(ctx, AccessToken(), appliedConfigString_)) {
    logger_.Warn().Err(err).Msg("Could not report config to fleet management");
    locked([&] {
      errors_.setReportConfigResult(fmt::format("Could not report config to fleet management: {}", err.Message()));
    });
    return;
  }
  logger_.Debug().Msg("Reported config to fleet management");
  locked([&] { errors_.setReportConfigResult(""); });
}

void Management::serverVersionChanged(const rt::Context& ctx, int64_t oldVersion, int64_t newVersion) {
  logger_.Info().Msgf("Server version changed from {} to {}.", oldVersion, newVersion);
  // Only crossing 2 matters: 0 to 3 starts the service, 3 to 4 changes nothing, 3 to 1 stops it.
  if (oldVersion < 2 && newVersion >= 2) {
    logger_.Debug().Msg("Starting Metrics service.");
    if (!reportCollector_) {
      // Static because the collector outlives this call and is given the provider by reference.
      static NoPipelines none;
      reportCollector_ = NewReportsCollector(ErrorsFunc(), none, reportMetrics_);
    }
    auto adapter = std::make_shared<MetricsAdapter>(client_, AccessTokenFunc(), logger_);
    metricsService_ = StartMetricsService(ctx, reportMetrics_, reportCollector_, std::move(adapter),
                                          systemMetricsCollectorConfig_, logger_, metricsOptions_);
  } else if (oldVersion >= 2 && newVersion < 2) {
    logger_.Debug().Msg("Stopping Metrics service.");
    if (metricsService_) metricsService_->Stop();
    metricsService_.reset();
  }
}

void Management::shutdownLogSender(const rt::Context& ctx) {
  if (!logSender_) return;
  // Taken out of the member first, so logSender_ is already null during the shutdown and a later
  // call returns at once.
  std::unique_ptr<logship::LogSender> s = std::move(logSender_);
  s->Shutdown(ctx);
}

// Brings the log sender to the state the block asks for: none, reconfigured in place or newly
// started. Failures are logged here but do not enter errors_, so they are not pushed to the
// service.
void Management::loggingConfigurationChanged(const rt::Context& ctx,
                                             const std::optional<fleetapi::PollLoggingConfiguration>& block) {
  if (!block) {
    shutdownLogSender(ctx);
    return;
  }
  auto filter = pivralog::FilterFromJSON(block->Filter);
  if (!filter) {
    logger_.Error().Err(filter.error()).Str("filter", block->Filter).Msg("Could not compile filter");
    // A running sender is stopped too, rather than left shipping under the previous filter.
    shutdownLogSender(ctx);
    return;
  }
  if (logSender_) {
    if (Error err = logSender_->Reconfigure(ctx, block->URL, block->Token, *filter)) {
      logger_.Error().Err(err).Msg("Could not reconfigure Log sender.");
      shutdownLogSender(ctx);
    }
    return;
  }
  auto sender =
      logship::NewLogSender(block->URL, block->Token, pivralog::NewLogRingReader(), *filter, httpClientOptions_);
  if (!sender) {
    logger_.Error().Err(sender.error()).Msg("Could not start Log sender.");
    return;
  }
  logSender_ = std::move(*sender);
}

Error Management::autoEnrollment(const rt::Context& ctx) {
  if (!autoEnrollmentOptions_) return {};
  const std::string token = AccessToken();
  if (!token.empty()) {
    auto check = client_->Poll(ctx, token, "", mode_);
    // Only a 401 leads to a new enrollment. Any other failure, such as a 503 or a broken
    // connection, keeps the stored token and leaves retrying to the loop.
    if (check || !check.error().Is(fleetapi::ErrLostAuthorization)) return {};
    logger_.Warn().Msg("Existing access token was unauthorized. Performing re-enrollment.");
  } else {
    logger_.Info().Msg("No access token stored. Performing enrollment.");
  }
  return enroll(ctx);
}

Error Management::enroll(const rt::Context& ctx) {
  const AutoEnrollmentOptions& o = *autoEnrollmentOptions_;
  auto token = client_->Enroll(ctx, o.token, o.header, machineID_(), o.ephemeralTimeoutHours);
  if (!token) return WrapWithMessage(token.error(), fmt::format("could not auto enroll: {}", token.error().Message()));
  // The token file's temporary file is created in this directory, so the directory must exist
  // before the write.
  if (Error err = MkdirAll(fleetDirectory_, 0750)) return err;
  const std::string path = fleetapi::TokenFilePath(fleetDirectory_);
  if (Error err = fleetapi::WriteTokenFile(path, *token)) return err;
  auto stored = fleetapi::ReadTokenFile(path);
  locked([&] { accessToken_ = stored ? *stored : std::string(); });
  return {};
}

}  // namespace pivra::fleet
