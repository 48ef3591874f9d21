// A fake fleet-management service for tests and end-to-end runs.
//
// Plain HTTP/1.1 on a local port (the HTTP plumbing is FakeIngest's), serving
// every endpoint of the agent's fleet API and the debug-log ingest path. A
// path matches by its end, so a proxy or TLS front may mount the service
// below a prefix.
//
// Token state: enrollment issues a new access token ("token-1", "token-2",
// ...); every endpoint but enroll, metrics (format 1) and the debug-log path
// needs "Authorization: Bearer <a valid access token>" and answers 401
// otherwise. Refresh issues a new token and, unless keep_old_token_on_refresh,
// revokes the one it was called with. Tests issue and revoke tokens directly.
//
// Normal answers:
//   enroll         {"accessToken": new token}; with install_token set, the
//                  body's "installToken" or the bearer must match it (401)
//   refresh        {"token": new token}
//   poll           the poll state (SetPoll) plus the actions queued with
//                  QueueActions, which go out once, on the next poll
//   ping           {"id": ping_id}
//   pull           {"serverState": ..., "yaml": ...} of SetConfig
//   push           records "errors"; report-config records "configString"
//   metrics*       recorded (format 1 checks ingest_token when set)
//   debug log      gzip body required (415 otherwise); bearer must match
//                  debug_log_token when set; its lines are recorded
// A body that does not decompress or is not the JSON the endpoint expects
// gets 400; another method 405; an unknown path 404.
//
// Scripted answers (Script) replace an endpoint's next normal answers, in
// order, after the token check; AnswersLacking gives bodies for those that
// decode but lack the endpoint's one essential key. A scripted answer with
// status 200 and an empty body keeps the normal body (and its effects) but
// takes the script's delay or silence. SetUnavailable answers every request with that status
// until cleared.
//
// Every request is recorded (method, path, headers, decompressed body) before
// its answer goes out. Tests wait on counts with Wait... instead of sleeping.
//
// Thread-safety: every method may be called from any thread. Stop() and the
// destructor close every connection and join the server thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/base64url.h"
#include "support/fake_ingest.h"
#include "x/error.h"

namespace pivra::testing {

namespace fake_fleet_internal {
struct State;
}

enum class FleetEndpoint {
  kEnroll,
  kRefresh,
  kPoll,
  kPing,
  kPull,
  kPush,
  kReportConfig,
  kMetrics,    // format 1
  kMetricsV2,  // format 2
  kMetricsV3,  // newest format
  kDebugLog,   // the debug-log ingest path
  kUnknown,
};

// "/api/v1/vez-iravorodi/poll", ..., "/api/v1/ingest/hec/raw".
std::string_view FleetPath(FleetEndpoint e);
// The endpoint a request path ends in; kUnknown for none.
FleetEndpoint FleetEndpointOf(std::string_view path);

struct FleetLogging {
  std::string url, token, filter;
};

// The lasting part of every poll answer.
struct FleetPollState {
  int64_t pollAfterSeconds = 1;
  int64_t serverVersion = 1;
  // Absent: "logging" is not written. `logging_null` writes "logging": null.
  std::optional<FleetLogging> logging;
  bool logging_null = false;
  // One element {"reportMetrics": b} per entry.
  std::vector<bool> features;
  // Replaces the whole answer body when set (then actions are not added).
  std::optional<std::string> raw_body;
};

struct FakeFleetOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 0;  // 0 picks a free port
  std::string install_token;    // empty: any install token enrolls
  std::string ingest_token;     // empty: format-1 metrics take any token
  std::string debug_log_token;  // empty: any bearer on the debug-log path
  std::string ping_id = "fake-fleet";
  bool keep_old_token_on_refresh = false;
  // False: bodies are dropped once recorded (long runs); the parsed records
  // (pushes, reports, metrics, log lines) are still kept.
  bool keep_bodies = true;
};

// A 200 answer body that decodes but lacks what an endpoint's answer is
// for, named for the test's trace.
struct LackingAnswer {
  std::string name, body;
};
// Bodies without a usable `key`: null, an empty object, `key` null, `key`
// given and then repeated as null (the last occurrence counts), and `key`
// buried 10,000 objects deep under an unknown key. `value` is the JSON value
// (a secret, for tests that look for it in errors) where `key` appears.
std::vector<LackingAnswer> AnswersLacking(std::string_view key, std::string_view value);

// A recorded request; `format` and `events` stay empty, and `answered` is
// as decided when it was recorded (false for delayed and silent answers).
using FleetRequest = ReceivedRequest;

class FakeFleet {
 public:
  static std::expected<std::unique_ptr<FakeFleet>, Error> Start(FakeFleetOptions options = {});
  ~FakeFleet();
  FakeFleet(const FakeFleet&) = delete;
  FakeFleet& operator=(const FakeFleet&) = delete;

  uint16_t Port() const;
  // "http://HOST:PORT": the service URL to configure.
  std::string URL() const;

  // Tokens.
  std::string IssueToken();
  void RevokeToken(const std::string& token);
  void RevokeAllTokens();
  bool TokenValid(const std::string& token) const;
  // Every token issued so far, oldest first (revoked ones too).
  std::vector<std::string> IssuedTokens() const;

  // Poll answers.
  void SetPoll(FleetPollState state);
  void QueueActions(std::vector<std::string> actions);
  // The configuration that pull hands out; also queues a "pull" action.
  void SetConfig(std::string yaml, std::string serverState);

  // Scripted answers of one endpoint (see above).
  void Script(FleetEndpoint e, std::vector<Answer> answers);
  // Every request gets this status (nullopt: normal service again).
  void SetUnavailable(std::optional<int> status);

  // Records.
  std::vector<FleetRequest> Requests() const;
  std::vector<FleetRequest> Requests(FleetEndpoint e) const;
  size_t Count(FleetEndpoint e) const;
  // "serverState" and "mode" of the last poll.
  std::optional<std::pair<std::string, std::string>> LastPoll() const;
  // The "errors" of each push, in order.
  std::vector<std::vector<std::string>> Pushes() const;
  // The "configString" of each report-config, in order.
  std::vector<std::string> ReportedConfigs() const;
  // The "machineId" of each successful enrollment.
  std::vector<std::string> EnrolledMachines() const;
  // The bodies of format 1 and 2 (decompressed JSON), in order.
  std::vector<std::string> OlderMetrics(FleetEndpoint e) const;
  // Each element of "events" of the newest format, as JSON text, in order.
  std::vector<std::string> MetricsV3Events() const;
  // The lines of the debug-log bodies answered 200, in order.
  std::vector<std::string> DebugLogLines() const;

  // True once at least n requests of e were recorded; false after timeout.
  bool WaitForCount(FleetEndpoint e, size_t n, std::chrono::milliseconds timeout) const;
  bool WaitForMetricsV3Events(size_t n, std::chrono::milliseconds timeout) const;
  bool WaitForDebugLogLines(size_t n, std::chrono::milliseconds timeout) const;
  // True once pred holds for the records (it gets a copy of them, every few
  // milliseconds); false after timeout.
  bool WaitFor(const std::function<bool(const std::vector<FleetRequest>&)>& pred,
               std::chrono::milliseconds timeout) const;

  // Closes the listener and every connection. Records stay readable.
  void Stop();

 private:
  FakeFleet(std::shared_ptr<fake_fleet_internal::State> state, std::unique_ptr<FakeIngest> http);
  std::shared_ptr<fake_fleet_internal::State> state_;
  std::unique_ptr<FakeIngest> http_;
};

}  // namespace pivra::testing
