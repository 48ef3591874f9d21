/*
 * Fills a table of function pointers from a library opened at run time, and keeps the first
 * complete table under a lock for later callers.
 */
#include "systemservice/library.h"

#include <dlfcn.h>

#include <mutex>
#include <optional>

#include "x/dlsym.h"
#include "x/gofmt.h"

namespace pivra::systemservice {

std::expected<BusLibrary, Error> LoadBusLibrary(const std::string& name) {
  ::dlerror();
  // RTLD_NOW makes the library's own unresolved functions fail here instead of at a later call.
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(Errorf("could not load {}: {}", x::Quote(name), why != nullptr ? why : "not found"));
  }
  BusLibrary f{};
  // The braced list is built in full before the loop starts, so each symbol is looked up even
  // after one fails; the first error in list order is returned.
  for (const Error& err : {
           x::ResolveSymbol(handle, "sd_bus_open_system", f.open_system),
           x::ResolveSymbol(handle, "sd_bus_flush_close_unref", f.flush_close_unref),
           x::ResolveSymbol(handle, "sd_bus_match_signal_async", f.match_signal_async),
           x::ResolveSymbol(handle, "sd_bus_call_method_async", f.call_method_async),
           x::ResolveSymbol(handle, "sd_bus_process", f.process),
           x::ResolveSymbol(handle, "sd_bus_get_fd", f.get_fd),
           x::ResolveSymbol(handle, "sd_bus_get_events", f.get_events),
           x::ResolveSymbol(handle, "sd_bus_get_timeout", f.get_timeout),
           x::ResolveSymbol(handle, "sd_bus_message_get_error", f.message_get_error),
           x::ResolveSymbol(handle, "sd_bus_message_read", f.message_read),
       }) {
    // Closing the handle may invalidate pointers already stored in f, so f is dropped with it.
    if (err) {
      ::dlclose(handle);
      return std::unexpected(Wrap(err, fmt::format("could not load {}", x::Quote(name))));
    }
  }
  // The handle stays open: the table is used for the life of the process.
  return f;
}

std::expected<BusLibrary, Error> SystemBusLibrary() {
  static std::mutex mu;
  static std::optional<BusLibrary> loaded;  // guarded by mu
  // Held across the load, so concurrent first callers wait for one attempt and then reuse its
  // table if it succeeded.
  std::lock_guard lk(mu);
  if (loaded) return *loaded;
  auto lib = LoadBusLibrary(kBusLibraryName);
  if (lib) loaded = *lib;
  return lib;
}

}  // namespace pivra::systemservice
