// A fake systemd service manager on a private system bus, for the tests of
// service control and of the commands that use it.
//
// Start() runs a dbus-daemon with a system-bus configuration in a temporary
// directory and a dbusmock process serving org.freedesktop.systemd1 on it
// (the template fake_systemd.py), and returns once that name is owned.
// Point the code under test at it with DBUS_SYSTEM_BUS_ADDRESS=Address().
// The destructor stops both processes and removes the directory.
//
// The manager knows only the units added with AddUnit; any other unit name
// gets the error org.freedesktop.systemd1.NoSuchUnit ("Unit NAME not
// loaded."). Jobs end "done" at once, their JobRemoved sent before the
// method's reply, unless the setters below say otherwise.
//
// The control calls throw std::runtime_error when the mock cannot be
// reached (a test then fails with that text).
//
// Thread-safety: one thread at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "x/error.h"

struct sd_bus;

namespace pivra::testing {

class FakeSystemd {
 public:
  static std::expected<std::unique_ptr<FakeSystemd>, Error> Start();
  ~FakeSystemd();
  FakeSystemd(const FakeSystemd&) = delete;
  FakeSystemd& operator=(const FakeSystemd&) = delete;

  // The private bus, as DBUS_SYSTEM_BUS_ADDRESS takes it.
  const std::string& Address() const { return address_; }

  // A loaded unit, running or not, enabled or not.
  void AddUnit(const std::string& name, bool active, bool enabled = false);
  // The result text ("done", "failed", "canceled", ...) of every job made
  // from now on.
  void SetNextJobResult(const std::string& result);
  // How long after its creation a job ends; nullopt: jobs never end.
  void SetJobDelay(std::optional<std::chrono::milliseconds> delay);
  // Whether a JobRemoved of another job is sent just before each job's own.
  void SetForeignJobFirst(bool on);
  // Whether the manager's methods are left unanswered (the call is not
  // carried out either).
  void SetHangReplies(bool on);
  // The number of the next job (0 makes a job path the caller must refuse).
  void SetNextJobID(uint32_t id);

  // Every manager call so far, in order: "StopUnit pivra-vez-iravorodi.service".
  std::vector<std::string> Calls();
  bool UnitActive(const std::string& name);
  bool UnitEnabled(const std::string& name);

 private:
  FakeSystemd() = default;
  Error Launch();
  Error AwaitReady();
  void Stop();
  std::pair<bool, bool> UnitState(const std::string& name);

  std::string dir_;
  std::string address_;
  pid_t daemon_ = -1;
  pid_t mock_ = -1;
  sd_bus* bus_ = nullptr;  // the tests' own connection, for the Mock interface
};

}  // namespace pivra::testing
