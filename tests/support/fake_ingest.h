// A fake ingest and HEC receiver for tests and end-to-end runs.
//
// An HTTP/1.1 server (keep-alive, chunked bodies, "Expect: 100-continue") on
// a local port that takes what the ingest sink sends: POST bodies on the
// structured ingest path and on the HEC paths, also below a path prefix that
// a proxy in front may add. It refuses what a real endpoint would refuse, in
// this order: 404 for another path, 405 for another method, 413 for a body on
// the wire above `max_body_bytes`, 401 for a wrong token ("Bearer " on the
// structured path, "Splunk " on HEC), 415 for a Content-Encoding other than
// gzip or raw deflate, 400 for X-Padding on an uncompressed body or padding
// other than '0's, for a body that does not decompress exactly, or that is not
// the JSON the path expects; on HEC, as a HEC endpoint does, 400 with its JSON
// answer naming the first object without "event" or with a blank one (empty
// or white space alone), after keeping the events before it. A request that
// passes is answered by the script: the queued answers first, then the
// responder, then 200; a scripted HEC 400 that names an
// "invalid-event-number" keeps the events before it too. A queued answer marked `early` is given as soon as a
// request's headers are in, before any check and without reading its body.
//
// Every request is recorded, refused or not, with its parsed events, before
// its answer goes out; the events of requests answered 200, and those a HEC
// refusal kept, are the accepted ones. Tests wait for them with WaitForEvents/WaitForRequests instead of
// sleeping.
//
// Thread-safety: every method may be called from any thread. Responders and
// the observer run on the server's own thread; they must not call Stop().
// Stop() and the destructor close every connection and join that thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "x/error.h"

namespace pivra::testing {

namespace fake_ingest_internal {
class Server;
}

inline constexpr std::string_view kStructuredIngestPath = "/api/v1/ingest/pivra-unstructured";
inline constexpr std::string_view kHecPath = "/services/collector";
inline constexpr std::string_view kHecEventPath = "/services/collector/event";

using Header = std::pair<std::string, std::string>;

// One event as the receiver understood it.
struct ReceivedEvent {
  std::string message;
  // "type" of the structured group, or "sourcetype" of the HEC object.
  std::optional<std::string> type;
  // In body order. A structured group may repeat a key (shadowed values,
  // newest first); all of them are kept.
  std::vector<Header> fields;
  // HEC only; absent when the object has no such key.
  std::optional<std::string> host, source, index;
};

enum class IngestFormat { kNone, kStructured, kHec };

struct ReceivedRequest {
  size_t connection = 0;  // 1-based, in the order connections were accepted
  std::string method;
  std::string target;  // as sent, with any query
  std::string path;    // target without the query
  std::vector<Header> headers;  // in order, names as sent
  std::string raw_body;         // as on the wire (after any chunked framing)
  std::string body;             // after Content-Encoding
  std::optional<size_t> padding;  // length of the X-Padding value, if sent
  IngestFormat format = IngestFormat::kNone;
  // Of a HEC request refused for an invalid event, only the events before
  // it, which the receiver kept.
  std::vector<ReceivedEvent> events;
  // The index of the event a HEC refusal named.
  std::optional<size_t> invalid_event;
  // Answered early: the body was not read (raw_body holds none of it).
  bool early = false;
  // How many events the body holds: events.size(), or the count alone when
  // the receiver does not parse events (FakeIngestOptions::parse_events).
  size_t event_count = 0;
  std::string rejection;  // why the fake refused it; empty when it was valid
  int status = 0;         // the answer decided; 0 for a silent one
  // The answer went out. A delayed answer goes out only if the client is
  // still connected when the delay ends (one that gave up got nothing).
  bool answered = false;

  // The first value of a header (name compared without letter case).
  std::optional<std::string> HeaderValue(std::string_view name) const;
  // How many times a header was sent.
  size_t HeaderCount(std::string_view name) const;
};

// How to answer a valid request.
struct Answer {
  int status = 200;
  std::string body;             // empty: a short default text
  std::vector<Header> headers;  // added to the response (e.g. Location)
  std::chrono::milliseconds delay{0};  // wait before answering; others are served meanwhile
  bool silent = false;  // never answer: the connection stays open until Stop
  bool hangUp = false;  // never answer: the connection is closed at once
  // Queued only: answered with "Connection: close" as soon as the request's
  // headers are in, its body left unread (the connection is not read again
  // and closes at Stop or when the client closes it).
  bool early = false;
};

// Decides the answer for a valid request; nullopt for the default (200).
using Responder = std::function<std::optional<Answer>(const ReceivedRequest&)>;

struct FakeIngestOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 0;          // 0 picks a free port
  std::string token;          // empty: any Authorization is accepted
  size_t max_body_bytes = 0;  // bodies on the wire above this get 413; 0: no limit
  // Called with every request once its answer is decided.
  std::function<void(const ReceivedRequest&)> observer;
  // False: once the observer has seen a request, its bodies are dropped, and
  // its events too unless it was answered 200, so long runs that refuse
  // large requests for minutes do not pile them up.
  bool keep_bodies = true;
  // False: a HEC body is not parsed; its lines are counted as its events,
  // `events` stays empty, and so does `body` when it was sent uncompressed
  // (`raw_body` holds it). For runs that measure the sender, where parsing
  // every event would make the receiver the slow end.
  bool parse_events = true;
  // Set: every request is answered by this instead of the ingest checks, the
  // queue and the responder, for fakes of other services that reuse this
  // server. It may fill the record (body, padding, rejection) and runs on the
  // server's thread.
  std::function<Answer(ReceivedRequest&)> route;
};

class FakeIngest {
 public:
  static std::expected<std::unique_ptr<FakeIngest>, Error> Start(FakeIngestOptions options = {});
  ~FakeIngest();
  FakeIngest(const FakeIngest&) = delete;
  FakeIngest& operator=(const FakeIngest&) = delete;

  uint16_t Port() const;
  // "http://HOST:PORT", to be joined with the paths above.
  std::string URL() const;

  // The next valid requests get these answers, in order.
  void Enqueue(std::vector<Answer> answers);
  // Consulted for valid requests once the queue is empty.
  void SetResponder(Responder responder);

  std::vector<ReceivedRequest> Requests() const;
  // The events of the requests answered 200 (and `answered`), and those a HEC
  // refusal kept, in arrival order.
  std::vector<ReceivedEvent> Events() const;
  // How many events those requests held (also counted when not parsed).
  size_t AcceptedEvents() const;
  size_t Connections() const;
  // Connections not yet ended: a request that reached the receiver before
  // its client went away is recorded once this drops to 0.
  size_t OpenConnections() const;

  // True once at least n requests (or accepted events) were recorded; false
  // after the timeout.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;
  bool WaitForEvents(size_t n, std::chrono::milliseconds timeout) const;

  // Closes the listener and every connection and joins the server thread.
  // The records stay readable. Idempotent.
  void Stop();

 private:
  explicit FakeIngest(std::unique_ptr<fake_ingest_internal::Server> server);
  std::unique_ptr<fake_ingest_internal::Server> server_;
};

}  // namespace pivra::testing
