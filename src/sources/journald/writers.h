// The journal files of one directory, grouped by the writer that made them.
//
// A writer (a journal daemon, one output of a remote receiver) stamps every
// entry with its sequence-number identity and a number that grows by one per
// entry, across all its files and their rotations. Entries of one writer are
// therefore in a total order of their own, whatever their clocks say, while
// the time stamps of different writers (other hosts, other boots, late
// arrivals) say nothing about which was written first. So the directory
// mode reads each writer on its own and keeps one position per writer.
//
// The identity is read from the file's header (bytes 72 to 87, after the
// "LPKSHHRH" signature), the same identity that the "s=" part of the
// library's cursors names.
//
// Thread-safety: a Directory is used by one thread at a time; the position
// text helpers are pure.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "pivralog/logger.h"

namespace pivra::journald {

// Writer identity (32 lower-case hexadecimal digits) to its files' paths:
// the archived ones in the order of their entries' numbers, then the others
// (those being written: a host's daemon writes several side by side, with
// numbers that interleave) by name.
using WriterFiles = std::map<std::string, std::vector<std::string>>;

// What a file's header said of its entries when the file was first seen.
// Only an archived file's numbers stay true: other files still grow.
struct FileRange {
  bool archived = false;
  uint64_t head = 0;  // the first entry's number, 0 without entries
  uint64_t tail = 0;  // the last entry's number
};

// Writer identity to the cursor its reading resumes from.
using WriterCursors = std::map<std::string, std::string>;

// The journal files the library would read in a directory: "*.journal" and
// "*.journal~" in it and in its subdirectories named by a 128-bit
// identifier.
class Directory {
 public:
  Directory(std::string path, pivralog::Logger logger) : path_(std::move(path)), logger_(std::move(logger)) {}

  // The files by writer, or the errno of a directory that cannot be listed.
  // A file whose header cannot be read is left out; the next scan tries it
  // again. It is warned about once: at once when it cannot be opened (but
  // not for want of descriptors), and when it is still no journal at the
  // next scan otherwise (a writer may be making it). Subdirectories found are appended to `subdirs` when not in
  // it yet.
  int Scan(WriterFiles& out, std::vector<std::string>& subdirs);
  // The range of a file the last scan listed.
  FileRange Range(const std::string& path) const;

 private:
  struct known {
    dev_t dev;
    ino_t ino;
    std::string writer;
    FileRange range;
  };
  void scanOne(const std::string& dir, WriterFiles& out, std::set<std::string>& seen);
  // A file left out: `error` says why; `certain` when no writer can still
  // be making it.
  void leftOut(const std::string& path, const struct ::stat& st, const std::string& error, bool certain);

  std::string path_;
  pivralog::Logger logger_;
  // Headers already read, by path; a path whose inode changed is read again.
  std::map<std::string, known> known_;
  struct bad {
    dev_t dev;
    ino_t ino;
    bool warned;
  };
  // Files left out at the last scan.
  std::map<std::string, bad> bad_;
};

// The writer identity a cursor names ("s=..."), or "" when it has none.
std::string CursorWriter(const std::string& cursor);
// The writer's sequence number a cursor names ("i=", hexadecimal), or 0
// when it has none.
uint64_t CursorSeqnum(const std::string& cursor);

// The per-writer positions as kept in the checkpoint's bookmark: one line
// per writer, "<identity> <cursor>". Lines that do not read are ignored.
std::string EncodeWriterCursors(const WriterCursors& cursors);
WriterCursors DecodeWriterCursors(const std::string& text);

}  // namespace pivra::journald
