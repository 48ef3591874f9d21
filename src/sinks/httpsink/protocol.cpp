#include "sinks/httpsink/protocol.h"

#include <algorithm>
#include <cstring>

namespace pivra::httpsink {

Error CheckToken(std::string_view token) {
  if (token.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return Error::New("invalid token: it must not contain a carriage return, line feed or NUL character");
  }
  return {};
}

bool BlankLine(std::string_view line) {
  while (!line.empty()) {
    if (line.starts_with("\xc2\xa0")) {
      line.remove_prefix(2);
    } else if (std::string_view(" \t\n\r\v\f").find(line.front()) != std::string_view::npos) {
      line.remove_prefix(1);
    } else {
      return false;
    }
  }
  return true;
}

Error SinkProtocol::PrepareBody(std::span<const domain::EventBatchPtr> batches, Writer& w, uint64_t* size) const {
  std::unique_ptr<BodyEncoder> enc = NewBodyEncoder(batches, &w);
  while (!enc->Err() && enc->Next()) {
  }
  Error err = enc->Flush();
  if (size != nullptr) *size = enc->Size();
  return err;
}

uint64_t SinkProtocol::BodySize(std::span<const domain::EventBatchPtr> batches) const {
  std::unique_ptr<BodyEncoder> enc = NewBodyEncoder(batches, nullptr);
  while (enc->Next()) {
  }
  return enc->Size();
}

streamedBody::streamedBody(const SinkProtocol& protocol, std::span<const domain::EventBatchPtr> batches,
                           uint64_t size)
    : protocol_(protocol), batches_(batches), size_(size), enc_(protocol.NewBodyEncoder(batches, &out_)) {}

Error streamedBody::toReader::Write(std::string_view bytes) {
  const size_t k = std::min(room, bytes.size());
  if (k > 0) {
    std::memcpy(dst, bytes.data(), k);
    dst += k;
    room -= k;
  }
  over.append(bytes.substr(k));
  return {};
}

std::expected<size_t, Error> streamedBody::Read(char* dst, size_t n) {
  // What did not fit into the last read first.
  const size_t k = std::min(n, out_.over.size() - at_);
  std::memcpy(dst, out_.over.data() + at_, k);
  at_ += k;
  if (at_ == out_.over.size()) {
    out_.over.clear();
    at_ = 0;
  }
  // Then the body straight into the reader's buffer: pieces are made until
  // they fill its room (the encoder hands them on as its stage fills, and
  // the rest at the flush), so that the bytes are copied once and only the
  // last piece's overshoot waits for the next read.
  out_.dst = dst + k;
  out_.room = n - k;
  const uint64_t from = enc_->Size();
  while (!ended_ && !enc_->Err() && enc_->Size() - from < n - k) ended_ = !enc_->Next();
  const Error err = enc_->Flush();
  const size_t read = n - out_.room;
  out_.dst = nullptr;  // the reader's buffer is the reader's again
  out_.room = 0;
  if (err) return std::unexpected(err);
  return read;
}

Error streamedBody::Rewind() {
  enc_ = protocol_.NewBodyEncoder(batches_, &out_);
  out_.over.clear();
  at_ = 0;
  ended_ = false;
  return {};
}

xhttp::Request jsonPost(const xhttp::URL& endpoint, std::string authorization, std::string_view body) {
  xhttp::Request r;
  r.method = "POST";
  r.url = endpoint;
  r.headers = {{"Content-Type", "application/json"}, {"Authorization", std::move(authorization)}};
  r.body = body;
  return r;
}

}  // namespace pivra::httpsink
