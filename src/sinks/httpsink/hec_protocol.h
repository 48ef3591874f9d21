// The HTTP Event Collector protocol (sink type "hec").
//
// Requests go to the configured URL joined with kHecPath, with
// "Authorization: Splunk <token>". The body is one JSON object per event,
// each followed by a line feed (not an array):
//
//   {"host":"h","source":"s","sourcetype":"<parser>","index":"i","event":"line","fields":{"k":"v"}}
//
// in that key order, each member left out when empty. An event whose line
// is blank (empty or white space alone, BlankLine) is left out of the body:
// a HEC receiver refuses it. A receiver that refuses one event answers 400
// with its number ({"text":"Event field cannot be blank","code":13,
// "invalid-event-number":N}): it took the events before it and dropped that
// one and the rest. "fields" has one
// value per key, keys sorted by their bytes. Strings use the standard,
// HTML-safe escaping (x/json.h).
//
// For a key that occurs in more than one node of the chain, the NEWEST value
// is sent, as the structured body lists first and as a field look-up finds:
// sending the oldest would let an event's own field defeat the static fields
// and Kubernetes metadata that are put in front to override it.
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

inline constexpr std::string_view kHecPath = "/services/collector";

class hecProtocol final : public SinkProtocol {
 public:
  // `source`, `index` and `host` are "" when not set (then never sent).
  hecProtocol(xhttp::URL endpoint, std::string token, std::string source, std::string index, std::string host);

  const xhttp::URL& Endpoint() const override { return endpoint_; }
  std::unique_ptr<BodyEncoder> NewBodyEncoder(std::span<const domain::EventBatchPtr> batches,
                                              Writer* w) const override;
  xhttp::Request PrepareRequest(std::string_view body) const override;
  bool ShouldRetry(const xhttp::Response& response) const override;
  bool LeavesOutBlankEvents() const override { return true; }
  // The event a 400 names by its "invalid-event-number".
  std::optional<RefusedEvent> RefusedEventOf(const xhttp::Response& response) const override;

  const std::string& hostSource() const { return hostSource_; }
  const std::string& index() const { return index_; }

 private:
  xhttp::URL endpoint_;
  std::string token_;
  // The members before "sourcetype" and after it, as JSON text with their
  // leading commas ("" when none).
  std::string hostSource_;
  std::string index_;
};

// The protocol for the configured `url`, `token`, `source` and `index` and
// the machine's `host` name: JoinURL's error as it is, or CheckToken's.
std::expected<std::shared_ptr<const SinkProtocol>, Error> NewHecProtocol(std::string_view url, std::string token,
                                                                         std::string source, std::string index,
                                                                         std::string host);

}  // namespace pivra::httpsink
