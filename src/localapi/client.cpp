#include "localapi/client.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "domain/config/parse.h"
#include "domain/config/yaml/reader.h"
#include "httpclient/status.h"
#include "localapi/fd_stream.h"
#include "localapi/listener.h"
#include "x/gofmt.h"
#include "x/syserr.h"

namespace pivra::localapi {

namespace http = boost::beast::http;
using detail::FdStream;
using detail::StopSignal;
using detail::WaitReady;
using x::UniqueFd;

namespace {

// The host of every request: never resolved, the dialer picks the socket.
constexpr const char* kHost = "local-api";
// Longest /info or /metrics answer read.
constexpr uint64_t kMaxAnswer = uint64_t{64} << 20;
// Longest /logs line: the log ring holds no longer record.
constexpr size_t kMaxLogLine = size_t{4} << 20;
constexpr size_t kLogsReadSize = 65536;

// The error of a wait that ctx ended: the context's own.
Error ContextOr(const rt::Context& ctx, Error err) { return ctx.Done() ? ctx.Err() : err; }

// "could not send request: Get "URL": <cause>", still wrapping the cause.
Error RequestError(std::string_view target, const Error& cause) {
  const std::string url = std::string("http://") + kHost + std::string(target);
  return Wrap(WrapWithMessage(cause, fmt::format("Get {}: {}", x::Quote(url), cause.Message())),
              "could not send request");
}

// Waits until a non-blocking connect on fd has finished or ctx ended.
Error WaitConnected(const rt::Context& ctx, int fd) {
  StopSignal stop;
  rt::AfterDoneHandle h = rt::AfterDone(ctx, [&stop] { stop.Signal(); });
  const boost::system::error_code ec = WaitReady(fd, POLLOUT, stop, std::nullopt);
  h.Stop();
  if (ec == boost::asio::error::operation_aborted) return ctx.Err();
  if (ec) return Error::New(ErrnoText(ec.value()));
  int soErr = 0;
  socklen_t len = sizeof soErr;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) return Error::New(ErrnoText(errno));
  if (soErr != 0) return Error::New(ErrnoText(soErr));
  return {};
}

// Connects fd to addr; "connect: <reason>" on failure.
Error Connect(const rt::Context& ctx, int fd, const sockaddr* addr, socklen_t len) {
  if (::connect(fd, addr, len) == 0) return {};
  if (errno != EINPROGRESS) return Error::New("connect: " + ErrnoText(errno));
  if (Error e = WaitConnected(ctx, fd)) return ctx.Done() ? e : Error::New("connect: " + e.Message());
  return {};
}

// A full listen backlog refuses a non-blocking Unix connect at once with
// EAGAIN (where TCP would retransmit its SYN): the agent is busy, not gone.
// Try again after a pause, 10 ms doubling up to 200 ms, until ctx ends (the
// request's time-out). Anything else fails at once; a Unix connect never
// answers EINPROGRESS.
constexpr rt::Duration kFullBacklogFirstPause = std::chrono::milliseconds(10);
constexpr rt::Duration kFullBacklogMaxPause = std::chrono::milliseconds(200);

Error ConnectUnix(const rt::Context& ctx, int fd, const sockaddr_un& addr) {
  rt::Duration pause = kFullBacklogFirstPause;
  while (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EAGAIN) return Error::New("connect: " + ErrnoText(errno));
    if (Error e = rt::SleepFor(ctx, pause)) return e;
    pause = std::min(pause * 2, kFullBacklogMaxPause);
  }
  return {};
}

DialFunc UnixDialer(std::string path) {
  return [path = std::move(path)](const rt::Context& ctx) -> std::expected<UniqueFd, Error> {
    auto fail = [&](const Error& e) {
      return std::unexpected(ctx.Done() ? ctx.Err() : Errorf("dial unix {}: {}", path, e));
    };
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path) return fail(Error::New("connect: invalid argument"));
    std::memcpy(addr.sun_path, path.data(), path.size());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return fail(Error::New("socket: " + ErrnoText(errno)));
    if (Error e = ConnectUnix(ctx, fd.get(), addr)) return fail(e);
    return fd;
  };
}

DialFunc TCPDialer(std::string address) {
  return [address = std::move(address)](const rt::Context& ctx) -> std::expected<UniqueFd, Error> {
    auto fail = [&](const Error& e) {
      return std::unexpected(ctx.Done() ? ctx.Err() : Errorf("dial tcp {}: {}", address, e));
    };
    auto hostPort = SplitHostPort(address);
    if (!hostPort) return fail(Error::New("missing port in address"));
    const auto& [host, port] = *hostPort;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    // An empty host is this host, as for the listener.
    const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0 || res == nullptr) return fail(Error::New(::gai_strerror(rc)));
    Error err;
    UniqueFd fd;
    for (const addrinfo* a = res; a != nullptr && !ctx.Done(); a = a->ai_next) {
      fd = UniqueFd(::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      if (!fd.valid()) {
        err = Error::New("socket: " + ErrnoText(errno));
        continue;
      }
      if (Error e = Connect(ctx, fd.get(), a->ai_addr, a->ai_addrlen)) {
        err = e;
        fd.reset();
        continue;
      }
      break;
    }
    ::freeaddrinfo(res);
    if (!fd.valid()) return fail(err ? err : ctx.Err());
    return fd;
  };
}

// A port given as a number, negative ones included, is within 0 ... 65535;
// any other text but the empty one is left to the look-up as a service name.
bool ValidPortNumber(std::string_view port) {
  if (port.empty()) return false;
  const bool negative = port.starts_with('-');
  const std::string_view digits = negative ? port.substr(1) : port;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return true;
  uint64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  return !negative && ec == std::errc() && n <= 65535;
}

// One request on a fresh connection, up to the answer's header.
struct Exchange {
  std::shared_ptr<StopSignal> stop = std::make_shared<StopSignal>();
  UniqueFd fd;
  boost::beast::flat_buffer buffer;
};

std::string TransportText(const boost::system::error_code& ec) {
  if (ec == boost::beast::http::error::end_of_stream || ec == boost::asio::error::eof) return "EOF";
  // The connection ended inside the answer's body.
  if (ec == boost::beast::http::error::partial_message) return "unexpected EOF";
  if (ec.category() == boost::system::system_category()) return ErrnoText(ec.value());
  return ec.message();
}

// Dials, sends GET target and reads the answer's header into parser. The
// stop signal ends every wait once signalled (the caller ties it to ctx).
template <class Parser>
Error Start(const DialFunc& dial, const rt::Context& ctx, Exchange& x, std::string_view target, Parser& parser) {
  auto wrap = [&](const Error& e) { return RequestError(target, e); };
  auto fd = dial(ctx);
  if (!fd) return wrap(fd.error());
  x.fd = std::move(*fd);
  FdStream s(x.fd.get(), *x.stop);
  http::request<http::empty_body> req(http::verb::get, boost::beast::string_view(target.data(), target.size()), 11);
  req.set(http::field::host, kHost);
  boost::system::error_code ec;
  http::write(s, req, ec);
  if (!ec) http::read_header(s, x.buffer, parser, ec);
  if (ec) return wrap(ContextOr(ctx, Error::New(TransportText(ec))));
  return {};
}

Error StatusError(int status, std::string body) {
  xhttp::Response r;
  r.status = status;
  r.body = std::move(body);
  return xhttp::ExpectStatus(200, r);
}

// Splits the /logs body into records for the stream until it ends. A body
// that stops before its declared end (its last chunk, or its length) is
// the error "could not read logs: ...", and the fragment of a record it
// ends in is dropped. So is a line longer than any record, and, with
// `idle`, a wait on the socket longer than that ("nothing received for
// ..."; the time spent handing records on is not counted).
void ReadRecords(rt::Context ctx, std::unique_ptr<Exchange> x,
                 std::unique_ptr<http::response_parser<http::buffer_body>> parser,
                 std::optional<rt::Duration> idle, rt::Mailbox<std::string>& out, Error& err) {
  FdStream s(x->fd.get(), *x->stop);
  std::vector<char> chunk(kLogsReadSize);
  std::string line;
  auto emit = [&]() {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const bool sent = out.Send(ctx, std::move(line));
    line.clear();
    return sent;
  };
  while (!parser->is_done()) {
    parser->get().body().data = chunk.data();
    parser->get().body().size = chunk.size();
    boost::system::error_code ec;
    if (idle) s.SetDeadline(detail::Clock::now() + std::chrono::duration_cast<detail::Clock::duration>(*idle));
    // read_some: whatever has arrived, not a full buffer.
    http::read_some(s, x->buffer, *parser, ec);
    if (ec && ec != http::error::need_buffer) {
      if (ec == boost::asio::error::timed_out) {
        err = Errorf("could not read logs: nothing received for {}", x::FormatDuration(*idle));
      } else if (!ctx.Done()) {
        err = Error::New("could not read logs: " + TransportText(ec));
      }
      break;
    }
    const size_t n = chunk.size() - parser->get().body().size;
    std::string_view got(chunk.data(), n);
    bool stop = false;
    while (!got.empty()) {
      const size_t nl = got.find('\n');
      const std::string_view piece = got.substr(0, nl);
      if (line.size() + piece.size() > kMaxLogLine) {
        // Not a log stream, whatever came before.
        err = Errorf("could not read logs: line longer than {} bytes", kMaxLogLine);
        stop = true;
        break;
      }
      line.append(piece);
      if (nl == std::string_view::npos) break;
      got.remove_prefix(nl + 1);
      if (!emit()) {
        stop = true;
        break;
      }
    }
    if (stop) {
      line.clear();
      break;
    }
  }
  if (!line.empty() && !err) emit();
  out.Close();
}

}  // namespace

std::expected<DialFunc, Error> NewDialer(const config::LocalAPIListener& listener, const std::string& dataDirectory) {
  if (const auto* u = listener.If<config::LocalAPIListenerUnix>()) {
    return UnixDialer(JoinDataPath(dataDirectory, u->path));
  }
  if (const auto* t = listener.If<config::LocalAPIListenerTCP>()) return TCPDialer(t->bind);
  if (listener.Is<config::LocalAPIListenerAuto>()) return UnixDialer(JoinDataPath(dataDirectory, kAutoSocketName));
  return std::unexpected(Errorf("unsupported listener: {}", listener.LocalAPIListenerType().String()));
}

std::expected<DialFunc, Error> NewDialerConnectString(std::string_view connect, const std::string& dataDirectory) {
  const size_t colon = connect.find(':');
  if (colon == std::string_view::npos) return std::unexpected(Error::New("missing ':' in connect string"));
  const std::string_view kind = connect.substr(0, colon);
  const std::string address(connect.substr(colon + 1));
  if (kind == "tcp") {
    // A port number out of range, or none, would only be refused by the
    // connection, as if the agent were not listening there.
    if (auto hostPort = SplitHostPort(address); hostPort && !ValidPortNumber(hostPort->second)) {
      return std::unexpected(Errorf("invalid port {} in connect string", x::Quote(hostPort->second)));
    }
    return TCPDialer(address);
  }
  if (kind == "unix") return UnixDialer(JoinDataPath(dataDirectory, address));
  if (kind == "named_pipe") return std::unexpected(Error::New("named pipe not supported on linux"));
  return std::unexpected(Errorf("unsupported listener: {}", kind));
}

LogStream::~LogStream() {
  if (cancel_) cancel_();
  if (reader_.joinable()) reader_.join();
}

std::optional<std::string> LogStream::Next() { return records_.Receive(rt::Context::Background()); }

// The reader sets err_ before it closes the mailbox, which Next has seen.
const Error& LogStream::Err() const { return err_; }

std::expected<std::string, Error> Client::Get(const rt::Context& parent, std::string_view target) const {
  auto [ctx, cancel] = rt::WithTimeout(parent, limit_);
  Exchange x;
  rt::AfterDoneHandle h = rt::AfterDone(ctx, [stop = x.stop] { stop->Signal(); });
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxAnswer);
  Error err = Start(dial_, ctx, x, target, parser);
  if (!err && !parser.is_done()) {
    FdStream s(x.fd.get(), *x.stop);
    boost::system::error_code ec;
    http::read(s, x.buffer, parser, ec);
    if (ec) {
      err = RequestError(target, ContextOr(ctx, Error::New(TransportText(ec))));
    }
  }
  h.Stop();
  cancel();
  if (err) return std::unexpected(err);
  auto res = parser.release();
  if (res.result_int() != 200) return std::unexpected(StatusError(static_cast<int>(res.result_int()), res.body()));
  return std::move(res.body());
}

std::expected<std::string, Error> Client::Info(const rt::Context& ctx) const { return Get(ctx, "/info"); }

std::expected<std::string, Error> Client::Metrics(const rt::Context& ctx) const { return Get(ctx, "/metrics"); }

std::expected<std::unique_ptr<LogStream>, Error> Client::LogsStream(const rt::Context& ctx,
                                                                    std::optional<std::chrono::nanoseconds> poll,
                                                                    std::optional<std::string> filter) const {
  // Parameters in ascending order of their names.
  std::string target = "/logs?";
  auto escape = [](std::string_view v) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : v) {
      const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                              c == '-' || c == '_' || c == '.' || c == '~';
      if (unreserved) {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      }
    }
    return out;
  };
  if (filter) target += "filter=" + escape(*filter);
  std::optional<int64_t> pollMs;
  if (poll) pollMs = std::chrono::duration_cast<std::chrono::milliseconds>(*poll).count();
  if (pollMs) {
    if (filter) target += '&';
    target += "poll=" + std::to_string(*pollMs);
  }

  std::unique_ptr<LogStream> stream(new LogStream());
  std::tie(stream->ctx_, stream->cancel_) = rt::WithCancel(ctx);
  auto x = std::make_unique<Exchange>();
  rt::AfterDone(stream->ctx_, [stop = x->stop] { stop->Signal(); });
  auto parser = std::make_unique<http::response_parser<http::buffer_body>>();
  parser->body_limit(boost::none);
  // Up to the answer's head (and a refusal's text) the request is held to
  // the limit of /info.
  auto [headCtx, headCancel] = rt::WithTimeout(stream->ctx_, limit_);
  rt::AfterDoneHandle head = rt::AfterDone(headCtx, [stop = x->stop] { stop->Signal(); });
  Error err = Start(dial_, headCtx, *x, target, *parser);
  if (!err && parser->get().result_int() != 200) {
    // The error text of a refused request is short: read it for the error.
    http::response_parser<http::string_body> text(std::move(*parser));
    text.body_limit(4096);
    FdStream s(x->fd.get(), *x->stop);
    boost::system::error_code ec;
    http::read(s, x->buffer, text, ec);
    err = StatusError(static_cast<int>(text.get().result_int()), text.get().body());
  }
  head.Stop();
  // A limit that passed just now has stopped every wait for good.
  if (!err && headCtx.Done()) err = RequestError(target, headCtx.Err());
  headCancel();
  if (err) return std::unexpected(err);
  // A single pass (the server reads its ring once) is written as fast as it
  // is read: one that stops sending has failed. A follower may wait for
  // lines without end.
  const bool single = pollMs && *pollMs <= 0;
  const std::optional<rt::Duration> idle = single ? std::optional(limit_) : std::nullopt;
  stream->reader_ = std::thread([ctx = stream->ctx_, x = std::move(x), parser = std::move(parser), idle,
                                 &records = stream->records_, &err = stream->err_]() mutable {
    ReadRecords(ctx, std::move(x), std::move(parser), idle, records, err);
  });
  return stream;
}

std::expected<Client, Error> NewClient(const config::LocalAPIListener& listener, bool /*enabled*/,
                                       const std::string& dataDirectory) {
  auto dial = NewDialer(listener, dataDirectory);
  if (!dial) return std::unexpected(Wrap(dial.error(), "could not create dialer"));
  return Client(std::move(*dial));
}

std::expected<Client, Error> GetClientFromCommand(std::string_view connect, std::string_view cfg) {
  if (!connect.empty()) {
    auto dial = NewDialerConnectString(connect, "");
    if (!dial) return std::unexpected(dial.error());
    return Client(std::move(*dial));
  }
  if (cfg.empty()) return std::unexpected(Error::New("no config or connect string given"));
  auto text = ReadFile(std::string(cfg), config::YAMLLimits{}.max_text_bytes);
  if (!text) return std::unexpected(Wrap(text.error(), "could not read config"));
  config::ReadConfigOptions opts;
  opts.AllowInsecureHTTP = true;
  opts.AllowRemoteCMD = true;
  opts.AllowNoPipelines = true;
  auto parseCtx = config::NewConfigContext(opts);
  auto [parsed, err] = parseCtx.Init(*text);
  if (err) return std::unexpected(Wrap(err, "could not parse config"));
  const config::StaticConfig& sc = parsed.config.staticConfig;
  if (!sc.api.enabled) return std::unexpected(Error::New("api is not enabled in config"));
  auto client = NewClient(sc.api.listener, sc.api.enabled, sc.dataDirectory.OrZero());
  if (!client) return std::unexpected(Wrap(client.error(), "could not create client"));
  return client;
}

Error CheckConnectFlags(std::string_view cfg, std::string_view connect) {
  if (cfg.empty() && connect.empty()) {
    return Error::New("at least one of the flags in the group [cfg connect] is required");
  }
  if (!cfg.empty() && !connect.empty()) {
    return Error::New("if any flags in the group [cfg connect] are set none of the others can be; [cfg connect] "
                      "were all set");
  }
  return {};
}

std::optional<std::string> AndFilterJSON(const std::vector<std::string>& expressions) {
  if (expressions.empty()) return std::nullopt;
  if (expressions.size() == 1) return expressions[0];
  std::string out = "[\"and\"";
  for (const auto& e : expressions) out += "," + e;
  return out + "]";
}

}  // namespace pivra::localapi
