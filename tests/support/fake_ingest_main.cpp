// fake-ingest: the fake ingest/HEC receiver as a program, for end-to-end runs
// and demos. It listens until SIGINT or SIGTERM and prints every request it
// gets, with its answer and its events, one JSON object per event.
//
//   fake-ingest [--host 127.0.0.1] [--port 0] [--token T] [--max-body-bytes N]
//
// The first line is "listening on http://HOST:PORT", so a script that asks for
// port 0 can read the port that was picked. SIGUSR1 makes it answer every
// valid request with 503 from then on, SIGUSR2 with 200 again, so a long run
// can play a receiver that goes away and comes back.
#include <signal.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "support/fake_ingest.h"

namespace {

using pivra::testing::Answer;
using pivra::testing::FakeIngest;
using pivra::testing::FakeIngestOptions;
using pivra::testing::ReceivedEvent;
using pivra::testing::ReceivedRequest;

constexpr std::string_view kUsage =
    "usage: fake-ingest [--host ADDRESS] [--port PORT] [--token TOKEN] [--max-body-bytes N]\n";

template <class T>
bool ParseNumber(std::string_view s, T& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

std::string EventLine(const ReceivedEvent& ev) {
  nlohmann::ordered_json j;
  if (ev.host) j["host"] = *ev.host;
  if (ev.source) j["source"] = *ev.source;
  if (ev.index) j["index"] = *ev.index;
  if (ev.type) j["type"] = *ev.type;
  // Pairs, not an object: shadowed keys repeat.
  j["fields"] = nlohmann::json::array();
  for (const auto& [k, v] : ev.fields) j["fields"].push_back({k, v});
  j["message"] = ev.message;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void Print(const ReceivedRequest& r) {
  const std::string encoding = r.HeaderValue("Content-Encoding").value_or("none");
  std::string line = fmt::format("{} {} -> {} (connection {}, {}, {} bytes sent, {} decoded", r.method, r.target,
                                 r.status == 0 ? std::string("no answer") : std::to_string(r.status), r.connection,
                                 encoding, r.raw_body.size(), r.body.size());
  if (r.padding) line += fmt::format(", padding {}", *r.padding);
  line += fmt::format(", {} events)", r.events.size());
  if (r.status != 0 && !r.answered) line += " after a delay";
  if (!r.rejection.empty()) line += " refused: " + r.rejection;
  std::string out = line + "\n";
  for (const ReceivedEvent& ev : r.events) out += "  " + EventLine(ev) + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  FakeIngestOptions opts;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "%s", kUsage.data());
      return 2;
    }
    const std::string_view value = argv[++i];
    bool ok = true;
    if (flag == "--host") {
      opts.host = value;
    } else if (flag == "--port") {
      ok = ParseNumber(value, opts.port);
    } else if (flag == "--token") {
      opts.token = value;
    } else if (flag == "--max-body-bytes") {
      ok = ParseNumber(value, opts.max_body_bytes);
    } else {
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "%s", kUsage.data());
      return 2;
    }
  }
  opts.observer = Print;
  // Nothing reads the records back: what matters is printed.
  opts.keep_bodies = false;

  // Blocked before the server thread starts, so only sigwait sees them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  sigaddset(&signals, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  auto fake = FakeIngest::Start(std::move(opts));
  if (!fake) {
    std::fprintf(stderr, "fake-ingest: %s\n", fake.error().Message().c_str());
    return 1;
  }
  std::atomic<bool> refusing{false};
  (*fake)->SetResponder([&refusing](const ReceivedRequest&) -> std::optional<Answer> {
    if (refusing.load()) return Answer{.status = 503};
    return std::nullopt;
  });
  std::printf("listening on %s\n", (*fake)->URL().c_str());
  std::fflush(stdout);
  for (;;) {
    int sig = 0;
    sigwait(&signals, &sig);
    if (sig == SIGUSR1 || sig == SIGUSR2) {
      refusing = sig == SIGUSR1;
      continue;
    }
    break;
  }
  (*fake)->Stop();
  return 0;
}
