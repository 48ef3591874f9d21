// The structured ingest protocol of the log platform (sink types "pivra",
// "quorvane" and "tessary").
//
// Requests go to the configured URL joined with kPivraIngestPath, with
// "Authorization: Bearer <token>". The body is one JSON array with one
// object per run of consecutive events that share a field chain node:
//
//   [{"type":"<parser>","fields":{"k":"v",...},"messages":["line",...]},...]
//
// "type" is there only when the chain carries the internal field "parser".
// "fields" holds every visible field of the chain, front node first, so a
// shadowed key appears again after its newest value, which the receiver
// takes. Strings use the ingest API's escaping (x/json.h); no blank or line
// break is written anywhere.
//
// Thread-safety: see protocol.h.
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "sinks/httpsink/protocol.h"

namespace pivra::httpsink {

inline constexpr std::string_view kPivraIngestPath = "/api/v1/ingest/pivra-unstructured";

class pivraProtocol final : public SinkProtocol {
 public:
  pivraProtocol(xhttp::URL endpoint, std::string token)
      : endpoint_(std::move(endpoint)), token_(std::move(token)) {}

  const xhttp::URL& Endpoint() const override { return endpoint_; }
  std::unique_ptr<BodyEncoder> NewBodyEncoder(std::span<const domain::EventBatchPtr> batches,
                                              Writer* w) const override;
  xhttp::Request PrepareRequest(std::string_view body) const override;
  bool ShouldRetry(const xhttp::Response& response) const override;

 private:
  xhttp::URL endpoint_;
  std::string token_;
};

// The protocol for the configured `url` and `token`: JoinURL's error as it
// is, or CheckToken's.
std::expected<std::shared_ptr<const SinkProtocol>, Error> NewPivraProtocol(std::string_view url,
                                                                           std::string token);

}  // namespace pivra::httpsink
