/*
 * Wraps a read-only descriptor so that one handle owns it and system call failures come back as
 * errors carrying the path. OpenFile makes the handle, moves pass the descriptor on and leave -1
 * behind, and Close or the destructor releases it.
 */
#include "sources/util/file.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include "x/syserr.h"

namespace pivra::sourceutil {

File::~File() { (void)Close(); }

File::File(File&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }

File& File::operator=(File&& o) noexcept {
  // Without this check a self-move would close the descriptor it is meant to keep.
  if (this != &o) {
    (void)Close();
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

std::expected<size_t, Error> File::Read(std::span<char> buf) {
  for (;;) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(NewPathError("read", path_, errno));
  }
}

std::expected<size_t, Error> File::ReadAt(std::span<char> buf, int64_t offset) {
  for (;;) {
    const ssize_t n = ::pread(fd_, buf.data(), buf.size(), offset);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(NewPathError("read", path_, errno));
  }
}

Error File::Seek(int64_t offset) {
  if (::lseek(fd_, offset, SEEK_SET) < 0) return NewPathError("seek", path_, errno);
  return {};
}

std::expected<struct stat, Error> File::Stat() const {
  struct stat st {};
  // Asks the descriptor, so the answer is about the open file even if the path now names another.
  if (::fstat(fd_, &st) != 0) return std::unexpected(NewPathError("stat", path_, errno));
  return st;
}

Error File::Close() {
  if (fd_ < 0) return {};
  const int fd = fd_;
  // Cleared before the call, so even a failed close is not repeated on a number the system may
  // have given out again.
  fd_ = -1;
  // Linux has released the descriptor even on EINTR, so that counts as closed and is not retried.
  if (::close(fd) != 0 && errno != EINTR) return NewPathError("close", path_, errno);
  return {};
}

std::expected<File, Error> OpenFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd >= 0) return File(fd, path);
  // Saved first because getrlimit may overwrite errno.
  const int err = errno;
  if (err == EMFILE || err == ENFILE) {
    struct rlimit rl {};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    return std::unexpected(WrapWithMessage(
        NewPathError("open", path, err),
        fmt::format("open {}: {} (the open-file limit is {}; raise LimitNOFILE or ulimit -n)", path,
                    ErrnoText(err), static_cast<long long>(rl.rlim_cur))));
  }
  return std::unexpected(NewPathError("open", path, err));
}

}  // namespace pivra::sourceutil
