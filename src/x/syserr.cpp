#include "x/syserr.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>

namespace pivra {

std::string ErrnoText(int errnum) {
  char buf[256];
  // The GNU strerror_r returns the text, which may not be in buf.
  std::string s = ::strerror_r(errnum, buf, sizeof buf);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

PathError::PathError(std::string_view op, std::string_view path, int errnum)
    : ErrorNode(fmt::format("{} {}: {}", op, path, ErrnoText(errnum))), errnum_(errnum) {}

Error NewPathError(std::string_view op, std::string_view path, int errnum) {
  return Error(std::make_shared<PathError>(op, path, errnum));
}

int ErrnoOf(const Error& err) {
  auto* p = err.As<PathError>();
  return p ? p->Errno() : 0;
}

std::string Hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

Error MkdirAll(const std::string& dir, mode_t mode) {
  if (dir.empty()) return {};
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    partial = dir.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) return NewPathError("mkdir", partial, errno);
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return NewPathError("mkdir", dir, errno);
  if (!S_ISDIR(st.st_mode)) return NewPathError("mkdir", dir, ENOTDIR);
  return {};
}

Error WriteFile(const std::string& path, std::string_view text, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return NewPathError("open", path, errno);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return NewPathError("write", path, e);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return NewPathError("close", path, errno);
  return {};
}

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
    if (!stop.stop_possible()) return;
    fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd_ < 0) return;
    cb_.emplace(std::move(stop), Wake{fd_});
  }
  ~StopWake() {
    cb_.reset();  // waits for a callback running on another thread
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
  // Non-blocking, so that opening a FIFO does not wait for its writer where
  // nothing could interrupt it; the loop below waits in poll instead.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(NewPathError("open", path, errno));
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
    if (stop.stop_requested()) return fail(NewPathError("read", path, ECANCELED));
    if (fifo) {
      if (int e = waitReadable()) return fail(NewPathError("read", path, e));
      if (stop.stop_requested()) continue;
    }
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, cap - text.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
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

}  // namespace pivra
