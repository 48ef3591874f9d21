#include "localapi/server.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <list>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "localapi/discard_body.h"
#include "localapi/request_target.h"
#include "localapi/write_progress.h"
#include "machineid/machineid.h"
#include "metrics/json.h"
#include "pivralog/filter.h"
#include "pivralog/setup.h"
#include "rt/limits.h"
#include "rt/tasks.h"
#include "version/version.h"
#include "x/json.h"
#include "x/syserr.h"
#include "x/unique_fd.h"

namespace pivra::localapi {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::awaitable;
using Clock = std::chrono::steady_clock;
using x::UniqueFd;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
using Socket = asio::generic::stream_protocol::socket;
using Acceptor = asio::basic_socket_acceptor<asio::generic::stream_protocol>;

// A request's line and headers must arrive within this, its body within
// the next.
constexpr auto kReadHeaderTimeout = std::chrono::seconds(10);
constexpr auto kReadBodyTimeout = std::chrono::seconds(10);
// The request line and headers together; more is answered 431. It also
// bounds the read buffer, and so a chunk-size line with its extensions and
// a chunked body's trailer part, which are held whole until they end: more
// is answered 400.
constexpr uint32_t kMaxHeader = 8192;
// An answer (a follower's stream included) that has bytes to write, and
// none of whose bytes left the server for this long, is ended: a client
// that reads nothing does not keep its place.
constexpr auto kWriteTimeout = std::chrono::seconds(10);
// How often a connection with bytes to write is looked at for bytes that
// left meanwhile.
constexpr auto kProgressLook = std::chrono::seconds(1);
// Only a connection that has been waiting for (or reading) its request, or
// whose write has made no progress, this long may be closed to make room
// for a new client.
constexpr auto kStalledAfter = std::chrono::seconds(1);
// At the cap, with no stalled connection to close, a one-shot /logs answer
// held this long gives way to a waiting client: a crowd of slow but steady
// readers would otherwise keep short requests out for minutes.
constexpr auto kLongAnswerAfter = std::chrono::seconds(2);
// The send buffer of a TCP connection.
constexpr int kTCPSendBuffer = 256 << 10;
// After a refusal that leaves the request's body unread, what the client
// still sends is read and dropped for at most this long and this much.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr size_t kLingerBytes = 1 << 20;
// A failing accept is logged at most this often, with the failures since.
constexpr auto kAcceptLogEvery = std::chrono::seconds(10);
constexpr auto kMaxAcceptBackoff = milliseconds(1000);
constexpr int64_t kDefaultPollMillis = 1000;
constexpr nanoseconds kMinPollPeriod = milliseconds(100);
// A /logs pass filters for at most this long before it lets the loop's
// other work run: a costly filter over a full ring takes seconds, and the
// loop is every connection's.
constexpr auto kPassSlice = milliseconds(2);
// Request bodies mean nothing here; they are read and dropped up to this,
// a longer one is answered 413.
constexpr uint64_t kMaxRequestBody = 1 << 20;

using Request = http::request<DiscardBody>;
using RequestParser = http::request_parser<DiscardBody>;

// ---- Connections

// One accepted connection. Everything here runs on the server's one loop.
struct Conn : std::enable_shared_from_this<Conn> {
  explicit Conn(Socket s) : sock(std::move(s)), deadline(sock.get_executor()), tick(sock.get_executor()) {}

  // Closes the socket (its pending operations end with an error) and stops
  // the timers.
  void Close() {
    if (closed) return;
    closed = true;
    if (resetOnClose) {
      // A body that ends at the close: cut short, it must not look whole.
      const linger reset{1, 0};
      ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    boost::system::error_code ignored;
    sock.close(ignored);
    deadline.cancel();
    tick.cancel();
  }

  Socket sock;
  asio::steady_timer deadline;  // of the request being read, or of the write
  asio::steady_timer tick;      // of a /logs follower
  bool reading = true;          // waiting for or reading a request
  // Since when it has been reading: its accept, or the end of its last
  // answer for a connection kept alive.
  Clock::time_point readingSince = Clock::now();
  bool writing = false;  // has bytes of an answer to write
  // While writing: since the write's start, or the last time some bytes
  // went into the socket or left it for the client.
  WriteProgress progress;
  // The start of a one-shot /logs answer under way: at the cap the one
  // held longest gives way to a waiting client after kLongAnswerAfter.
  std::optional<Clock::time_point> longSince;
  // Set while a body whose end is the connection's close is cut short if
  // the connection closes.
  bool resetOnClose = false;
  bool closed = false;
  bool peerGone = false;  // a follower's client has gone
  // A chunked follower waiting for its next pass: its answer may end here.
  bool parked = false;
  bool listed = false;    // counted in State::conns
  std::list<std::shared_ptr<Conn>>::iterator pos;
  std::array<char, 512> discard{};  // what a follower's client sends meanwhile
};

// A /logs filter build waiting for room in the budget (WaitForFilterRoom).
struct FilterWaiter {
  asio::steady_timer wake;
  bool follower;
};

struct State {
  State(asio::io_context& ioc, const ServerOptions& opts)
      : ioc(ioc), opts(opts), roomWake(ioc), pause(ioc), acceptor(ioc) {}

  asio::io_context& ioc;
  const ServerOptions& opts;
  std::list<std::shared_ptr<Conn>> conns;  // open connections, oldest first
  // The accept loop's wait at the cap: until the longest stalled connection
  // may be closed, or cancelled when a connection ends. With no deadline
  // (none reading or writing) a connection that starts either cancels it.
  asio::steady_timer roomWake;
  asio::steady_timer pause;                // the accept back-off
  Acceptor acceptor;
  uint64_t followers = 0;  // /logs answers that follow the log
  // At the cap with a client waiting in the backlog: the next answer that
  // would keep its connection alive closes it instead (CloseIfOthersWait).
  bool othersWait = false;
  size_t filterMemory = 0;  // reserved for the patterns of /logs filters
  size_t followerFilterMemory = 0;  // the part of it that followers hold
  // Builds waiting for room in the filter budget, in their order of arrival.
  std::list<FilterWaiter*> filterWaiters;
  bool stopping = false;
  Error err;
};

// A follower between passes has sent whole records: its answer ends
// properly, so its client knows it missed nothing. The last chunk goes into
// the socket's buffer, or not at all.
void SendLastChunk(Conn& c) {
  static constexpr std::string_view kLastChunk = "0\r\n\r\n";
  (void)::send(c.sock.native_handle(), kLastChunk.data(), kLastChunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

// Closes the listener's waits and every connection.
void StopAll(State& s) {
  s.stopping = true;
  boost::system::error_code ignored;
  s.acceptor.cancel(ignored);
  s.roomWake.cancel();
  s.pause.cancel();
  for (FilterWaiter* w : s.filterWaiters) w->wake.cancel();
  for (auto& c : s.conns) {
    if (c->parked) SendLastChunk(*c);
    c->Close();
  }
}

// Closes the connection and stops counting it; the accept loop may go on.
void Forget(State& s, Conn& c) {
  c.Close();
  if (!c.listed) return;
  c.listed = false;
  s.conns.erase(c.pos);
  s.roomWake.cancel();
}

// A kept-alive connection that keeps asking is never stalled, so at the
// cap it would never make room: while a client waits, the next answer that
// would keep its connection alive says "Connection: close" and ends it
// instead. One connection per wait; the accept loop says again when more
// wait.
template <class Message>
void CloseIfOthersWait(State& s, Message& m) {
  if (!m.keep_alive() || !s.othersWait) return;
  s.othersWait = false;
  m.keep_alive(false);
}

// Closes the connection unless its request is read by the time d passes.
void ArmDeadline(const std::shared_ptr<Conn>& c, Clock::duration d) {
  c->deadline.expires_after(d);
  c->deadline.async_wait([weak = std::weak_ptr<Conn>(c)](boost::system::error_code ec) {
    if (ec) return;
    if (auto c = weak.lock()) c->Close();
  });
}

void NoteWritten(Conn& c) { c.progress.Wrote(c.sock.native_handle(), Clock::now()); }

// A write waits until the socket shows writable, which a Unix socket does
// only once its queue is down to a quarter of its buffer: a client reading
// slowly but steadily takes seconds to get there. So progress is also any
// bytes that left the socket since the last look.
void LookForProgress(Conn& c) {
  if (!c.writing || c.closed) return;
  c.progress.Look(c.sock.native_handle(), Clock::now());
}

// Since when the connection has been waiting on its client: reading its
// request, or with an answer to write of which no byte has left since.
// nullopt while it waits on nothing of the client's (a follower between
// passes).
std::optional<Clock::time_point> StalledSince(Conn& c) {
  LookForProgress(c);
  if (c.writing) return c.progress.At();
  if (c.reading) return c.readingSince;
  return std::nullopt;
}

// Room for one more connection: at the cap the connection that has been
// stalled longest (reading its request, or writing with no progress) is
// closed, once that is kStalledAfter; failing that, the one-shot /logs
// answer held longest, once that is kLongAnswerAfter, however its client
// reads. A connection just accepted has its request on the way, so a burst
// of well-behaved clients waits in the backlog instead of closing one
// another; and as each place turns over at most once per kStalledAfter,
// stalled clients are closed a cap's worth at a time at most. Followers are
// held to half the cap instead. nullopt when there is room now; else when
// to look again (max: only once a connection ends or starts reading or
// writing).
std::optional<Clock::time_point> MakeRoom(State& s) {
  const uint64_t cap = rt::CurrentDescriptorBudget().statusAPI;
  if (s.conns.size() < cap) return std::nullopt;
  std::shared_ptr<Conn> stalled, held;
  Clock::time_point stalledDue = Clock::time_point::max(), heldDue = Clock::time_point::max();
  for (auto& c : s.conns) {
    if (const auto since = StalledSince(*c); since && *since + kStalledAfter < stalledDue) {
      stalled = c;
      stalledDue = *since + kStalledAfter;
    }
    if (c->longSince && *c->longSince + kLongAnswerAfter < heldDue) {
      held = c;
      heldDue = *c->longSince + kLongAnswerAfter;
    }
  }
  const Clock::time_point now = Clock::now();
  if (stalled && stalledDue <= now) {
    Forget(s, *stalled);
  } else if (held && heldDue <= now) {
    Forget(s, *held);
  } else {
    return std::min(stalledDue, heldDue);
  }
  return std::nullopt;
}

// Closes the connection once its write has made no progress for
// kWriteTimeout, looking for progress every kProgressLook meanwhile.
void ArmWriteDeadline(const std::shared_ptr<Conn>& c) {
  c->deadline.expires_at(std::min(c->progress.At() + kWriteTimeout, Clock::now() + kProgressLook));
  c->deadline.async_wait([weak = std::weak_ptr<Conn>(c)](boost::system::error_code ec) {
    if (ec) return;
    auto c = weak.lock();
    if (!c || !c->writing) return;
    LookForProgress(*c);
    if (Clock::now() < c->progress.At() + kWriteTimeout) {
      ArmWriteDeadline(c);
      return;
    }
    c->Close();
  });
}

// The connection counts as writing while this lives: its write deadline
// runs, and at the cap it may make room once stalled.
class WriteScope {
 public:
  WriteScope(State& s, Conn& c) : c_(c) {
    c.writing = true;
    NoteWritten(c);
    ArmWriteDeadline(c.shared_from_this());
    if (s.roomWake.expiry() == Clock::time_point::max()) s.roomWake.cancel();
  }
  ~WriteScope() {
    c_.writing = false;
    c_.deadline.cancel();
  }
  WriteScope(const WriteScope&) = delete;
  WriteScope& operator=(const WriteScope&) = delete;

 private:
  Conn& c_;
};

// Writes all of `buffers` a piece at a time, noting each step of progress.
// False when the write failed or the connection was closed.
template <class Buffers>
awaitable<bool> WriteAll(State& s, Conn& c, const Buffers& buffers) {
  WriteScope scope(s, c);
  auto [ec, n] = co_await asio::async_write(
      c.sock, buffers,
      [&c](const boost::system::error_code& ec, size_t) -> size_t {
        if (ec) return 0;
        NoteWritten(c);
        return kWritePiece;
      },
      kAwait);
  co_return !ec;
}

// Writes the message, or only its header block, noting each step of
// progress. False when the write failed or the connection was closed.
template <class Body>
awaitable<bool> WriteMessage(State& s, Conn& c, http::response_serializer<Body>& sr, bool headerOnly) {
  WriteScope scope(s, c);
  if (headerOnly) sr.split(true);
  sr.limit(kWritePiece);
  while (headerOnly ? !sr.is_header_done() : !sr.is_done()) {
    auto [ec, n] = co_await http::async_write_some(c.sock, sr, kAwait);
    if (ec) co_return false;
    NoteWritten(c);
  }
  co_return true;
}

// ---- Answers

using Response = http::response<http::string_body>;

Response Answer(const Request& req, http::status status, std::string_view contentType, std::string body) {
  Response res;
  res.result(status);
  res.version(req.version());
  res.keep_alive(req.keep_alive());
  res.set(http::field::content_type, contentType);
  if (status != http::status::ok) res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

Response ErrorAnswer(const Request& req, http::status status, const std::string& text) {
  return Answer(req, status, "text/plain; charset=utf-8", text + "\n");
}

Response InfoAnswer(const Request& req) {
  std::string body;
  x::JSONWriter(body).BeginObject().Key("version").String(version::ShownVersion()).Key("machine_id")
      .String(machineid::Get()).EndObject();
  return Answer(req, http::status::ok, "application/json", std::move(body));
}

Response MetricsAnswer(const Request& req, const ServerOptions& opts) {
  auto [body, err] = opts.registry ? metrics::MetricsJSON(*opts.registry) : std::pair<std::string, Error>{"{}", {}};
  if (err) return ErrorAnswer(req, http::status::internal_server_error, err.Message());
  return Answer(req, http::status::ok, "application/json", std::move(body));
}

// The status and its reason as text.
Response Refusal(const Request& req, http::status status) {
  const auto reason = http::obsolete_reason(status);
  return ErrorAnswer(req, status, std::to_string(static_cast<int>(status)) + " " + std::string(reason));
}

// An answer that ends the connection.
Response Refusal(http::status status) {
  Request req;
  req.version(11);
  req.keep_alive(false);
  return Refusal(req, status);
}

// Every path answers these methods (and any other like GET).
Response OptionsAnswer(const Request& req) {
  Response res;
  res.result(http::status::no_content);
  res.version(req.version());
  res.keep_alive(req.keep_alive());
  res.set(http::field::allow, "GET, HEAD, POST, OPTIONS");
  res.prepare_payload();
  return res;
}

// The answer to any request but a /logs one.
Response OneShotAnswer(const Request& req, const std::optional<Target>& target, const ServerOptions& opts) {
  if (!target) return Refusal(req, http::status::bad_request);
  const std::string& path = target->path;
  const bool known = path == "/info" || path == "/metrics" || path == "/logs";
  if (req.method() == http::verb::options && (known || path == "*")) return OptionsAnswer(req);
  if (path == "/info") return InfoAnswer(req);
  if (path == "/metrics") return MetricsAnswer(req, opts);
  return ErrorAnswer(req, http::status::not_found, "404 page not found");
}

// The answer to a request that could not be read, if it gets one: 431 for
// a request line or header block over the header limit, 413 for a body
// over kMaxRequestBody, 400 for anything else that does not parse. A
// connection that closed or timed out gets none.
std::optional<Response> Refusal(const boost::system::error_code& ec) {
  if (ec.category() != http::make_error_code(http::error::end_of_stream).category()) return std::nullopt;
  if (ec == http::error::header_limit) return Refusal(http::status::request_header_fields_too_large);
  if (ec == http::error::body_limit) return Refusal(http::status::payload_too_large);
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return std::nullopt;
  // A chunk-size line or trailer part that outgrew the read buffer is among
  // these.
  return Refusal(http::status::bad_request);
}

// True when the request's body has no end both sides agree on: a
// Transfer-Encoding in HTTP/1.0, one whose last coding is not chunked, or
// one beside a Content-Length. The parser would take such a body as empty
// (or as chunked), and the rest as the next request.
bool UnframedBody(const RequestParser& parser) {
  const Request& req = parser.get();
  if (req.find(http::field::transfer_encoding) == req.end()) return false;
  return req.version() < 11 || !parser.chunked() || req.find(http::field::content_length) != req.end();
}

// True when an HTTP/1.1 client waits for 100 Continue before it sends the
// body. (A request refused by its header alone gets its final answer
// instead, before this is asked.)
bool ExpectsContinue(const Request& req) {
  const auto it = req.find(http::field::expect);
  return req.version() >= 11 && it != req.end() && boost::beast::iequals(it->value(), "100-continue");
}

// Writes the answer; to a HEAD request only its header block, which still
// gives the length the GET answer's body has. False when the write failed.
awaitable<bool> WriteAnswer(State& s, Conn& c, Response& res, bool head) {
  http::response_serializer<http::string_body> sr(res);
  co_return co_await WriteMessage(s, c, sr, head);
}

awaitable<bool> WriteBody(State& s, Conn& c, bool chunked, std::string_view bytes) {
  if (bytes.empty()) co_return true;
  const auto b = asio::buffer(bytes.data(), bytes.size());
  if (chunked) co_return co_await WriteAll(s, c, http::make_chunk(b));
  co_return co_await WriteAll(s, c, b);
}

// After a refusal that leaves the request's body unread. Closing at once
// would drop what the client is still sending: its next write would fail,
// or the kernel reset the connection, before it read the answer. So the
// sending side is shut and what comes is read and dropped, for a short
// while and up to a bound, before the connection is closed.
awaitable<void> Linger(Conn& c) {
  boost::system::error_code ec;
  c.sock.shutdown(Socket::shutdown_send, ec);
  if (ec) co_return;
  ArmDeadline(c.shared_from_this(), kLingerTime);
  std::array<char, 16384> drop;
  for (size_t dropped = 0; dropped < kLingerBytes && !c.closed;) {
    auto [rec, n] = co_await c.sock.async_read_some(asio::buffer(drop), kAwait);
    if (rec) break;
    dropped += n;
  }
}

// True when the socket has hung up or failed: its client has really gone.
// A client that only shut its sending side still reads.
bool HungUp(Conn& c) {
  pollfd p{c.sock.native_handle(), 0, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

// True when the connection's client has gone, the connection was closed or
// the server stops.
bool ClientGone(const State& s, Conn& c) { return c.closed || c.peerGone || s.stopping || HungUp(c); }

// Lets the loop's other work run before the pass goes on. False when the
// client has gone meanwhile: the pass is not worth going on with.
awaitable<bool> GiveTurn(State& s, Conn& c) {
  co_await asio::post(c.sock.get_executor(), asio::use_awaitable);
  co_return !ClientGone(s, c);
}

// One pass over the ring: every record the filter accepts, one buffer-full
// at a time, copied out under the ring's lock and filtered after it, a
// slice of the loop at a time. False when the client is gone or the ring
// failed (the answer is over).
awaitable<bool> LogsPass(pivralog::RingReader& reader, const pivralog::FilterFunc& filter, std::vector<char>& buf,
                         size_t ringSize, State& s, Conn& c, bool chunked) {
  Clock::time_point sliceStart = Clock::now();
  std::vector<size_t> lengths;
  for (;;) {
    size_t filled = 0;
    bool full = false;
    Error readErr;
    lengths.clear();
    reader.LockForRead([&](pivralog::RingReader::Reader& r) {
      for (;;) {
        auto n = r.Read(std::span<char>(buf.data() + filled, buf.size() - filled));
        if (!n) {
          if (n.error() == pivralog::ErrShortBuffer) {
            full = true;
          } else if (n.error() != pivralog::ErrEndOfData) {
            readErr = n.error();
          }
          return;
        }
        lengths.push_back(*n);
        filled += *n;
      }
    });
    // The accepted records are moved to the front.
    size_t used = 0, at = 0;
    for (const size_t n : lengths) {
      if (filter(std::string_view(buf.data() + at, n))) {
        std::memmove(buf.data() + used, buf.data() + at, n);
        used += n;
      }
      at += n;
      if (Clock::now() - sliceStart >= kPassSlice) {
        if (!co_await GiveTurn(s, c)) co_return false;
        sliceStart = Clock::now();
      }
    }
    if (!co_await WriteBody(s, c, chunked, std::string_view(buf.data(), used))) co_return false;
    if (readErr) {
      const std::string text = readErr.Message() + "\n";
      co_await WriteBody(s, c, chunked, text);
      co_return false;
    }
    if (full && filled == 0) {
      // A record longer than the buffer: the next try reads it whole. Every
      // record is shorter than its ring, so the growth ends.
      const size_t grown = std::min(buf.size() * 2, ringSize);
      if (grown == buf.size()) co_return false;
      buf.resize(grown);
      continue;
    }
    if (buf.size() != kLogsBufferSize) {
      buf.resize(kLogsBufferSize);
      buf.shrink_to_fit();
    }
    if (!full) co_return true;
  }
}

void PeerGone(Conn& c) {
  c.peerGone = true;
  c.tick.cancel();
}

// Reads and drops what a follower's client sends, until the client shuts
// its sending side or has gone (or the connection is closed), which ends
// the follower. Over TCP a client that closed looks, until a write fails,
// like one that only shut its sending side, and a follower with nothing to
// write would wait for ever: so a half-close ends a follower too. Between
// passes it ends with the last chunk, as at the server's stop.
void WatchPeer(const std::shared_ptr<Conn>& c) {
  c->sock.async_read_some(asio::buffer(c->discard), [c](boost::system::error_code ec, size_t) {
    if (!ec) {
      WatchPeer(c);
      return;
    }
    if (ec == asio::error::eof && c->parked && !c->closed) SendLastChunk(*c);
    PeerGone(*c);
  });
}

// No room in the filter budget came within kFilterWait.
const Error ErrFilterBusy = Error::New("server busy: other log filters hold the memory for filters, try again later");

// The budget of the patterns of one request's filter, and of every
// request's at once: what a build may take, in memory and, as compiling
// takes time in step with it, in time.
constexpr size_t kFilterMemory = 8 << 20;
constexpr size_t kAllFiltersMemory = 192 << 20;

// A build waits at most this long for room in the budget of all filters,
// and is then answered 503.
constexpr auto kFilterWait = std::chrono::seconds(10);

// Whether a build may start now: a build takes a whole filter's budget
// until it is done. Followers keep their filters while they follow, so
// theirs may hold only half of what all may hold: the rest stays for
// one-shot answers, which a crowd of followers would otherwise lock out.
bool FilterRoom(const State& s, bool follower) {
  if (kAllFiltersMemory - s.filterMemory < kFilterMemory) return false;
  return !follower || s.followerFilterMemory + kFilterMemory <= kAllFiltersMemory / 2;
}

// Wakes the first waiting build that there is room for.
void WakeFilterWaiter(State& s) {
  for (FilterWaiter* w : s.filterWaiters) {
    if (FilterRoom(s, w->follower)) {
      w->wake.cancel();
      return;
    }
  }
}

// Memory held for the patterns of one answer's filter, counted in
// State::filterMemory until the answer ends.
class FilterReservation {
 public:
  FilterReservation(State& s, bool follower) : s_(s), follower_(follower) {}
  ~FilterReservation() { Set(0); }
  FilterReservation(const FilterReservation&) = delete;
  FilterReservation& operator=(const FilterReservation&) = delete;
  void Set(size_t n) {
    s_.filterMemory = s_.filterMemory - n_ + n;
    if (follower_) s_.followerFilterMemory = s_.followerFilterMemory - n_ + n;
    const bool freed = n < n_;
    n_ = n;
    if (freed) WakeFilterWaiter(s_);
  }
  bool follower() const { return follower_; }

 private:
  State& s_;
  const bool follower_;
  size_t n_ = 0;
};

enum class FilterTurn { kNow, kBusy, kGone };

// Waits until the build may start, behind the builds that came first and
// fit (so builds are served in turn), for kFilterWait at most; kBusy after
// that. A client whose socket hung up meanwhile is seen within a second.
awaitable<FilterTurn> WaitForFilterRoom(State& s, Conn& c, bool follower) {
  FilterWaiter me{asio::steady_timer(c.sock.get_executor()), follower};
  const auto pos = s.filterWaiters.insert(s.filterWaiters.end(), &me);
  struct Leave {
    State& s;
    std::list<FilterWaiter*>::const_iterator pos;
    ~Leave() {
      s.filterWaiters.erase(pos);
      WakeFilterWaiter(s);
    }
  } leave{s, pos};
  const auto until = Clock::now() + kFilterWait;
  for (;;) {
    if (ClientGone(s, c)) co_return FilterTurn::kGone;
    const auto first = std::find_if(s.filterWaiters.begin(), s.filterWaiters.end(),
                                    [&](const FilterWaiter* w) { return FilterRoom(s, w->follower); });
    if (first != s.filterWaiters.end() && *first == &me) co_return FilterTurn::kNow;
    const auto now = Clock::now();
    if (now >= until) co_return FilterTurn::kBusy;
    me.wake.expires_at(std::min(until, now + kProgressLook));
    co_await me.wake.async_wait(kAwait);
  }
}

// Builds the request's filter a pattern at a time, letting the loop's
// other work run between. A build takes a whole filter's budget out of
// what every answer's filters may hold together, waiting its turn for it,
// and keeps what the filter took. nullopt when the client has gone
// meanwhile; a busy answer when the turn did not come in time.
awaitable<std::optional<std::expected<pivralog::FilterFunc, Error>>> BuildFilter(State& s, Conn& c,
                                                                                  std::string_view text,
                                                                                  FilterReservation& held) {
  switch (co_await WaitForFilterRoom(s, c, held.follower())) {
    case FilterTurn::kGone:
      co_return std::nullopt;
    case FilterTurn::kBusy:
      co_return std::unexpected(ErrFilterBusy);
    case FilterTurn::kNow:
      break;
  }
  held.Set(kFilterMemory);
  pivralog::FilterBuild build(text, {.memory = kFilterMemory});
  while (build.Step()) {
    if (!co_await GiveTurn(s, c)) co_return std::nullopt;
  }
  auto f = build.Result();
  held.Set(f ? build.Charged() : 0);
  co_return f;
}

// True when the connection may carry another request.
awaitable<bool> ServeLogs(std::shared_ptr<State> s, std::shared_ptr<Conn> c, const Request& req,
                          std::string_view query) {
  std::optional<Response> refused;
  int64_t pollMillis = kDefaultPollMillis;
  std::optional<Response> badPoll;
  if (auto text = QueryValue(query, "poll")) {
    auto p = ParseInt64(*text);
    if (p) {
      pollMillis = *p;
    } else {
      badPoll = ErrorAnswer(req, http::status::bad_request, "could not parse poll: " + p.error().Message());
    }
  }
  const bool head = req.method() == http::verb::head;
  pivralog::FilterFunc filter = [](std::string_view) { return true; };
  FilterReservation filterMemory(*s, /*follower=*/pollMillis > 0 && !head && !badPoll);
  if (auto text = QueryValue(query, "filter")) {
    auto built = co_await BuildFilter(*s, *c, *text, filterMemory);
    if (!built) co_return false;
    auto& f = *built;
    if (f) {
      filter = std::move(*f);
    } else if (f.error() == ErrFilterBusy) {
      refused = ErrorAnswer(req, http::status::service_unavailable, f.error().Message());
    } else {
      refused = ErrorAnswer(req, http::status::bad_request, "could not parse filter: " + f.error().Message());
    }
  }
  if (!refused) refused = std::move(badPoll);
  if (refused) {
    CloseIfOthersWait(*s, *refused);
    co_return co_await WriteAnswer(*s, *c, *refused, head) && refused->keep_alive();
  }
  // A HEAD answer ends with its headers, whatever the period: there is no
  // body to follow.
  const bool single = pollMillis <= 0 || head;
  // Followers that read give their connection back for a new client only
  // when they leave, so only half the cap may follow: the rest stays for
  // one-shot requests, which a crowd of followers would otherwise lock out.
  if (!single && s->followers >= rt::CurrentDescriptorBudget().statusAPI / 2) {
    Response busy = ErrorAnswer(req, http::status::service_unavailable, "too many log followers");
    busy.keep_alive(false);
    busy.set(http::field::connection, "close");  // said in HTTP/1.0 too
    co_await WriteAnswer(*s, *c, busy, head);
    co_return false;
  }
  struct FollowerSlot {
    uint64_t* count;
    ~FollowerSlot() {
      if (count) (*count)--;
    }
  } slot{single ? nullptr : &s->followers};
  if (!single) s->followers++;
  // Periods too long for nanoseconds are capped there.
  constexpr int64_t kMaxMillis = std::numeric_limits<int64_t>::max() / 1000000;
  const Clock::duration period = std::chrono::duration_cast<Clock::duration>(
      pollMillis > kMaxMillis ? nanoseconds::max() : std::max<nanoseconds>(milliseconds(pollMillis), kMinPollPeriod));

  pivralog::RingReader reader = s->opts.newRingReader ? s->opts.newRingReader() : pivralog::NewLogRingReader();
  // A one-shot answer holds what the ring held at its start: a log that
  // grows faster than its client reads would keep it going for ever.
  if (single) reader.LockForRead([](pivralog::RingReader::Reader& r) { r.EndHere(); });
  const size_t ringSize = pivralog::Ring::kSize;

  const bool chunked = req.version() >= 11;
  http::response<http::empty_body> res;
  res.result(http::status::ok);
  res.version(req.version());
  res.keep_alive(req.keep_alive());
  res.set(http::field::content_type, "application/json");
  res.chunked(chunked);
  if (!chunked) res.keep_alive(false);
  if (single) CloseIfOthersWait(*s, res);
  http::response_serializer<http::empty_body> sr(res);
  if (!co_await WriteMessage(*s, *c, sr, true)) co_return false;
  if (head) co_return res.keep_alive();

  std::vector<char> buf(kLogsBufferSize);
  // A follower is an answer that lasts while its client stays: it ends when
  // the client has gone or the server stops.
  if (!single) WatchPeer(c);
  struct LongScope {
    Conn& c;
    ~LongScope() { c.longSince.reset(); }
  } longScope{*c};
  if (single) c->longSince = Clock::now();
  Clock::time_point next = Clock::now();
  for (;;) {
    // Without chunks the close is the end of the body: a pass cut short
    // ends with a reset instead.
    c->resetOnClose = !chunked;
    if (!co_await LogsPass(reader, filter, buf, ringSize, *s, *c, chunked)) co_return false;
    c->resetOnClose = false;
    if (single) break;
    // The next tick of the period; ticks missed during a long pass are not
    // made up for.
    const Clock::time_point now = Clock::now();
    next = Clock::time_point::max() - next < period ? Clock::time_point::max() : next + period;
    if (next < now) next = now;
    c->tick.expires_at(next);
    c->parked = chunked;
    co_await c->tick.async_wait(kAwait);
    c->parked = false;
    if (c->peerGone || c->closed || s->stopping) co_return false;
  }
  if (!chunked) co_return false;  // the end of the body is the end of the connection
  if (!co_await WriteAll(*s, *c, http::make_chunk_last())) co_return false;
  co_return res.keep_alive();
}

// Serves the requests of one connection until it closes, fails, is closed
// for a newer client or the server stops.
awaitable<void> ServeConn(std::shared_ptr<State> s, std::shared_ptr<Conn> c) {
  boost::beast::flat_buffer buffer(kMaxHeader);
  while (!c->closed && !s->stopping) {
    RequestParser parser;
    parser.header_limit(kMaxHeader);
    parser.body_limit(kMaxRequestBody);
    ArmDeadline(c, kReadHeaderTimeout);
    auto [ec, n] = co_await http::async_read_header(c->sock, buffer, parser, kAwait);
    if (!ec && UnframedBody(parser)) {
      Response refusal = Refusal(http::status::bad_request);
      if (co_await WriteAnswer(*s, *c, refusal, parser.get().method() == http::verb::head)) co_await Linger(*c);
      break;
    }
    if (!ec && !parser.is_done()) {
      if (ExpectsContinue(parser.get())) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        if (!co_await WriteAll(*s, *c, asio::buffer(kContinue.data(), kContinue.size()))) break;
      }
      ArmDeadline(c, kReadBodyTimeout);
      std::tie(ec, n) = co_await http::async_read(c->sock, buffer, parser, kAwait);
    }
    if (ec) {
      if (auto refusal = Refusal(ec); refusal && !c->closed) {
        // The method is known once the request line was read.
        if (co_await WriteAnswer(*s, *c, *refusal, parser.get().method() == http::verb::head)) co_await Linger(*c);
      }
      break;
    }
    c->deadline.cancel();
    c->reading = false;
    const Request& req = parser.get();
    const auto target = ParseTarget(std::string_view(req.target().data(), req.target().size()));
    bool keep;
    if (target && target->path == "/logs" && req.method() != http::verb::options) {
      keep = co_await ServeLogs(s, c, req, target->query);
    } else {
      Response res = OneShotAnswer(req, target, s->opts);
      CloseIfOthersWait(*s, res);
      keep = co_await WriteAnswer(*s, *c, res, req.method() == http::verb::head) && res.keep_alive();
    }
    if (!keep) break;
    // Kept alive: an idle client is as old as the end of its last answer.
    c->readingSince = Clock::now();
    c->reading = true;
    if (s->roomWake.expiry() == Clock::time_point::max()) s->roomWake.cancel();
  }
  Forget(*s, *c);
}

awaitable<void> AcceptLoop(std::shared_ptr<State> s, int listenFd, asio::generic::stream_protocol protocol) {
  std::optional<Clock::time_point> logged;
  int64_t failures = 0;
  auto backoff = milliseconds(0);
  // The last accept took a connection, so the backlog may hold more: they
  // are taken in the same turn of the loop, which busy passes share. (Room
  // is made only for a client that is there.)
  bool more = false;
  while (!s->stopping) {
    pollfd pending{listenFd, POLLIN, 0};
    if (!std::exchange(more, false) || ::poll(&pending, 1, 0) != 1) {
      auto [ec] = co_await s->acceptor.async_wait(Acceptor::wait_read, kAwait);
      if (s->stopping) break;
      if (ec) {
        s->err = Error::New("poll: " + ec.message());
        break;
      }
    }
    const auto wait = MakeRoom(*s);
    s->othersWait = wait.has_value();
    if (wait) {
      s->roomWake.expires_at(*wait);
      co_await s->roomWake.async_wait(kAwait);
      continue;
    }
    UniqueFd fd(::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd.valid()) {
      const int e = errno;
      if (e == EINTR || e == EAGAIN || e == ECONNABORTED || e == EPROTO) continue;
      if (e != EMFILE && e != ENFILE && e != ENOBUFS && e != ENOMEM) {
        s->err = Error::New("accept: " + ErrnoText(e));
        break;
      }
      // Out of descriptors or memory for now: the listener stays readable,
      // so wait for real, a little longer each time, as connections end.
      failures++;
      const auto now = Clock::now();
      if (!logged || now - *logged >= kAcceptLogEvery) {
        s->opts.log.Error()
            .Str("error", "accept: " + ErrnoText(e))
            .Int("count", failures)
            .Msg("Could not accept status API connection");
        logged = now;
        failures = 0;
      }
      backoff = std::min(backoff.count() == 0 ? milliseconds(5) : backoff * 2, kMaxAcceptBackoff);
      s->pause.expires_after(backoff);
      co_await s->pause.async_wait(kAwait);
      continue;
    }
    backoff = milliseconds(0);
    if (protocol.family() != AF_UNIX) {
      // A fixed send buffer: one that grows by itself takes in up to 4 MiB
      // of an answer, after which a slow client's progress would be judged
      // only by what is left.
      const int size = kTCPSendBuffer;
      ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    Socket sock(s->ioc);
    boost::system::error_code ec;
    sock.assign(protocol, fd.get(), ec);
    if (ec) continue;
    fd.release();
    auto c = std::make_shared<Conn>(std::move(sock));
    c->pos = s->conns.insert(s->conns.end(), c);
    c->listed = true;
    asio::co_spawn(s->ioc, ServeConn(s, c), asio::detached);
    more = true;
  }
  // A failure of serving ends every connection too.
  StopAll(*s);
}

}  // namespace

Error Serve(const rt::Context& ctx, const Listener& listener, const ServerOptions& opts) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return Error::New("getsockname: " + ErrnoText(errno));
  }
  const asio::generic::stream_protocol protocol(ss.ss_family, ss.ss_family == AF_UNIX ? 0 : IPPROTO_TCP);

  asio::io_context ioc(1);
  auto s = std::make_shared<State>(ioc, opts);
  boost::system::error_code ec;
  s->acceptor.assign(protocol, listener.fd(), ec);
  if (ec) return Error::New("assign listener: " + ec.message());
  asio::co_spawn(ioc, AcceptLoop(s, listener.fd(), protocol), asio::detached);
  // The watcher: the end of the run context closes everything at once.
  rt::AfterDoneHandle watch = rt::AfterDone(ctx, [&ioc, s] { asio::post(ioc, [s] { StopAll(*s); }); });
  {
    rt::WaitPoint wp("status API");
    ioc.run();
  }
  watch.Stop();
  // The listener stays open: it belongs to the caller.
  s->acceptor.release(ec);
  return s->err;
}

Error RunServer(const rt::Context& ctx, const config::LocalAPI& api, const std::string& dataDirectory,
                std::shared_ptr<metrics::Registry> registry, const pivralog::Logger& log) {
  auto listener = NewListener(api.listener, dataDirectory, log);
  if (!listener) return listener.error();
  if (!listener->has_value()) return {};
  ServerOptions opts;
  opts.registry = std::move(registry);
  opts.log = log;
  return Serve(ctx, **listener, opts);
}

}  // namespace pivra::localapi
