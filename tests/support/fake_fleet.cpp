// The fleet service is a route on FakeIngest's server: the HTTP connections,
// delays and silent answers are that server's; this file holds the service's
// state, checks and answers, all under one mutex.
#include "support/fake_fleet.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "support/fake_ingest_body.h"

namespace pivra::testing {

namespace {

using nlohmann::json;

// Indexed by the value of FleetEndpoint, so the order must be that of the enumerators. kUnknown
// follows the last real endpoint and has no entry.
constexpr std::array<std::string_view, 11> kPaths = {
    "/api/v1/vez-iravorodi/enroll",        "/api/v1/vez-iravorodi/refresh",    "/api/v1/vez-iravorodi/poll",
    "/api/v1/vez-iravorodi/ping",          "/api/v1/vez-iravorodi/pull",       "/api/v1/vez-iravorodi/push",
    "/api/v1/vez-iravorodi/report-config", "/api/v1/vez-iravorodi/metrics",    "/api/v1/vez-iravorodi/metrics-v2",
    "/api/v1/vez-iravorodi/metrics-v3",    "/api/v1/ingest/hec/raw",
};

// The size is compared first because the subtraction would wrap around for a suffix longer than s.
bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

Answer Plain(int status, std::string text) {
  return Answer{.status = status, .body = std::move(text) + "\n"};
}

Answer JSONAnswer(const json& j) {
  return Answer{.status = 200, .body = j.dump(), .headers = {{"Content-Type", "application/json"}}};
}

// An empty list passes, since all_of holds on an empty range; a push with no errors is thus
// accepted.
bool IsStringList(const json& j) {
  return j.is_array() && std::all_of(j.begin(), j.end(), [](const json& e) { return e.is_string(); });
}

}  // namespace

// kUnknown has the value 11, the size of the array, and so gives an empty view.
std::string_view FleetPath(FleetEndpoint e) {
  const auto i = static_cast<size_t>(e);
  return i < kPaths.size() ? kPaths[i] : std::string_view();
}

// No entry is a suffix of another: a path ending in "metrics-v2" does not end in "/metrics". The
// order of the comparisons therefore does not affect the result.
FleetEndpoint FleetEndpointOf(std::string_view path) {
  for (size_t i = 0; i < kPaths.size(); ++i) {
    if (EndsWith(path, kPaths[i])) return static_cast<FleetEndpoint>(i);
  }
  return FleetEndpoint::kUnknown;
}

std::vector<LackingAnswer> AnswersLacking(std::string_view key, std::string_view value) {
  constexpr size_t kDepth = 10'000;
  std::string buried;
  // Each level takes 6 bytes, five to open and one to close, and the inner object 5 besides key
  // and value, so the text fits without growing.
  buried.reserve(kDepth * 8 + key.size() + value.size() + 8);
  for (size_t i = 0; i < kDepth; ++i) buried += R"({"x":)";
  // Doubled braces are literal ones to fmt. Key and value go in unescaped: key must be fit to
  // stand between JSON quotes, and value must be complete JSON text.
  buried += fmt::format(R"({{"{}":{}}})", key, value);
  buried.append(kDepth, '}');
  return {
      {"null", "null"},
      {"empty object", "{}"},
      {"null value", fmt::format(R"({{"{}":null}})", key)},
      {"repeated as null", fmt::format(R"({{"{}":{},"{}":null}})", key, value, key)},
      {"buried under an unknown key", std::move(buried)},
  };
}

namespace fake_fleet_internal {

// Shared by the server's callbacks and the methods of FakeFleet. Everything but the constant opts
// changes while the service runs and is read and written under mu. Whatever is in valid is also in
// issued, since IssueLocked is the one place that adds to either.
struct State {
  explicit State(FakeFleetOptions o) : opts(std::move(o)) {}

  Answer Route(ReceivedRequest& r);
  void Record(const ReceivedRequest& r);
  // The caller must hold mu, which cannot be locked twice by one thread; Serve calls this inside
  // Route's lock. The number comes from issued, which does not shrink, so revoking token-1 still
  // makes the next one token-2 and no name comes back.
  std::string IssueLocked() {
    std::string t = "token-" + std::to_string(issued.size() + 1);
    issued.push_back(t);
    valid.insert(t);
    return t;
  }

  const FakeFleetOptions opts;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<std::string> issued;
  std::set<std::string> valid;
  FleetPollState poll;
  std::deque<std::string> actions;
  std::string yaml, serverState;
  std::map<FleetEndpoint, std::deque<Answer>> scripts;
  std::optional<int> unavailable;

  std::vector<FleetRequest> requests;
  std::map<FleetEndpoint, size_t> counts;
  std::optional<std::pair<std::string, std::string>> lastPoll;
  std::vector<std::vector<std::string>> pushes;
  std::vector<std::string> reports, machines, v1, v2, v3, logLines;

 private:
  // The normal answer of a request that passed the checks.
  Answer Serve(FleetEndpoint e, const ReceivedRequest& r, const json& body);
};

// Checks run from the general to the particular, and the first that fails decides the status: with
// a wrong method and a bad token the answer is 405, not 401. The lock is held through Serve, so
// reading state, changing it and building the answer are one step for other threads. Besides
// answering, it fills in the request's body, padding and rejection for the record.
Answer State::Route(ReceivedRequest& r) {
  std::lock_guard lock(mu);
  const FleetEndpoint e = FleetEndpointOf(r.path);
  auto refuse = [&](int status, std::string why) {
    // Copied here, because the next line moves the text into the answer.
    r.rejection = why;
    return Plain(status, std::move(why));
  };
  if (unavailable) return refuse(*unavailable, "unavailable");
  if (e == FleetEndpoint::kUnknown) return refuse(404, "no endpoint at " + r.path);
  const bool get = e == FleetEndpoint::kPing || e == FleetEndpoint::kPull;
  if (r.method != (get ? "GET" : "POST")) return refuse(405, "method " + r.method + " is not allowed");

  const std::optional<std::string> encoding = r.HeaderValue("Content-Encoding");
  if (r.HeaderCount("Content-Encoding") > 1) return refuse(400, "Content-Encoding sent more than once");
  if (encoding && encoding != "gzip") return refuse(415, "unsupported Content-Encoding " + *encoding);
  if (e == FleetEndpoint::kDebugLog && !encoding) return refuse(415, "the debug log must be gzip-compressed");
  if (r.HeaderCount("X-Padding") > 1) return refuse(400, "X-Padding sent more than once");
  if (auto padding = r.HeaderValue("X-Padding")) {
    // Stored before the checks below, so a request refused for its padding still shows the length.
    r.padding = padding->size();
    if (!encoding) return refuse(400, "X-Padding on an uncompressed body");
    if (padding->find_first_not_of('0') != std::string::npos) return refuse(400, "X-Padding holds more than zeros");
  }
  if (encoding) {
    auto body = fake_ingest_internal::Inflate(r.raw_body, fake_ingest_internal::Wrapper::kGzip);
    if (!body) return refuse(400, "could not decompress the body: " + body.error());
    r.body = std::move(*body);
  } else {
    // From here on the code reads r.body for the content, whether or not it came compressed.
    r.body = r.raw_body;
  }

  // Credentials.
  std::string bearer;
  const std::optional<std::string> auth = r.HeaderValue("Authorization");
  if (auth) {
    // "Bearer " has 7 characters, so a value of exactly that size carries no token. A missing
    // header is not refused here; it leaves bearer empty for the endpoint's own check below.
    if (r.HeaderCount("Authorization") > 1 || !auth->starts_with("Bearer ") || auth->size() == 7) {
      return refuse(400, "malformed Authorization");
    }
    bearer = auth->substr(7);
  }
  json body;
  const bool noBody = e == FleetEndpoint::kRefresh || e == FleetEndpoint::kPing || e == FleetEndpoint::kPull;
  if (noBody) {
    if (!r.raw_body.empty() || r.HeaderValue("Content-Type")) return refuse(400, "this request takes no body");
  } else if (e != FleetEndpoint::kDebugLog) {
    if (r.HeaderValue("Content-Type") != "application/json") return refuse(400, "Content-Type is not application/json");
    // With exceptions turned off, text that does not parse gives a discarded value, which is not
    // an object and so meets the same refusal as a list or a number.
    body = json::parse(r.body, nullptr, false);
    if (!body.is_object()) return refuse(400, "the body is not a JSON object");
  }
  switch (e) {
    case FleetEndpoint::kEnroll:
      if (!opts.install_token.empty()) {
        // The contains test must come first, since operator[] on this non-const object would
        // insert a null under a missing key.
        const bool inBody = body.contains("installToken") && body["installToken"] == opts.install_token;
        if (!(inBody || bearer == opts.install_token)) return refuse(401, "wrong install token");
      }
      break;
    case FleetEndpoint::kMetrics:
      if (!opts.ingest_token.empty() && bearer != opts.ingest_token) return refuse(401, "wrong ingest token");
      break;
    case FleetEndpoint::kDebugLog:
      if (!opts.debug_log_token.empty() && bearer != opts.debug_log_token) return refuse(401, "wrong token");
      break;
    default:
      // Issued tokens have the form "token-N", so the empty bearer of a request without the header
      // is not among them and gets 401.
      if (!valid.contains(bearer)) return refuse(401, "invalid access token");
  }

  std::optional<Answer> scripted;
  // Scripts are looked at after all the checks, so a refused request does not use one up.
  if (auto it = scripts.find(e); it != scripts.end() && !it->second.empty()) {
    scripted = std::move(it->second.front());
    it->second.pop_front();
    // Returning here skips Serve and its effects: a scripted 500 on enroll issues no token, and
    // one on poll leaves the queued actions for the next poll.
    if (scripted->status != 200 || !scripted->body.empty()) {
      r.rejection = "scripted";
      return *std::move(scripted);
    }
  }
  Answer a = Serve(e, r, body);
  if (a.status != 200) r.rejection = a.body;
  // The timing applies to whatever Serve answered, a 400 for a malformed body included.
  if (scripted) {
    a.delay = scripted->delay;
    a.silent = scripted->silent;
  }
  return a;
}

// Runs under the lock taken by Route and relies on its checks. For the endpoints without a body
// and for the debug log, body is null; the log is read from r.body instead. Each case validates
// before it records, so a request answered 400 here leaves no parsed record.
Answer State::Serve(FleetEndpoint e, const ReceivedRequest& r, const json& body) {
  auto bad = [](std::string why) { return Plain(400, std::move(why)); };
  switch (e) {
    case FleetEndpoint::kEnroll: {
      // body is const, and operator[] on a const object requires the key to exist, so contains
      // guards each access.
      if (!body.contains("machineId") || !body["machineId"].is_string()) return bad("no machineId");
      machines.push_back(body["machineId"]);
      return JSONAnswer({{"accessToken", IssueLocked()}});
    }
    case FleetEndpoint::kRefresh: {
      // Dereferencing is sound because Route let the request through only with a valid bearer,
      // which requires the header.
      const std::string old = r.HeaderValue("Authorization")->substr(7);
      if (!opts.keep_old_token_on_refresh) valid.erase(old);
      return JSONAnswer({{"token", IssueLocked()}});
    }
    case FleetEndpoint::kPoll: {
      if (!body.contains("serverState") || !body["serverState"].is_string() || !body.contains("mode") ||
          !body["mode"].is_string()) {
        return bad("serverState and mode must be strings");
      }
      // Recorded before the raw_body return, so LastPoll moves on even when the answer is
      // replaced. That return also comes before the actions are cleared, so they wait for a poll
      // with a normal answer.
      lastPoll.emplace(body["serverState"], body["mode"]);
      if (poll.raw_body) return Answer{.status = 200, .body = *poll.raw_body};
      json a = json::object();
      a["actions"] = json::array();
      // One object per action: "pull" becomes {"pull":true}.
      for (const std::string& act : actions) a["actions"].push_back({{act, true}});
      actions.clear();
      a["pollAfterSeconds"] = poll.pollAfterSeconds;
      a["serverVersion"] = poll.serverVersion;
      // Gives three forms: an object, an explicit null, or no key at all. When logging is set,
      // logging_null has no effect.
      if (poll.logging) {
        a["logging"] = {{"url", poll.logging->url}, {"token", poll.logging->token}, {"filter", poll.logging->filter}};
      } else if (poll.logging_null) {
        a["logging"] = nullptr;
      }
      a["features"] = json::array();
      for (bool f : poll.features) a["features"].push_back({{"reportMetrics", f}});
      return JSONAnswer(a);
    }
    case FleetEndpoint::kPing:
      return JSONAnswer({{"id", opts.ping_id}});
    case FleetEndpoint::kPull:
      return JSONAnswer({{"serverState", serverState}, {"yaml", yaml}});
    case FleetEndpoint::kPush:
      if (!body.contains("errors") || !IsStringList(body["errors"])) return bad("errors must be a list of strings");
      pushes.push_back(body["errors"].get<std::vector<std::string>>());
      return Plain(200, "ok");
    case FleetEndpoint::kReportConfig:
      if (!body.contains("configString") || !body["configString"].is_string()) return bad("configString missing");
      reports.push_back(body["configString"]);
      return Plain(200, "ok");
    case FleetEndpoint::kMetrics:
    case FleetEndpoint::kMetricsV2:
      if (!body.contains("machineId") || !body.contains("logSources") || !body["logSources"].is_array()) {
        return bad("not a metric record");
      }
      (e == FleetEndpoint::kMetrics ? v1 : v2).push_back(r.body);
      return Plain(200, "ok");
    case FleetEndpoint::kMetricsV3:
      // The size test refuses any key beside "events".
      if (body.size() != 1 || !body.contains("events") || !body["events"].is_array()) return bad("no events list");
      // dump writes the element anew, without the sender's spacing and with the keys in the order
      // of nlohmann's sorted map, so the text can differ from what was sent.
      for (const json& ev : body["events"]) v3.push_back(ev.dump());
      return Plain(200, "ok");
    case FleetEndpoint::kDebugLog: {
      // Lines are gathered here first, so one bad line refuses the whole body without recording
      // the lines before it.
      std::vector<std::string> lines;
      std::string_view rest = r.body;
      // The loop depends on this: without a closing line feed, find would give npos, nl + 1 would
      // wrap to 0 and rest would not shrink. An empty body passes with no lines, while an empty
      // line inside a body is refused, not being an object.
      if (!rest.empty() && rest.back() != '\n') return bad("the body does not end with a line feed");
      while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        std::string line(rest.substr(0, nl));
        rest.remove_prefix(nl + 1);
        if (!json::parse(line, nullptr, false).is_object()) return bad("a line is not a JSON object");
        lines.push_back(std::move(line));
      }
      logLines.insert(logLines.end(), lines.begin(), lines.end());
      return Plain(200, "ok");
    }
    // Route has already refused this value; the case keeps the switch complete.
    case FleetEndpoint::kUnknown:
      break;
  }
  return Plain(404, "no endpoint");
}

void State::Record(const ReceivedRequest& r) {
  {
    std::lock_guard lock(mu);
    // Rejection is not looked at, so refused requests count too, and those with no known path
    // count under kUnknown.
    ++counts[FleetEndpointOf(r.path)];
    requests.push_back(r);
    if (!opts.keep_bodies) {
      // Swapping with an empty temporary releases the memory, whereas clear would usually keep the
      // capacity. This empties the stored copy, not the caller's request.
      std::string().swap(requests.back().raw_body);
      std::string().swap(requests.back().body);
    }
  }
  // The block above has released mu, so a woken waiter can take it at once.
  cv.notify_all();
}

}  // namespace fake_fleet_internal

using fake_fleet_internal::State;

// The state is built first because both callbacks need it. Each holds a shared_ptr, so the state
// lives as long as the server can call them. Host and port are read back from the state, since
// options has been moved from.
std::expected<std::unique_ptr<FakeFleet>, Error> FakeFleet::Start(FakeFleetOptions options) {
  auto state = std::make_shared<State>(std::move(options));
  FakeIngestOptions http{.host = state->opts.host, .port = state->opts.port};
  // State keeps its own copies of the requests, with their bodies if asked; the server need not
  // keep them a second time.
  http.keep_bodies = false;
  http.route = [state](ReceivedRequest& r) { return state->Route(r); };
  http.observer = [state](const ReceivedRequest& r) { state->Record(r); };
  auto server = FakeIngest::Start(std::move(http));
  if (!server) return std::unexpected(server.error());
  // The constructor is private, out of reach of make_unique, hence the plain new.
  return std::unique_ptr<FakeFleet>(new FakeFleet(std::move(state), *std::move(server)));
}

FakeFleet::FakeFleet(std::shared_ptr<State> state, std::unique_ptr<FakeIngest> http)
    : state_(std::move(state)), http_(std::move(http)) {}

FakeFleet::~FakeFleet() { Stop(); }

void FakeFleet::Stop() { http_->Stop(); }

uint16_t FakeFleet::Port() const { return http_->Port(); }

std::string FakeFleet::URL() const { return http_->URL(); }

std::string FakeFleet::IssueToken() {
  std::lock_guard lock(state_->mu);
  return state_->IssueLocked();
}

// An unknown or already revoked token is no error, and the token stays in IssuedTokens.
void FakeFleet::RevokeToken(const std::string& token) {
  std::lock_guard lock(state_->mu);
  state_->valid.erase(token);
}

void FakeFleet::RevokeAllTokens() {
  std::lock_guard lock(state_->mu);
  state_->valid.clear();
}

bool FakeFleet::TokenValid(const std::string& token) const {
  std::lock_guard lock(state_->mu);
  return state_->valid.contains(token);
}

std::vector<std::string> FakeFleet::IssuedTokens() const {
  std::lock_guard lock(state_->mu);
  return state_->issued;
}

void FakeFleet::SetPoll(FleetPollState state) {
  std::lock_guard lock(state_->mu);
  state_->poll = std::move(state);
}

void FakeFleet::QueueActions(std::vector<std::string> actions) {
  std::lock_guard lock(state_->mu);
  for (std::string& a : actions) state_->actions.push_back(std::move(a));
}

// Text, state and action change under one lock, so a poll cannot announce the pull before the new
// configuration is in place. Two calls before a poll queue "pull" twice, and both pulls then get
// the later configuration.
void FakeFleet::SetConfig(std::string yaml, std::string serverState) {
  std::lock_guard lock(state_->mu);
  state_->yaml = std::move(yaml);
  state_->serverState = std::move(serverState);
  state_->actions.emplace_back("pull");
}

// Adds behind answers still waiting from earlier calls; it does not replace them.
void FakeFleet::Script(FleetEndpoint e, std::vector<Answer> answers) {
  std::lock_guard lock(state_->mu);
  for (Answer& a : answers) state_->scripts[e].push_back(std::move(a));
}

void FakeFleet::SetUnavailable(std::optional<int> status) {
  std::lock_guard lock(state_->mu);
  state_->unavailable = status;
}

// Returns a copy made under the lock, so the caller can go through it while new requests arrive.
std::vector<FleetRequest> FakeFleet::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

std::vector<FleetRequest> FakeFleet::Requests(FleetEndpoint e) const {
  std::lock_guard lock(state_->mu);
  std::vector<FleetRequest> out;
  for (const FleetRequest& r : state_->requests) {
    if (FleetEndpointOf(r.path) == e) out.push_back(r);
  }
  return out;
}

size_t FakeFleet::Count(FleetEndpoint e) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->counts.find(e);
  return it == state_->counts.end() ? 0 : it->second;
}

std::optional<std::pair<std::string, std::string>> FakeFleet::LastPoll() const {
  std::lock_guard lock(state_->mu);
  return state_->lastPoll;
}

std::vector<std::vector<std::string>> FakeFleet::Pushes() const {
  std::lock_guard lock(state_->mu);
  return state_->pushes;
}

std::vector<std::string> FakeFleet::ReportedConfigs() const {
  std::lock_guard lock(state_->mu);
  return state_->reports;
}

std::vector<std::string> FakeFleet::EnrolledMachines() const {
  std::lock_guard lock(state_->mu);
  return state_->machines;
}

// Endpoints other than the two older formats give an empty list.
std::vector<std::string> FakeFleet::OlderMetrics(FleetEndpoint e) const {
  std::lock_guard lock(state_->mu);
  if (e == FleetEndpoint::kMetrics) return state_->v1;
  if (e == FleetEndpoint::kMetricsV2) return state_->v2;
  return {};
}

std::vector<std::string> FakeFleet::MetricsV3Events() const {
  std::lock_guard lock(state_->mu);
  return state_->v3;
}

std::vector<std::string> FakeFleet::DebugLogLines() const {
  std::lock_guard lock(state_->mu);
  return state_->logLines;
}

bool FakeFleet::WaitForCount(FleetEndpoint e, size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  // operator[] may insert a zero for an endpoint not yet seen. That is possible in this const
  // method because the pointer leads to a non-const State.
  return state_->cv.wait_for(lock, timeout, [&] { return state_->counts[e] >= n; });
}

bool FakeFleet::WaitForMetricsV3Events(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  // Serve adds the events without notifying; the wake comes from Record. The condition is also
  // tested once more at the timeout.
  return state_->cv.wait_for(lock, timeout, [&] { return state_->v3.size() >= n; });
}

bool FakeFleet::WaitForDebugLogLines(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->logLines.size() >= n; });
}

// pred works on a copy with the lock free, so it may itself call methods such as Count. It is
// tried at least once, even with a timeout of zero, and the deadline is looked at only between
// tries.
bool FakeFleet::WaitFor(const std::function<bool(const std::vector<FleetRequest>&)>& pred,
                        std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (pred(Requests())) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::unique_lock lock(state_->mu);
    // A request recorded after the copy above is already in this count and will not end the wait
    // early; the 5 ms limit makes sure pred soon sees it.
    const size_t seen = state_->requests.size();
    // A new record wakes the wait; the poll covers changes the records do
    // not show.
    state_->cv.wait_for(lock, std::chrono::milliseconds(5), [&] { return state_->requests.size() != seen; });
  }
}

}  // namespace pivra::testing
