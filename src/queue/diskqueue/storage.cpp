#include "queue/diskqueue/storage.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "queue/diskqueue/bigendian.h"
#include "queue/diskqueue/encoding.h"

namespace pivra::diskqueue {

const Error ErrFull = Error::New("full");
const Error ErrLargeWrite = Error::New("large write");
const Error ErrCounterNotFound = Error::New("counter not found");
const Error ErrShortRead = Error::New("short read");
const Error ErrWrongMagic = Error::New("wrong magic value");
const Error ErrIncompatibleFormat = Error::New("incompatible file format");
const Error ErrInvalidHeader = Error::New("invalid storage file header");

namespace {

constexpr std::array<uint8_t, 16> kMagic = {0xa0, 0x88, 0xd9, 0xab, 0x8f, 0x9c, 0x45, 0xf2,
                                            0x81, 0x4d, 0x36, 0x1b, 0x31, 0x5b, 0x9a, 0x6a};
constexpr size_t kTitleOffset = 20;
constexpr size_t kTitleSize = 236;

// a is older than b, counters wrapping at 2^32.
bool olderCounter(uint32_t a, uint32_t b) { return static_cast<int32_t>(b - a) > 0; }

// The length of the file a header lays out.
int64_t laidOutSize(const Header& h) {
  return (1 + int64_t{h.indexPageCount} + int64_t{h.dataPageCount}) * kPageSize;
}

// Whether the header is one we write: its counts are the layout of a new
// file of the length they add up to. Only such a header is believed about
// a file shorter than it says (cut by a copy or a full disk); a damaged
// count would otherwise send the sections past the file's end.
bool writtenForItsSize(const Header& h) {
  const Header l = LayoutFor(laidOutSize(h));
  return h.dataPageSizeShifts == 0 && h.indexPageCount == l.indexPageCount && h.dataPageCount == l.dataPageCount;
}

// A header that cannot be used, with the file it is in.
Error headerError(const std::string& path, const Error& err) {
  return WrapWithMessage(err, fmt::format("disk queue storage file {}: {}", path, err));
}

// The records (not discarded) in the index a file of its length keeps. A
// file whose header page is all zero is one whose creation was cut short,
// unless this finds records: then the header alone was lost.
std::expected<int64_t, Error> recordsInLaidOutIndex(File& file, int64_t fileSize) {
  const Header l = LayoutFor(fileSize);
  std::vector<uint8_t> page(kPageSize);
  int64_t records = 0;
  for (int64_t p = 0; p < l.indexPageCount && (p + 2) * kPageSize <= fileSize; p++) {
    if (Error err = file.ReadAt(page, (p + 1) * kPageSize)) return std::unexpected(err);
    for (int64_t i = 0; i < kEntriesPerPage; i++) {
      const uint8_t* e = &page[static_cast<size_t>(i * kEntrySize)];
      if (getU32(e + 8) != 0 && (getU32(e + 12) & 1) == 0) records++;
    }
  }
  return records;
}

}  // namespace

Header LayoutFor(int64_t size) {
  const int64_t total = size / kPageSize;
  const int64_t indexBytes = (total * kEntrySize + kPageSize - 1) / kPageSize * kPageSize;
  const int64_t headPages = (kPageSize + indexBytes + kPageSize - 1) / kPageSize;
  Header h;
  h.title = kStorageTitle;
  h.indexPageCount = static_cast<uint32_t>(headPages - 1);
  h.dataPageCount = static_cast<uint32_t>(std::max<int64_t>(total - headPages, 0));
  return h;
}

std::vector<uint8_t> EncodeHeader(const Header& h) {
  std::vector<uint8_t> page(kPageSize, 0);
  std::copy(kMagic.begin(), kMagic.end(), page.begin());
  putU32(&page[16], 1);
  std::memcpy(&page[kTitleOffset], h.title.data(), std::min(h.title.size(), kTitleSize));
  putU32(&page[256], h.indexPageCount);
  putU32(&page[260], h.dataPageSizeShifts);
  putU32(&page[264], h.dataPageCount);
  return page;
}

std::expected<Header, Error> DecodeHeader(std::span<const uint8_t> page) {
  if (page.size() < static_cast<size_t>(kPageSize)) return std::unexpected(ErrEOF);
  if (!std::equal(kMagic.begin(), kMagic.end(), page.begin())) return std::unexpected(ErrWrongMagic);
  if (page[19] != 1) return std::unexpected(ErrIncompatibleFormat);
  Header h;
  const auto* title = reinterpret_cast<const char*>(&page[kTitleOffset]);
  h.title.assign(title, strnlen(title, kTitleSize));
  h.indexPageCount = getU32(&page[256]);
  h.dataPageSizeShifts = getU32(&page[260]);
  h.dataPageCount = getU32(&page[264]);
  return h;
}

Storage::Storage(std::unique_ptr<File> file, std::string path, Header header, pivralog::Logger logger)
    : file_(std::move(file)), path_(std::move(path)), header_(std::move(header)), log_(std::move(logger)) {
  dataSectionOffset_ = (int64_t{header_.indexPageCount} + 1) * kPageSize;
  dataPageCount_ = header_.dataPageCount;
  size_ = int64_t{header_.indexPageCount} * kEntriesPerPage;
}

Storage::~Storage() { Close(); }

Error Storage::create(FileSystem& fs, File& file, const std::string& path, int64_t size, pivralog::Logger& log) {
  if (Error err = file.Allocate(size)) return err;
  const Header h = LayoutFor(size);
  if (Error err = file.WriteAt(EncodeHeader(h), 0)) return err;
  // The file and its name must be on disk before any record goes in.
  if (Error err = file.Sync()) return err;
  if (Error err = fs.SyncDir(path)) return err;
  log.Info()
      .Uint("indexPageCount", h.indexPageCount)
      .Uint("dataPageSizeShifts", h.dataPageSizeShifts)
      .Uint("dataPageCount", h.dataPageCount)
      .Msg("Wrote disk queue storage file header");
  return {};
}

std::expected<std::unique_ptr<Storage>, Error> Storage::Open(std::shared_ptr<FileSystem> fs, const std::string& path,
                                                             uint64_t sizeMB, pivralog::Logger logger) {
  // An empty file this open did not create may have been cut to nothing.
  const bool existed = fs->Exists(path);
  auto opened = fs->OpenLocked(path, false);
  if (!opened) return std::unexpected(opened.error());
  std::unique_ptr<File> file = std::move(*opened);
  const int64_t size = static_cast<int64_t>(sizeMB) * 1048576;

  auto current = file->Size();
  if (!current) return std::unexpected(current.error());
  // The file's length as allocated: a file cut short counts at the length
  // its header lays out, and is given back what it lacks once open.
  int64_t allocated = *current;
  bool fresh = *current == 0;
  if (fresh && existed) {
    logger.Warn().Str("path", path).Msg(
        "Disk queue storage file was found empty and is set up again; whatever it held is lost.");
  }
  if (!fresh && *current >= kPageSize) {
    // A header of nothing but zero bytes: the creation was cut short before
    // the header reached the disk, so no record can be in the file.
    std::vector<uint8_t> page(kPageSize);
    if (Error err = file->ReadAt(page, 0)) return std::unexpected(err);
    fresh = std::all_of(page.begin(), page.end(), [](uint8_t b) { return b == 0; });
    if (fresh) {
      // Every file is made at its length with the layout of that length, so
      // a header written again for it reads the index as it was written;
      // the recovery below still checks every entry.
      auto records = recordsInLaidOutIndex(*file, *current);
      if (!records) return std::unexpected(records.error());
      if (*records > 0) {
        if (Error err = file->WriteAt(EncodeHeader(LayoutFor(*current)), 0)) return std::unexpected(err);
        if (Error err = file->Sync()) return std::unexpected(err);
        logger.Warn().Str("path", path).Int("records", *records).Msg(
            "Disk queue storage file had lost its header; it is written again for the file's length and the "
            "records in its index are read on.");
        fresh = false;
      }
    }
    if (auto h = DecodeHeader(page); h && writtenForItsSize(*h)) allocated = std::max(allocated, laidOutSize(*h));
  }
  if (fresh) {
    if (Error err = create(*fs, *file, path, size, logger)) {
      file->Close();
      if (Error rmErr = fs->Remove(path)) {
        logger.Error().Err(rmErr).Msg("Could not remove storage file that failed to be allocated.");
      }
      return std::unexpected(err);
    }
    current = file->Size();
    if (!current) return std::unexpected(current.error());
    allocated = *current;
  }
  if (allocated < size) return grow(std::move(fs), std::move(file), path, sizeMB, std::move(logger));
  if (allocated > size) {
    logger.Warn().Msgf(
        "Configured capacity ({} B) is smaller than the allocated capacity ({} B) and cannot reduce size. Continuing "
        "with allocated capacity ({} B).",
        size, allocated, allocated);
  }
  auto s = openExisting(std::move(file), path, std::move(logger));
  if (!s || *current >= allocated) return s;
  // Recovery has dropped every entry that pointed past the cut, so the zero
  // bytes that now fill the rest are free space to every later open.
  if (Error err = (*s)->file_->Allocate(allocated)) return std::unexpected(err);
  if (Error err = (*s)->file_->Sync()) return std::unexpected(err);
  return s;
}

std::expected<std::unique_ptr<Storage>, Error> Storage::openExisting(std::unique_ptr<File> file,
                                                                     const std::string& path, pivralog::Logger log) {
  std::vector<uint8_t> page(kPageSize);
  if (Error err = file->ReadAt(page, 0)) return std::unexpected(err.Is(ErrEOF) ? headerError(path, err) : err);
  auto header = DecodeHeader(page);
  if (!header) return std::unexpected(headerError(path, header.error()));
  auto fileSize = file->Size();
  if (!fileSize) return std::unexpected(fileSize.error());
  // A damaged header must not send the index or the data section outside the
  // file, nor make every restart fail on an empty section. A file cut short
  // under a header we wrote is read as far as it goes.
  if (header->dataPageSizeShifts != 0 || header->indexPageCount == 0 || header->dataPageCount == 0 ||
      (laidOutSize(*header) > *fileSize && !writtenForItsSize(*header))) {
    return std::unexpected(headerError(path, ErrInvalidHeader));
  }
  log.Trace()
      .Uint("indexPageCount", header->indexPageCount)
      .Uint("dataPageSizeShifts", header->dataPageSizeShifts)
      .Uint("dataPageCount", header->dataPageCount)
      .Msg("Read disk queue storage file header");
  std::unique_ptr<Storage> s(new Storage(std::move(file), path, std::move(*header), std::move(log)));
  pivralog::L()
      .Trace()
      .Int("size", *fileSize)
      .Int("pageSize", kPageSize)
      .Int("totalPageCount", *fileSize / kPageSize)
      .Int("pagesNeededForHeaderAndIndex", s->header_.indexPageCount + 1)
      .Uint("dataPageCount", s->dataPageCount_)
      .Int("headerSection.offset", 0)
      .Int("headerSection.size", kPageSize)
      .Int("indexSection.offset", kPageSize)
      .Int("indexSection.size", int64_t{s->header_.indexPageCount} * kPageSize)
      .Int("dataSection.offset", s->dataSectionOffset_)
      .Int("dataSection.size", s->DataSectionBytes())
      .Msg("Initialized");
  if (Error err = s->loadIndex(*fileSize)) return std::unexpected(err);
  if (Error err = s->recover(*fileSize)) return std::unexpected(err);
  return s;
}

std::expected<std::unique_ptr<Storage>, Error> Storage::grow(std::shared_ptr<FileSystem> fs,
                                                             std::unique_ptr<File> old, const std::string& path,
                                                             uint64_t sizeMB, pivralog::Logger log) {
  const std::string newPath = path + ".new";
  auto allocErr = [&](const Error& cause) {
    return std::unexpected(WrapWithMessage(cause, fmt::format("could not allocate new storage {}: {}", newPath, cause)));
  };
  // A ".new" file is a copy cut short; it is ours to remove, as we hold the
  // lock of the file it was being copied from. It is opened first, so that
  // a symbolic link there fails the queue rather than being taken for one.
  if (fs->Exists(newPath)) {
    auto left = fs->OpenLocked(newPath, false);
    if (!left) return allocErr(left.error());
    (*left)->Close();
    if (Error err = fs->Remove(newPath)) return allocErr(err);
  }
  auto created = fs->OpenLocked(newPath, true);
  if (!created) return allocErr(created.error());
  const int64_t size = static_cast<int64_t>(sizeMB) * 1048576;
  if (Error err = create(*fs, **created, newPath, size, log)) {
    (*created)->Close();
    fs->Remove(newPath);
    return allocErr(err);
  }
  auto from = openExisting(std::move(old), path, log);
  if (!from) {
    (*created)->Close();
    fs->Remove(newPath);
    return std::unexpected(WrapWithMessage(
        from.error(), fmt::format("could not read existing storage when allocating new storage: {}", from.error())));
  }
  auto to = openExisting(std::move(*created), newPath, log);
  if (!to) {
    fs->Remove(newPath);
    return allocErr(to.error());
  }
  auto copy = [&]() -> Error {
    std::optional<uint32_t> after;
    ListedRecord rec;
    while ((*from)->List(after, std::span(&rec, 1)) == 1) {
      auto data = (*from)->ReadData(rec.counter);
      if (!data) return data.error();
      auto written = (*to)->WriteData(*data);
      if (!written) return written.error();
      after = rec.counter;
    }
    if (Error err = (*to)->Commit()) return err;
    return (*to)->Sync();
  };
  if (Error err = copy()) {
    (*to)->Close();
    fs->Remove(newPath);
    return std::unexpected(err);
  }
  (*to)->Close();
  if (Error err = fs->Rename(newPath, path)) {
    fs->Remove(newPath);
    return std::unexpected(WrapWithMessage(err, fmt::format("could not rename new file to {}: {}", path, err)));
  }
  if (Error err = fs->SyncDir(path)) return std::unexpected(err);
  (*from)->Close();
  return Open(std::move(fs), path, sizeMB, std::move(log));
}

Error Storage::loadIndex(int64_t fileEnd) {
  index_.assign(static_cast<size_t>(header_.indexPageCount) * kPageSize, 0);
  dirty_.assign(header_.indexPageCount, false);
  // Entries past the end of a file cut short stay zero: free slots.
  const int64_t inFile = std::clamp<int64_t>(fileEnd - kPageSize, 0, static_cast<int64_t>(index_.size()));
  return file_->ReadAt(std::span(index_).first(static_cast<size_t>(inFile)), kPageSize);
}

IndexEntry Storage::entry(int64_t pos) const {
  const uint8_t* p = &index_[static_cast<size_t>(pos * kEntrySize)];
  return IndexEntry{getU32(p), getU32(p + 4), getU32(p + 8), getU32(p + 12)};
}

void Storage::setEntry(int64_t pos, const IndexEntry& e) {
  std::array<uint8_t, kEntrySize> b{};
  putU32(&b[0], e.counter);
  putU32(&b[4], e.startPage);
  putU32(&b[8], e.dataLength);
  putU32(&b[12], e.flags);
  uint8_t* p = &index_[static_cast<size_t>(pos * kEntrySize)];
  if (std::memcmp(p, b.data(), b.size()) == 0) return;
  std::memcpy(p, b.data(), b.size());
  dirty_[static_cast<size_t>(pos / kEntriesPerPage)] = true;
}

Error Storage::recover(int64_t fileEnd) {
  auto occupied = [this](int64_t pos) { return entry(pos).dataLength != 0; };

  // The occupied stretches, in ring order from just after a free slot.
  struct stretch {
    int64_t start, len;
  };
  std::vector<stretch> stretches;
  int64_t freeSlot = -1;
  for (int64_t i = 0; i < size_ && freeSlot < 0; i++) {
    if (!occupied(i)) freeSlot = i;
  }
  if (freeSlot < 0) {
    stretches.push_back({0, size_});
  } else {
    for (int64_t i = 0; i < size_;) {
      const int64_t pos = mod(freeSlot + 1 + i);
      if (!occupied(pos)) {
        i++;
        continue;
      }
      stretch s{pos, 0};
      while (i < size_ && occupied(mod(freeSlot + 1 + i))) {
        s.len++;
        i++;
      }
      stretches.push_back(s);
    }
  }

  // The live run is the stretch with the oldest record not yet discarded.
  const stretch* live = nullptr;
  uint32_t liveCounter = 0;
  for (const stretch& s : stretches) {
    for (int64_t j = 0; j < s.len; j++) {
      const IndexEntry e = entry(mod(s.start + j));
      if (e.Discarded()) continue;
      if (live == nullptr || olderCounter(e.counter, liveCounter)) {
        live = &s;
        liveCounter = e.counter;
      }
      break;
    }
  }

  int64_t runLen = 0;
  IndexEntry last;
  if (live != nullptr) {
    uint64_t pages = 0;
    for (int64_t j = 0; j < std::min(live->len, size_ - 1); j++) {
      const IndexEntry e = entry(mod(live->start + j));
      const uint32_t n = pagesFor(e.dataLength);
      bool ok = e.startPage < dataPageCount_ && n <= dataPageCount_ && e.flags <= 1;
      // Its bytes lie in the file: a wrapping record reaches the end of the
      // data section first.
      const bool wraps = ok && dataPageCount_ - e.startPage < n;
      ok = ok && (wraps ? dataOffset(dataPageCount_) : dataOffset(e.startPage) + e.dataLength) <= fileEnd;
      if (j > 0) {
        ok = ok && e.counter == last.counter + 1 &&
             e.startPage == (uint64_t{last.startPage} + pagesFor(last.dataLength)) % dataPageCount_;
      }
      pages += n;
      if (!ok || pages > dataPageCount_) break;
      last = e;
      runLen++;
    }
  }
  tail_ = live != nullptr ? live->start : 0;
  head_ = mod(tail_ + runLen);
  writeCounter_ = runLen > 0 ? last.counter : 0;

  if (fileEnd < dataSectionOffset_) {
    log_.Error()
        .Str("path", path_)
        .Int("size", fileEnd)
        .Int("expectedSize", laidOutSize(header_))
        .Msg(
            "Disk queue storage file was cut short inside its index: the records whose entries were cut off are "
            "lost and cannot be counted.");
  }
  int64_t droppedRecords = 0, droppedBytes = 0, droppedEvents = 0, uncounted = 0;
  bool changed = false;
  for (int64_t pos = 0; pos < size_; pos++) {
    if (!occupied(pos) || mod(pos - tail_) < runLen) continue;
    const IndexEntry e = entry(pos);
    if (!e.Discarded()) {
      droppedRecords++;
      droppedBytes += e.dataLength;
      if (auto n = eventsIn(e, fileEnd)) {
        droppedEvents += *n;
      } else {
        uncounted++;
      }
    }
    setEntry(pos, IndexEntry{});
    changed = true;
  }
  if (!changed) return {};
  if (Error err = flushIndex()) return err;
  if (Error err = file_->DataSync()) return err;
  if (droppedRecords > 0) {
    log_.Error()
        .Str("path", path_)
        .Int("records", droppedRecords)
        .Int("bytes", droppedBytes)
        .Int("events", droppedEvents)
        .Int("recordsWithEventsUnknown", uncounted)
        .Msg("Dropped index entries of the disk queue storage file that do not form one run of whole records.");
  }
  return {};
}

std::optional<int64_t> Storage::eventsIn(const IndexEntry& e, int64_t fileEnd) {
  const uint32_t n = pagesFor(e.dataLength);
  if (e.startPage >= dataPageCount_ || n > dataPageCount_) return std::nullopt;
  const bool wraps = dataPageCount_ - e.startPage < n;
  if ((wraps ? dataOffset(dataPageCount_) : dataOffset(e.startPage) + e.dataLength) > fileEnd) return std::nullopt;
  std::vector<uint8_t> data(e.dataLength);
  if (readEntry(e, data)) return std::nullopt;
  return CountEvents(data);
}

std::optional<int64_t> Storage::find(uint32_t counter) const {
  if (head_ == tail_) return std::nullopt;
  const uint32_t d = counter - entry(tail_).counter;
  if (int64_t{d} >= Count()) return std::nullopt;
  return mod(tail_ + d);
}

uint32_t Storage::nextStartPage() const {
  if (head_ == tail_) return 0;
  const IndexEntry e = entry(mod(head_ - 1));
  return static_cast<uint32_t>((uint64_t{e.startPage} + pagesFor(e.dataLength)) % dataPageCount_);
}

int64_t Storage::freePages() const {
  if (head_ == tail_) return dataPageCount_;
  if (mod(tail_ - 1) == head_) return 0;
  const int64_t e = nextStartPage();
  const int64_t b = entry(tail_).startPage;
  if (e == b) return 0;
  return ((b - e) % dataPageCount_ + dataPageCount_) % dataPageCount_;
}

int64_t Storage::BytesAvailable() const { return freePages() * kPageSize; }
int64_t Storage::BytesUsed() const { return (int64_t{dataPageCount_} - freePages()) * kPageSize; }

std::expected<uint32_t, Error> Storage::WriteData(std::span<const uint8_t> data) {
  if (data.empty()) return 0;
  if (mod(tail_ - 1) == head_) {
    pivralog::L().Trace().Msg("Index is full");
    return std::unexpected(ErrFull);
  }
  if (data.size() > UINT32_MAX || pagesFor(static_cast<uint32_t>(data.size())) > dataPageCount_) {
    return std::unexpected(ErrLargeWrite);
  }
  const auto length = static_cast<uint32_t>(data.size());
  const int64_t pages = pagesFor(length);
  const int64_t s = nextStartPage();
  if (head_ != tail_) {
    int64_t d = entry(tail_).startPage;
    if (d < s) d += dataPageCount_;
    if (s + pages - 1 >= d) {
      pivralog::L().Trace().Msg("Data section is full");
      return std::unexpected(ErrFull);
    }
  }
  const bool wraps = int64_t{dataPageCount_} - s < pages;
  pivralog::L()
      .Trace()
      .Uint("dataLength", length)
      .Int("startPage", s)
      .Bool("wrapsAround", wraps)
      .Msg("Write request");
  if (wraps) {
    const auto first = static_cast<size_t>((int64_t{dataPageCount_} - s) * kPageSize);
    if (Error err = file_->WriteAt(data.first(first), dataOffset(static_cast<uint32_t>(s)))) {
      return std::unexpected(err);
    }
    dataUnsynced_ = true;
    if (Error err = file_->WriteAt(data.subspan(first), dataOffset(0))) return std::unexpected(err);
  } else {
    dataUnsynced_ = true;
    if (Error err = file_->WriteAt(data, dataOffset(static_cast<uint32_t>(s)))) return std::unexpected(err);
  }
  const IndexEntry e{writeCounter_ + 1, static_cast<uint32_t>(s), length, 0};
  setEntry(head_, e);
  head_ = mod(head_ + 1);
  writeCounter_ = e.counter;
  pivralog::L()
      .Trace()
      .Uint("counter", e.counter)
      .Uint("startPage", e.startPage)
      .Uint("dataLength", e.dataLength)
      .Uint("flags", e.flags)
      .Int("idx.head", head_)
      .Int("idx.tail", tail_)
      .Int("idx.count", Count())
      .Int("idx.size", size_)
      .Uint("idx.writeCounter", writeCounter_)
      .Msg("Appended entry to index");
  return e.counter;
}

std::expected<size_t, Error> Storage::ReadData(uint32_t counter, std::span<uint8_t> buf) {
  auto pos = find(counter);
  if (!pos) return std::unexpected(ErrCounterNotFound);
  const IndexEntry e = entry(*pos);
  if (buf.size() < e.dataLength) return std::unexpected(ErrShortRead);
  const int64_t pages = pagesFor(e.dataLength);
  const bool wraps = int64_t{dataPageCount_} - e.startPage < pages;
  pivralog::L()
      .Trace()
      .Uint("dataLength", e.dataLength)
      .Uint("startPage", e.startPage)
      .Bool("wrapsAround", wraps)
      .Msg("Read request");
  std::span<uint8_t> out = buf.first(e.dataLength);
  if (Error err = readEntry(e, out)) return std::unexpected(err);
  return out.size();
}

Error Storage::readEntry(const IndexEntry& e, std::span<uint8_t> out) {
  if (int64_t{dataPageCount_} - e.startPage < pagesFor(e.dataLength)) {
    const auto first = static_cast<size_t>((int64_t{dataPageCount_} - e.startPage) * kPageSize);
    if (Error err = file_->ReadAt(out.first(first), dataOffset(e.startPage))) return err;
    return file_->ReadAt(out.subspan(first), dataOffset(0));
  }
  return file_->ReadAt(out, dataOffset(e.startPage));
}

std::expected<std::vector<uint8_t>, Error> Storage::ReadData(uint32_t counter) {
  auto pos = find(counter);
  if (!pos) return std::unexpected(ErrCounterNotFound);
  std::vector<uint8_t> buf(entry(*pos).dataLength);
  auto n = ReadData(counter, buf);
  if (!n) return std::unexpected(n.error());
  return buf;
}

size_t Storage::List(std::optional<uint32_t> after, std::span<ListedRecord> out) const {
  if (head_ == tail_ || out.empty()) return 0;
  int64_t pos = tail_;
  if (after) {
    const uint32_t d = *after - entry(tail_).counter;
    if (int64_t{d} < Count()) {
      pos = mod(tail_ + d + 1);
    } else if (!olderCounter(*after, entry(tail_).counter)) {
      return 0;  // at or past the newest record
    }
  }
  size_t n = 0;
  for (; pos != head_ && n < out.size(); pos = mod(pos + 1)) {
    const IndexEntry e = entry(pos);
    if (e.Discarded()) continue;
    out[n++] = ListedRecord{e.counter, e.dataLength};
  }
  return n;
}

Discarded Storage::discardAt(int64_t pos, const char* what) {
  IndexEntry e = entry(pos);
  if (e.Discarded()) return {};
  pivralog::L().Trace().Uint("counter", e.counter).Uint("dataLength", e.dataLength).Msg(what);
  e.flags |= 1;
  setEntry(pos, e);
  pivralog::L().Trace().Uint("counter", e.counter).Msg("Updated entry in index");
  return Discarded{e.counter, e.dataLength};
}

Discarded Storage::Discard(uint32_t counter) {
  auto pos = find(counter);
  if (!pos) return {};
  return discardAt(*pos, "Discarding entry from index");
}

Discarded Storage::DiscardOldest() {
  // Entries already flagged at the tail are freed by the next Commit anyway;
  // the oldest record still holding data is the one to give up.
  for (int64_t pos = tail_; pos != head_; pos = mod(pos + 1)) {
    if (!entry(pos).Discarded()) return discardAt(pos, "Discarding oldest entry from index");
  }
  return {};
}

Error Storage::flushIndex() {
  for (size_t page = 0; page < dirty_.size(); page++) {
    if (!dirty_[page]) continue;
    Error err = file_->WriteAt(std::span(&index_[page * kPageSize], kPageSize),
                               kPageSize + static_cast<int64_t>(page) * kPageSize);
    pivralog::L().Trace().Uint("page", page).Err(err).Msg("Flush page");
    if (err) return err;
    dirty_[page] = false;
  }
  return {};
}

Error Storage::Commit() {
  // Data first, so every entry written below points at whole data.
  if (dataUnsynced_) {
    if (Error err = file_->DataSync()) return err;
    dataUnsynced_ = false;
  }
  if (std::find(dirty_.begin(), dirty_.end(), true) != dirty_.end()) {
    if (Error err = flushIndex()) return err;
    if (Error err = file_->DataSync()) return err;
  }
  // The flags are on disk now: the discarded entries at the tail may go.
  int64_t zeroed = 0;
  if (head_ != tail_ && entry(tail_).Discarded()) pivralog::L().Trace().Msg("Zeroing discarded entries in index");
  while (head_ != tail_ && entry(tail_).Discarded()) {
    pivralog::L().Trace().Uint("counter", entry(tail_).counter).Int("position", tail_).Msg("Zeroed entry");
    setEntry(tail_, IndexEntry{});
    tail_ = mod(tail_ + 1);
    zeroed++;
  }
  if (zeroed == 0) return {};
  pivralog::L().Trace().Int("count", zeroed).Msg("Zeroed entries in index");
  if (Error err = flushIndex()) return err;
  return file_->DataSync();
}

Error Storage::Sync() { return file_ ? file_->Sync() : Error(); }

Error Storage::Close() { return file_ ? file_->Close() : Error(); }

}  // namespace pivra::diskqueue
