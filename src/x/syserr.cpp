#include "x/syserr.h"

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

}  // namespace pivra
