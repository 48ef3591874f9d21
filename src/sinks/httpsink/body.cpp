#include "sinks/httpsink/body.h"

#include <cstring>

#include "x/json.h"

namespace pivra::httpsink {

JSONWriter::JSONWriter(Writer& w, Strings strings)
    : w_(w), strings_(strings), buf_(std::make_unique_for_overwrite<char[]>(kStage)) {}

JSONWriter::~JSONWriter() = default;

void JSONWriter::AppendKey(std::string_view key) {
  if (lastChar() != '{') put(',');
  AppendString(key);
  put(':');
}

void JSONWriter::AppendString(std::string_view s) {
  put('"');
  while (!s.empty()) {
    const size_t n = x::JSONPieceSize(s, kPiece);
    reserve(6 * n);
    char* d = buf_.get() + n_;
    d = strings_ == Strings::kIngest ? x::WriteIngestJSONChars(d, s.substr(0, n))
                                     : x::WriteJSONChars(d, s.substr(0, n));
    n_ = static_cast<size_t>(d - buf_.get());
    s.remove_prefix(n);
  }
  put('"');
}

void JSONWriter::AppendRaw(std::string_view json) {
  if (json.size() > kStage / 2) {
    // Large enough to go on by itself without a copy.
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
  err_ = w_.Write(bytes);
  last_ = bytes.back();
}

}  // namespace pivra::httpsink
