// Memory of reading large fleet-management answers: each answer, some 60 MB
// and under the 64 MiB body cap, is served by the fake fleet service and
// read by the API client (Poll or Pull) in a fresh child process, which
// resets its peak resident memory just before the call. It prints the
// child's VmHWM growth over the call (the received body included) beside
// the answer's size, the reference (target: within a small multiple), and
// what came of the answer.
//
//   fleet_answer_bench [MB]   (default 60)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "fleet/fleetapi/client.h"
#include "pivralog/logger.h"
#include "support/fake_fleet.h"

namespace {

using pivra::fleetapi::Client;
using pivra::testing::Answer;
using pivra::testing::FakeFleet;
using pivra::testing::FleetEndpoint;

// A value of /proc/self/status in KiB; -1 when missing.
long StatusKiB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return -1;
}

// Starts VmHWM afresh from the current RSS; false when the kernel refuses.
bool ResetPeak() {
  int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, "5", 1) == 1;
  ::close(fd);
  return ok;
}

struct Case {
  const char* name;
  FleetEndpoint endpoint;
  // Builds the answer of about `size` bytes.
  std::string (*body)(size_t size);
};

// Appends copies of `element`, comma-separated, until `out` reaches `size`.
void FillTo(std::string& out, size_t size, std::string_view element) {
  out.reserve(size + element.size() + 16);
  bool first = true;
  while (out.size() < size) {
    if (!first) out += ',';
    out += element;
    first = false;
  }
}

std::string UnknownKeys(size_t size) {
  std::string b = R"({"serverVersion":2,)";
  const std::string member = R"("unknown":{"a":[1,2.5,null,{"b":"some text of a value","c":[[[]]]}],"d":true})";
  FillTo(b, size, member);
  return b + R"(,"actions":[{"pull":true}],"pollAfterSeconds":30})";
}

std::string DeepUnknownValue(size_t size) {
  const size_t depth = size / 2;
  return R"({"deep":)" + std::string(depth, '[') + std::string(depth, ']') + R"(,"actions":[{"pull":true}]})";
}

std::string ActionsAtTheCap(size_t size) {
  const size_t pad = size / pivra::fleetapi::kMaxPollActions;
  const std::string element = R"({"push":true,"pad":")" + std::string(pad, 'p') + R"("})";
  std::string b = R"({"actions":[)";
  for (size_t i = 0; i < pivra::fleetapi::kMaxPollActions; ++i) {
    if (i > 0) b += ',';
    b += element;
  }
  return b + "]}";
}

std::string ActionsOverTheCap(size_t size) {
  std::string b = R"({"actions":[)";
  FillTo(b, size, "{}");
  return b + "]}";
}

std::string LongConfiguration(size_t size) {
  return R"({"serverState":"s-1","yaml":")" + std::string(size, 'y') + R"("})";
}

// The outcome of one call, printed by the child.
std::string Call(const Client& client, FleetEndpoint endpoint, const std::string& token) {
  const auto ctx = pivra::rt::Context::Background();
  if (endpoint == FleetEndpoint::kPull) {
    auto r = client.Pull(ctx, token);
    if (!r) return r.error().Message();
    return fmt::format("read: yaml of {} bytes", r->YAML.size());
  }
  auto r = client.Poll(ctx, token, "", "full");
  if (!r) return r.error().Message();
  return fmt::format("read: {} actions", r->Actions.size());
}

// Runs one case: the child reads, the parent serves.
void Run(const Case& c, size_t size) {
  std::string body = c.body(size);
  size = body.size();
  int urlPipe[2];
  if (::pipe2(urlPipe, O_CLOEXEC) != 0) std::exit(1);
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(urlPipe[1]);
    // The service's URL and an access token, a line each.
    std::string url, token;
    char ch;
    while (::read(urlPipe[0], &ch, 1) == 1 && ch != '\n') url += ch;
    while (::read(urlPipe[0], &ch, 1) == 1 && ch != '\n') token += ch;
    auto client = Client::NewClient(url, false, {pivra::xhttp::WithAllowInsecureHTTP(true, pivra::pivralog::Logger())});
    if (!client) {
      std::printf("%s: %s\n", c.name, client.error().Message().c_str());
      _exit(1);
    }
    const bool reset = ResetPeak();
    const long before = StatusKiB("VmRSS");
    const auto start = std::chrono::steady_clock::now();
    const std::string outcome = Call(**client, c.endpoint, token);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const long peak = StatusKiB("VmHWM");
    const double growth = static_cast<double>(peak - before) / 1024;
    const double answer = static_cast<double>(size) / (1 << 20);
    std::printf("%-26s %10.1f %12.1f %8.2fx %9.0f  %s%s\n", c.name, answer, growth, growth / answer, ms,
                outcome.c_str(), reset ? "" : " (VmHWM not reset: growth includes earlier peaks)");
    std::fflush(stdout);
    _exit(0);
  }
  ::close(urlPipe[0]);
  auto fleet = FakeFleet::Start({});
  if (!fleet) {
    std::fprintf(stderr, "fleet_answer_bench: %s\n", fleet.error().Message().c_str());
    std::exit(1);
  }
  (*fleet)->Script(c.endpoint, {Answer{.status = 200, .body = std::move(body)}});
  const std::string line = (*fleet)->URL() + "\n" + (*fleet)->IssueToken() + "\n";
  if (::write(urlPipe[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::exit(1);
  ::close(urlPipe[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 60;
  const size_t size = mb * 1'000'000;
  const std::vector<Case> cases = {
      {"unknown keys", FleetEndpoint::kPoll, UnknownKeys},
      {"one deep unknown value", FleetEndpoint::kPoll, DeepUnknownValue},
      {"actions at the cap, padded", FleetEndpoint::kPoll, ActionsAtTheCap},
      {"actions over the cap", FleetEndpoint::kPoll, ActionsOverTheCap},
      {"long configuration", FleetEndpoint::kPull, LongConfiguration},
  };
  std::printf("each answer read once by a fresh child; growth = its VmHWM over the call minus its VmRSS before\n");
  std::printf("%-26s %10s %12s %9s %9s  %s\n", "answer", "size MiB", "growth MiB", "x size", "ms", "outcome");
  for (const Case& c : cases) Run(c, size);
  return 0;
}
