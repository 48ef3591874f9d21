// A non-blocking inotify descriptor with watches on directories and on the
// symbolic links inside them. Read drains every pending event at once and
// folds them into one record per path, so a caller polling often learns
// cheaply whether anything beyond plain appends happened.
//
// The kernel hands out one watch descriptor per inode, so one watch may stand
// for several paths (a directory and a link to it); each watch keeps the set
// of paths it was added for and is released only when the last one goes.
//
// The system calls go through Syscalls so tests can fail or feed them.
//
// Thread-safety: an Inotify belongs to one task; nothing is locked.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "x/error.h"

namespace pivra::inotify {

using inotifyHandle = int;
using watchHandle = int;
using directoryPath = std::string;
using mask = uint32_t;

// The events every watch asks for: modify, moved from/to, create, delete,
// delete self and move self.
inline constexpr mask watchMask = 0xFC2;

// What happened to one path during one Read.
enum FileAction : int {
  ActionCreated = 1,
  ActionModified = 2,
  ActionMoved = 4,
  ActionRemoved = 8,
};

struct Event {
  int Attrib = 0;
  // The destination of a move whose source is this entry's path; empty when
  // the move was not paired within the read.
  std::string NewPath;

  bool Has(int action) const { return (Attrib & action) != 0; }
  void add(int action) { Attrib |= action; }
  void clear(int action) { Attrib &= ~action; }
  friend bool operator==(const Event&, const Event&) = default;
};

using Events = std::unordered_map<std::string, Event>;

// "inotify queue overflow": the kernel dropped events.
const Error& ErrQueueOverflow();

// The system calls, replaceable by tests. They follow the libc conventions
// (-1 and errno on failure).
struct Syscalls {
  int (*init1)(int flags);
  int (*addWatch)(int fd, const char* path, uint32_t mask);
  int (*rmWatch)(int fd, int wd);
  ssize_t (*read)(int fd, void* buf, size_t count);
};
const Syscalls& SystemCalls();

class Inotify {
 public:
  Inotify(inotifyHandle fd, const Syscalls& sys);
  ~Inotify();
  Inotify(const Inotify&) = delete;
  Inotify& operator=(const Inotify&) = delete;

  // Closes the descriptor the first time; later calls do nothing.
  void Close();

  // Watches the directory and every symbolic link directly inside it. A
  // failed watch of the directory records nothing; a listing error is
  // returned with the directory's watch kept; the links' errors are ignored.
  Error AddDirectoryWatch(const std::string& path);
  // Forgets `path`; the watch goes when no other path shares it. No watch
  // for the path is not an error.
  Error RemoveWatch(const std::string& path);
  // True while some watch stands for `path`.
  bool Watched(const std::string& path) const;

  // Every pending event, folded per path. Never blocks. Watches the kernel
  // dropped (their object was deleted or moved away) are forgotten; their
  // paths are handed out once by TakeDroppedPaths.
  std::expected<Events, Error> Read();
  std::vector<std::string> TakeDroppedPaths();

 private:
  Error addWatch(const std::string& path);
  Error addSymlinkWatch(const std::string& path);
  Error removeWatch(watchHandle wd);
  void forgetWatch(watchHandle wd);
  std::string getFullPathFromWD(watchHandle wd, const std::string& name) const;
  Error processEvent(watchHandle wd, mask m, uint32_t cookie, const std::string& path, Events& result,
                     std::unordered_map<uint32_t, std::string>& cookies);

  inotifyHandle fd_;
  const Syscalls& sys_;
  // Paths in the order they were added; the first names the watch's events.
  std::map<watchHandle, std::vector<directoryPath>> wd_;
  std::vector<std::string> dropped_;
  bool closed_ = false;
};

// inotify_init1 with IN_NONBLOCK; its error is returned.
std::expected<std::unique_ptr<Inotify>, Error> NewInotify(const Syscalls& sys = SystemCalls());

}  // namespace pivra::inotify
