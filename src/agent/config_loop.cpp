#include "agent/config_loop.h"

#include <signal.h>

#include <atomic>
#include <utility>
#include <vector>

#include "agent/named_files.h"
#include "domain/config/env_expand.h"
#include "domain/config/invalid_config.h"
#include "domain/config/yaml/reader.h"
#include "rt/task_group.h"
#include "x/json.h"
#include "x/syserr.h"

namespace pivra::agent {
namespace {

std::atomic<bool> experimentalCertPinning{false};

std::string JSONList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); i++) {
    if (i > 0) out += ',';
    x::AppendJSONString(out, items[i]);
  }
  out += ']';
  return out;
}

}  // namespace

// A key whose variable is not set reads as empty, which is seldom meant
// (an empty token meets nothing but refusals): one line for each.
void WarnUnsetVariables(const config::ScopedUnsetVariables& unset, const pivralog::Logger& log) {
  for (const config::UnsetVariable& v : unset.Found()) {
    log.Warn().Str("variable", v.name).Str("path", v.path).Msg("Environment variable is not set; it reads as empty");
  }
}

void Management::ApplyText(const rt::Context& ctx, NewConfigMsg& msg, const config::Context& parseCtx,
                           RollingPipelinesController& rolling) {
  config::ScopedUnsetVariables unset;
  auto [parsed, err] = parseCtx.Parse(msg.configString);
  WarnUnsetVariables(unset, log_);
  std::string errorText;
  if (err) {
    if (auto* invalid = err.As<config::ErrInvalidConfig>()) {
      std::string problems = invalid->problems().String();
      log_.Error().Msgf("There were problems with the config:\n\n{}", problems);
      errorText = fmt::format("There are problems in the config:\n\n{}", problems);
    } else {
      log_.Error().Err(err).Msg("Could not parse the config");
      errorText = fmt::format("Could not read and parse the config: {}", err.Message());
    }
  } else {
    EmitConfigWarnings(parsed.warnings, log_);
    if (!parsed.restartKeys.empty()) {
      log_.Warn()
          .RawJSON("keys", JSONList(parsed.restartKeys))
          .Msg("Changes to these settings take effect only after a restart");
    }
  }
  // A rejected text stops every pipeline: the empty configuration is
  // applied in its place.
  const config::PipelineConfig applied = err ? config::PipelineConfig{} : std::move(parsed.pipelineConfig);
  Error setErr = rolling.SetConfig(ctx, applied, msg.judged);
  if (!err && setErr && ctx.Done() && setErr.Is(rt::ErrCanceled)) {
    // The stop came before the running pipelines began to end for this
    // text: they end as at any stop, and the text is not a failure.
    log_.Info().Msg("The agent stops before the reload began; the pipelines end as they are");
    return;
  }
  if (setErr) {
    log_.Error().Err(setErr).Msg("Could not apply the config");
    if (errorText.empty()) errorText = fmt::format("Could not apply the config: {}", setErr.Message());
  }
  if (msg.onResult) msg.onResult(err ? std::string() : msg.configString, errorText);
}

void Management::ApplyLoop(const rt::Context& ctx, const config::Context& parseCtx,
                           RollingPipelinesController& rolling) {
  // Destroyed before the loop returns, so no timer outlives the queue.
  std::unique_ptr<rt::Timer> retryTimer;
  auto armRetry = [&] {
    retryTimer = ctx.GetClock().AfterFunc(kSetupRetryDelay, [this] { queue_.TrySend(RetryMsg{}); });
  };
  auto endRetry = [&] {
    retry_.reset();
    retryTimer.reset();
  };
  if (retry_) armRetry();
  while (auto msg = queue_.Receive(ctx)) {
    if (auto* unchanged = std::get_if<UnchangedMsg>(&*msg); unchanged != nullptr && !retry_) {
      if (Error err = rolling.RenewChangedFiles(ctx, unchanged->judged); err && !ctx.Done()) {
        // Nothing runs now: the renewed files' set-up is tried again as a
        // failed start's is, until it runs or another text is applied.
        log_.Error().Err(err).Msg("Could not apply the configuration");
        retry_ = rolling.Current();
        armRetry();
      }
      continue;
    }
    if (!std::holds_alternative<NewConfigMsg>(*msg)) {
      if (!retry_) continue;  // the set-up ran meanwhile
      Error err = rolling.SetConfig(ctx, *retry_);
      if (!err) {
        endRetry();
      } else if (!ctx.Done()) {
        log_.Error().Err(err).Msg("Could not apply the configuration");
        armRetry();
      }
      continue;
    }
    // The runner's text supersedes the start configuration, whatever its
    // outcome: a failed one ends the runner, a good one runs.
    endRetry();
    ApplyText(ctx, std::get<NewConfigMsg>(*msg), parseCtx, rolling);
  }
}

void Management::RetrySetup(config::PipelineConfig start) { retry_ = std::move(start); }

void Management::ReloadUnchanged(std::shared_ptr<const rt::JudgedFiles> judged) {
  queue_.TrySend(UnchangedMsg{std::move(judged)});
}

Error Management::Run(const rt::Context& ctx, const config::Context& parseCtx, RollingPipelinesController& rolling) {
  rt::TaskGroup group(ctx);
  ApplyFunc apply = [this](const rt::Context& c, const std::string& text, ResultFunc onResult) {
    queue_.Send(c, NewConfigMsg{text, std::move(onResult), c.Value(rt::kJudgedFilesKey)});
  };
  group.Go("config runner", [&](rt::Context gctx) { return runner_.Run(gctx, apply); });
  group.Go("config apply", [&](rt::Context gctx) {
    ApplyLoop(gctx, parseCtx, rolling);
    return Error();
  });
  return group.Wait();
}

std::expected<std::string, Error> ReadConfigFile(const std::string& path, std::stop_token stop) {
  const size_t limit = config::YAMLLimits{}.max_text_bytes;
  auto text = ReadFile(path, limit, std::move(stop));
  if (!text) {
    if (auto* big = text.error().As<FileTooLargeError>()) {
      // Worded as the reader words a text past its limit, which it never sees.
      return std::unexpected(
          Errorf("yaml: the text is {} bytes, more than the limit of {} bytes", big->Size(), big->Limit()));
    }
  }
  return text;
}

std::expected<std::string, Error> LocalFileLoader::Read(const rt::Context& ctx) const {
  return ReadConfigFile(path_, ctx.StopToken());
}

// A text that does not read names nothing here: the apply loop refuses it.
// Read with every switch set, as only its file names are wanted. A stop
// that cuts the reading short blames no file.
std::shared_ptr<const rt::JudgedFiles> LocalFileLoader::JudgeNamedFiles(const rt::Context& ctx,
                                                                      const std::string& text) const {
  config::Context parseCtx =
      config::NewConfigContext({.AllowInsecureHTTP = true, .AllowRemoteCMD = true, .AllowNoPipelines = true});
  auto [parsed, err] = parseCtx.Init(text);
  if (err) return std::make_shared<const rt::JudgedFiles>();
  NamedFilesRead read = ReadNamedFiles(parsed.config.pipelineConfig, ctx.StopToken());
  if (ctx.Done()) return nullptr;
  LogNamedFileProblems(read.problems, log_);
  if (!read.problems.empty()) return nullptr;
  return read.contents;
}

Error LocalFileLoader::Run(const rt::Context& ctx, const ApplyFunc& apply) {
  if (hub_ == nullptr) return Error::New("config file loader has no signal hub");
  rt::SignalSubscription hup = hub_->Subscribe({SIGHUP});

  // The first rejected text ends Run. The result callback runs on the apply
  // loop and must never block it: later failures, or failures after Run has
  // ended, are dropped.
  struct Failure {
    std::mutex mu;
    std::optional<std::string> text;
  };
  auto failure = std::make_shared<Failure>();
  auto [waitCtx, stopWaiting] = rt::WithCancel(ctx);
  ResultFunc onResult = [failure, stopWaiting](const std::string&, const std::string& errorText) {
    if (errorText.empty()) return;
    {
      std::lock_guard lk(failure->mu);
      if (failure->text) return;
      failure->text = errorText;
    }
    stopWaiting();
  };

  while (hup.Wait(waitCtx)) {
    log_.Info().Msg("Received signal to reload config");
    auto text = Read(waitCtx);
    if (!text && waitCtx.Done()) break;
    if (!text) {
      log_.Error().Err(text.error()).Str("path", path_).Msg("could not read config file");
      continue;
    }
    // Files caught mid-renewal are left for the next SIGHUP, the text with
    // them: the loader's text stays the one applied. The files judged are
    // the ones set up, however long the pipelines take to change.
    std::shared_ptr<const rt::JudgedFiles> judged = JudgeNamedFiles(waitCtx, *text);
    if (waitCtx.Done()) break;
    if (!judged) continue;
    if (*text == configString_) {
      if (onUnchanged_) onUnchanged_(std::move(judged));
      continue;
    }
    configString_ = std::move(*text);
    apply(rt::WithValue(waitCtx, rt::kJudgedFilesKey, std::move(judged)), configString_, onResult);
  }
  std::lock_guard lk(failure->mu);
  if (failure->text) return Error::New(*failure->text);
  return {};
}

std::expected<std::unique_ptr<LocalFileLoader>, Error> NewLocalFileLoader(std::string path, pivralog::Logger log,
                                                                          const rt::Context& ctx) {
  auto text = ReadConfigFile(path, ctx.StopToken());
  if (!text) return std::unexpected(text.error());
  return std::make_unique<LocalFileLoader>(std::move(path), std::move(*text), std::move(log));
}

std::expected<ParsedStartConfig, Error> ParseConfig(std::string_view text, bool allowInsecureHTTP,
                                                    bool allowRemoteCMD, bool allowNoPipelines,
                                                    const pivralog::Logger& log) {
  config::Context ctx = config::NewConfigContext({allowInsecureHTTP, allowRemoteCMD, allowNoPipelines});
  config::ScopedUnsetVariables unset;
  auto [parsed, err] = ctx.Init(text);
  WarnUnsetVariables(unset, log);
  if (err) return std::unexpected(err);
  EmitConfigWarnings(parsed.warnings, log);
  ParsedStartConfig out{ctx, std::nullopt, parsed.config.staticConfig};
  if (!config::ReceivesRemoteConfig(parsed.config.staticConfig)) {
    out.localPipelineConfig = std::move(parsed.config.pipelineConfig);
  }
  return out;
}

void EmitConfigWarnings(const config::Problems& warnings, const pivralog::Logger& log) {
  if (warnings.empty()) return;
  std::vector<std::string> texts;
  for (const auto& p : warnings) texts.push_back(p.String());
  log.Warn().RawJSON("warnings", JSONList(texts)).Msg("There are warnings about the configuration file.");
}

void EnableExperimentalFeatures(const std::map<std::string, bool>& features, const pivralog::Logger& log) {
  for (const auto& [name, enabled] : features) {
    if (!enabled) continue;
    if (name == "certpinning") {
      experimentalCertPinning.store(true);
    } else {
      log.Error().Msgf("Invalid experimental feature: {}", name);
    }
  }
}

bool ExperimentalCertPinning() { return experimentalCertPinning.load(); }

}  // namespace pivra::agent
