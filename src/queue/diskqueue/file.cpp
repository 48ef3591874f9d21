/*
 * Carries out the storage file interface with POSIX calls, reporting failures with the operation,
 * the path and the system's error code. OpenLocked hands out a File only once its descriptor is
 * both open and locked, and that File then owns the descriptor until it is closed or destroyed.
 * Syncing a File does not cover its directory entry, so a creation or rename needs SyncDir as
 * well.
 */
#include "queue/diskqueue/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "x/syserr.h"

namespace pivra::diskqueue {

const Error ErrEOF = Error::New("EOF");

namespace {

class osFile final : public File {
 public:
  osFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  // Drops any error from closing; a caller that needs it must call Close first.
  ~osFile() override { Close(); }

  Error ReadAt(std::span<uint8_t> p, int64_t off) override {
    // A read may return less than asked: if 10 bytes at offset 100 bring 4, the next round asks
    // for 6 at 104. An empty span succeeds without a system call.
    while (!p.empty()) {
      ssize_t n = ::pread(fd_, p.data(), p.size(), off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return NewPathError("read", path_, errno);
      }
      // Bytes read before the end was reached stay in the caller's buffer.
      if (n == 0) return ErrEOF;
      p = p.subspan(static_cast<size_t>(n));
      off += n;
    }
    return {};
  }

  Error WriteAt(std::span<const uint8_t> p, int64_t off) override {
    while (!p.empty()) {
      ssize_t n = ::pwrite(fd_, p.data(), p.size(), off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return NewPathError("write", path_, errno);
      }
      p = p.subspan(static_cast<size_t>(n));
      off += n;
    }
    return {};
  }

  Error DataSync() override {
    if (::fdatasync(fd_) != 0) return NewPathError("sync", path_, errno);
    return {};
  }

  Error Sync() override {
    if (::fsync(fd_) != 0) return NewPathError("sync", path_, errno);
    return {};
  }

  std::expected<int64_t, Error> Size() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return std::unexpected(NewPathError("stat", path_, errno));
    return static_cast<int64_t>(st.st_size);
  }

  Error Allocate(int64_t size) override {
    // Returns its error code instead of setting errno. It can grow the file but never shrinks it.
    int rc = ::posix_fallocate(fd_, 0, size);
    if (rc != 0) return NewPathError("fallocate", path_, rc);
    return {};
  }

  Error Close() override {
    if (fd_ < 0) return {};
    int rc = ::close(fd_);  // releases the flock too
    // Cleared even when close fails, so that a second Close or the destructor cannot close a
    // descriptor number since reused.
    fd_ = -1;
    if (rc != 0) return NewPathError("close", path_, errno);
    return {};
  }

 private:
  int fd_;
  std::string path_;
};

class osFileSystem final : public FileSystem {
 public:
  std::expected<std::unique_ptr<File>, Error> OpenLocked(const std::string& path, bool exclusive) override {
    // A link there would lead the queue's writes to a file outside its
    // directory, or preallocate and overwrite whatever it names.
    int flags = O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
    // With this flag an existing link fails as an existing file, not with ELOOP.
    if (exclusive) flags |= O_EXCL;
    int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0 && errno == ELOOP) {
      return std::unexpected(WrapWithMessage(NewPathError("open", path, errno),
                                             fmt::format("open {}: is a symbolic link", path)));
    }
    if (fd < 0) return std::unexpected(NewPathError("open", path, errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      // Built before the close, which may overwrite errno.
      Error err = NewPathError("lock", path, errno);
      ::close(fd);
      return std::unexpected(err);
    }
    return std::make_unique<osFile>(fd, path);
  }

  Error Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return NewPathError("remove", path, errno);
    return {};
  }

  Error Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return NewPathError("rename", from, errno);
    return {};
  }

  Error SyncDir(const std::string& path) override {
    std::string dir = std::filesystem::path(path).parent_path().string();
    // A bare file name has no parent part, so its directory is the current one.
    if (dir.empty()) dir = ".";
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return NewPathError("open", dir, errno);
    Error err;
    if (::fsync(fd) != 0) err = NewPathError("sync", dir, errno);
    ::close(fd);
    return err;
  }

  bool Exists(const std::string& path) override {
    struct stat st {};
    // Looks at the name itself, so a link with a missing target still counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
  }
};

}  // namespace

std::shared_ptr<FileSystem> OSFileSystem() {
  // One instance serves all callers; it has no fields, so sharing it between threads needs no
  // lock.
  static const std::shared_ptr<FileSystem> fs = std::make_shared<osFileSystem>();
  return fs;
}

}  // namespace pivra::diskqueue
