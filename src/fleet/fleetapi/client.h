// The fleet-management service's HTTP API: one Client per service URL with a
// method per endpoint, the enrollment blob, and the stored access token.
//
// Every method shares one request path: the body as compact JSON, gzip (level
// 1) only when that makes it strictly shorter, and then an "X-Padding" of a
// random number of "00" pairs; "User-Agent" always, "Authorization: Bearer"
// only for a non-empty credential. Only status 200 succeeds; any other status
// fails with xhttp::ExpectStatus's error (a StatusError wrapped with the first
// answer bytes), except that a 401 to Poll or Ping is ErrLostAuthorization.
// Transport failures, cancellation included, come back unchanged. Answers are
// read up to 64 MiB (a longer one fails the request) and decoded leniently:
// unknown keys are ignored, missing ones stay zero, a repeated key counts at
// its last occurrence, a value of the wrong kind fails. What an answer is for
// must be in it: a pull without "yaml", an enrollment without a non-empty
// "accessToken", a refresh without a non-empty "token" and a ping without a
// non-empty "id" fail as undecodable.
// Answers are read straight into their records without building the whole
// JSON value, so whatever an answer holds, reading it takes at most about
// three times its size (the body and the parser's buffers of one token).
// Decoding errors never quote the answer or the blob, which may hold tokens.
//
// Thread-safety: a Client never changes after construction; its methods may
// be called from any number of threads at once (the HTTP client pools the
// connections). The free functions are pure, the token-file ones touch only
// the given path.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/fleetapi/metric_event.h"
#include "httpclient/client.h"
#include "httpclient/options.h"
#include "rt/context.h"
#include "x/error.h"

namespace pivra::fleetapi {

using AccessToken = std::string;
using EnrollToken = std::string;
// "pull", "push", "refreshToken" or "reportConfig".
using Action = std::string;
// "reportMetrics" is the only one known.
using Feature = std::string;
using ServerVersion = int64_t;

inline constexpr std::string_view kActionPull = "pull";
inline constexpr std::string_view kActionPush = "push";
inline constexpr std::string_view kActionRefreshToken = "refreshToken";
inline constexpr std::string_view kActionReportConfig = "reportConfig";
inline constexpr std::string_view kFeatureReportMetrics = "reportMetrics";

inline constexpr std::string_view kEnrollPath = "/api/v1/vez-iravorodi/enroll";
inline constexpr std::string_view kRefreshPath = "/api/v1/vez-iravorodi/refresh";
inline constexpr std::string_view kPollPath = "/api/v1/vez-iravorodi/poll";
inline constexpr std::string_view kPingPath = "/api/v1/vez-iravorodi/ping";
inline constexpr std::string_view kPullPath = "/api/v1/vez-iravorodi/pull";
inline constexpr std::string_view kPushPath = "/api/v1/vez-iravorodi/push";
inline constexpr std::string_view kReportConfigPath = "/api/v1/vez-iravorodi/report-config";
inline constexpr std::string_view kMetricsPath = "/api/v1/vez-iravorodi/metrics";
inline constexpr std::string_view kMetricsV2Path = "/api/v1/vez-iravorodi/metrics-v2";
inline constexpr std::string_view kMetricsV3Path = "/api/v1/vez-iravorodi/metrics-v3";

// The largest answer body read; a longer one fails its request.
inline constexpr size_t kMaxAnswerBody = size_t{64} << 20;

// The most elements read from a poll answer's "actions" and "features". The
// service asks for a handful; a longer list fails the answer as undecodable
// as soon as the reading reaches it, before the rest is looked at.
inline constexpr size_t kMaxPollActions = 1024;
inline constexpr size_t kMaxPollFeatures = 1024;

// "lost authorization to communicate with fleet management service": a 401
// to Poll or Ping. Matched by identity (err.Is(ErrLostAuthorization)).
extern const Error ErrLostAuthorization;

// Where and how the agent ships its own log when the service asks for it.
struct PollLoggingConfiguration {
  std::string URL;
  std::string Token;
  std::string Filter;
  friend bool operator==(const PollLoggingConfiguration&, const PollLoggingConfiguration&) = default;
};

struct PollResult {
  // In answer order; elements with no flag or several flags give none.
  std::vector<Action> Actions;
  // "pollAfterSeconds" seconds, passed through (zero and negative too); a
  // value whose nanoseconds do not fit is capped at the largest duration.
  std::chrono::nanoseconds PollAfter{0};
  fleetapi::ServerVersion ServerVersion = 0;
  // Present exactly when the answer's "logging" is an object.
  std::optional<PollLoggingConfiguration> Logging;
  // "reportMetrics" once per element whose "reportMetrics" is true.
  std::vector<Feature> Features;
};

struct PullResult {
  std::string ServerState;
  std::string YAML;
};

// The install credential of the enroll command and of auto-enrollment.
struct EnrollBlob {
  std::string URL;
  fleetapi::EnrollToken EnrollToken;
  bool Header = false;
  friend bool operator==(const EnrollBlob&, const EnrollBlob&) = default;
};

// Base64url without padding ("=" refused, CR and LF skipped) of a JSON object
// with "url", "installToken" and "header".
std::expected<EnrollBlob, Error> DecodeEnrollBlob(std::string_view blob);

// The compact JSON of the older-format record, keys in their fixed order.
std::string MetricEventJSON(const MetricEvent& event);

class Client {
 public:
  // A client of `url` (kept as given) with an HTTP client made by
  // xhttp::NewHTTPClient for the URL's host and `options`; their errors are
  // returned as they are. `compress`: gzip request bodies when shorter.
  static std::expected<std::unique_ptr<Client>, Error> NewClient(std::string url, bool compress,
                                                                  const std::vector<xhttp::HTTPClientOption>& options);
  // The same over a given HTTP client (tests put fakes here, and a smaller
  // answer cap).
  Client(std::string url, bool compress, std::unique_ptr<xhttp::HTTPClient> httpClient,
         size_t maxAnswerBody = kMaxAnswerBody);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& BaseURL() const { return baseURL_; }

  // `ephemeralTimeoutHours` is written only when given. With `header` the
  // token goes out as a bearer credential, else in the body. The answer's
  // "accessToken", never empty.
  std::expected<AccessToken, Error> Enroll(const rt::Context& ctx, const EnrollToken& installToken, bool header,
                                           const std::string& machineID,
                                           std::optional<int64_t> ephemeralTimeoutHours = std::nullopt) const;
  // The answer's "token", never empty: the new access token.
  std::expected<AccessToken, Error> Refresh(const rt::Context& ctx, const AccessToken& token) const;
  // `mode` is "full" or "localConfig".
  std::expected<PollResult, Error> Poll(const rt::Context& ctx, const AccessToken& token,
                                        const std::string& serverState, const std::string& mode) const;
  // The answer's "id", never empty.
  std::expected<std::string, Error> Ping(const rt::Context& ctx, const AccessToken& token) const;
  // "yaml" must be in the answer, as a text ("" too).
  std::expected<PullResult, Error> Pull(const rt::Context& ctx, const AccessToken& token) const;
  // "errors" is always a list, empty when there are none.
  Error Push(const rt::Context& ctx, const AccessToken& token, const std::vector<std::string>& errors) const;
  Error ReportConfig(const rt::Context& ctx, const AccessToken& token, const std::string& configString) const;
  // Older formats: apiVersion 1 ("metrics") or 2 ("metrics-v2"); any other
  // fails with "invalid apiVersion argument %d" and sends nothing.
  Error Metrics(const rt::Context& ctx, const std::string& token, const MetricEvent& event, int apiVersion) const;
  // Newest format: {"events":[...]} with each record inserted as it stands
  // (each must be one JSON value).
  Error Metrics3(const rt::Context& ctx, const std::string& token, const std::vector<std::string_view>& records) const;

 private:
  // The answer body of a 200, or the request's error.
  std::expected<std::string, Error> Do(const rt::Context& ctx, std::string_view method, std::string_view path,
                                       const std::string& credential, const std::string* body) const;

  const std::string baseURL_;
  const bool shouldCompress_;
  const std::unique_ptr<xhttp::HTTPClient> httpClient_;
  const size_t maxAnswerBody_;
};

// "token.json" in the fleet directory.
std::string TokenFilePath(std::string_view fleetDirectory);
// The stored access token; "" when the file has no "accessToken". A read or
// decode error (never quoting the file) otherwise.
std::expected<AccessToken, Error> ReadTokenFile(const std::string& path);
// Stores {"accessToken":...} at `path` without ever leaving a torn file: a
// new temporary file (mode 0600, never through a symlink) in the same
// directory is written, synced and renamed over `path`, then the directory
// is synced. On failure the earlier file is left as it was.
Error WriteTokenFile(const std::string& path, const AccessToken& token);

}  // namespace pivra::fleetapi
