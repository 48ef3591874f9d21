// Errors of system calls, worded the way the agent's messages expect them:
// "open /var/lib/x/.machine-id: permission denied".
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <stop_token>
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

// mkdir -p: creates dir and its missing parents with `mode` (less the
// umask); a directory that exists keeps its mode. "mkdir" PathErrors (ENOTDIR
// when dir is something else).
Error MkdirAll(const std::string& dir, mode_t mode);

// The host name; "" when it cannot be read.
std::string Hostname();

// Writes `text` to `path`, created with `mode` (close-on-exec) or truncated;
// "open", "write" or "close" PathErrors.
Error WriteFile(const std::string& path, std::string_view text, mode_t mode);
// The same for `name` under the open directory `dirfd` (AT_FDCWD: the working
// directory), opened with `extraFlags` added (O_NOFOLLOW: never through a
// symlink); errors name `shown`.
Error WriteFileAt(int dirfd, const std::string& name, std::string_view text, mode_t mode, int extraFlags,
                  std::string_view shown);

// A new version of a file, written and synced under a temporary name beside
// it and put in place by Commit, so that a crash or a failure at any point
// leaves either the old file or the new one, never a torn one:
//
//   auto staged = StagedFile::Create(dirfd, "token.json", text, 0600, shown);
//   ... (other work that may still fail)
//   if (Error err = staged->Commit()) ...
//
// The temporary name is new (O_EXCL, never through a symlink). The file gets
// `mode`, or, with keepOwnerAndMode and an existing file at `name`, that
// file's owner, group and mode. Commit renames it over `name` (a symlink
// there is replaced itself) and syncs the directory. A file never committed
// is removed when the StagedFile goes.
class StagedFile {
 public:
  // `dirfd` is duplicated; errors name `shown`'s directory and the
  // temporary name.
  static std::expected<StagedFile, Error> Create(int dirfd, const std::string& name, std::string_view text, mode_t mode,
                                                 bool keepOwnerAndMode, std::string_view shown);
  StagedFile(StagedFile&& o) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  ~StagedFile();

  Error Commit();

 private:
  StagedFile(int dirfd, std::string name, std::string tmp, std::string shown);
  int dirfd_;
  std::string name_, tmp_, shown_;
};

// Replaces `path` by a file holding `text` through a StagedFile in its
// directory, committed at once.
Error WriteFileAtomic(const std::string& path, std::string_view text, mode_t mode, bool keepOwnerAndMode = false);

// A file longer than a reader would take. Size() is the file's length when
// it is known beforehand (a regular file); for a stream it is what was read
// before reading stopped, one byte past the limit.
class FileTooLargeError : public ErrorNode {
 public:
  FileTooLargeError(std::string_view path, size_t size, size_t limit);
  size_t Size() const { return size_; }
  size_t Limit() const { return limit_; }

 private:
  size_t size_;
  size_t limit_;
};

// The whole content of `path`; "open" or "read" PathErrors.
std::expected<std::string, Error> ReadFile(const std::string& path);

// The content of `path` when it holds at most maxBytes: at most one byte more
// is read, so an endless file (/dev/zero) ends at once with a
// FileTooLargeError. FIFOs and terminals are read as they fill, and a request
// on `stop` ends a read that waits for a writer with the PathError "read"
// ECANCELED.
std::expected<std::string, Error> ReadFile(const std::string& path, size_t maxBytes, std::stop_token stop = {});
// The content of `path` when it is a regular file of at most maxBytes. A
// symbolic link is not followed and nothing waits on a FIFO or a device:
// anything but a regular file is refused with the PathError "open" EINVAL
// ("invalid argument") or ELOOP (a symbolic link).
std::expected<std::string, Error> ReadRegularFile(const std::string& path, size_t maxBytes);
// Opens `path` for reading as ReadRegularFile does; the descriptor, or the
// same errors.
std::expected<int, Error> OpenRegularFile(const std::string& path);
// The same two for `name` under the open directory `dirfd` (AT_FDCWD: the
// working directory); errors name `shown`.
std::expected<std::string, Error> ReadRegularFileAt(int dirfd, const std::string& name, size_t maxBytes,
                                                    std::string_view shown);
std::expected<int, Error> OpenRegularFileAt(int dirfd, const std::string& name, std::string_view shown);
// The same for `name` under the open directory `dirfd`, opened with
// `extraFlags` added; errors name `shown`.
std::expected<std::string, Error> ReadFileAt(int dirfd, const std::string& name, size_t maxBytes, int extraFlags,
                                             std::string_view shown, std::stop_token stop = {});

}  // namespace pivra
