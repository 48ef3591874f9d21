/*
 * Keeps a table from watch descriptors to the paths they stand for and turns raw inotify records
 * into one entry per path. Read drains the descriptor, names each record through the table and
 * passes it to processEvent, which merges it into the result and adds or drops watches as links
 * appear and watched objects go away. Paths whose watch ended that way gather in dropped_ until
 * TakeDroppedPaths empties it. An error ends the Read and discards what it had gathered.
 */
#include "sources/util/inotify/inotify.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "x/syserr.h"

namespace pivra::inotify {
namespace {

constexpr size_t kBufferSize = 16384;
constexpr size_t kHeaderSize = 16;

int sysInit1(int flags) { return ::inotify_init1(flags); }
int sysAddWatch(int fd, const char* path, uint32_t m) { return ::inotify_add_watch(fd, path, m); }
int sysRmWatch(int fd, int wd) { return ::inotify_rm_watch(fd, wd); }
ssize_t sysRead(int fd, void* buf, size_t n) { return ::read(fd, buf, n); }

std::string join(const std::string& dir, const std::string& name) {
  if (name.empty()) return dir;
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

bool notExist(const Error& err) { return ErrnoOf(err) == ENOENT; }

struct dirEntry {
  std::string name;
  unsigned char type;
};

// Every entry of the directory but "." and "..", sorted by name.
std::expected<std::vector<dirEntry>, Error> readDir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return std::unexpected(NewPathError("open", path, errno));
  std::vector<dirEntry> out;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      int err = errno;
      ::closedir(d);
      if (err != 0) return std::unexpected(NewPathError("readdirent", path, err));
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    unsigned char type = e->d_type;
    // Some filesystems do not report a type. Only links matter to the caller, so any other type
    // stays unknown.
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::lstat(join(path, e->d_name).c_str(), &st) == 0 && S_ISLNK(st.st_mode)) type = DT_LNK;
    }
    out.push_back({e->d_name, type});
  }
  std::sort(out.begin(), out.end(), [](const dirEntry& a, const dirEntry& b) { return a.name < b.name; });
  return out;
}

std::expected<bool, Error> isPathSymlink(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(NewPathError("lstat", path, errno));
  return S_ISLNK(st.st_mode);
}

}  // namespace

const Error& ErrQueueOverflow() {
  static const Error err = Error::New("inotify queue overflow");
  return err;
}

const Syscalls& SystemCalls() {
  static const Syscalls sys{sysInit1, sysAddWatch, sysRmWatch, sysRead};
  return sys;
}

std::expected<std::unique_ptr<Inotify>, Error> NewInotify(const Syscalls& sys) {
  int fd = sys.init1(IN_NONBLOCK);
  if (fd < 0) return std::unexpected(Errorf("inotify_init1: {}", ErrnoText(errno)));
  // Children started by other sources must not inherit the descriptor.
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return std::make_unique<Inotify>(fd, sys);
}

// Only a reference to the table of calls is kept, so it must outlive this object.
Inotify::Inotify(inotifyHandle fd, const Syscalls& sys) : fd_(fd), sys_(sys) {}

Inotify::~Inotify() { Close(); }

void Inotify::Close() {
  if (closed_) return;
  closed_ = true;
  ::close(fd_);
}

Error Inotify::addWatch(const std::string& path) {
  int wd = sys_.addWatch(fd_, path.c_str(), watchMask);
  if (wd < 0) return NewPathError("inotify_add_watch", path, errno);
  // Adding a second path to the same inode returns the same descriptor, so the path joins the
  // existing list, once.
  auto& paths = wd_[wd];
  if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
  return {};
}

Error Inotify::addSymlinkWatch(const std::string& path) { return addWatch(path); }

Error Inotify::AddDirectoryWatch(const std::string& path) {
  // The watch comes before the listing, so a link created in between is still reported by an
  // event. One seen both ways is not recorded twice.
  if (auto err = addWatch(path)) return err;
  auto entries = readDir(path);
  if (!entries) return entries.error();
  for (const auto& e : *entries) {
    // The kernel follows the link: a link to a file watches that file, a
    // link to a directory that directory. Either may be gone already.
    if (e.type == DT_LNK) (void)addSymlinkWatch(join(path, e.name));
  }
  return {};
}

Error Inotify::RemoveWatch(const std::string& path) {
  for (auto& [wd, paths] : wd_) {
    auto it = std::find(paths.begin(), paths.end(), path);
    if (it == paths.end()) continue;
    // With /a and /b on one watch, removing /a keeps the watch, and its later events are named
    // after /b.
    if (paths.size() > 1) {
      paths.erase(it);
      return {};
    }
    // This erases the entry the loop stands on, so the loop must not continue afterwards.
    return removeWatch(wd);
  }
  return {};
}

bool Inotify::Watched(const std::string& path) const {
  for (const auto& [wd, paths] : wd_) {
    if (std::find(paths.begin(), paths.end(), path) != paths.end()) return true;
  }
  return false;
}

Error Inotify::removeWatch(watchHandle wd) {
  if (!wd_.contains(wd)) return {};
  // The record goes first, so the path is forgotten even when the kernel call fails.
  wd_.erase(wd);
  if (sys_.rmWatch(fd_, wd) != 0) return NewPathError("inotify_rm_watch", std::to_string(wd), errno);
  return {};
}

void Inotify::forgetWatch(watchHandle wd) {
  auto it = wd_.find(wd);
  if (it == wd_.end()) return;
  dropped_.insert(dropped_.end(), it->second.begin(), it->second.end());
  wd_.erase(it);
}

std::vector<std::string> Inotify::TakeDroppedPaths() { return std::exchange(dropped_, {}); }

std::string Inotify::getFullPathFromWD(watchHandle wd, const std::string& name) const {
  auto it = wd_.find(wd);
  // An unknown descriptor leaves the bare name. This happens for records still queued after their
  // watch was removed, and for the overflow record, which belongs to no watch.
  if (it == wd_.end() || it->second.empty()) return name;
  return join(it->second.front(), name);
}

std::expected<Events, Error> Inotify::Read() {
  alignas(inotify_event) char buf[kBufferSize];
  Events result;
  // Lives for one Read, so a move whose halves fall into two reads shows up as a removal and then
  // a creation.
  std::unordered_map<uint32_t, std::string> cookies;
  for (;;) {
    ssize_t n = sys_.read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EAGAIN) return result;
      if (errno == EINTR) continue;
      return std::unexpected(NewPathError("read", "inotify", errno));
    }
    size_t off = 0;
    while (static_cast<size_t>(n) - off >= kHeaderSize) {
      int32_t wd;
      uint32_t m, cookie, len;
      std::memcpy(&wd, buf + off, 4);
      std::memcpy(&m, buf + off + 4, 4);
      std::memcpy(&cookie, buf + off + 8, 4);
      std::memcpy(&len, buf + off + 12, 4);
      off += kHeaderSize;
      // The name field is padded with NUL bytes, so its length is bounded here by the bytes read
      // and then trimmed at the first NUL.
      len = std::min<size_t>(len, static_cast<size_t>(n) - off);
      const char* raw = buf + off;
      std::string name(raw, ::strnlen(raw, len));
      off += len;
      std::string path = getFullPathFromWD(wd, name);
      if (auto err = processEvent(wd, m, cookie, path, result, cookies)) {
        // A new entry may vanish before it is examined. Its create record is skipped, and a delete
        // record that follows still marks the path removed.
        if (notExist(err)) continue;
        return std::unexpected(err);
      }
    }
    if (n == 0) return result;
  }
}

Error Inotify::processEvent(watchHandle wd, mask m, uint32_t cookie, const std::string& path, Events& result,
                            std::unordered_map<uint32_t, std::string>& cookies) {
  std::string key = path;
  Event ev;
  // Works on a copy that is stored only at the end, so an early return leaves the path's entry as
  // it was.
  if (auto it = result.find(path); it != result.end()) ev = it->second;

  if (m & IN_CREATE) {
    auto link = isPathSymlink(path);
    if (!link) return link.error();
    if (*link) {
      if (auto err = addSymlinkWatch(path)) return err;
    }
    // Assigned rather than added: a delete followed by a create in one read leaves only
    // ActionCreated, and the reverse only ActionRemoved.
    ev.Attrib = ActionCreated;
  }
  if (m & IN_DELETE) {
    (void)RemoveWatch(path);
    ev.Attrib = ActionRemoved;
  }
  if (m & IN_MOVED_FROM) {
    cookies[cookie] = path;
    ev.add(ActionRemoved);
  }
  if (m & IN_MOVED_TO) {
    // The pair is filed under the old path. Modifying a and renaming it to b gives 2, then 2|8 =
    // 10, and here 8 is cleared and 4 added, so a ends as 6 with NewPath b.
    if (auto it = cookies.find(cookie); it != cookies.end()) {
      key = it->second;
      ev.NewPath = path;
      auto src = result.find(key);
      ev.Attrib = src == result.end() ? 0 : src->second.Attrib;
      ev.clear(ActionRemoved);
      ev.add(ActionMoved);
    } else {
      ev.Attrib = ActionCreated;
    }
  }
  if (m & IN_MODIFY) ev.add(ActionModified);
  if (m & IN_DELETE_SELF) {
    // The kernel has dropped the watch already.
    forgetWatch(wd);
    ev.add(ActionRemoved);
  }
  if (m & IN_MOVE_SELF) {
    // The kernel's watch follows the moved object, so it must be removed explicitly. The paths are
    // copied first because removeWatch erases their list.
    auto it = wd_.find(wd);
    if (it != wd_.end()) dropped_.insert(dropped_.end(), it->second.begin(), it->second.end());
    (void)removeWatch(wd);
    ev.add(ActionRemoved);
  }
  if (m & IN_Q_OVERFLOW) return ErrQueueOverflow();
  // The kernel sends this when a watch ends. It carries no action, so it must return before the
  // check for an unhandled mask.
  if (m & IN_IGNORED) return {};
  if (ev.Attrib == 0) return Errorf("inotify: unhandled mask: {} for {}", m, key);
  result[key] = std::move(ev);
  return {};
}

}  // namespace pivra::inotify
