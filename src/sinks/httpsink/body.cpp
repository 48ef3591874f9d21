#include "sinks/httpsink/body.h"

#include <algorithm>
#include <cstring>

#include "x/json.h"

namespace pivra::httpsink {

void reserveEmpty(std::string& s, size_t room) {
  s.clear();
  if (s.capacity() >= room) return;
  // Freed first: reserve would copy into the new room and, grown by a
  // little, round it up to twice the old. A quarter more than asked, so
  // that the next bodies, which vary a little, find room in it: a new
  // mapping is written page fault by page fault.
  std::string().swap(s);
  s.reserve(room + room / 4);
}

size_t sizeGuess::Guess(size_t in) const {
  if (lastIn_ == 0) return 0;
  const double ratio = static_cast<double>(lastOut_) / static_cast<double>(lastIn_);
  return static_cast<size_t>(static_cast<double>(in) * ratio * 1.0625) + 4096;
}

void bodyBuffer::done() {
  recent_ = std::max(s_.size(), recent_ - recent_ / 4);
  s_.clear();
  // Room is reserved at well under twice the need: a steady load never
  // frees here.
  if (s_.capacity() > kKeep && s_.capacity() > 2 * recent_) std::string().swap(s_);
}

JSONWriter::JSONWriter(Writer& w, Strings strings)
    : w_(&w), strings_(strings), buf_(std::make_unique_for_overwrite<char[]>(kStage)) {}

JSONWriter::JSONWriter(Strings strings)
    : w_(nullptr), strings_(strings), buf_(std::make_unique_for_overwrite<char[]>(kStage)) {}

JSONWriter::~JSONWriter() = default;

void JSONWriter::AppendKey(std::string_view key) {
  if (lastChar() != '{') put(',');
  AppendString(key);
  put(':');
}

void JSONWriter::AppendString(std::string_view s) {
  put('"');
  if (w_ == nullptr) {
    // The escapes of the pieces below add up to the escape of the whole.
    out_ += strings_ == Strings::kIngest ? x::IngestJSONCharsSize(s) : x::JSONCharsSize(s);
  } else {
    while (!s.empty()) {
      const size_t n = s.size() <= kPiece ? s.size() : x::JSONPieceSize(s, kPiece);
      reserve(6 * n);
      char* d = buf_.get() + n_;
      d = strings_ == Strings::kIngest ? x::WriteIngestJSONChars(d, s.substr(0, n))
                                       : x::WriteJSONChars(d, s.substr(0, n));
      n_ = static_cast<size_t>(d - buf_.get());
      s.remove_prefix(n);
    }
  }
  put('"');
}

void JSONWriter::AppendRaw(std::string_view json) {
  if (json.size() > kStage / 2 || w_ == nullptr) {
    // Large enough to go on by itself without a copy (or only counted).
    flushStage();
    writeOut(json);
    return;
  }
  reserve(json.size());
  std::memcpy(buf_.get() + n_, json.data(), json.size());
  n_ += json.size();
}

Error JSONWriter::Flush() {
  flushStage();
  return err_;
}

void JSONWriter::flushStage() {
  writeOut(std::string_view(buf_.get(), n_));
  n_ = 0;
}

void JSONWriter::writeOut(std::string_view bytes) {
  if (bytes.empty() || err_) return;
  if (w_ != nullptr) err_ = w_->Write(bytes);
  out_ += bytes.size();
  last_ = bytes.back();
}

}  // namespace pivra::httpsink
