/*
 * Gives a test a private D-Bus daemon with a python-dbusmock process on it that plays systemd,
 * both living in a temporary directory. Start-up goes in a fixed order: the daemon has to print
 * its address before the mock can be pointed at it, and the mock has to own systemd's bus name
 * before a test may use it. After that the setters and queries are blocking calls over one sd-bus
 * connection to the mock's control interface. Start-up failures come back as an Error with the
 * log's tail, while later calls throw.
 */
#include "support/fake_systemd.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/spawn.h"
#include "x/syserr.h"

namespace pivra::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Applies to each start-up wait on its own, so daemon and mock together may take about 40 s;
// kStopLimit likewise counts per process.
constexpr auto kStartLimit = 20s;
constexpr auto kStopLimit = 5s;
constexpr auto kPollPause = 10ms;

constexpr const char* kName = "org.freedesktop.systemd1";
constexpr const char* kPath = "/org/freedesktop/systemd1";
constexpr const char* kMockInterface = "org.freedesktop.DBus.Mock";

// A bus of the system kind that lets everyone own names and call anything;
// no activation, no fork, no syslog.
std::string busConfig(const std::string& socket) {
  return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=)" +
         socket + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";
}

// A file that is missing or can't be opened reads as "", which callers take as nothing written
// yet.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The last `n` bytes of a log, for errors.
std::string logTail(const std::string& path, size_t n = 2000) {
  std::string text = readFile(path);
  if (text.size() > n) text = text.substr(text.size() - n);
  return text.empty() ? "" : "\n" + std::filesystem::path(path).filename().string() + ": " + text;
}

// Tests cond at least once, even with a zero limit, and once more after the deadline to catch a
// change during the last sleep. It isn't called again after returning true, which matters for
// conditions that reap a child.
bool waitUntil(const std::function<bool()>& cond, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(kPollPause);
  }
  return cond();
}

// Reaps the child when it returns true, so the pid is then free for reuse and the caller has to
// forget it.
bool exited(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

// SIGTERM, then SIGKILL when it has not ended within kStopLimit; reaped.
void stopProcess(pid_t& pid) {
  // kill() with 0 or -1 would signal a whole group of processes, not one child.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  if (!waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, kStopLimit)) {
    ::kill(pid, SIGKILL);
    // SIGKILL can't be ignored, so this blocks just until the child is reaped; a signal that
    // interrupts the wait leads to another try.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // Makes a second stop of the same process do nothing.
  pid = -1;
}

struct messageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using message = std::unique_ptr<sd_bus_message, messageUnref>;

// A blocking call on the bus; throws with the bus's error text.
template <class... A>
message call(sd_bus* bus, const char* dest, const char* path, const char* iface, const char* method,
             const char* types, A... args) {
  // The arguments go through C varargs, so they have to match `types` exactly: "sbb" takes a const
  // char* and two ints, as sd-bus passes a boolean as int.
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const int r = sd_bus_call_method(bus, dest, path, iface, method, &err, &reply, types, args...);
  if (r < 0) {
    // A failure may leave no message in err, and then the negative errno in r supplies the text.
    // It is copied before err is freed.
    std::string why = err.message != nullptr ? err.message : std::strerror(-r);
    sd_bus_error_free(&err);
    throw std::runtime_error(std::string("fake systemd: ") + method + ": " + why);
  }
  return message(reply);
}

template <class... A>
message callMock(sd_bus* bus, const char* method, const char* types, A... args) {
  return call(bus, kName, kPath, kMockInterface, method, types, args...);
}

}  // namespace

std::expected<std::unique_ptr<FakeSystemd>, Error> FakeSystemd::Start() {
  // If Launch() fails half-way, f's destructor calls Stop(), which ends what was started and
  // removes the directory.
  std::unique_ptr<FakeSystemd> f(new FakeSystemd());
  if (Error err = f->Launch()) return std::unexpected(err);
  return f;
}

FakeSystemd::~FakeSystemd() { Stop(); }

Error FakeSystemd::Launch() {
  // mkdtemp replaces the X's in place, so it needs a writable buffer.
  std::string tmpl = "/tmp/fake-systemd-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return Errorf("fake systemd: mkdtemp: {}", ErrnoText(errno));
  dir_ = tmpl;
  const std::string conf = dir_ + "/bus.conf";
  if (Error err = WriteFile(conf, busConfig(dir_ + "/system_bus_socket"), 0644)) return err;

  const std::string daemonLog = dir_ + "/dbus-daemon.log";
  auto daemon = SpawnLogged({"/usr/bin/dbus-daemon", "--nofork", "--config-file=" + conf, "--print-address"},
                            daemonLog);
  if (!daemon) return Errorf("fake systemd: could not start dbus-daemon: {}", ErrnoText(daemon.error()));
  daemon_ = *daemon;
  // The address is printed once the daemon listens.
  bool gone = false;
  const bool listening = waitUntil(
      [&] {
        if (exited(daemon_)) return gone = true;
        const std::string out = readFile(daemonLog);
        // Waits for the newline, as the log may be read while the address is only partly written.
        // "unix:path=/tmp/a,guid=1\n" gives the address without its newline.
        const size_t nl = out.find('\n');
        if (nl == std::string::npos || out.compare(0, 5, "unix:") != 0) return false;
        address_ = out.substr(0, nl);
        return true;
      },
      kStartLimit);
  // exited() has reaped it already, so Stop() must not signal that pid.
  if (gone) daemon_ = -1;
  if (!listening || gone) {
    return Errorf("fake systemd: dbus-daemon {}{}", gone ? "exited during start-up" : "printed no address",
                  logTail(daemonLog));
  }

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; e++) {
    // An inherited address is left out, so the one added below is the sole entry and the mock
    // can't end up on the host's bus. 24 is the length of the prefix with its "=".
    if (std::strncmp(*e, "DBUS_SYSTEM_BUS_ADDRESS=", 24) != 0) env.emplace_back(*e);
  }
  env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + address_);
  // Built once env is complete, because these pointers go into its strings and a later push_back
  // could move them.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  auto mock = SpawnLogged({"/usr/bin/python3", "-m", "dbusmock", "--system", "-t", PIVRA_FAKE_SYSTEMD_TEMPLATE},
                          dir_ + "/dbusmock.log", {.envp = envp.data()});
  if (!mock) return Errorf("fake systemd: could not start the mock: {}", ErrnoText(mock.error()));
  mock_ = *mock;
  return AwaitReady();
}

Error FakeSystemd::AwaitReady() {
  const std::string mockLog = dir_ + "/dbusmock.log";
  if (int r = sd_bus_new(&bus_); r < 0) return Errorf("fake systemd: sd_bus_new: {}", ErrnoText(-r));
  int r = sd_bus_set_address(bus_, address_.c_str());
  // Marks the connection as one to a bus daemon, so that sd-bus sends the Hello call which the
  // daemon expects first.
  if (r >= 0) r = sd_bus_set_bus_client(bus_, 1);
  if (r >= 0) r = sd_bus_start(bus_);
  if (r < 0) return Errorf("fake systemd: could not connect to {}: {}", address_, ErrnoText(-r));

  bool gone = false;
  std::string why;
  const bool owned = waitUntil(
      [&] {
        if (exited(mock_)) return gone = true;
        try {
          message reply = call(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", "s", kName);
          int has = 0;
          return sd_bus_message_read(reply.get(), "b", &has) >= 0 && has != 0;
        } catch (const std::exception& e) {
          // A failed call counts as "not yet" and polling goes on; the last error text is kept for
          // the message below.
          why = e.what();
          return false;
        }
      },
      kStartLimit);
  if (gone) mock_ = -1;
  if (owned && !gone) return {};
  return Errorf("fake systemd: the mock {} {}{}", gone ? "exited during start-up" : "did not take the name", why,
                logTail(mockLog));
}

void FakeSystemd::Stop() {
  // The call returns null, so a second Stop(), such as the destructor's after an explicit one,
  // skips it.
  if (bus_ != nullptr) bus_ = sd_bus_flush_close_unref(bus_);
  stopProcess(mock_);
  stopProcess(daemon_);
  if (!dir_.empty()) {
    std::error_code ec;
    // Comes after both processes have ended, as their logs and the socket are in there. Errors are
    // dropped, since this also runs from the destructor.
    std::filesystem::remove_all(dir_, ec);
  }
}

void FakeSystemd::AddUnit(const std::string& name, bool active, bool enabled) {
  callMock(bus_, "AddUnit", "sbb", name.c_str(), int{active}, int{enabled});
}

void FakeSystemd::SetNextJobResult(const std::string& result) {
  callMock(bus_, "SetJobResult", "s", result.c_str());
}

void FakeSystemd::SetJobDelay(std::optional<std::chrono::milliseconds> delay) {
  // No value is sent as -1, which keeps it apart from a delay of 0; 250ms is sent as 250.
  callMock(bus_, "SetJobDelay", "i", delay ? static_cast<int32_t>(delay->count()) : int32_t{-1});
}

void FakeSystemd::SetForeignJobFirst(bool on) { callMock(bus_, "SetForeignJobFirst", "b", int{on}); }

void FakeSystemd::SetHangReplies(bool on) { callMock(bus_, "SetHangReplies", "b", int{on}); }

void FakeSystemd::SetNextJobID(uint32_t id) { callMock(bus_, "SetNextJobID", "u", id); }

std::vector<std::string> FakeSystemd::Calls() {
  message reply = callMock(bus_, "CallLog", "");
  std::vector<std::string> calls;
  if (sd_bus_message_enter_container(reply.get(), 'a', "s") < 0) throw std::runtime_error("fake systemd: bad CallLog");
  // Points into the reply's own memory, so each string is copied before the reply is released. The
  // read returns 0 at the end of the array.
  const char* s = nullptr;
  while (sd_bus_message_read(reply.get(), "s", &s) > 0) calls.emplace_back(s);
  sd_bus_message_exit_container(reply.get());
  return calls;
}

std::pair<bool, bool> FakeSystemd::UnitState(const std::string& name) {
  message reply = callMock(bus_, "UnitState", "s", name.c_str());
  int active = 0, enabled = 0;
  if (sd_bus_message_read(reply.get(), "bb", &active, &enabled) < 0) {
    throw std::runtime_error("fake systemd: bad UnitState");
  }
  return {active != 0, enabled != 0};
}

// This and UnitEnabled() each ask the mock anew; use UnitState() when both flags have to come from
// the same moment.
bool FakeSystemd::UnitActive(const std::string& name) { return UnitState(name).first; }
bool FakeSystemd::UnitEnabled(const std::string& name) { return UnitState(name).second; }

}  // namespace pivra::testing
