#include "localapi/server.h"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <limits>
#include <list>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "localapi/fd_stream.h"
#include "machineid/machineid.h"
#include "metrics/json.h"
#include "pivralog/filter.h"
#include "pivralog/setup.h"
#include "rt/tasks.h"
#include "version/version.h"
#include "x/gofmt.h"
#include "x/json.h"
#include "x/syserr.h"

namespace pivra::localapi {

namespace http = boost::beast::http;
using detail::Clock;
using detail::FdStream;
using detail::StopSignal;
using x::UniqueFd;
using detail::WaitEnd;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

namespace {

constexpr auto kReadHeaderTimeout = std::chrono::seconds(10);
constexpr int64_t kDefaultPollMillis = 1000;
constexpr nanoseconds kMinPollPeriod = milliseconds(100);
// Request bodies mean nothing here; they are read and dropped up to this.
constexpr uint64_t kMaxRequestBody = 1 << 20;

using Request = http::request<http::string_body>;

// ---- Query strings: pairs split at '&', '+' and %XX decoded

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX and '+' decoded; nullopt for a malformed escape.
std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The first value of `key` in the query; pairs that do not decode (or hold
// a ';') are skipped, as the standard parser skips them.
std::optional<std::string> QueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    auto k = QueryUnescape(pair.substr(0, eq));
    auto v = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!k || !v) continue;
    if (*k == key) return v;
  }
  return std::nullopt;
}

// strconv.ParseInt(s, 10, 64) with its error texts.
std::expected<int64_t, Error> ParseInt64(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  auto fail = [&](const char* why) {
    return std::unexpected(Errorf("strconv.ParseInt: parsing {}: {}", x::Quote(s), why));
  };
  if (digits.empty()) return fail("invalid syntax");
  uint64_t v = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid syntax");
    if (v > (std::numeric_limits<uint64_t>::max() - 9) / 10) overflow = true;
    if (!overflow) v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (overflow || v > limit) return fail("value out of range");
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

// ---- Answers

template <class Body>
void SetCommon(http::response<Body>& res, const Request& req) {
  res.version(req.version());
  res.keep_alive(req.keep_alive());
}

bool WriteResponse(FdStream& s, const Request& req, http::status status, std::string_view contentType,
                   std::string body) {
  http::response<http::string_body> res;
  res.result(status);
  SetCommon(res, req);
  res.set(http::field::content_type, contentType);
  if (status != http::status::ok) res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::move(body);
  res.prepare_payload();
  boost::system::error_code ec;
  http::write(s, res, ec);
  return !ec;
}

bool WriteError(FdStream& s, const Request& req, http::status status, const std::string& text) {
  return WriteResponse(s, req, status, "text/plain; charset=utf-8", text + "\n");
}

bool ServeInfo(FdStream& s, const Request& req) {
  std::string body;
  x::JSONWriter(body).BeginObject().Key("version").String(version::BuildVersion).Key("machine_id")
      .String(machineid::Get()).EndObject();
  return WriteResponse(s, req, http::status::ok, "application/json", std::move(body));
}

bool ServeMetrics(FdStream& s, const Request& req, const ServerOptions& opts) {
  auto [body, err] = opts.registry ? metrics::MetricsJSON(*opts.registry) : std::pair<std::string, Error>{"{}", {}};
  if (err) return WriteError(s, req, http::status::internal_server_error, err.Message());
  return WriteResponse(s, req, http::status::ok, "application/json", std::move(body));
}

// The body of a /logs answer: chunks over HTTP/1.1, the bare bytes up to the
// closing of the connection over HTTP/1.0.
class LogBody {
 public:
  LogBody(FdStream& s, bool chunked) : s_(s), chunked_(chunked) {}
  bool Write(std::string_view bytes) {
    if (bytes.empty()) return true;
    boost::system::error_code ec;
    if (chunked_) {
      boost::asio::write(s_, http::make_chunk(boost::asio::buffer(bytes.data(), bytes.size())), ec);
    } else {
      boost::asio::write(s_, boost::asio::buffer(bytes.data(), bytes.size()), ec);
    }
    return !ec;
  }
  bool End() {
    if (!chunked_) return false;  // the end of the body is the end of the connection
    boost::system::error_code ec;
    boost::asio::write(s_, http::make_chunk_last(), ec);
    return !ec;
  }

 private:
  FdStream& s_;
  const bool chunked_;
};

// One pass over the ring: every record the filter accepts, one buffer-full
// at a time. False when the client is gone or the ring failed (the answer
// is over).
bool LogsPass(pivralog::RingReader& reader, const pivralog::FilterFunc& filter, std::vector<char>& buf,
              size_t ringSize, LogBody& body) {
  for (;;) {
    size_t used = 0;
    bool full = false;
    Error readErr;
    reader.LockForRead([&](pivralog::RingReader::Reader& r) {
      for (;;) {
        auto n = r.Read(std::span<char>(buf.data() + used, buf.size() - used));
        if (!n) {
          if (n.error() == pivralog::ErrShortBuffer) {
            full = true;
          } else if (n.error() != pivralog::ErrEndOfData) {
            readErr = n.error();
          }
          return;
        }
        if (filter(std::string_view(buf.data() + used, *n))) used += *n;
      }
    });
    if (!body.Write(std::string_view(buf.data(), used))) return false;
    if (readErr) {
      body.Write(readErr.Message() + "\n");
      return false;
    }
    if (full && used == 0) {
      // A record longer than the buffer: the next try reads it whole. Every
      // record is shorter than its ring, so the growth ends.
      const size_t grown = std::min(buf.size() * 2, ringSize);
      if (grown == buf.size()) return false;
      buf.resize(grown);
      continue;
    }
    if (buf.size() != kLogsBufferSize) {
      buf.resize(kLogsBufferSize);
      buf.shrink_to_fit();
    }
    if (!full) return true;
  }
}

bool ServeLogs(FdStream& s, const Request& req, const ServerOptions& opts) {
  const std::string_view target(req.target().data(), req.target().size());
  const size_t q = target.find('?');
  const std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);

  pivralog::FilterFunc filter = [](std::string_view) { return true; };
  if (auto text = QueryValue(query, "filter")) {
    auto f = pivralog::FilterFromJSON(*text);
    if (!f) return WriteError(s, req, http::status::bad_request, "could not parse filter: " + f.error().Message());
    filter = std::move(*f);
  }
  int64_t pollMillis = kDefaultPollMillis;
  if (auto text = QueryValue(query, "poll")) {
    auto p = ParseInt64(*text);
    if (!p) return WriteError(s, req, http::status::bad_request, "could not parse poll: " + p.error().Message());
    pollMillis = *p;
  }
  // Periods too long for nanoseconds are capped there.
  constexpr int64_t kMaxMillis = std::numeric_limits<int64_t>::max() / 1000000;
  const Clock::duration period = std::chrono::duration_cast<Clock::duration>(
      pollMillis > kMaxMillis ? nanoseconds::max() : std::max<nanoseconds>(milliseconds(pollMillis), kMinPollPeriod));

  pivralog::RingReader reader = opts.newRingReader ? opts.newRingReader() : pivralog::NewLogRingReader();
  const size_t ringSize = pivralog::Ring::kSize;

  const bool chunked = req.version() >= 11;
  http::response<http::empty_body> res;
  res.result(http::status::ok);
  SetCommon(res, req);
  res.set(http::field::content_type, "application/json");
  res.chunked(chunked);
  if (!chunked) res.keep_alive(false);
  http::response_serializer<http::empty_body> sr(res);
  boost::system::error_code ec;
  http::write_header(s, sr, ec);
  if (ec) return false;

  LogBody body(s, chunked);
  std::vector<char> buf(kLogsBufferSize);
  const bool single = pollMillis <= 0;
  Clock::time_point next = Clock::now();
  for (;;) {
    if (!LogsPass(reader, filter, buf, ringSize, body)) return false;
    if (single) break;
    // The next tick of the period; ticks missed during a long pass are not
    // made up for.
    const Clock::time_point now = Clock::now();
    next = Clock::time_point::max() - next < period ? Clock::time_point::max() : next + period;
    if (next < now) next = now;
    const std::optional<Clock::duration> wait =
        next == Clock::time_point::max() ? std::nullopt : std::optional(next - now);
    if (s.WaitPeerGone(wait) != WaitEnd::Elapsed) return false;
  }
  return body.End() && req.keep_alive();
}

// Serves the requests of one connection until it closes, fails or the
// server stops.
void ServeConn(int fd, const StopSignal& stop, const ServerOptions& opts) {
  FdStream s(fd, stop);
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxRequestBody);
    boost::system::error_code ec;
    s.SetDeadline(Clock::now() + kReadHeaderTimeout);
    http::read_header(s, buffer, parser, ec);
    if (ec) return;
    s.SetDeadline(std::nullopt);
    if (!parser.is_done()) http::read(s, buffer, parser, ec);
    if (ec) return;
    const Request& req = parser.get();
    const std::string_view target(req.target().data(), req.target().size());
    const std::string_view path = target.substr(0, target.find('?'));
    bool keep;
    if (path == "/info") {
      keep = ServeInfo(s, req);
    } else if (path == "/metrics") {
      keep = ServeMetrics(s, req, opts);
    } else if (path == "/logs") {
      keep = ServeLogs(s, req, opts);
    } else {
      keep = WriteError(s, req, http::status::not_found, "404 page not found");
    }
    if (!keep || !req.keep_alive()) return;
  }
}

struct Conn {
  std::atomic<bool> done{false};
  std::thread thread;
};

}  // namespace

Error Serve(const rt::Context& ctx, const Listener& listener, const ServerOptions& opts) {
  StopSignal stop;
  // The watcher: the end of the run context closes everything at once.
  rt::AfterDoneHandle watch = rt::AfterDone(ctx, [&stop] { stop.Signal(); });
  std::list<Conn> conns;
  auto reap = [&conns](bool all) {
    for (auto it = conns.begin(); it != conns.end();) {
      if (!all && !it->done.load(std::memory_order_acquire)) {
        ++it;
        continue;
      }
      it->thread.join();
      it = conns.erase(it);
    }
  };

  Error err;
  auto backoff = milliseconds(0);
  while (!stop.Signalled()) {
    pollfd p[2] = {{listener.fd(), POLLIN, 0}, {stop.fd(), POLLIN, 0}};
    {
      rt::WaitPoint wp("status API accept");
      if (::poll(p, 2, backoff.count() > 0 ? static_cast<int>(backoff.count()) : -1) < 0 && errno != EINTR) {
        err = Error::New("poll: " + ErrnoText(errno));
        break;
      }
    }
    if (p[1].revents != 0) break;
    if (p[0].revents == 0) continue;
    UniqueFd fd(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd.valid()) {
      const int e = errno;
      if (e == EINTR || e == EAGAIN || e == ECONNABORTED || e == EPROTO) continue;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // Out of descriptors or memory for now: wait a little longer each
        // time (the listener stays readable), as connections end.
        backoff = std::min(backoff.count() == 0 ? milliseconds(5) : backoff * 2, milliseconds(1000));
        opts.log.Error().Str("error", "accept: " + ErrnoText(e)).Msg("Could not accept status API connection");
        reap(false);
        continue;
      }
      err = Error::New("accept: " + ErrnoText(e));
      break;
    }
    backoff = milliseconds(0);
    reap(false);
    Conn& c = conns.emplace_back();
    c.thread = std::thread([&c, &stop, &opts, fd = std::move(fd)]() mutable {
      rt::TaskScope scope("status API connection");
      ServeConn(fd.get(), stop, opts);
      fd.reset();
      c.done.store(true, std::memory_order_release);
    });
  }
  stop.Signal();
  reap(true);
  watch.Stop();
  return err;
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
