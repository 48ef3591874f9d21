#include "systemservice/systemservice.h"

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string_view>

#include "rt/context_wake.h"
#include "systemservice/library.h"
#include "x/syserr.h"

namespace pivra::systemservice {

namespace {

constexpr const char* kDestination = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManagerInterface = "org.freedesktop.systemd1.Manager";

// Job results that arrive before the job's path is known are kept, since the
// manager may report the end of a job before the reply that names it; only
// this many, as a bound against a flood of other jobs' results.
constexpr size_t kEarlyResultsCap = 4096;

// One connection to the system bus, closed (after its queued messages are
// written) when it goes.
class connection {
 public:
  connection(const BusLibrary& lib, sd_bus* bus) : lib_(lib), bus_(bus) {}
  ~connection() { lib_.flush_close_unref(bus_); }
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  static std::expected<std::unique_ptr<connection>, Error> Open(const rt::Context& ctx) {
    if (ctx.Done()) return std::unexpected(ctx.Err());
    auto lib = SystemBusLibrary();
    if (!lib) return std::unexpected(lib.error());
    sd_bus* bus = nullptr;
    if (const int r = lib->open_system(&bus); r < 0) {
      return std::unexpected(Errorf("could not connect to the system bus: {}", ErrnoText(-r)));
    }
    return std::make_unique<connection>(*lib, bus);
  }

  const BusLibrary& lib() const { return lib_; }
  sd_bus* bus() const { return bus_; }

  // Dispatches what the bus receives until `finished` holds; the context's
  // error when it ends first.
  Error RunUntil(const rt::Context& ctx, const std::function<bool()>& finished) {
    const rt::ContextWake wake(ctx);
    while (!finished()) {
      if (ctx.Done()) return ctx.Err();
      const int r = lib_.process(bus_, nullptr);
      if (r < 0) return Errorf("could not talk to the system bus: {}", ErrnoText(-r));
      if (r > 0) continue;  // more may be queued
      if (Error err = wait(wake.fd())) return err;
    }
    return {};
  }

 private:
  Error wait(int wakeFd) {
    const int fd = lib_.get_fd(bus_);
    if (fd < 0) return Errorf("could not talk to the system bus: {}", ErrnoText(-fd));
    const int events = lib_.get_events(bus_);
    if (events < 0) return Errorf("could not talk to the system bus: {}", ErrnoText(-events));
    uint64_t until = std::numeric_limits<uint64_t>::max();
    if (const int r = lib_.get_timeout(bus_, &until); r < 0) {
      return Errorf("could not talk to the system bus: {}", ErrnoText(-r));
    }
    int timeoutMs = -1;
    if (until != std::numeric_limits<uint64_t>::max()) {
      timespec ts{};
      ::clock_gettime(CLOCK_MONOTONIC, &ts);
      const uint64_t now = static_cast<uint64_t>(ts.tv_sec) * 1'000'000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
      const uint64_t left = until > now ? (until - now + 999) / 1000 : 0;
      timeoutMs = static_cast<int>(std::min<uint64_t>(left, std::numeric_limits<int>::max()));
    }
    pollfd fds[2] = {{fd, static_cast<short>(events), 0}, {wakeFd, POLLIN, 0}};
    if (::poll(fds, wakeFd >= 0 ? 2 : 1, timeoutMs) < 0 && errno != EINTR) {
      return Errorf("could not talk to the system bus: {}", ErrnoText(errno));
    }
    return {};
  }

  const BusLibrary lib_;
  sd_bus* const bus_;
};

// The text of a method call's error reply, as the manager worded it.
Error replyError(const BusLibrary& lib, sd_bus_message* m) {
  const sd_bus_error* e = lib.message_get_error(m);
  if (e == nullptr) return {};
  if (e->message != nullptr && *e->message != '\0') return Error::New(e->message);
  return Error::New(e->name != nullptr ? e->name : "unknown D-Bus error");
}

// The number at the end of a job's object path; 0 when it is not one.
uint32_t jobID(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last.empty() || last.size() > 10) return 0;
  uint64_t id = 0;
  for (char c : last) {
    if (c < '0' || c > '9') return 0;
    id = id * 10 + static_cast<uint64_t>(c - '0');
  }
  return id > std::numeric_limits<uint32_t>::max() ? 0 : static_cast<uint32_t>(id);
}

// What a stop or restart waits for: the reply naming the job, then the
// job's end.
struct jobWait {
  const BusLibrary* lib = nullptr;
  Error err;
  std::optional<std::string> jobPath;
  std::optional<std::string> result;
  std::map<std::string, std::string, std::less<>> early;  // job path -> result, before jobPath is known

  bool Finished() const { return err || result.has_value(); }

  static int onMatchInstalled(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* w = static_cast<jobWait*>(userdata);
    if (Error err = replyError(*w->lib, m); err && !w->err) {
      w->err = Wrap(err, "could not subscribe to the service manager's job results");
    }
    return 0;
  }

  static int onJobRemoved(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* w = static_cast<jobWait*>(userdata);
    uint32_t id = 0;
    const char* path = nullptr;
    const char* unit = nullptr;
    const char* result = nullptr;
    if (w->lib->message_read(m, "uoss", &id, &path, &unit, &result) < 0) return 0;
    if (w->jobPath) {
      if (*w->jobPath == path && !w->result) w->result = result;
    } else if (w->early.size() < kEarlyResultsCap) {
      w->early.emplace(path, result);
    }
    return 0;
  }

  static int onReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* w = static_cast<jobWait*>(userdata);
    if (Error err = replyError(*w->lib, m)) {
      if (!w->err) w->err = err;
      return 0;
    }
    const char* path = nullptr;
    if (const int r = w->lib->message_read(m, "o", &path); r < 0) {
      if (!w->err) w->err = Errorf("could not read the service manager's reply: {}", ErrnoText(-r));
      return 0;
    }
    if (jobID(path) == 0) {
      if (!w->err) w->err = Error::New("invalid job id returned");
      return 0;
    }
    w->jobPath = path;
    if (auto it = w->early.find(*w->jobPath); it != w->early.end()) w->result = it->second;
    w->early.clear();
    return 0;
  }
};

// Calls `method` (unit, "replace") and waits for the job it makes.
// A result other than "done" is an error with `failedIsError`, else only
// printed.
Error runJob(const rt::Context& ctx, const char* method, const char* verb, const std::string& unit,
             std::string* resultOut, bool failedIsError) {
  // Declared before the connection, so that it outlives every callback.
  jobWait w;
  auto conn = connection::Open(ctx);
  if (!conn) return conn.error();
  const BusLibrary& lib = (*conn)->lib();
  sd_bus* bus = (*conn)->bus();
  w.lib = &lib;
  // The subscription is sent before the call, so the bus applies it before
  // the manager can announce the job's end.
  if (const int r = lib.match_signal_async(bus, nullptr, kDestination, kManagerPath, kManagerInterface,
                                           "JobRemoved", &jobWait::onJobRemoved, &jobWait::onMatchInstalled, &w);
      r < 0) {
    return Errorf("could not subscribe to the service manager's job results: {}", ErrnoText(-r));
  }
  if (const int r = lib.call_method_async(bus, nullptr, kDestination, kManagerPath, kManagerInterface, method,
                                          &jobWait::onReply, &w, "ss", unit.c_str(), "replace");
      r < 0) {
    return Errorf("could not call {}: {}", method, ErrnoText(-r));
  }
  if (Error err = (*conn)->RunUntil(ctx, [&] { return w.Finished(); })) return err;
  if (w.err) return w.err;

  if (resultOut != nullptr) *resultOut = *w.result;
  if (*w.result != "done") {
    if (failedIsError) return Errorf("could not {} systemd service {}: {}", verb, unit, *w.result);
    std::fprintf(stderr, "Could not %s systemd service %s: %s\n", verb, unit.c_str(), w.result->c_str());
    std::fflush(stderr);
  }
  return {};
}

}  // namespace

Error StopService(const rt::Context& ctx, const std::string& unit, std::string* result) {
  return runJob(ctx, "StopUnit", "stop", unit, result, /*failedIsError=*/false);
}

Error StartService(const rt::Context& ctx, const std::string& unit, std::string* result) {
  // A service that does not come back up must not pass for restarted.
  return runJob(ctx, "RestartUnit", "start", unit, result, /*failedIsError=*/true);
}

Error AutoStartService(const rt::Context& ctx, const std::string& unit) {
  struct reply {
    const BusLibrary* lib = nullptr;
    bool done = false;
    Error err;
    static int on(sd_bus_message* m, void* userdata, sd_bus_error*) {
      auto* r = static_cast<reply*>(userdata);
      r->err = replyError(*r->lib, m);
      r->done = true;
      return 0;
    }
  } rep;  // declared before the connection, so that it outlives the callback
  auto conn = connection::Open(ctx);
  if (!conn) return conn.error();
  const BusLibrary& lib = (*conn)->lib();
  rep.lib = &lib;
  if (const int r = lib.call_method_async((*conn)->bus(), nullptr, kDestination, kManagerPath, kManagerInterface,
                                          "EnableUnitFiles", &reply::on, &rep, "asbb", 1, unit.c_str(), 0, 1);
      r < 0) {
    return Errorf("could not call EnableUnitFiles: {}", ErrnoText(-r));
  }
  if (Error err = (*conn)->RunUntil(ctx, [&] { return rep.done; })) return err;
  return rep.err;
}

}  // namespace pivra::systemservice
