// An open file for reading, owned by whoever holds the handle, and the
// function type by which the file discovery hands out the means to open a
// file it identified.
//
// Descriptors are opened close-on-exec. Running out of descriptors (EMFILE,
// ENFILE) gives an error that says so and names the limit, so an operator
// knows what to raise.
//
// Thread-safety: a File belongs to one user at a time; it may be moved
// between threads.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>

#include "x/error.h"

namespace pivra::sourceutil {

class File {
 public:
  File() = default;
  // Takes ownership of fd (closed by Close or the destructor).
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~File();
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool IsOpen() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  const std::string& Path() const { return path_; }

  // Reads up to buf.size() bytes at the current position; 0 at the end of
  // the data. EINTR is retried.
  std::expected<size_t, Error> Read(std::span<char> buf);
  // Reads up to buf.size() bytes at `offset` without moving the position.
  std::expected<size_t, Error> ReadAt(std::span<char> buf, int64_t offset);
  // Moves the position to `offset` from the start.
  Error Seek(int64_t offset);
  std::expected<struct stat, Error> Stat() const;
  // Closes the descriptor; later calls do nothing.
  Error Close();

 private:
  int fd_ = -1;
  std::string path_;
};

// Opens `path` for reading.
std::expected<File, Error> OpenFile(const std::string& path);

// Opens the file the discovery identified at its current path; fails with
// domain::signalWrongHandle when another file is found there.
using FileOpener = std::function<std::expected<File, Error>()>;

}  // namespace pivra::sourceutil
