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

Error SinkProtocol::PrepareBody(std::span<const domain::EventBatchPtr> batches, Writer& w) const {
  std::unique_ptr<BodyEncoder> enc = NewBodyEncoder(batches, w);
  while (!enc->Err() && enc->Next()) {
  }
  return enc->Flush();
}

streamedBody::streamedBody(const SinkProtocol& protocol, std::span<const domain::EventBatchPtr> batches,
                           uint64_t size)
    : protocol_(protocol), batches_(batches), size_(size), enc_(protocol.NewBodyEncoder(batches, toStage_)) {}

std::expected<size_t, Error> streamedBody::Read(char* dst, size_t n) {
  // What was read goes once it is half the stage, so the stage holds about
  // one read's worth and the encoder's own staging, and small reads do not
  // move the rest every time.
  if (at_ > 0 && at_ >= stage_.size() / 2) {
    stage_.erase(0, at_);
    at_ = 0;
  }
  while (stage_.size() - at_ < n && !ended_) {
    if (!enc_->Next()) {
      ended_ = true;
      if (Error err = enc_->Flush()) return std::unexpected(err);
    }
    if (const Error& err = enc_->Err()) return std::unexpected(err);
  }
  const size_t k = std::min(n, stage_.size() - at_);
  std::memcpy(dst, stage_.data() + at_, k);
  at_ += k;
  return k;
}

Error streamedBody::Rewind() {
  enc_ = protocol_.NewBodyEncoder(batches_, toStage_);
  stage_.clear();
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
