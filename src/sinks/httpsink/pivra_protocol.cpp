/*
 * Encodes event batches as a JSON array and wraps such a body in an authorized POST. The encoder
 * is a state machine driven by Next: the first call opens the array, an event either continues the
 * current run or closes it and starts another, and the call that finds no event closes what is
 * open. A protocol is handed out only after its URL was joined and its token checked.
 */
#include "sinks/httpsink/pivra_protocol.h"

#include "domain/fields.h"
#include "domain/views.h"
#include "httpclient/address.h"

namespace pivra::httpsink {

namespace {

// One object per run of events that share a chain node: the fields once for
// the whole run (the chain is walked, not copied), then its lines.
class pivraEncoder final : public BodyEncoder {
 public:
  pivraEncoder(std::span<const domain::EventBatchPtr> batches, Writer* w)
      : BodyEncoder(w, JSONWriter::Strings::kIngest), it_(batches) {}

  bool Next() override {
    if (done_) return false;
    if (!opened_) {
      j_.AppendArrayStart();
      opened_ = true;
    }
    domain::Event e;
    // The closing brackets count as a piece, so this call still returns true and the following one
    // returns false. Without events, the first call writes both brackets and the body is [].
    if (!it_.Get(e)) {
      if (inRun_) endRun();
      j_.AppendArrayEnd();
      done_ = true;
      return true;
    }
    // Runs are told apart by the node's address, not its content: equal fields at two nodes give
    // two objects. inRun_ is tested first, since a null fields pointer on the first event would
    // otherwise match the initial run_ and leave its object unopened.
    if (!inRun_ || e.fields != run_) {
      if (inRun_) {
        endRun();
        j_.AppendArrayDelim();
      }
      startRun(e.fields);
    } else {
      j_.AppendArrayDelim();
    }
    j_.AppendString(e.line);
    it_.Next();
    return true;
  }

 private:
  void startRun(const domain::Fields* fields) {
    inRun_ = true;
    run_ = fields;
    j_.AppendBeginMarker();
    if (auto [parser, ok] = domain::GetInternal(fields, "parser"); ok) {
      j_.AppendKey("type");
      j_.AppendString(parser);
    }
    j_.AppendKey("fields");
    j_.AppendBeginMarker();
    domain::All(fields, [&](std::string_view k, std::string_view v) {
      j_.AppendKey(k);
      j_.AppendString(v);
      return true;
    });
    j_.AppendEndMarker();
    j_.AppendKey("messages");
    j_.AppendArrayStart();
  }

  void endRun() {
    j_.AppendArrayEnd();
    j_.AppendEndMarker();
  }

  domain::eventIterator it_;
  bool opened_ = false;
  bool inRun_ = false;
  bool done_ = false;
  const domain::Fields* run_ = nullptr;
};

}  // namespace

std::unique_ptr<BodyEncoder> pivraProtocol::NewBodyEncoder(std::span<const domain::EventBatchPtr> batches,
                                                           Writer* w) const {
  return std::make_unique<pivraEncoder>(batches, w);
}

xhttp::Request pivraProtocol::PrepareRequest(std::string_view body) const {
  return jsonPost(endpoint_, "Bearer " + token_, body);
}

// A 400 is final, while 401 or 503 is sent again. Sink::send deals with 405, 408, 413 and 415
// before it asks here.
bool pivraProtocol::ShouldRetry(const xhttp::Response& response) const { return response.status > 400; }

std::expected<std::shared_ptr<const SinkProtocol>, Error> NewPivraProtocol(std::string_view url,
                                                                           std::string token) {
  auto endpoint = xhttp::JoinURL(url, kPivraIngestPath);
  if (!endpoint) return std::unexpected(endpoint.error());
  if (Error err = CheckToken(token)) return std::unexpected(err);
  return std::make_shared<pivraProtocol>(std::move(*endpoint), std::move(token));
}

}  // namespace pivra::httpsink
