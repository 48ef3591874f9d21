#include "x/syserr.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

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

std::expected<std::string, Error> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(NewPathError("open", path, errno));
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return std::unexpected(NewPathError("read", path, e));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace pivra
