// The file-system calls the disk queue's storage file makes, behind an
// interface so that tests can put a simulated disk underneath (one that
// loses or tears writes not yet synced at a "power cut").
//
// A File is one open file with positional reads and writes only (no
// cursor). OSFileSystem is the real thing: every descriptor close-on-exec,
// an exclusive non-blocking flock taken at open, fallocate for
// preallocation, fdatasync/fsync for durability.
//
// Thread-safety: a File belongs to one thread at a time; an OSFileSystem may
// be used from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "x/error.h"

namespace pivra::diskqueue {

class File {
 public:
  virtual ~File() = default;
  // Reads exactly p.size() bytes at off; an end of file before that is the
  // error "EOF".
  virtual Error ReadAt(std::span<uint8_t> p, int64_t off) = 0;
  // Writes all of p at off, repeating short writes; stops at the first error.
  virtual Error WriteAt(std::span<const uint8_t> p, int64_t off) = 0;
  // Makes written data durable (fdatasync).
  virtual Error DataSync() = 0;
  // Makes data and metadata durable (fsync).
  virtual Error Sync() = 0;
  virtual std::expected<int64_t, Error> Size() = 0;
  // Preallocates [0, size); new bytes read as zero.
  virtual Error Allocate(int64_t size) = 0;
  // Closes the file, releasing its lock. Later calls do nothing.
  virtual Error Close() = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Opens path for reading and writing, creating it with mode 0600 when
  // missing (or failing when it exists and `exclusive` is set), and takes
  // the exclusive non-blocking lock; a lock held elsewhere fails the open.
  // A symbolic link at path is never followed: "open <path>: is a symbolic
  // link".
  virtual std::expected<std::unique_ptr<File>, Error> OpenLocked(const std::string& path, bool exclusive) = 0;
  virtual Error Remove(const std::string& path) = 0;
  virtual Error Rename(const std::string& from, const std::string& to) = 0;
  // fsyncs the directory that holds path, so a creation or rename in it
  // survives a power cut.
  virtual Error SyncDir(const std::string& path) = 0;
  virtual bool Exists(const std::string& path) = 0;
};

// The real file system.
std::shared_ptr<FileSystem> OSFileSystem();

// "EOF": a read that ran past the end of a file or window.
extern const Error ErrEOF;

}  // namespace pivra::diskqueue
