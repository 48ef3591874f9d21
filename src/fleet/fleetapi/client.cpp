/*
 * Turns calls to the fleet management service into HTTP requests and their JSON answers into
 * results. Each method builds its body, if it has one, and sends it through Do, which adds the
 * headers, compresses, caps the answer and accepts only status 200. Enroll trades an install token
 * for an access token and Refresh trades that for another; the remaining calls take a token as
 * argument. The request methods are const and store no token, so the caller must carry the newest
 * one from an answer into the next call.
 */
#include "fleet/fleetapi/client.h"

#include <openssl/rand.h>
#include <sys/random.h>
#include <zlib.h>

#include <cerrno>
#include <functional>
#include <limits>
#include <utility>

#include "fleet/fleetapi/answer.h"
#include "httpclient/address.h"
#include "httpclient/status.h"
#include "version/version.h"
#include "x/json.h"

namespace pivra::fleetapi {

// Poll and Ping return this value in place of the 401 status error; the other calls pass the
// status error on as it is.
const Error ErrLostAuthorization = Error::New("lost authorization to communicate with fleet management service");

namespace {

// The gzip form of `in` at the fastest level; nullopt when zlib fails.
std::optional<std::string> Gzip(std::string_view in) {
  // Zeroed fields make zlib use its default allocator.
  z_stream z{};
  // 16 + 15 window bits: a gzip wrapper around the DEFLATE stream.
  if (deflateInit2(&z, 1, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  // deflateBound must come after the initialization, whose settings it uses. The buffer it sizes
  // holds the whole output, so one deflate call with Z_FINISH is enough and no loop is needed.
  std::string out(deflateBound(&z, in.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  // This cast keeps the size only because Do never passes a body above kMaxCompressed.
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  // The stream is released before rc is tested, so a failed deflate leaks nothing.
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

// One byte from a cryptographically strong source: OpenSSL's, else the
// kernel's; 0 when neither gives one.
unsigned char RandomByte() {
  unsigned char b = 0;
  if (RAND_bytes(&b, 1) == 1) return b;
  while (::getrandom(&b, 1, 0) != 1) {
    // A signal may interrupt the call, which is then repeated. Any other failure gives 0, a value
    // Padding accepts, so its loop ends even without a random source.
    if (errno != EINTR) return 0;
  }
  return b;
}

// "00" repeated 0 to 16 times. 0..254 holds 15 whole runs of 17 values:
// drawing again on 255 keeps every count equally likely.
std::string Padding() {
  // Starting at the rejected value forces a first draw.
  unsigned char b = 255;
  while (b == 255) b = RandomByte();
  // A draw of 20 gives 20 % 17 = 3 and so "000000"; the longest result is 32 characters.
  return std::string(2 * static_cast<size_t>(b % 17), '0');
}

// Larger bodies are sent as they are: zlib's counts are 32-bit.
constexpr size_t kMaxCompressed = size_t{1} << 30;

// The keys token, parser and errors are left out when empty, while the three counters are written
// even at 0.
void WriteLogSource(x::JSONWriter& w, const LogSource& s) {
  w.BeginObject();
  w.Key("sourceName").String(s.SourceName);
  w.Key("sourceType").String(s.SourceType);
  if (!s.Token.empty()) w.Key("token").String(s.Token);
  w.Key("sinkType").String(s.SinkType);
  if (!s.Parser.empty()) w.Key("parser").String(s.Parser);
  w.Key("collectedBytes").Uint(s.CollectedBytes);
  w.Key("collectedEvents").Uint(s.CollectedEvents);
  w.Key("collectedBatches").Uint(s.CollectedBatches);
  if (!s.Errors.empty()) {
    w.Key("errors").BeginArray();
    for (const LogSourceError& e : s.Errors) {
      w.BeginObject().Key("sourceIdentifier").String(e.SourceIdentifier).Key("error").String(e.Error).EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
}

// The answer's text at `key`.
std::expected<std::string, Error> ReadString(std::string_view body, std::string_view key,
                                             detail::StringField::Need need) {
  // The target starts empty, as ReadAnswer needs, and is returned only if the whole answer was
  // read without error.
  std::string out;
  detail::StringField field(key, out, need);
  if (Error err = detail::ReadAnswer(body, {&field})) return std::unexpected(err);
  return out;
}

}  // namespace

std::string MetricEventJSON(const MetricEvent& event) {
  std::string out;
  x::JSONWriter w(out);
  w.BeginObject();
  w.Key("machineId").String(event.MachineID);
  w.Key("system").String(event.System);
  w.Key("version").String(event.Version);
  w.Key("hostname").String(event.Hostname);
  w.Key("ingestCounter").Uint(event.IngestCounter);
  w.Key("status").String(event.Status);
  w.Key("lastActivity").String(event.LastActivity);
  // logSources is written even without sources, as an empty list, whereas the two lists below are
  // left out when empty.
  w.Key("logSources").BeginArray();
  for (const LogSource& s : event.LogSources) WriteLogSource(w, s);
  w.EndArray();
  if (!event.ManagementErrors.empty()) {
    w.Key("managementErrors").BeginArray();
    for (const std::string& e : event.ManagementErrors) w.String(e);
    w.EndArray();
  }
  if (!event.Diagnostics.empty()) {
    w.Key("diagnostics").BeginArray();
    // ToJSON already gives JSON text, so it goes in raw; String would quote it a second time.
    for (const diagnostics::Problem& p : event.Diagnostics) w.Raw(p.ToJSON());
    w.EndArray();
  }
  w.EndObject();
  return out;
}

// A URL without a usable host name fails here, before any request is made. The url is moved into
// the client last, after the host has been taken from it.
std::expected<std::unique_ptr<Client>, Error> Client::NewClient(std::string url, bool compress,
                                                                const std::vector<xhttp::HTTPClientOption>& options) {
  auto host = xhttp::HostnameFromURL(url);
  if (!host) return std::unexpected(host.error());
  auto http = xhttp::NewHTTPClient(*host, options);
  if (!http) return std::unexpected(http.error());
  return std::make_unique<Client>(std::move(url), compress, std::move(*http));
}

Client::Client(std::string url, bool compress, std::unique_ptr<xhttp::HTTPClient> httpClient, size_t maxAnswerBody)
    : baseURL_(std::move(url)),
      shouldCompress_(compress),
      httpClient_(std::move(httpClient)),
      maxAnswerBody_(maxAnswerBody) {}

Client::~Client() = default;

// Sends one request and returns the body of a 200 answer; everything else is an error. An empty
// credential sends no Authorization header, and a null body sends neither content nor
// Content-Type, which differs from a pointer to an empty string.
std::expected<std::string, Error> Client::Do(const rt::Context& ctx, std::string_view method, std::string_view path,
                                             const std::string& credential, const std::string* body) const {
  auto url = xhttp::JoinURL(baseURL_, path);
  if (!url) return std::unexpected(url.error());
  xhttp::Request req;
  req.method = std::string(method);
  req.url = *std::move(url);
  req.headers.emplace_back("User-Agent", version::UserAgent());
  if (!credential.empty()) req.headers.emplace_back("Authorization", "Bearer " + credential);
  std::optional<std::string> compressed;
  if (body != nullptr) {
    req.headers.emplace_back("Content-Type", "application/json");
    if (shouldCompress_ && body->size() <= kMaxCompressed) {
      compressed = Gzip(*body);
      // The gzip header and trailer alone take 18 bytes, so a short body can grow. It then goes
      // out plain, as it does when Gzip fails.
      if (compressed && compressed->size() >= body->size()) compressed.reset();
    }
    if (compressed) {
      // The header's length varies from request to request, so the size of a request does not
      // directly give that of its compressed body.
      req.headers.emplace_back("X-Padding", Padding());
      req.headers.emplace_back("Content-Encoding", "gzip");
      req.body = *compressed;
    } else {
      req.body = *body;
    }
  }
  // An answer past the cap ends its transfer, and the connection with it.
  req.maxResponseBody = maxAnswerBody_;
  req.maxDrain = 0;
  auto resp = httpClient_->Do(ctx, req);
  if (!resp) return std::unexpected(resp.error());
  // Status comes before truncation, so an oversized error answer is reported by its status and
  // callers can still recognize a 401.
  if (Error err = xhttp::ExpectStatus(200, *resp)) return std::unexpected(err);
  if (resp->bodyTruncated) return std::unexpected(Errorf("answer body is larger than {} bytes", maxAnswerBody_));
  return std::move(resp->body);
}

// The header flag picks the one place the install token travels: the Authorization header when
// true, the body when false. An empty token is sent in neither.
std::expected<AccessToken, Error> Client::Enroll(const rt::Context& ctx, const EnrollToken& installToken, bool header,
                                                 const std::string& machineID,
                                                 std::optional<int64_t> ephemeralTimeoutHours) const {
  std::string body;
  x::JSONWriter w(body);
  w.BeginObject();
  if (!header && !installToken.empty()) w.Key("installToken").String(installToken);
  w.Key("machineId").String(machineID);
  // Only an absent timeout is left out; a timeout of 0 is sent as 0.
  if (ephemeralTimeoutHours) w.Key("ephemeralTimeout").Int(*ephemeralTimeoutHours);
  w.EndObject();
  auto answer = Do(ctx, "POST", kEnrollPath, header ? installToken : std::string(), &body);
  if (!answer) return std::unexpected(answer.error());
  // An answer without a token is no enrollment: the agent would go on
  // without a credential and be refused.
  return ReadString(*answer, "accessToken", detail::StringField::Need::kNonEmpty);
}

// The current token authorizes its own replacement, so the call must be made while the service
// still accepts it. The new one is read from "token", not from "accessToken" as in Enroll.
std::expected<AccessToken, Error> Client::Refresh(const rt::Context& ctx, const AccessToken& token) const {
  auto answer = Do(ctx, "POST", kRefreshPath, token, nullptr);
  if (!answer) return std::unexpected(answer.error());
  // An answer without a token is no refresh: the token in use stays.
  return ReadString(*answer, "token", detail::StringField::Need::kNonEmpty);
}

namespace {

// A 401 to a poll or a ping means the agent lost its authorization.
Error LostAuthorization(Error err) {
  // Other statuses, such as 403, and transport errors pass through unchanged.
  if (xhttp::IsStatus(err, 401)) return ErrLostAuthorization;
  return err;
}

// Converts with saturation, because the nanosecond count would overflow int64. kMax is 9223372036:
// that many seconds still convert, one more gives the largest duration. Negative input stays
// negative.
std::chrono::nanoseconds Seconds(int64_t s) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  if (s > kMax) return std::chrono::nanoseconds::max();
  if (s < -kMax) return std::chrono::nanoseconds::min();
  return std::chrono::seconds(s);
}

// Reads a poll answer through fields bound to local variables and to out, all of which must
// outlive the ReadAnswer call. On error out may hold part of the answer, and Poll then drops it.
Error ReadPollResult(std::string_view body, PollResult& out) {
  static constexpr std::string_view kNames[4] = {kActionPull, kActionPush, kActionRefreshToken, kActionReportConfig};
  bool flags[4] = {};
  // Each flag shares its index with its name in kNames, which the action function relies on.
  detail::BoolField pull(kNames[0], flags[0]), push(kNames[1], flags[1]), refresh(kNames[2], flags[2]),
      report(kNames[3], flags[3]);
  // An element gives an action only when exactly one of its flags is set.
  std::function<std::string_view()> action = [&]() -> std::string_view {
    // With only push set, set is 1 and which is 1, giving kNames[1]. With pull and push both set,
    // set is 2 and the element adds nothing, as does one that has none of the four flags.
    int set = 0, which = 0;
    for (int i = 0; i < 4; ++i) {
      if (flags[i]) ++set, which = i;
    }
    return set == 1 ? kNames[which] : "";
  };
  detail::ListField actions("actions", kMaxPollActions, {&pull, &push, &refresh, &report}, action, out.Actions);
  int64_t seconds = 0;
  detail::IntField pollAfter("pollAfterSeconds", seconds);
  detail::IntField serverVersion("serverVersion", out.ServerVersion);
  PollLoggingConfiguration l;
  bool logging = false;
  detail::StringField url("url", l.URL), token("token", l.Token), filter("filter", l.Filter);
  detail::ObjectField loggingField("logging", {&url, &token, &filter}, logging);
  bool reportMetrics = false;
  detail::BoolField reportMetricsField(kFeatureReportMetrics, reportMetrics);
  // The flag is cleared before each element, so one true does not carry over to the next. Two
  // elements with true add the name twice.
  std::function<std::string_view()> feature = [&] { return reportMetrics ? kFeatureReportMetrics : ""; };
  detail::ListField features("features", kMaxPollFeatures, {&reportMetricsField}, feature, out.Features);
  if (Error err = detail::ReadAnswer(body, {&actions, &pollAfter, &serverVersion, &loggingField, &features})) {
    return err;
  }
  // A missing pollAfterSeconds arrives here as 0 and gives a zero delay.
  out.PollAfter = Seconds(seconds);
  // An empty logging object still sets Logging, with three empty strings; a missing or null one
  // leaves it untouched.
  if (logging) out.Logging = std::move(l);
  return {};
}

}  // namespace

// The result is returned only when the whole answer could be read, so a caller never acts on half
// of the actions.
std::expected<PollResult, Error> Client::Poll(const rt::Context& ctx, const AccessToken& token,
                                              const std::string& serverState, const std::string& mode) const {
  std::string body;
  x::JSONWriter(body).BeginObject().Key("serverState").String(serverState).Key("mode").String(mode).EndObject();
  auto answer = Do(ctx, "POST", kPollPath, token, &body);
  if (!answer) return std::unexpected(LostAuthorization(answer.error()));
  PollResult result;
  if (Error err = ReadPollResult(*answer, result)) return std::unexpected(err);
  return result;
}

std::expected<std::string, Error> Client::Ping(const rt::Context& ctx, const AccessToken& token) const {
  auto answer = Do(ctx, "GET", kPingPath, token, nullptr);
  if (!answer) return std::unexpected(LostAuthorization(answer.error()));
  return ReadString(*answer, "id", detail::StringField::Need::kNonEmpty);
}

// A 401 stays a plain status error here, unlike in Poll and Ping.
std::expected<PullResult, Error> Client::Pull(const rt::Context& ctx, const AccessToken& token) const {
  auto answer = Do(ctx, "GET", kPullPath, token, nullptr);
  if (!answer) return std::unexpected(answer.error());
  PullResult r;
  // Without "yaml" there is no configuration to run; "" is one (no pipelines).
  detail::StringField serverState("serverState", r.ServerState);
  detail::StringField yaml("yaml", r.YAML, detail::StringField::Need::kText);
  if (Error err = detail::ReadAnswer(*answer, {&serverState, &yaml})) return std::unexpected(err);
  return r;
}

// An empty list is still sent, as an empty errors array. Success rests on the status alone; the
// answer's content is ignored.
Error Client::Push(const rt::Context& ctx, const AccessToken& token, const std::vector<std::string>& errors) const {
  std::string body;
  x::JSONWriter w(body);
  w.BeginObject().Key("errors").BeginArray();
  for (const std::string& e : errors) w.String(e);
  w.EndArray().EndObject();
  auto answer = Do(ctx, "POST", kPushPath, token, &body);
  return answer ? Error() : answer.error();
}

Error Client::ReportConfig(const rt::Context& ctx, const AccessToken& token, const std::string& configString) const {
  std::string body;
  x::JSONWriter(body).BeginObject().Key("configString").String(configString).EndObject();
  auto answer = Do(ctx, "POST", kReportConfigPath, token, &body);
  return answer ? Error() : answer.error();
}

Error Client::Metrics(const rt::Context& ctx, const std::string& token, const MetricEvent& event,
                      int apiVersion) const {
  std::string_view path;
  // The version is checked before the event is serialized, so an unknown one costs no work and
  // sends nothing.
  switch (apiVersion) {
    case 1: path = kMetricsPath; break;
    case 2: path = kMetricsV2Path; break;
    default: return Errorf("invalid apiVersion argument {}", apiVersion);
  }
  const std::string body = MetricEventJSON(event);
  auto answer = Do(ctx, "POST", path, token, &body);
  return answer ? Error() : answer.error();
}

Error Client::Metrics3(const rt::Context& ctx, const std::string& token,
                       const std::vector<std::string_view>& records) const {
  // The wrapper {"events":[]} takes 13 characters, which 16 covers, and each record gets one more
  // for its comma. Two records of 10 reserve 38 and need 34.
  size_t size = 16;
  for (std::string_view r : records) size += r.size() + 1;
  std::string body;
  body.reserve(size);
  x::JSONWriter w(body);
  w.BeginObject().Key("events").BeginArray();
  // Records are inserted as they are, so each must be one complete JSON value; a broken one would
  // spoil the whole body.
  for (std::string_view r : records) w.Raw(r);
  w.EndArray().EndObject();
  auto answer = Do(ctx, "POST", kMetricsV3Path, token, &body);
  return answer ? Error() : answer.error();
}

}  // namespace pivra::fleetapi
