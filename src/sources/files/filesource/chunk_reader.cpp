#include "sources/files/filesource/chunk_reader.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <utility>

#include "sources/files/filesource/chunk_cache.h"

namespace pivra::filesource {
namespace {

// The carried bytes' first room, and the step in which a compressed file's
// text is read and dropped up to a position.
constexpr size_t kBufferCapacity = 16384;
constexpr size_t kDiscardBlock = 16384;
// Beyond what the last batch says a budget takes: lines a little longer than
// the last ones still fill the batch, and the rest carried over stays small.
constexpr double kChunkSlack = 1.0 / 32;
constexpr int64_t kChunkSlackBytes = 64 << 10;

// Logs every read at trace level.
class logReader final : public Reader {
 public:
  logReader(std::unique_ptr<Reader> r, pivralog::Logger log) : r_(std::move(r)), log_(std::move(log)) {}
  std::expected<size_t, Error> Read(std::span<char> buf) override {
    auto n = r_->Read(buf);
    log_.Trace()
        .Int("len_p", static_cast<int64_t>(buf.size()))
        .Int("n", n ? static_cast<int64_t>(*n) : 0)
        .Err(n ? Error() : n.error())
        .Msg("Read()");
    return n;
  }
  bool CanSeek() const override { return r_->CanSeek(); }
  Error Seek(int64_t offset) override { return r_->Seek(offset); }

 private:
  std::unique_ptr<Reader> r_;
  pivralog::Logger log_;
};

}  // namespace

std::expected<bool, Error> ChunkReader::Open(sourceutil::File& file) {
  auto choice = setupReader(file, log_);
  if (!choice) return std::unexpected(choice.error());
  reader_ = std::make_unique<logReader>(std::move(choice->reader), log_);
  return choice->compressed;
}

void ChunkReader::Close() {
  reader_.reset();
  buffer_.reset();
  buffer_.release();
}

Error ChunkReader::ReadAhead(size_t n) {
  reserve(n);
  if (Error err = buffer_.readFromN(*reader_, n); err && !err.Is(ErrEOF)) return err;
  return {};
}

Error ChunkReader::Seek(int64_t offset) {
  buffer_.reset();
  return reader_->Seek(offset);
}

std::pair<int64_t, Error> ChunkReader::SkipTo(int64_t offset) {
  auto skipped = static_cast<int64_t>(buffer_.tryDiscard(static_cast<size_t>(offset)));
  Error err;
  while (skipped < offset && !err) {
    buffer_.reset();
    err = buffer_.readFromN(*reader_, static_cast<size_t>(std::min<int64_t>(offset - skipped, kDiscardBlock)));
    skipped += static_cast<int64_t>(buffer_.len());
  }
  buffer_.reset();
  return {skipped, skipped >= offset ? Error() : err};
}

bool ChunkReader::DropIfIdle() {
  if (buffer_.len() != 0) return false;
  buffer_.release();
  return true;
}

void ChunkReader::SetSizes(int64_t maxChunk, size_t unit) {
  unit_ = unit;
  maxChunk_ = unit == 2 && maxChunk > 1 ? maxChunk & ~int64_t{1} : maxChunk;
}

int64_t ChunkReader::ChunkSize(int64_t available, int64_t requested) const {
  int64_t size = std::min(requested, available);
  size = size <= 0 ? maxChunk_ : std::min(size, maxChunk_);
  if (unit_ == 2 && size > 1) size &= ~int64_t{1};
  return size;
}

// Every line also costs its fields in the budget, so a chunk of the
// budget's size holds more lines than its batch can take; the rest would be
// copied aside and into the next chunk again. So once a batch has shown how
// many bytes of the file a byte of budget takes, a chunk is cut to what the
// budget will take, with some slack.
int64_t ChunkReader::CutChunkSize(int64_t size, int64_t requested) const {
  if (fileBytesPerBudget_ <= 0 || fileBytesPerBudget_ >= 1) return size;
  const int64_t budget = requested > 0 ? std::min(requested, maxChunk_) : maxChunk_;
  const auto fits = static_cast<int64_t>(static_cast<double>(budget) * fileBytesPerBudget_ * (1 + kChunkSlack));
  int64_t cut = std::min(size, fits + kChunkSlackBytes);
  if (unit_ == 2 && cut > 1) cut &= ~int64_t{1};
  return cut;
}

void ChunkReader::Measured(size_t scanned, int64_t cost) {
  fileBytesPerBudget_ = scanned > 0 && cost > 0 ? static_cast<double>(scanned) / static_cast<double>(cost) : 0;
}

ChunkReader::Chunk ChunkReader::Read(int64_t size) {
  Chunk c;
  c.owner = ChunkCache::Default()->Get(static_cast<size_t>(size));
  c.carried = std::min(static_cast<size_t>(size), buffer_.len());
  if (c.carried > 0) std::memcpy(c.owner.get(), buffer_.bytes().data(), c.carried);
  auto [n, err] = ReadFull(*reader_, std::span<char>(c.owner.get() + c.carried, static_cast<size_t>(size) - c.carried));
  log_.Debug()
      .Int("bufferSize", size)
      .Int("read", static_cast<int64_t>(n))
      .Int("prev", static_cast<int64_t>(c.carried))
      .Err(err)
      .Msg("Read into buffer");
  const size_t total = c.carried + n;
  if (total > 0 && total < static_cast<size_t>(size)) {
    // The batch keeps its chunk alive: a short read must not pin a
    // full-budget array.
    auto exact = ChunkCache::Default()->Get(total);
    std::memcpy(exact.get(), c.owner.get(), total);
    c.owner = std::move(exact);
  }
  c.bytes = std::string_view(c.owner.get(), total);
  c.err = std::move(err);
  return c;
}

void ChunkReader::Keep(const Chunk& chunk, size_t consumed) {
  if (consumed < buffer_.len()) {
    buffer_.discard(consumed);
    append(chunk.bytes.substr(chunk.carried));
  } else {
    buffer_.reset();
    append(chunk.bytes.substr(consumed));
  }
  releaseIfEmpty();
}

void ChunkReader::reserve(size_t n) {
  if (buffer_.capacity() == 0) buffer_.ensureRoom(std::max(n, kBufferCapacity));
}

void ChunkReader::append(std::string_view b) {
  if (b.empty()) return;
  reserve(b.size());
  buffer_.append(b);
}

}  // namespace pivra::filesource
