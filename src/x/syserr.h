// Errors of system calls, worded the way the agent's messages expect them:
// "open /var/lib/x/.machine-id: permission denied".
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>

#include "x/error.h"

namespace pivra {

// The lower-case text of an errno value ("no such file or directory").
std::string ErrnoText(int errnum);

// An error that keeps the errno of a failed call on a path.
class PathError : public ErrorNode {
 public:
  PathError(std::string_view op, std::string_view path, int errnum);
  int Errno() const { return errnum_; }

 private:
  int errnum_;
};

// "op path: text" as a PathError.
Error NewPathError(std::string_view op, std::string_view path, int errnum);
// The errno kept by a PathError along the chain, or 0.
int ErrnoOf(const Error& err);

// Writes `text` to `path`, created with `mode` (close-on-exec) or truncated;
// "open", "write" or "close" PathErrors.
Error WriteFile(const std::string& path, std::string_view text, mode_t mode);

// The whole content of `path`; "open" or "read" PathErrors.
std::expected<std::string, Error> ReadFile(const std::string& path);

}  // namespace pivra
