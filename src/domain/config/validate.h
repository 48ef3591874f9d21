// Cross-field validation: the checks no single key's reader can make
// (references between sources and sinks, field combinations, plain http://
// addresses, insecure flags, command sources in delivered pipeline texts).
// It runs on a configuration read without errors and only adds problems; it
// never changes a record.
//
// Rules run in a fixed order and their problems are appended in that order;
// within one rule, sources and sinks are visited in name order.
//
//   static:   S1 warn about the file's insecure flags (warnings only)
//             S2 fleet-management url must be https (modes full, legacy)
//   pipeline: P1 a source's sink must exist
//             P2 only syslog sources may feed a loopback sink
//             P3 a streaming cmd source must use the streaming output mode
//             P4 HTTP sink urls must be https
//             P5 no cmd source in a delivered text, unless allowed
//             P6 queue sizes in 1 ... 16777215 MiB, a memory queue's flush
//                time-out within what nanoseconds in an int64 can count
//             P7 warn about receiveBufferSize on a UDP syslog source
//
// Thread-safety: pure functions over the records they are given.
#pragma once

#include <functional>
#include <utility>

#include "domain/config/problem.h"
#include "domain/config/records.h"

namespace pivra::config {

// The caller's switches, set from the command line. AllowInsecureHTTP and
// AllowRemoteCMD lift the same rules as the file's flags, without their
// warnings; no rule reads AllowNoPipelines.
struct ReadConfigOptions {
  bool AllowInsecureHTTP = false;
  bool AllowRemoteCMD = false;
  bool AllowNoPipelines = false;
};

// Runs rules over one record and collects their problems in run order.
template <class Record>
class Validator {
 public:
  explicit Validator(const Record& record) : record_(record) {}

  void Validate(const std::function<Problems(const Record&)>& rule) { problems_.Concat(rule(record_)); }
  void ValidateIf(bool condition, const std::function<Problems(const Record&)>& rule) {
    if (condition) Validate(rule);
  }
  Problems TakeProblems() { return std::move(problems_); }

 private:
  const Record& record_;
  Problems problems_;
};

template <class Record>
Validator<Record> NewValidator(const Record& record) {
  return Validator<Record>(record);
}

// The static rules, then (unless fleet management delivers the pipelines)
// the pipeline rules of a local text.
Problems ValidateConfig(const ReadConfigOptions& options, const Config& config);
Problems ValidateStaticConfig(const ReadConfigOptions& options, const Flags& flags, const StaticConfig& config);
// `remote`: the text came from fleet management.
Problems ValidatePipelineConfig(const PipelineConfig& config, const ReadConfigOptions& options, const Flags& flags,
                                bool remote);

}  // namespace pivra::config
