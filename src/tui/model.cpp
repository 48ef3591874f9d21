/*
 * Turns the agent's /info and /metrics bodies into plain records and lists the metrics as table
 * rows. decodeMetrics walks the three trees, picks each component's record type by its single type
 * key and fills it through the Read overloads, which lean on small readers for meters, gauges,
 * counters and histograms. Failures deep inside are thrown and become an Error in Decoding, so
 * callers of the decoders get bad JSON as a value. The fetch commands request and decode when they
 * are run and answer with one message; getEntities flattens the decoded maps.
 */
#include "tui/model.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "localapi/client.h"
#include "rt/context.h"
#include "x/gofmt.h"

namespace pivra::tui {

namespace {

using nlohmann::json;

// Decoding failures leave the reader as a DecodeError; one of them fails the
// whole document.
struct DecodeError {
  std::string text;
};

// Builds the dotted path that error texts end with: "sinks.a" and "hec" give "sinks.a.hec", and an
// empty path gives the key alone, so top-level members get no leading dot.
std::string Where(std::string_view path, std::string_view key) {
  return path.empty() ? std::string(key) : std::string(path) + "." + std::string(key);
}

// Fails the document: `v` is not of the kind the field needs.
[[noreturn]] void WrongKind(const json& v, std::string_view want, std::string_view path) {
  // type_name() is the JSON library's word for the kind, so a string where a rate belongs reads
  // "cannot decode string into a float at sinks.a.hec.sent_bytes.1m.rate".
  std::string text = "cannot decode " + std::string(v.type_name()) + " into " + std::string(want);
  if (!path.empty()) text += " at " + std::string(path);
  throw DecodeError{std::move(text)};
}

// The member `key` of `obj`, or nullptr when it is missing or null (null
// reads as absent).
const json* Member(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

void ReadFloat(const json& obj, std::string_view key, std::string_view path, double& out) {
  const json* v = Member(obj, key);
  if (v == nullptr) return;
  if (!v->is_number()) WrongKind(*v, "a float", Where(path, key));
  out = v->get<double>();
}

void ReadInt(const json& obj, std::string_view key, std::string_view path, std::int64_t& out) {
  const json* v = Member(obj, key);
  if (v == nullptr) return;
  // The parser stores non-negative whole numbers as unsigned, and is_number_integer() is true for
  // those as well, so this test must come first. 9223372036854775807 is still accepted; one more
  // fails, as the cast would turn it negative.
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw DecodeError{"number " + v->dump() + " overflows a 64-bit integer at " + Where(path, key)};
    }
    out = static_cast<std::int64_t>(u);
    return;
  }
  if (v->is_number_integer()) {
    out = v->get<std::int64_t>();
    return;
  }
  // Covers 1.5, but also 1.0 and 1e3, and whole numbers too large for 64 bits, which the parser
  // keeps as floats.
  if (v->is_number_float()) {
    throw DecodeError{"cannot decode number " + v->dump() + " into an integer at " + Where(path, key)};
  }
  WrongKind(*v, "an integer", Where(path, key));
}

// The member `key` as an object (nullptr when absent); another kind fails.
const json* ReadObject(const json& obj, std::string_view key, std::string_view path) {
  const json* v = Member(obj, key);
  if (v == nullptr) return nullptr;
  if (!v->is_object()) WrongKind(*v, "an object", Where(path, key));
  return v;
}

// Reads a value object with `fill` when the member is there.
template <class F>
void ReadValue(const json& obj, std::string_view key, std::string_view path, F&& fill) {
  if (const json* v = ReadObject(obj, key, path)) fill(*v, Where(path, key));
}

// Rate keys such as "15m.rate" are single member names with a dot in them, not nested objects. A
// missing figure stays zero by itself, without dropping the rest of the meter.
void ReadMeter(const json& obj, std::string_view key, std::string_view path, Meter& m) {
  ReadValue(obj, key, path, [&](const json& v, const std::string& p) {
    ReadFloat(v, "15m.rate", p, m.Rate15m);
    ReadFloat(v, "5m.rate", p, m.Rate5m);
    ReadFloat(v, "1m.rate", p, m.Rate1m);
    ReadFloat(v, "mean.rate", p, m.RateMean);
    ReadInt(v, "count", p, m.Count);
  });
}

void ReadCounter(const json& obj, std::string_view key, std::string_view path, Counter& c) {
  ReadValue(obj, key, path, [&](const json& v, const std::string& p) { ReadInt(v, "count", p, c.Count); });
}

void ReadGauge(const json& obj, std::string_view key, std::string_view path, Gauge& g) {
  ReadValue(obj, key, path, [&](const json& v, const std::string& p) { ReadInt(v, "value", p, g.Value); });
}

void ReadHistogram(const json& obj, std::string_view key, std::string_view path, Histogram& h) {
  ReadValue(obj, key, path, [&](const json& v, const std::string& p) {
    ReadFloat(v, "median", p, h.Median);
    ReadFloat(v, "75%", p, h.P75);
    ReadFloat(v, "95%", p, h.P95);
    ReadFloat(v, "99%", p, h.P99);
    ReadFloat(v, "99.9%", p, h.P999);
  });
}

// The Read overloads are picked by record type. Records that add no members of their own, such as
// SourceMySQL, have no overload and convert to the nearest base that has one, here CommonDatabase
// rather than CommonSource.
void Read(const json& o, std::string_view p, CommonSource& r) {
  ReadMeter(o, "published_bytes", p, r.PublishedBytes);
  ReadMeter(o, "published_events", p, r.PublishedEvents);
}

void Read(const json& o, std::string_view p, CommonQueue& r) {
  ReadGauge(o, "size_bytes", p, r.SizeBytes);
  ReadGauge(o, "used_bytes", p, r.UsedBytes);
  ReadMeter(o, "published_bytes", p, r.PublishedBytes);
  ReadMeter(o, "published_events", p, r.PublishedEvents);
  ReadMeter(o, "dropped_bytes", p, r.DroppedBytes);
}

void Read(const json& o, std::string_view p, CommonSink& r) { ReadMeter(o, "sent_bytes", p, r.SentBytes); }

void Read(const json& o, std::string_view p, CommonDatabase& r) {
  // The cast selects the base's overload; without it the call would resolve to this same function
  // and recurse without end.
  Read(o, p, static_cast<CommonSource&>(r));
  ReadGauge(o, "latest_event_timestamp", p, r.LatestEventTimestamp);
  ReadGauge(o, "latest_poll_timestamp", p, r.LatestPollTimestamp);
  ReadHistogram(o, "query_execution_time", p, r.QueryExecutionTime);
  ReadHistogram(o, "result_extraction_time", p, r.ResultExtractionTime);
  ReadHistogram(o, "rows_per_execution", p, r.RowsPerExecution);
}

void Read(const json& o, std::string_view p, SourceFile& r) {
  Read(o, p, static_cast<CommonSource&>(r));
  ReadValue(o, "manager", p,
            [&](const json& m, const std::string& mp) { ReadGauge(m, "active_files", mp, r.ActiveFiles); });
  ReadValue(o, "scanner", p, [&](const json& s, const std::string& sp) {
    ReadMeter(s, "file_moved", sp, r.FileMoved);
    ReadMeter(s, "file_removed", sp, r.FileRemoved);
    ReadMeter(s, "new_files", sp, r.NewFiles);
    ReadMeter(s, "size_changed", sp, r.SizeChanged);
    ReadGauge(s, "number_of_directories", sp, r.NumberOfDirectories);
    ReadCounter(s, "number_of_files", sp, r.NumberOfFiles);
    ReadHistogram(s, "scan_duration", sp, r.ScanDuration);
  });
}

void Read(const json& o, std::string_view p, CommonSyslog& r) {
  Read(o, p, static_cast<CommonSource&>(r));
  ReadCounter(o, "active_connections", p, r.ActiveConnections);
  ReadMeter(o, "new_connections", p, r.NewConnections);
  ReadHistogram(o, "event_sizes", p, r.EventSizes);
  ReadMeter(o, "truncated_events", p, r.TruncatedEvents);
}

void Read(const json& o, std::string_view p, SourceSyslog& r) {
  Read(o, p, static_cast<CommonSyslog&>(r));
  // Presence is noted apart from the figures, because a histogram of zeros and a missing one would
  // otherwise look the same. A null counts as absent here too.
  r.Datagrams = Member(o, "datagram_sizes") != nullptr;
  ReadHistogram(o, "datagram_sizes", p, r.DatagramSizes);
}

void Read(const json& o, std::string_view p, SinkHTTP& r) {
  Read(o, p, static_cast<CommonSink&>(r));
  ReadMeter(o, "bad_requests", p, r.BadRequests);
  ReadMeter(o, "http_client_errors", p, r.HTTPClientErrors);
  ReadMeter(o, "http_server_errors", p, r.HTTPServerErrors);
  ReadMeter(o, "network_errors", p, r.NetworkErrors);
  ReadMeter(o, "requests_too_large", p, r.RequestsTooLarge);
  ReadMeter(o, "successful_requests", p, r.SuccessfulRequests);
  ReadGauge(o, "latest_attempt", p, r.LatestAttempt);
  ReadGauge(o, "latest_successful_request", p, r.LatestSuccessfulRequest);
  ReadGauge(o, "workers", p, r.Workers);
  ReadHistogram(o, "request_size", p, r.RequestSize);
  ReadHistogram(o, "ingest_latency", p, r.IngestLatency);
  ReadHistogram(o, "time_to_send", p, r.TimeToSend);
}

// decodeAs: a new record of kind R from the metrics object, stored in `field`
// only on success.
template <class R, class Field>
void decodeAs(Field& field, const json& metrics, std::string_view path) {
  // Member lookups on a non-object find nothing, so without this check a number or string in place
  // of the metrics would pass as a record of zeros.
  if (!metrics.is_object()) WrongKind(metrics, "an object", path);
  R r{};
  Read(metrics, path, r);
  // Reached only if Read did not throw. The assignment switches the variant to alternative R,
  // which is what Kind() reports from the index.
  field = std::move(r);
}

// singleMapPair: the one (type key, metrics object) of a component object,
// or nullptr when it has no entry or several.
const json::object_t::value_type* SingleMapPair(const json& component, std::string_view path) {
  if (!component.is_object()) WrongKind(component, "an object", path);
  const auto& obj = component.get_ref<const json::object_t&>();
  // None or several entries give no type to decode by; callers then leave the wrapper as it is,
  // without failing the document.
  if (obj.size() != 1) return nullptr;
  return &*obj.begin();
}

// Picks the record type by the type key. A key not listed falls off the end: its metrics are not
// looked at, no error is raised and a new wrapper stays kNone, so a source of an unknown type does
// not cost the rest of the document.
void DecodeSource(SourceWrapper& w, const json& component, std::string_view path) {
  const auto* pair = SingleMapPair(component, path);
  if (pair == nullptr) return;
  const std::string& key = pair->first;
  const json& m = pair->second;
  const std::string p = Where(path, key);
  if (key == "cmd") return decodeAs<SourceCMD>(w.Source, m, p);
  if (key == "file") return decodeAs<SourceFile>(w.Source, m, p);
  if (key == "internal") return decodeAs<SourceInternal>(w.Source, m, p);
  if (key == "journald") return decodeAs<SourceJournald>(w.Source, m, p);
  if (key == "unifiedlog") return decodeAs<SourceUnifiedLog>(w.Source, m, p);
  if (key == "wineventlog") return decodeAs<SourceWinEventLog>(w.Source, m, p);
  if (key == "mssql") return decodeAs<SourceMSSQL>(w.Source, m, p);
  if (key == "mysql") return decodeAs<SourceMySQL>(w.Source, m, p);
  if (key == "oracle") return decodeAs<SourceOracle>(w.Source, m, p);
  if (key == "postgres") return decodeAs<SourcePostgres>(w.Source, m, p);
  if (key == "syslog") return decodeAs<SourceSyslog>(w.Source, m, p);
  if (key == "syslog_tls") return decodeAs<SourceSyslogTLS>(w.Source, m, p);
}

void DecodeQueue(QueueWrapper& w, const json& component, std::string_view path) {
  const auto* pair = SingleMapPair(component, path);
  if (pair == nullptr) return;
  const std::string& key = pair->first;
  const std::string p = Where(path, key);
  if (key == "disk") return decodeAs<QueueDisk>(w.Queue, pair->second, p);
  if (key == "memory") return decodeAs<QueueMemory>(w.Queue, pair->second, p);
  if (key == "nop") return decodeAs<QueueNop>(w.Queue, pair->second, p);
}

void DecodeSink(SinkWrapper& w, const json& component, std::string_view path) {
  const auto* pair = SingleMapPair(component, path);
  if (pair == nullptr) return;
  const std::string& key = pair->first;
  const std::string p = Where(path, key);
  // Four type keys share one record, so the key itself is kept in Type to tell them apart.
  if (key == "hec" || key == "pivra" || key == "tessary" || key == "quorvane") {
    decodeAs<SinkHTTP>(w.Sink, pair->second, p);
    // Must follow decodeAs, which replaces the whole record and would wipe Type; having just
    // stored a SinkHTTP, it also makes std::get sure to succeed.
    std::get<SinkHTTP>(w.Sink).Type = key;
    return;
  }
  if (key == "loopback") return decodeAs<SinkLoopback>(w.Sink, pair->second, p);
}

// Runs `body` on the parsed text; JSON and decoding failures become errors.
template <class F>
Error Decoding(std::string_view bytes, F&& body) {
  // The parsed document is a temporary that lives until `body` returns, which covers the pointers
  // Member and SingleMapPair hand out. Only the two kinds of failure below are caught; others,
  // such as running out of memory, pass through.
  try {
    body(json::parse(bytes));
  } catch (const json::exception& e) {
    return Error::New(e.what());
  } catch (const DecodeError& e) {
    return Error::New(e.text);
  }
  return {};
}

// Each member of the object `key` of `top`, decoded by `each`.
template <class F>
void ForEachMember(const json& top, std::string_view key, std::string_view path, F&& each) {
  if (const json* tree = ReadObject(top, key, path)) {
    for (const auto& [name, value] : tree->items()) each(name, value, Where(Where(path, key), name));
  }
}

}  // namespace

// On failure the wrapper keeps what it held, since decodeAs stores only a finished record. An
// unknown type key is no failure and leaves it unchanged as well.
Error SourceWrapper::UnmarshalJSON(std::string_view bytes) {
  return Decoding(bytes, [&](const json& j) { DecodeSource(*this, j, ""); });
}

Error QueueWrapper::UnmarshalJSON(std::string_view bytes) {
  return Decoding(bytes, [&](const json& j) { DecodeQueue(*this, j, ""); });
}

Error SinkWrapper::UnmarshalJSON(std::string_view bytes) {
  return Decoding(bytes, [&](const json& j) { DecodeSink(*this, j, ""); });
}

std::expected<Info, Error> decodeInfo(std::string_view body) {
  Info info;
  Error err = Decoding(body, [&](const json& j) {
    if (!j.is_object()) WrongKind(j, "an object", "");
    if (const json* v = Member(j, "version")) {
      if (!v->is_string()) WrongKind(*v, "a string", "version");
      info.Version = v->get<std::string>();
    }
  });
  if (err) return std::unexpected(err);
  return info;
}

// Fills `m` while walking, but returns it only if the whole walk succeeded, so a partly decoded
// document never reaches the caller.
std::expected<Metrics, Error> decodeMetrics(std::string_view body) {
  Metrics m;
  Error err = Decoding(body, [&](const json& j) {
    if (!j.is_object()) WrongKind(j, "an object", "");
    ForEachMember(j, "sources", "", [&](const std::string& sink, const json& sources, const std::string& p) {
      if (!sources.is_object()) WrongKind(sources, "an object", p);
      auto& inner = m.Sources[sink];
      // inner[name] makes the wrapper before decoding, so a source of unknown type is still
      // listed, with kind kNone.
      for (const auto& [name, component] : sources.items()) DecodeSource(inner[name], component, Where(p, name));
    });
    ForEachMember(j, "queues", "", [&](const std::string& sink, const json& component, const std::string& p) {
      DecodeQueue(m.Queues[sink], component, p);
    });
    ForEachMember(j, "sinks", "", [&](const std::string& sink, const json& component, const std::string& p) {
      DecodeSink(m.Sinks[sink], component, p);
    });
  });
  if (err) return std::unexpected(err);
  return m;
}

namespace {

template <class Decoded, class Msg, class Get, class Decode>
Cmd Fetch(const localapi::Client& client, Get get, Decode decode) {
  // Everything is captured by value because the command runs later, when the caller's arguments
  // may be gone. The return type is spelled tui::Msg since the template parameter Msg hides the
  // alias.
  return [client, get, decode]() -> tui::Msg {
    // Cancelled when the dashboard ends, so quitting never waits for an
    // agent that accepted the request but does not answer.
    auto body = (client.*get)(CommandContext());
    if (!body) return tuiMsgErrorFetch{body.error()};
    auto decoded = decode(*body);
    if (!decoded) return tuiMsgErrorFetch{decoded.error()};
    return Msg{std::move(*decoded), Clock::now()};
  };
}

}  // namespace

Cmd fetchInfo(const localapi::Client& client) {
  return Fetch<Info, tuiMsgInfo>(client, &localapi::Client::Info, &decodeInfo);
}

Cmd fetchMetrics(const localapi::Client& client) {
  return Fetch<Metrics, tuiMsgMetrics>(client, &localapi::Client::Metrics, &decodeMetrics);
}

// Sinks drive the list: each gives its own row, then one queue row, then its sources. Queues and
// sources under a name missing from m.Sinks get no row.
std::vector<tableEntity> getEntities(const Metrics& m) {
  std::vector<tableEntity> out;
  // std::map already iterates its keys in ascending byte order.
  for (const auto& [sink, wrapper] : m.Sinks) {
    // The name is escaped for display, while the raw key stays in Sink, so lookups by it still
    // match the maps.
    out.push_back(tableEntity{x::EscapeControls(sink), sink, wrapper});
    auto q = m.Queues.find(sink);
    // A sink without a queue entry still gets a queue row, holding an empty wrapper.
    out.push_back(tableEntity{"queue", sink, q == m.Queues.end() ? QueueWrapper{} : q->second});
    if (auto s = m.Sources.find(sink); s != m.Sources.end()) {
      for (const auto& [name, source] : s->second) out.push_back(tableEntity{x::EscapeControls(name), sink, source});
    }
  }
  return out;
}

std::pair<int, int> countSinksAndSources(const Metrics& m) {
  std::size_t sources = 0;
  for (const auto& [sink, inner] : m.Sources) sources += inner.size();
  return {static_cast<int>(m.Sinks.size()), static_cast<int>(sources)};
}

}  // namespace pivra::tui
