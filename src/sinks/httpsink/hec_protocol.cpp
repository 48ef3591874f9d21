#include "sinks/httpsink/hec_protocol.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/fields.h"
#include "domain/views.h"
#include "x/json.h"
#include "httpclient/address.h"

namespace pivra::httpsink {

namespace {

// `,"key":"value"` unless value is empty.
void AppendMember(std::string& out, std::string_view key, std::string_view value) {
  if (value.empty()) return;
  out.push_back(',');
  x::AppendJSONString(out, key);
  out.push_back(':');
  x::AppendJSONString(out, value);
}

// The "fields" object of a chain: one value per key, the newest (the first
// that All yields), keys sorted by their bytes; "" when the chain has no
// visible field.
void AppendFieldsObject(std::string& out, const domain::Fields* chain,
                        std::vector<std::pair<std::string_view, std::string_view>>& kvs) {
  kvs.clear();
  domain::All(chain, [&](std::string_view k, std::string_view v) {
    kvs.emplace_back(k, v);
    return true;
  });
  if (kvs.empty()) return;
  // Stable, so that of equal keys the first (newest) stays in front.
  std::stable_sort(kvs.begin(), kvs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  out.push_back('{');
  for (size_t i = 0; i < kvs.size(); ++i) {
    if (i > 0 && kvs[i].first == kvs[i - 1].first) continue;
    if (out.back() != '{') out.push_back(',');
    x::AppendJSONString(out, kvs[i].first);
    out.push_back(':');
    x::AppendJSONString(out, kvs[i].second);
  }
  out.push_back('}');
}

}  // namespace

hecProtocol::hecProtocol(xhttp::URL endpoint, std::string token, std::string source, std::string index,
                         std::string host)
    : endpoint_(std::move(endpoint)), token_(std::move(token)) {
  AppendMember(hostSource_, "host", host);
  AppendMember(hostSource_, "source", source);
  AppendMember(index_, "index", index);
}

namespace {

// Events of one run share a chain, so everything but the line is encoded
// once per run: the text before it (from the "{" to its key) and the text
// after it (with "fields").
class hecEncoder final : public BodyEncoder {
 public:
  hecEncoder(const hecProtocol& p, std::span<const domain::EventBatchPtr> batches, Writer* w)
      : BodyEncoder(w, JSONWriter::Strings::kStandard), p_(p), it_(batches) {}

  bool Next() override {
    domain::Event e;
    // An event with a blank line is left out (the sink counts it).
    do {
      if (!it_.Get(e)) return false;
      it_.Next();
    } while (BlankLine(e.line));
    if (!started_ || e.fields != run_) startRun(e.fields);
    j_.AppendRaw(beforeLine_);
    j_.AppendString(e.line);
    j_.AppendRaw(afterLine_);
    return true;
  }

 private:
  void startRun(const domain::Fields* fields) {
    started_ = true;
    run_ = fields;
    std::string head = "{";
    head.append(p_.hostSource());
    if (auto [parser, ok] = domain::GetInternal(fields, "parser"); ok) AppendMember(head, "sourcetype", parser);
    head.append(p_.index());
    // The members were written with a leading comma each; the first goes.
    if (head.size() > 1) head.erase(1, 1);
    fields_.clear();
    AppendFieldsObject(fields_, fields, kvs_);

    const std::string_view comma = head.size() > 1 ? "," : "";
    beforeLine_.assign(head).append(comma).append("\"event\":");
    afterLine_.clear();
    if (!fields_.empty()) afterLine_.append(",\"fields\":").append(fields_);
    afterLine_.append("}\n");
  }

  const hecProtocol& p_;
  domain::eventIterator it_;
  bool started_ = false;
  const domain::Fields* run_ = nullptr;
  std::string fields_, beforeLine_, afterLine_;
  std::vector<std::pair<std::string_view, std::string_view>> kvs_;
};

}  // namespace

std::unique_ptr<BodyEncoder> hecProtocol::NewBodyEncoder(std::span<const domain::EventBatchPtr> batches,
                                                         Writer* w) const {
  return std::make_unique<hecEncoder>(*this, batches, w);
}

xhttp::Request hecProtocol::PrepareRequest(std::string_view body) const {
  return jsonPost(endpoint_, "Splunk " + token_, body);
}

std::optional<RefusedEvent> hecProtocol::RefusedEventOf(const xhttp::Response& response) const {
  if (response.status != 400 || response.bodyTruncated) return std::nullopt;
  const nlohmann::json answer = nlohmann::json::parse(response.body, nullptr, false);
  if (!answer.is_object()) return std::nullopt;
  const auto number = answer.find("invalid-event-number");
  if (number == answer.end() || !number->is_number_integer() || number->get<int64_t>() < 0) return std::nullopt;
  RefusedEvent r{.number = number->get<int64_t>()};
  if (auto text = answer.find("text"); text != answer.end() && text->is_string()) r.text = text->get<std::string>();
  if (auto code = answer.find("code"); code != answer.end() && code->is_number_integer()) r.code = code->get<int64_t>();
  return r;
}

bool hecProtocol::ShouldRetry(const xhttp::Response& response) const { return response.status > 400; }

std::expected<std::shared_ptr<const SinkProtocol>, Error> NewHecProtocol(std::string_view url, std::string token,
                                                                         std::string source, std::string index,
                                                                         std::string host) {
  auto endpoint = xhttp::JoinURL(url, kHecPath);
  if (!endpoint) return std::unexpected(endpoint.error());
  if (Error err = CheckToken(token)) return std::unexpected(err);
  return std::make_shared<hecProtocol>(std::move(*endpoint), std::move(token), std::move(source), std::move(index),
                                       std::move(host));
}

}  // namespace pivra::httpsink
