// The disk queue's storage file, "queue.bin": a preallocated file of fixed
// size, locked exclusively while open, holding a ring of variable-length
// records identified by 32-bit counters.
//
// On-disk layout (every integer unsigned 32-bit big-endian, P = 4096):
//
//   offset 0            header, 4096 bytes:
//                         0  magic a0 88 d9 ab 8f 9c 45 f2 81 4d 36 1b 31 5b 9a 6a
//                        16  version (only the byte at 19 is checked: 1)
//                        20  title, 236 bytes, zero padded
//                       256  indexPageCount
//                       260  dataPageSizeShifts (always 0)
//                       264  dataPageCount
//                       268  zero to the end
//   offset 4096         index: indexPageCount pages of 256 entries of 16 bytes
//                         0 counter, 4 startPage, 8 dataLength, 12 flags
//                         (bit 0: discarded). dataLength 0 = free slot,
//                         and a free slot is all zero.
//   offset (1+I)*4096   data: dataPageCount pages of P bytes
//
// A new file of S bytes has T = S/P pages: I = ceil(T/256) index pages and
// T-1-I data pages, so the index has an entry per page and fills no sooner
// than the data section.
//
// Invariants:
// - The occupied index slots form one cyclic run from tail (oldest) to head
//   (exclusive); one slot always stays free. Counters along the run go up by
//   one (wrapping at 2^32); each record's pages start where the previous
//   record's end (modulo dataPageCount); a record of L bytes takes ceil(L/P)
//   pages and may wrap from the last data page to page 0.
// - A discarded record keeps its entry (flag set) until every older one is
//   discarded too; then the entries are zeroed and tail moves past them.
// - The header is written once, at creation, and never again.
//
// Durability (what survives a power cut at any moment):
// - Record data is written and fdatasync'ed before the index entry that makes
//   it visible is written, and that entry is synced before Commit returns; so
//   an entry on disk always points at whole data.
// - A discard sets the flag in memory; Commit writes the flags, syncs, and
//   only then zeroes the flagged entries at tail and syncs again. So an entry
//   left over from a zeroing cut short always carries the flag, and the
//   pages and slots of discarded records are reused only once their zeroed
//   entries are on disk: an old entry can never come back over new data.
// - Opening checks the header (shift 0, at least one index and one data
//   page, sections inside the file: else "invalid storage file header") and
//   every entry. The live run is the occupied stretch holding the oldest
//   record that is not flagged (left-overs of a cut zeroing and entries
//   written after a torn slot lie in other stretches); it is cut at its
//   first entry that breaks the rules above. Everything else is zeroed and
//   synced, and one error line (with the file's path) counts the records
//   and bytes dropped, and the events in them where their bytes are whole.
// - A file shorter than its header says (cut by a copy or a full disk) is
//   read as far as it goes when the header's counts are the layout we give
//   a file of that length: index entries past the end read as free slots,
//   and a record whose bytes reach past the end breaks the rules above.
//   Once the cut entries are zeroed on disk the file is given back its
//   length (or grown, when the configured size is larger). A cut inside the
//   index takes entries with it, so the records they named cannot even be
//   counted: an error line with the path says so.
// - A file whose header is all zero was cut short while being created (no
//   record can be in it) and is set up again; should its index hold
//   entries all the same (a header block zeroed), an error line counts
//   them as lost. An empty file is set up too, silently only when this open
//   created it. Header errors ("wrong magic value", "incompatible file
//   format", "invalid storage file header", "EOF" for a file shorter than
//   its header) name the file.
//
// Thread-safety: a Storage is not safe for concurrent use; the disk queue
// calls it from its storage thread only.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pivralog/logger.h"
#include "queue/diskqueue/file.h"
#include "x/error.h"

namespace pivra::diskqueue {

extern const Error ErrFull;                 // "full"
extern const Error ErrLargeWrite;           // "large write"
extern const Error ErrCounterNotFound;      // "counter not found"
extern const Error ErrShortRead;            // "short read"
extern const Error ErrWrongMagic;           // "wrong magic value"
extern const Error ErrIncompatibleFormat;   // "incompatible file format"
extern const Error ErrInvalidHeader;        // "invalid storage file header"

inline constexpr int64_t kPageSize = 4096;
inline constexpr int64_t kEntrySize = 16;
inline constexpr int64_t kEntriesPerPage = kPageSize / kEntrySize;
inline constexpr const char* kStorageTitle = "Tessary Quorvane Collector disk queue storage file format v1.0";

struct Header {
  std::string title;
  uint32_t indexPageCount = 0;
  uint32_t dataPageSizeShifts = 0;
  uint32_t dataPageCount = 0;
};

// The layout of a new file of `size` bytes.
Header LayoutFor(int64_t size);
// Encodes and decodes the 4096-byte header. ReadHeader checks the magic and
// the version byte.
std::vector<uint8_t> EncodeHeader(const Header& h);
std::expected<Header, Error> DecodeHeader(std::span<const uint8_t> page);

struct IndexEntry {
  uint32_t counter = 0;
  uint32_t startPage = 0;
  uint32_t dataLength = 0;
  uint32_t flags = 0;

  bool Discarded() const { return (flags & 1) != 0; }
};

struct ListedRecord {
  uint32_t counter = 0;
  uint32_t dataLength = 0;
};

struct Discarded {
  uint32_t counter = 0;
  uint32_t dataLength = 0;  // 0: no such record
};

class Storage {
 public:
  ~Storage();
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  // Opens, creates, grows or checks the file at path (see the top of this
  // file); sizeMB is the configured size in MiB.
  static std::expected<std::unique_ptr<Storage>, Error> Open(std::shared_ptr<FileSystem> fs, const std::string& path,
                                                             uint64_t sizeMB, pivralog::Logger logger);

  // Writes one record's data and appends its entry in memory; the record is
  // durable (and survives a restart) only once Commit has returned. Errors:
  // ErrFull, ErrLargeWrite, the file's write error. Empty data writes
  // nothing and gives counter 0.
  std::expected<uint32_t, Error> WriteData(std::span<const uint8_t> data);
  // The record's bytes. ErrCounterNotFound; read errors of the file.
  std::expected<std::vector<uint8_t>, Error> ReadData(uint32_t counter);
  // Copies the record into the front of buf; ErrShortRead when it is shorter.
  std::expected<size_t, Error> ReadData(uint32_t counter, std::span<uint8_t> buf);
  // Up to out.size() live records after `after` (from the oldest when
  // empty), in counter order; how many were filled.
  size_t List(std::optional<uint32_t> after, std::span<ListedRecord> out) const;
  // Flags the record discarded (no error and dataLength 0 for a counter not
  // in the index). The space comes back at the next Commit.
  Discarded Discard(uint32_t counter);
  // Flags the oldest record discarded, whatever its flag.
  Discarded DiscardOldest();
  // Makes everything written and discarded so far durable, in the order
  // described at the top, and reclaims the space of discarded records at
  // the tail.
  Error Commit();

  int64_t BytesAvailable() const;
  int64_t BytesUsed() const;
  int64_t DataSectionBytes() const { return static_cast<int64_t>(dataPageCount_) * kPageSize; }
  // Records in the index, discarded ones included.
  int64_t Count() const { return mod(head_ - tail_); }

  // fsync of the whole file.
  Error Sync();
  Error Close();

 private:
  Storage(std::unique_ptr<File> file, std::string path, Header header, pivralog::Logger logger);

  static std::expected<std::unique_ptr<Storage>, Error> openExisting(std::unique_ptr<File> file,
                                                                     const std::string& path, pivralog::Logger log);
  static std::expected<std::unique_ptr<Storage>, Error> grow(std::shared_ptr<FileSystem> fs, std::unique_ptr<File> old,
                                                             const std::string& path, uint64_t sizeMB,
                                                             pivralog::Logger log);
  static Error create(FileSystem& fs, File& file, const std::string& path, int64_t size, pivralog::Logger& log);

  // fileEnd: the file's length, shorter than the layout when it was cut.
  Error loadIndex(int64_t fileEnd);
  // Finds the live run and zeroes everything outside it.
  Error recover(int64_t fileEnd);
  IndexEntry entry(int64_t pos) const;
  void setEntry(int64_t pos, const IndexEntry& e);
  std::optional<int64_t> find(uint32_t counter) const;
  Error flushIndex();
  Discarded discardAt(int64_t pos, const char* what);
  // Reads e's bytes into out (e.dataLength bytes), wrapping at the end of
  // the data section.
  Error readEntry(const IndexEntry& e, std::span<uint8_t> out);
  // The events of a record about to be dropped, when its bytes lie whole in
  // the first fileEnd bytes and decode.
  std::optional<int64_t> eventsIn(const IndexEntry& e, int64_t fileEnd);
  int64_t mod(int64_t pos) const { return ((pos % size_) + size_) % size_; }
  uint32_t pagesFor(uint32_t length) const {
    return static_cast<uint32_t>((static_cast<int64_t>(length) + kPageSize - 1) / kPageSize);
  }
  uint32_t nextStartPage() const;
  int64_t freePages() const;
  int64_t dataOffset(uint32_t page) const { return dataSectionOffset_ + static_cast<int64_t>(page) * kPageSize; }

  std::unique_ptr<File> file_;
  std::string path_;
  Header header_;
  pivralog::Logger log_;
  int64_t dataSectionOffset_ = 0;
  uint32_t dataPageCount_ = 0;
  std::vector<uint8_t> index_;     // every index page
  std::vector<bool> dirty_;        // per index page
  int64_t size_ = 0;               // entries in the ring
  int64_t tail_ = 0, head_ = 0;    // positions
  uint32_t writeCounter_ = 0;
  bool dataUnsynced_ = false;      // data written since the last sync
};

}  // namespace pivra::diskqueue
