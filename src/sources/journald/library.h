// The part of libsystemd's journal interface the journal source uses.
//
// libsystemd is not linked: it is loaded with dlopen the first time a
// journal function is needed, so the agent runs (and every other source
// works) on hosts without it. Library is the function table behind an
// interface; tests replace it with a fake. Every operation has the meaning
// of the C function of the same name: a negative answer is a failed call
// (minus an errno value).
//
// Thread-safety: the loaded library may be shared by any number of threads;
// one sd_journal handle belongs to one thread at a time, as in libsystemd.
#pragma once

#include <systemd/sd-id128.h>
#include <systemd/sd-journal.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "x/error.h"

namespace pivra::journald {

class Library {
 public:
  virtual ~Library() = default;

  virtual int Open(sd_journal** ret, int flags) = 0;
  virtual int OpenDirectory(sd_journal** ret, const char* path, int flags) = 0;
  // `paths` ends with a null pointer.
  virtual int OpenFiles(sd_journal** ret, const char** paths, int flags) = 0;
  virtual void Close(sd_journal* j) = 0;
  virtual int SetDataThreshold(sd_journal* j, size_t size) = 0;
  virtual int AddMatch(sd_journal* j, const void* data, size_t size) = 0;
  virtual int SeekCursor(sd_journal* j, const char* cursor) = 0;
  // Positive when the current entry is the one `cursor` names.
  virtual int TestCursor(sd_journal* j, const char* cursor) = 0;
  virtual int Next(sd_journal* j) = 0;
  virtual int Previous(sd_journal* j) = 0;
  // What sd_journal_wait is made of, so a wait can also end on a descriptor
  // of the caller's: the descriptor to poll, its poll events, the latest
  // time (CLOCK_MONOTONIC microseconds, UINT64_MAX for none) the journal
  // wants to be looked at again, and the processing after a wake-up.
  virtual int GetFd(sd_journal* j) = 0;
  virtual int GetEvents(sd_journal* j) = 0;
  virtual int GetTimeout(sd_journal* j, uint64_t* timeoutUsec) = 0;
  virtual int Process(sd_journal* j) = 0;
  virtual int GetRealtimeUsec(sd_journal* j, uint64_t* ret) = 0;
  virtual int GetMonotonicUsec(sd_journal* j, uint64_t* ret) = 0;
  // The current entry's cursor in `out`.
  virtual int GetCursor(sd_journal* j, std::string* out) = 0;
  virtual void RestartData(sd_journal* j) = 0;
  // The next field of the current entry as "NAME=value" bytes, valid until
  // the next call on `j`; 0 after the last.
  virtual int EnumerateData(sd_journal* j, const void** data, size_t* size) = 0;
  virtual int GetBootID(sd_id128_t* ret) = 0;
  // 32 lower-case hexadecimal digits.
  virtual std::string IDToString(sd_id128_t id) = 0;
};

// The file names tried, in this order.
inline constexpr std::string_view kLibraryNames[] = {"libsystemd-journal.so.0", "libsystemd-journal.so",
                                                     "libsystemd.so.0", "libsystemd.so"};

// Loads the first of `names` that opens. Errors: "unable to open a handle to
// the library" when none opens, "error resolving symbol %q: %v" when one
// lacks a function.
std::expected<std::shared_ptr<Library>, Error> LoadLibrary(std::span<const std::string_view> names);

// The library of the host: loaded from kLibraryNames at the first call and
// kept for the life of the process. A failure is returned and the load is
// tried again at the next call (the package may be installed meanwhile).
std::expected<std::shared_ptr<Library>, Error> SystemLibrary();

// For tests: while it lives, SystemLibrary loads from `names` instead, and
// keeps nothing it loads that way.
class ScopedLibraryNames {
 public:
  explicit ScopedLibraryNames(std::vector<std::string> names);
  ~ScopedLibraryNames();
  ScopedLibraryNames(const ScopedLibraryNames&) = delete;
  ScopedLibraryNames& operator=(const ScopedLibraryNames&) = delete;
};

}  // namespace pivra::journald
