// The sd-bus functions the service control uses, resolved from libsystemd
// loaded at run time. Each member has the type of the C function of the same
// name; a negative answer is a failed call (minus an errno value).
//
// Thread-safety: the table is immutable once loaded; one sd_bus belongs to
// one thread at a time, as in libsystemd.
#pragma once

#include <systemd/sd-bus.h>

#include <expected>
#include <string>

#include "x/error.h"

namespace pivra::systemservice {

struct BusLibrary {
  decltype(&sd_bus_open_system) open_system;
  decltype(&sd_bus_flush_close_unref) flush_close_unref;
  decltype(&sd_bus_match_signal_async) match_signal_async;
  decltype(&sd_bus_call_method_async) call_method_async;
  decltype(&sd_bus_process) process;
  decltype(&sd_bus_get_fd) get_fd;
  decltype(&sd_bus_get_events) get_events;
  decltype(&sd_bus_get_timeout) get_timeout;
  decltype(&sd_bus_message_get_error) message_get_error;
  decltype(&sd_bus_message_read) message_read;
};

inline constexpr const char* kBusLibraryName = "libsystemd.so.0";

// Loads the functions from the library `name`. Errors: "could not load
// %q: <dlerror>" when it does not open, "could not load %q: error resolving
// symbol %q: <dlerror>" when it lacks a function.
std::expected<BusLibrary, Error> LoadBusLibrary(const std::string& name);

// The table from kBusLibraryName, loaded at the first call and kept for the
// life of the process. A failure is returned and the load is tried again at
// the next call.
std::expected<BusLibrary, Error> SystemBusLibrary();

}  // namespace pivra::systemservice
