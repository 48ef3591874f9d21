/*
 * Wraps file and directory system calls and turns their failures into Error values, a PathError
 * keeping the errno. Writes go through WriteAll, either straight into the target (WriteFileAt) or
 * into a temporary file that StagedFile::Create fills and Commit renames over the target. Reads
 * meet in readOpened, which takes over the open descriptor, enforces the byte limit and uses
 * StopWake to end a wait when a stop is requested. The functions taking a directory descriptor
 * resolve `name` against it, while the separate shown path serves error texts only.
 */
#include "x/syserr.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "x/unique_fd.h"

namespace pivra {

std::string ErrnoText(int errnum) {
  char buf[256];
  // The GNU strerror_r returns the text, which may not be in buf.
  std::string s = ::strerror_r(errnum, buf, sizeof buf);
  // Only the first letter is lowered, so the text can follow "op path: ". The cast to unsigned
  // char is needed because tolower is undefined for negative char values.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

PathError::PathError(std::string_view op, std::string_view path, int errnum)
    : ErrorNode(fmt::format("{} {}: {}", op, path, ErrnoText(errnum))), errnum_(errnum) {}

Error NewPathError(std::string_view op, std::string_view path, int errnum) {
  return Error(std::make_shared<PathError>(op, path, errnum));
}

// 0 means that no PathError was found, so callers can compare the result with an errno value
// without a null check.
int ErrnoOf(const Error& err) {
  auto* p = err.As<PathError>();
  return p ? p->Errno() : 0;
}

std::string Hostname() {
  // Zero-filled, with one byte held back from gethostname, so the result is terminated even if the
  // call does not terminate a cut-off name.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

Error MkdirAll(const std::string& dir, mode_t mode) {
  if (dir.empty()) return {};
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 skips a leading slash: "/var/lib/x" gives "/var", "/var/lib" and,
    // once find returns npos, the whole "/var/lib/x".
    pos = dir.find('/', pos + 1);
    partial = dir.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) return NewPathError("mkdir", partial, errno);
  }
  struct stat st {};
  // EEXIST above does not tell a directory from a file, so the final path is checked here. stat
  // follows links, so a symlink to a directory passes.
  if (::stat(dir.c_str(), &st) != 0) return NewPathError("mkdir", dir, errno);
  if (!S_ISDIR(st.st_mode)) return NewPathError("mkdir", dir, ENOTDIR);
  return {};
}

namespace {

Error WriteAll(int fd, std::string_view text, std::string_view shown) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      // Interrupted before anything was written, so the same text is tried again.
      if (errno == EINTR) continue;
      return NewPathError("write", shown, errno);
    }
    // write may take fewer bytes than offered: if 4 of 10 are taken, the next round offers the
    // remaining 6.
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// "a/b" gives "a", "/b" gives "/" and "b" gives ".", so the result can always be opened as a
// directory.
std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string RandomSuffix() {
  uint64_t r = 0;
  // GRND_NONBLOCK makes the call fail rather than wait for the random pool; the suffix is then
  // mixed from process id, time and a stack address. A repeated name is caught by O_EXCL in
  // Create, which draws another.
  if (::getrandom(&r, sizeof r, GRND_NONBLOCK) != sizeof r) {
    r = static_cast<uint64_t>(::getpid()) << 32 ^ static_cast<uint64_t>(::time(nullptr)) ^ reinterpret_cast<uintptr_t>(&r);
  }
  return fmt::format("{:016x}", r);
}

}  // namespace

Error WriteFile(const std::string& path, std::string_view text, mode_t mode) {
  return WriteFileAt(AT_FDCWD, path, text, mode, 0, path);
}

// Truncates the target in place, so a failure midway leaves it empty or partly written.
// WriteFileAtomic is the choice where the old content must survive.
Error WriteFileAt(int dirfd, const std::string& name, std::string_view text, mode_t mode, int extraFlags,
                  std::string_view shown) {
  x::UniqueFd fd(::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | extraFlags, mode));
  if (!fd.valid()) return NewPathError("open", shown, errno);
  if (Error err = WriteAll(fd.get(), text, shown)) return err;
  // Closed by hand because some file systems report a failed write only at close. release() first
  // gives up ownership, so the descriptor is not closed a second time.
  if (::close(fd.release()) != 0) return NewPathError("close", shown, errno);
  return {};
}

std::expected<StagedFile, Error> StagedFile::Create(int dirfd, const std::string& name, std::string_view text,
                                                   mode_t mode, bool keepOwnerAndMode, std::string_view shown) {
  struct stat old {};
  // Without a regular file at `name`, this quietly falls back to `mode`. The lookup follows a
  // symlink, so the owner and mode kept are those of its target, although Commit replaces the link
  // itself.
  const bool keep = keepOwnerAndMode && ::fstatat(dirfd, name.c_str(), &old, 0) == 0 && S_ISREG(old.st_mode);
  const std::string shownDir = DirOf(std::string(shown));
  // The duplicate lets the StagedFile outlive the caller's descriptor. It needs a really open
  // directory: AT_FDCWD cannot be duplicated.
  x::UniqueFd dir(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
  if (!dir.valid()) return std::unexpected(NewPathError("open", shownDir, errno));
  // A fresh name that nobody can have planted: O_EXCL with O_NOFOLLOW
  // refuses any existing entry, a symlink included.
  std::string tmp;
  x::UniqueFd fd;
  for (int attempt = 0; attempt < 8 && !fd.valid(); ++attempt) {
    tmp = name + ".tmp-" + RandomSuffix();
    fd = x::UniqueFd(::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // Only a name collision is worth another attempt; other errors would repeat.
    if (!fd.valid() && errno != EEXIST) return std::unexpected(NewPathError("open", std::string(shown) + ".tmp", errno));
  }
  if (!fd.valid()) return std::unexpected(NewPathError("open", std::string(shown) + ".tmp", EEXIST));
  // From here the destructor removes the temporary file.
  StagedFile staged(dir.release(), name, tmp, std::string(shown));
  const std::string tmpShown = shownDir + "/" + tmp;
  // Owner before mode, as changing the owner can clear the set-user-ID and set-group-ID bits. The
  // mask in the next step drops the file type: 0100640 becomes 0640.
  if (keep && ::fchown(fd.get(), old.st_uid, old.st_gid) != 0) {
    return std::unexpected(NewPathError("chown", tmpShown, errno));
  }
  // Explicitly, as the umask may have taken bits away.
  if (::fchmod(fd.get(), keep ? (old.st_mode & 07777) : mode) != 0) {
    return std::unexpected(NewPathError("chmod", tmpShown, errno));
  }
  if (Error err = WriteAll(fd.get(), text, tmpShown)) return std::unexpected(err);
  // The data must be on disk before Commit renames the file, or a crash could leave the new name
  // with incomplete content.
  if (::fsync(fd.get()) != 0) return std::unexpected(NewPathError("sync", tmpShown, errno));
  if (::close(fd.release()) != 0) return std::unexpected(NewPathError("close", tmpShown, errno));
  return staged;
}

StagedFile::StagedFile(int dirfd, std::string name, std::string tmp, std::string shown)
    : dirfd_(dirfd), name_(std::move(name)), tmp_(std::move(tmp)), shown_(std::move(shown)) {}

// A dirfd_ of -1 marks the moved-from object, whose destructor then neither closes the directory
// nor removes the file the new owner holds. Its empty tmp_ makes Commit refuse.
StagedFile::StagedFile(StagedFile&& o) noexcept
    : dirfd_(std::exchange(o.dirfd_, -1)),
      name_(std::move(o.name_)),
      tmp_(std::exchange(o.tmp_, {})),
      shown_(std::move(o.shown_)) {}

StagedFile::~StagedFile() {
  if (dirfd_ < 0) return;
  if (!tmp_.empty()) ::unlinkat(dirfd_, tmp_.c_str(), 0);
  ::close(dirfd_);
}

Error StagedFile::Commit() {
  if (tmp_.empty()) return Error::New("staged file already committed");
  if (::renameat(dirfd_, tmp_.c_str(), dirfd_, name_.c_str()) != 0) return NewPathError("rename", shown_, errno);
  // The temporary name is gone after the rename, so the destructor must not unlink it. If the sync
  // below fails, the error is returned although the new file is already in place; a failed rename
  // keeps tmp_ for cleanup.
  tmp_.clear();
  if (::fsync(dirfd_) != 0) return NewPathError("sync", DirOf(shown_), errno);
  return {};
}

Error WriteFileAtomic(const std::string& path, std::string_view text, mode_t mode, bool keepOwnerAndMode) {
  const std::string dir = DirOf(path);
  x::UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd.valid()) return NewPathError("open", dir, errno);
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  auto staged = StagedFile::Create(dirFd.get(), name, text, mode, keepOwnerAndMode, path);
  if (!staged) return staged.error();
  return staged->Commit();
}

// The message gives only the limit, since for a stream `size` is just what had been read.
FileTooLargeError::FileTooLargeError(std::string_view path, size_t size, size_t limit)
    : ErrorNode(fmt::format("read {}: more than {} bytes", path, limit)), size_(size), limit_(limit) {}

std::expected<std::string, Error> ReadFile(const std::string& path) {
  return ReadFile(path, std::numeric_limits<size_t>::max());
}

namespace {

// Wakes a poll when a stop is requested; made only once a read has to wait.
class StopWake {
 public:
  explicit StopWake(std::stop_token stop) {
    // A token that can never stop needs no eventfd; fd() stays -1 and waitReadable polls the file
    // alone.
    if (!stop.stop_possible()) return;
    fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd_ < 0) return;
    // If the stop was already requested, the callback runs right here, so a request just before
    // the wait still wakes the poll.
    cb_.emplace(std::move(stop), Wake{fd_});
  }
  ~StopWake() {
    cb_.reset();  // waits for a callback running on another thread
    // Only after the callback is gone, or it could write to a closed or reused descriptor number.
    if (fd_ >= 0) ::close(fd_);
  }
  StopWake(const StopWake&) = delete;
  StopWake& operator=(const StopWake&) = delete;
  int fd() const { return fd_; }

 private:
  struct Wake {
    int fd;
    void operator()() const noexcept {
      uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    }
  };
  int fd_ = -1;
  std::optional<std::stop_callback<Wake>> cb_;
};

}  // namespace

std::expected<std::string, Error> ReadFile(const std::string& path, size_t maxBytes, std::stop_token stop) {
  return ReadFileAt(AT_FDCWD, path, maxBytes, 0, path, std::move(stop));
}

std::expected<int, Error> OpenRegularFile(const std::string& path) { return OpenRegularFileAt(AT_FDCWD, path, path); }

std::expected<int, Error> OpenRegularFileAt(int dirfd, const std::string& name, std::string_view shown) {
  const int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(NewPathError("open", shown, errno));
  struct stat st {};
  // Checks the opened descriptor, not the path, so the file examined is the one later read. A
  // failing fstat is reported as EINVAL too.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(NewPathError("open", shown, EINVAL));
  }
  // The caller now owns the descriptor and must close it; ReadRegularFileAt leaves that to
  // readOpened.
  return fd;
}

namespace {
std::expected<std::string, Error> readOpened(int fd, size_t maxBytes, std::string_view path, std::stop_token stop);
}  // namespace

std::expected<std::string, Error> ReadRegularFile(const std::string& path, size_t maxBytes) {
  return ReadRegularFileAt(AT_FDCWD, path, maxBytes, path);
}

std::expected<std::string, Error> ReadRegularFileAt(int dirfd, const std::string& name, size_t maxBytes,
                                                    std::string_view shown) {
  auto fd = OpenRegularFileAt(dirfd, name, shown);
  if (!fd) return std::unexpected(fd.error());
  return readOpened(*fd, maxBytes, shown, {});
}

std::expected<std::string, Error> ReadFileAt(int dirfd, const std::string& name, size_t maxBytes, int extraFlags,
                                             std::string_view path, std::stop_token stop) {
  // Non-blocking, so that opening a FIFO does not wait for its writer where
  // nothing could interrupt it; the loop below waits in poll instead.
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | extraFlags);
  if (fd < 0) return std::unexpected(NewPathError("open", path, errno));
  return readOpened(fd, maxBytes, path, std::move(stop));
}

namespace {

// Reads the open fd (and closes it) as ReadFileAt describes.
std::expected<std::string, Error> readOpened(int fd, size_t maxBytes, std::string_view path, std::stop_token stop) {
  // The error argument is built before close runs, so close cannot disturb the errno it records.
  auto fail = [&](Error err) {
    ::close(fd);
    return std::unexpected(std::move(err));
  };
  std::string text;
  struct stat st {};
  const bool statted = ::fstat(fd, &st) == 0;
  // A FIFO opened without blocking reads as ended until a writer has come:
  // wait in poll first, which reports the end only once a writer has left.
  const bool fifo = statted && S_ISFIFO(st.st_mode);
  // A size of 0 proves nothing, as files under /proc report it while having content; the loop's
  // own check covers these and files that grow.
  if (statted && S_ISREG(st.st_mode) && st.st_size > 0) {
    const auto size = static_cast<uint64_t>(st.st_size);
    if (size > maxBytes) {
      return fail(Error(std::make_shared<FileTooLargeError>(path, static_cast<size_t>(size), maxBytes)));
    }
    text.reserve(static_cast<size_t>(size));
  }
  // One byte past the limit tells a file of exactly maxBytes from a longer one.
  const size_t cap = maxBytes == std::numeric_limits<size_t>::max() ? maxBytes : maxBytes + 1;
  std::optional<StopWake> wake;
  // Waits until fd has data or has ended, or a stop is requested.
  auto waitReadable = [&]() -> int {
    if (!wake) wake.emplace(stop);
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake->fd(), POLLIN, 0}};
    if (::poll(fds, wake->fd() >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) return errno;
    return 0;
  };
  char buf[65536];
  for (;;) {
    // Checked every round, so a source that never runs dry can be stopped too.
    if (stop.stop_requested()) return fail(NewPathError("read", path, ECANCELED));
    if (fifo) {
      if (int e = waitReadable()) return fail(NewPathError("read", path, e));
      if (stop.stop_requested()) continue;
    }
    // With maxBytes 10, cap is 11: an 11th byte means too large, while after exactly 10 the next
    // read asks for one byte and gets 0 at the end. The check below keeps the requested count
    // above zero, which would otherwise look like the end.
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, cap - text.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      // EAGAIN only means that the non-blocking descriptor has no data yet.
      if (errno != EAGAIN) return fail(NewPathError("read", path, errno));
      if (int e = waitReadable()) return fail(NewPathError("read", path, e));
      continue;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > maxBytes) return fail(Error(std::make_shared<FileTooLargeError>(path, text.size(), maxBytes)));
  }
  ::close(fd);
  return text;
}

}  // namespace

}  // namespace pivra
