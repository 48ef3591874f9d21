/*
 * Binds systemd's journal functions at run time, so the program starts on hosts without that
 * library and gets an error value only when it asks for the journal. LoadLibrary opens the first
 * name that works, resolves the whole set of functions into one table and wraps it in a dlLibrary,
 * whose methods forward to that table. SystemLibrary puts a process-wide cache in front of it, and
 * a ScopedLibraryNames replaces the names searched while it lives. One mutex guards both the cache
 * and the replacement.
 */
#include "sources/journald/library.h"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>
#include <optional>

#include "x/dlsym.h"

namespace pivra::journald {

namespace {

// The C functions, resolved by name; each member has the type of the
// function it holds.
struct functions {
  // decltype does not evaluate its operand, so the header's declarations give the types without
  // the program having to link against the library.
  decltype(&sd_journal_open) open;
  decltype(&sd_journal_open_directory) openDirectory;
  decltype(&sd_journal_open_files) openFiles;
  decltype(&sd_journal_close) close;
  decltype(&sd_journal_set_data_threshold) setDataThreshold;
  decltype(&sd_journal_add_match) addMatch;
  decltype(&sd_journal_seek_cursor) seekCursor;
  decltype(&sd_journal_test_cursor) testCursor;
  decltype(&sd_journal_next) next;
  decltype(&sd_journal_previous) previous;
  decltype(&sd_journal_get_fd) getFd;
  decltype(&sd_journal_get_events) getEvents;
  decltype(&sd_journal_get_timeout) getTimeout;
  decltype(&sd_journal_process) process;
  decltype(&sd_journal_get_realtime_usec) getRealtimeUsec;
  decltype(&sd_journal_get_monotonic_usec) getMonotonicUsec;
  decltype(&sd_journal_get_cursor) getCursor;
  decltype(&sd_journal_restart_data) restartData;
  decltype(&sd_journal_enumerate_data) enumerateData;
  decltype(&sd_id128_get_boot) getBoot;
  decltype(&sd_id128_to_string) toString;
};

// The forwarding methods hand the C return codes on unchanged, negative errno values included, so
// callers interpret them. Nothing here locks: keeping a journal handle to one thread at a time is
// up to the caller.
class dlLibrary final : public Library {
 public:
  // The library's handle stays open: it is kept for the life of the
  // process (loading it again only adds a reference).
  explicit dlLibrary(functions f) : f_(f) {}

  int Open(sd_journal** ret, int flags) override { return f_.open(ret, flags); }
  int OpenDirectory(sd_journal** ret, const char* path, int flags) override {
    return f_.openDirectory(ret, path, flags);
  }
  int OpenFiles(sd_journal** ret, const char** paths, int flags) override { return f_.openFiles(ret, paths, flags); }
  void Close(sd_journal* j) override { f_.close(j); }
  int SetDataThreshold(sd_journal* j, size_t size) override { return f_.setDataThreshold(j, size); }
  int AddMatch(sd_journal* j, const void* data, size_t size) override { return f_.addMatch(j, data, size); }
  int SeekCursor(sd_journal* j, const char* cursor) override { return f_.seekCursor(j, cursor); }
  int TestCursor(sd_journal* j, const char* cursor) override { return f_.testCursor(j, cursor); }
  int Next(sd_journal* j) override { return f_.next(j); }
  int Previous(sd_journal* j) override { return f_.previous(j); }
  int GetFd(sd_journal* j) override { return f_.getFd(j); }
  int GetEvents(sd_journal* j) override { return f_.getEvents(j); }
  int GetTimeout(sd_journal* j, uint64_t* timeoutUsec) override { return f_.getTimeout(j, timeoutUsec); }
  int Process(sd_journal* j) override { return f_.process(j); }
  int GetRealtimeUsec(sd_journal* j, uint64_t* ret) override { return f_.getRealtimeUsec(j, ret); }
  int GetMonotonicUsec(sd_journal* j, uint64_t* ret) override {
    // Without a place for the entry's boot, entries of other boots fail.
    sd_id128_t boot{};
    return f_.getMonotonicUsec(j, ret, &boot);
  }
  int GetCursor(sd_journal* j, std::string* out) override {
    char* cursor = nullptr;
    // The C function allocates the string and leaves freeing it to the caller, hence the copy and
    // the free below. On failure `out` keeps what it held before, and freeing the null pointer
    // does nothing.
    const int r = f_.getCursor(j, &cursor);
    if (r >= 0 && cursor != nullptr) out->assign(cursor);
    std::free(cursor);
    return r;
  }
  void RestartData(sd_journal* j) override { f_.restartData(j); }
  int EnumerateData(sd_journal* j, const void** data, size_t* size) override {
    return f_.enumerateData(j, data, size);
  }
  int GetBootID(sd_id128_t* ret) override { return f_.getBoot(ret); }
  std::string IDToString(sd_id128_t id) override {
    // Holds the 32 hex digits and the terminating NUL, 33 bytes; the returned string copies them
    // before the buffer goes away.
    char s[SD_ID128_STRING_MAX];
    return std::string(f_.toString(id, s));
  }

 private:
  // These pointers are valid only while the library stays loaded, which is why no destructor
  // closes it.
  functions f_;
};

std::mutex gMu;
std::shared_ptr<Library> gLoaded;                   // guarded by gMu
std::optional<std::vector<std::string>> gOverride;  // guarded by gMu

}  // namespace

// Only opening moves on to the next name: with two names, if the first opens but lacks a function,
// the result is that function's error and the second is never tried. An empty list gives the
// "unable to open" error.
std::expected<std::shared_ptr<Library>, Error> LoadLibrary(std::span<const std::string_view> names) {
  void* handle = nullptr;
  for (std::string_view name : names) {
    // A string_view need not end in NUL, so it is copied for the C call. RTLD_NOW makes unresolved
    // references fail here instead of at a later call, and RTLD_LOCAL keeps the library's symbols
    // from serving libraries loaded afterwards.
    handle = ::dlopen(std::string(name).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle != nullptr) break;
  }
  if (handle == nullptr) return std::unexpected(Error::New("unable to open a handle to the library"));

  functions f{};
  // The whole list is built before the loop starts, so each symbol is looked up even after one
  // failed; the error returned is the first in list order.
  for (Error err : {
           x::ResolveSymbol(handle, "sd_journal_open", f.open),
           x::ResolveSymbol(handle, "sd_journal_open_directory", f.openDirectory),
           x::ResolveSymbol(handle, "sd_journal_open_files", f.openFiles),
           x::ResolveSymbol(handle, "sd_journal_close", f.close),
           x::ResolveSymbol(handle, "sd_journal_set_data_threshold", f.setDataThreshold),
           x::ResolveSymbol(handle, "sd_journal_add_match", f.addMatch),
           x::ResolveSymbol(handle, "sd_journal_seek_cursor", f.seekCursor),
           x::ResolveSymbol(handle, "sd_journal_test_cursor", f.testCursor),
           x::ResolveSymbol(handle, "sd_journal_next", f.next),
           x::ResolveSymbol(handle, "sd_journal_previous", f.previous),
           x::ResolveSymbol(handle, "sd_journal_get_fd", f.getFd),
           x::ResolveSymbol(handle, "sd_journal_get_events", f.getEvents),
           x::ResolveSymbol(handle, "sd_journal_get_timeout", f.getTimeout),
           x::ResolveSymbol(handle, "sd_journal_process", f.process),
           x::ResolveSymbol(handle, "sd_journal_get_realtime_usec", f.getRealtimeUsec),
           x::ResolveSymbol(handle, "sd_journal_get_monotonic_usec", f.getMonotonicUsec),
           x::ResolveSymbol(handle, "sd_journal_get_cursor", f.getCursor),
           x::ResolveSymbol(handle, "sd_journal_restart_data", f.restartData),
           x::ResolveSymbol(handle, "sd_journal_enumerate_data", f.enumerateData),
           x::ResolveSymbol(handle, "sd_id128_get_boot", f.getBoot),
           x::ResolveSymbol(handle, "sd_id128_to_string", f.toString),
       }) {
    // No dlLibrary exists yet, so nothing can still call through the table when the handle is
    // closed.
    if (err) {
      ::dlclose(handle);
      return std::unexpected(err);
    }
  }
  return std::make_shared<dlLibrary>(f);
}

// The lock is held during loading, so simultaneous first callers load once and share the result.
std::expected<std::shared_ptr<Library>, Error> SystemLibrary() {
  std::lock_guard lk(gMu);
  // An override loads afresh on each call and leaves gLoaded alone, so a replacement never ends up
  // in the cache. An empty list of names still counts as an override and makes loading fail.
  if (gOverride) {
    std::vector<std::string_view> names(gOverride->begin(), gOverride->end());
    return LoadLibrary(names);
  }
  if (gLoaded) return gLoaded;
  auto lib = LoadLibrary(kLibraryNames);
  // Only success is kept; after a failure the next call tries again.
  if (lib) gLoaded = *lib;
  return lib;
}

// Affects later SystemLibrary calls only; a library already handed out stays as it is.
ScopedLibraryNames::ScopedLibraryNames(std::vector<std::string> names) {
  std::lock_guard lk(gMu);
  gOverride = std::move(names);
}

// Later calls use the cached library again, or load the default names if none is cached.
ScopedLibraryNames::~ScopedLibraryNames() {
  std::lock_guard lk(gMu);
  gOverride.reset();
}

}  // namespace pivra::journald
