// Stopping, restarting and enabling a systemd unit through the service
// manager on the system D-Bus (the agent's own unit, from the enrollment
// command).
//
// libsystemd is not linked: its bus functions are loaded with dlopen at the
// first call, and a host without it fails the call with an error naming the
// library or the missing function. Every call opens its own connection to
// the system bus (DBUS_SYSTEM_BUS_ADDRESS, or the standard socket) and
// closes it on every way out; every wait, method calls included, ends when
// the context ends, with the context's error.
//
// Thread-safety: the functions may be called from any thread; calls share
// no state but the loaded library.
#pragma once

#include <string>

#include "rt/context.h"
#include "x/error.h"

namespace pivra::systemservice {

// Stops `unit` and waits for the stop job (mode "replace"). A job that ends
// with a result other than "done" is printed on standard error ("Could not
// stop systemd service %s: %s", no line break) and is not an error; `result`,
// when given, receives the job's result text.
Error StopService(const rt::Context& ctx, const std::string& unit, std::string* result = nullptr);
// Restarts `unit` (starts it when stopped) and waits for the job; a job that
// ends other than "done" is the error "could not start systemd service %s:
// %s" (nothing is printed).
Error StartService(const rt::Context& ctx, const std::string& unit, std::string* result = nullptr);
// EnableUnitFiles([unit], runtime=false, force=true); waits for no job.
Error AutoStartService(const rt::Context& ctx, const std::string& unit);

}  // namespace pivra::systemservice
