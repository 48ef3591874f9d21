// The configuration loop: takes each new configuration text from a runner,
// parses and validates it, hands the pipeline half to the rolling pipelines
// controller and tells the runner the outcome. Also here: the local file
// loader (the runner of modes "none" and "legacy": re-reads the file on
// SIGHUP), the parsing of the file at start (ParseConfig), the logging of
// configuration warnings and the experimental switches.
//
// Threads: Management::Run runs two tasks, the runner and the apply loop,
// which meet only through a one-slot queue and the result callbacks; only
// the apply loop calls SetConfig, so changes never overlap, and result
// callbacks run on it. A runner that offers a text while another is being
// applied waits until the loop takes it. ParseConfig,
// EnableExperimentalFeatures and NewLocalFileLoader belong to start-up.
//
// A configuration whose set-up failed at start is tried again by the apply
// loop, every kSetupRetryDelay and whenever the loader finds the file
// unchanged on SIGHUP, until it runs or another text is applied: a file
// that a moved queue file or a freed port would let run must not leave the
// agent without pipelines until its text changes.
//
// Certificates are renewed in place and followed by a SIGHUP: the loader
// reads again the certificate, key and CA files its text names, and a
// changed one counts as a changed file (the rolling controller compares what
// they hold). Files caught mid-renewal (one that cannot be read, a key that
// does not match its certificate) keep what runs, as an unreadable file does.
// A renewal whose set-up fails is tried again as a failed start is.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

#include "agent/rolling.h"
#include "domain/config/env_expand.h"
#include "domain/config/parse.h"
#include "domain/config/problem.h"
#include "domain/config/records.h"
#include "fleet/config_runner.h"
#include "pivralog/logger.h"
#include "rt/context.h"
#include "rt/judged_files.h"
#include "rt/mailbox.h"
#include "rt/signals.h"
#include "x/error.h"

namespace pivra::agent {

// The runner contract lives with fleet management, whose control loop is
// one of the runners.
using fleet::ApplyFunc;
using fleet::ConfigStringRunnable;
using fleet::ResultFunc;

// How long a failed set-up of the start configuration waits for its next try.
inline constexpr std::chrono::seconds kSetupRetryDelay{60};

// The configuration loop.
class Management {
 public:
  // runner must outlive Run; log gets the loop's lines.
  Management(ConfigStringRunnable& runner, pivralog::Logger log) : runner_(runner), log_(std::move(log)) {}

  // The set-up of `start`, the configuration applied at start, failed: Run
  // tries it again every kSetupRetryDelay on its context's clock, and at
  // ReloadUnchanged, logging each failure as the start did, until it runs or the
  // runner's next text is applied. Before Run.
  void RetrySetup(config::PipelineConfig start);
  // A SIGHUP found the file's text unchanged: tries the pending set-up at
  // once, or else replaces the running generation when a certificate, key
  // or CA file it names changed since it was set up, loading them as
  // `judged` holds them (null: as they are read then). Any thread; never
  // blocks.
  void ReloadUnchanged(std::shared_ptr<const rt::JudgedFiles> judged = nullptr);

  // Runs the runner and the apply loop until ctx ends (no error) or the
  // runner fails (its error). parseCtx is the context ParseConfig returned.
  Error Run(const rt::Context& ctx, const config::Context& parseCtx, RollingPipelinesController& rolling);

 private:
  struct NewConfigMsg {
    std::string configString;
    ResultFunc onResult;  // may be empty
    // The named files as the runner judged them (the apply function's
    // context carries them), or null.
    std::shared_ptr<const rt::JudgedFiles> judged;
  };
  struct RetryMsg {};
  struct UnchangedMsg {
    std::shared_ptr<const rt::JudgedFiles> judged;
  };

  void ApplyLoop(const rt::Context& ctx, const config::Context& parseCtx, RollingPipelinesController& rolling);
  void ApplyText(const rt::Context& ctx, NewConfigMsg& msg, const config::Context& parseCtx,
                 RollingPipelinesController& rolling);

  ConfigStringRunnable& runner_;
  const pivralog::Logger log_;
  // One slot: a runner's text waits while another is queued; a retry or an
  // unchanged reload that finds the slot taken is dropped, as what is queued
  // comes first anyway (and compares the named files itself).
  rt::Mailbox<std::variant<NewConfigMsg, RetryMsg, UnchangedMsg>> queue_{1};
  std::optional<config::PipelineConfig> retry_;  // the apply loop's once Run began
};

// Reads the configuration file at start and again on every SIGHUP; hands on
// a text only when it differs byte for byte from the last one read. At a
// SIGHUP the certificate, key and CA files the text names are read too: one
// that cannot be read, or a certificate whose key does not match, is logged
// with its path and the SIGHUP changes nothing; otherwise their contents go
// with the text (in the apply function's context), and its set-up loads
// those. Its first rejected text ends
// Run with that text's error text.
class LocalFileLoader final : public ConfigStringRunnable {
 public:
  LocalFileLoader(std::string path, std::string configString, pivralog::Logger log)
      : path_(std::move(path)), configString_(std::move(configString)), log_(std::move(log)) {}

  // Where Run takes SIGHUP from; must be set (and outlive Run) before Run.
  void SetSignalHub(rt::SignalHub* hub) { hub_ = hub; }
  // Called on Run's task when a SIGHUP finds the text unchanged (and its
  // named files usable), with the files as judged; it hands on nothing
  // else. Before Run.
  using UnchangedFunc = std::function<void(std::shared_ptr<const rt::JudgedFiles>)>;
  void SetOnUnchanged(UnchangedFunc fn) { onUnchanged_ = std::move(fn); }

  Error Run(const rt::Context& ctx, const ApplyFunc& apply) override;

  const std::string& Path() const { return path_; }
  // The text last read. Run's task only, or before Run.
  const std::string& ConfigString() const { return configString_; }

 private:
  std::expected<std::string, Error> Read(const rt::Context& ctx) const;
  // The named files of `text` as read and judged; null when one cannot be
  // used (each such logged) or ctx ended.
  std::shared_ptr<const rt::JudgedFiles> JudgeNamedFiles(const rt::Context& ctx, const std::string& text) const;

  const std::string path_;
  std::string configString_;  // Run's task only
  const pivralog::Logger log_;
  rt::SignalHub* hub_ = nullptr;
  UnchangedFunc onUnchanged_;
};

// The text of a configuration file. A file longer than the configuration
// reader takes is refused after one byte past that limit, with the reader's
// own error; a stop request ends a read that waits on a FIFO's writer.
std::expected<std::string, Error> ReadConfigFile(const std::string& path, std::stop_token stop = {});

// Reads the file once (ReadConfigFile; ctx ends a read that waits); the read
// error is returned as it is. The text read is the loader's ConfigString().
std::expected<std::unique_ptr<LocalFileLoader>, Error> NewLocalFileLoader(
    std::string path, pivralog::Logger log, const rt::Context& ctx = rt::Context::Background());

struct ParsedStartConfig {
  config::Context context;  // holds the static half; knows whether it is managed
  // Absent when fleet management delivers the pipelines (mode "full").
  std::optional<config::PipelineConfig> localPipelineConfig;
  config::StaticConfig staticConfig;
};

// Reads and validates the whole file text at start and logs its warnings.
// Errors: the YAML reader's, or config::ErrInvalidConfig with every problem.
std::expected<ParsedStartConfig, Error> ParseConfig(std::string_view text, bool allowInsecureHTTP,
                                                    bool allowRemoteCMD, bool allowNoPipelines,
                                                    const pivralog::Logger& log);

// One warn line for each variable that a key named and the environment does
// not set, with the variable and the key.
void WarnUnsetVariables(const config::ScopedUnsetVariables& unset, const pivralog::Logger& log);

// One warn line listing the informational problems; nothing when empty.
void EmitConfigWarnings(const config::Problems& warnings, const pivralog::Logger& log);

// Turns on the features named with true ("certpinning"); logs unknown names.
// Nothing turns a switch off again.
void EnableExperimentalFeatures(const std::map<std::string, bool>& features, const pivralog::Logger& log);

// The "certpinning" switch, read when the HTTP client options are built.
bool ExperimentalCertPinning();

}  // namespace pivra::agent
