#include "sinks/httpsink/pivra_protocol.h"

#include "domain/fields.h"
#include "domain/views.h"
#include "httpclient/address.h"

namespace pivra::httpsink {

Error pivraProtocol::PrepareBody(std::span<const domain::EventBatchPtr> batches, Writer& w) const {
  JSONWriter j(w);
  j.AppendArrayStart();
  bool first = true;
  domain::CoalesceEventsByFields(batches, [&](domain::EventGroup& g) {
    if (!first) j.AppendArrayDelim();
    first = false;
    j.AppendBeginMarker();
    if (auto [parser, ok] = domain::GetInternal(g.fields(), "parser"); ok) {
      j.AppendKey("type");
      j.AppendString(parser);
    }
    // The fields once for the whole run: the chain is walked, not copied.
    j.AppendKey("fields");
    j.AppendBeginMarker();
    domain::All(g.fields(), [&](std::string_view k, std::string_view v) {
      j.AppendKey(k);
      j.AppendString(v);
      return true;
    });
    j.AppendEndMarker();
    j.AppendKey("messages");
    j.AppendArrayStart();
    domain::Event e;
    for (bool firstLine = true; g.Next(e); firstLine = false) {
      if (!firstLine) j.AppendArrayDelim();
      j.AppendString(e.line);
    }
    j.AppendArrayEnd();
    j.AppendEndMarker();
    return !j.Err();
  });
  // After a failed write nothing more reaches the destination.
  j.AppendArrayEnd();
  return j.Flush();
}

xhttp::Request pivraProtocol::PrepareRequest(std::string_view body) const {
  return jsonPost(endpoint_, "Bearer " + token_, body);
}

bool pivraProtocol::ShouldRetry(const xhttp::Response& response) const { return response.status > 400; }

std::expected<std::shared_ptr<const SinkProtocol>, Error> NewPivraProtocol(std::string_view url,
                                                                           std::string token) {
  auto endpoint = xhttp::JoinURL(url, kPivraIngestPath);
  if (!endpoint) return std::unexpected(endpoint.error());
  if (Error err = CheckToken(token)) return std::unexpected(err);
  return std::make_shared<pivraProtocol>(std::move(*endpoint), std::move(token));
}

}  // namespace pivra::httpsink
