// The server runs on one Asio thread: connections, delays and silent answers
// are asynchronous, so a delayed or silent answer never holds up another
// connection. Only the script and the records are shared with the tests'
// threads, under one mutex.
#include "support/fake_ingest.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <regex>
#include <thread>

#include "support/fake_ingest_body.h"
#include "x/gofmt.h"

namespace pivra::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A proxy in front may mount the receiver below a prefix, so only the end of
// the path counts.
IngestFormat FormatOf(std::string_view path) {
  if (EndsWith(path, kStructuredIngestPath)) return IngestFormat::kStructured;
  if (EndsWith(path, kHecPath) || EndsWith(path, kHecEventPath)) return IngestFormat::kHec;
  return IngestFormat::kNone;
}

// The record of a request's head.
ReceivedRequest Head(size_t connection, const http::request_header<>& req) {
  ReceivedRequest r;
  r.connection = connection;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  r.path = r.target.substr(0, r.target.find('?'));
  for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return r;
}

// Its events are taken once it is answered: 200, or a HEC refusal of an
// invalid event that kept those before it.
bool Taking(const ReceivedRequest& r) { return r.status == 200 || r.invalid_event; }
bool Accepted(const ReceivedRequest& r) { return r.answered && Taking(r); }

// A scripted HEC refusal that names an invalid event keeps the events
// before it, as the receiver's own refusals do.
void KeepBeforeNamedEvent(ReceivedRequest& r, const Answer& a) {
  static const std::regex named(R"re("invalid-event-number"\s*:\s*([0-9]+))re");
  std::smatch m;
  if (r.format != IngestFormat::kHec || a.status != 400 || !std::regex_search(a.body, m, named)) return;
  const size_t n = std::min<size_t>(std::stoul(m[1].str()), r.events.size());
  r.events.resize(n);
  r.invalid_event = n;
  r.event_count = n;
}

// What a valid request gets when its script gives no body.
void SetDefaultBody(Answer& a, IngestFormat format) {
  if (a.status == 200 && format == IngestFormat::kHec) {
    a.body = R"({"text":"Success","code":0})";
    a.headers.emplace_back("Content-Type", "application/json");
  } else if (a.status != 200) {
    a.body = std::string(http::obsolete_reason(static_cast<http::status>(a.status))) + "\n";
  }
}

}  // namespace

std::optional<std::string> ReceivedRequest::HeaderValue(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

size_t ReceivedRequest::HeaderCount(std::string_view name) const {
  return std::count_if(headers.begin(), headers.end(), [&](const Header& h) { return EqualFold(h.first, name); });
}

namespace fake_ingest_internal {

class Session;

class Server {
 public:
  explicit Server(FakeIngestOptions options) : opts_(std::move(options)) {}

  Error Listen();
  void Run() {
    Accept();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  void Stop();
  // Records a whole request and decides its answer (server thread). An
  // immediate answer counts as sent at once, before the client can see it;
  // a delayed one only through MarkAnswered with the returned record index.
  std::pair<Answer, size_t> Handle(size_t connection, http::request<http::string_body>& req);
  // The queued early answer for a request whose headers are in, recorded
  // with them; nullopt when the queue does not start with one.
  std::optional<Answer> TakeEarly(size_t connection, const http::request<http::string_body>& req);
  void MarkAnswered(size_t index);
  bool Stopping() const { return stopping_; }
  void Park(std::shared_ptr<Session> s) { parked_.push_back(std::move(s)); }

  const FakeIngestOptions opts_;
  asio::io_context ioc_{1};
  uint16_t port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<Answer> queue_;
  Responder responder_;
  std::vector<ReceivedRequest> requests_;
  size_t accepted_events_ = 0;
  size_t connections_ = 0;
  size_t open_ = 0;  // sessions alive

 private:
  void Accept();
  // Fills the request's body, padding, format and events; an answer when the
  // request is refused.
  std::optional<Answer> Check(ReceivedRequest& r) const;

  tcp::acceptor acceptor_{ioc_};
  std::thread thread_;
  std::mutex stop_mu_;
  // Server thread only.
  bool stopping_ = false;
  size_t next_connection_ = 0;
  std::vector<std::weak_ptr<Session>> sessions_;
  std::vector<std::shared_ptr<Session>> parked_;  // silent answers keep their connection open
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server& server, tcp::socket socket, size_t id)
      : server_(server), socket_(std::move(socket)), timer_(socket_.get_executor()), id_(id) {
    // Beast reads no more than the buffer's free room at a time: from a
    // buffer sized by the headers a large body arrives in a call per few
    // hundred bytes.
    buffer_.reserve(64 * 1024);
  }
  ~Session() {
    std::lock_guard lock(server_.mu_);
    --server_.open_;
  }

  void ReadHeader() {
    if (server_.Stopping()) return;
    parser_.emplace();
    parser_->body_limit(boost::none);
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  void Close() {
    beast::error_code ec;
    socket_.close(ec);
    timer_.cancel();
  }

 private:
  void OnHeader(beast::error_code ec) {
    if (ec) return;  // closed by the peer or not HTTP: the connection ends here
    if (std::optional<Answer> a = server_.TakeEarly(id_, parser_->get())) {
      AnswerEarly(std::move(*a));
      return;
    }
    if (EqualFold(parser_->get()[http::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(socket_, asio::buffer(kContinue), [self = shared_from_this()](beast::error_code ec, size_t) {
        if (!ec) self->ReadBody();
      });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    http::async_read(socket_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRequest(ec); });
  }

  void OnRequest(beast::error_code ec) {
    if (ec) return;
    http::request<http::string_body> req = parser_->release();
    auto [a, index] = server_.Handle(id_, req);
    if (a.silent) {
      server_.Park(shared_from_this());
      return;
    }
    if (a.hangUp) {
      Close();
      return;
    }
    res_ = {};
    res_.version(req.version());
    res_.result(static_cast<unsigned>(a.status));
    for (const auto& [k, v] : a.headers) res_.insert(k, v);
    if (res_.count(http::field::content_type) == 0) res_.set(http::field::content_type, "text/plain; charset=utf-8");
    res_.keep_alive(req.keep_alive());
    // These statuses carry no body, and Beast refuses to frame one.
    if (a.status / 100 != 1 && a.status != 204 && a.status != 304) res_.body() = std::move(a.body);
    res_.prepare_payload();
    if (a.delay.count() > 0) {
      timer_.expires_after(a.delay);
      timer_.async_wait([self = shared_from_this(), index](beast::error_code ec) {
        if (ec || self->server_.Stopping() || !self->PeerConnected()) return;
        self->server_.MarkAnswered(index);
        self->Write();
      });
      return;
    }
    Write();
  }

  // The answer goes out and the connection is read no more: parked, so that
  // the client sees the answer and our end of the stream, not a reset for
  // the body it is still sending.
  void AnswerEarly(Answer a) {
    res_ = {};
    res_.version(11);
    res_.result(static_cast<unsigned>(a.status));
    for (const auto& [k, v] : a.headers) res_.insert(k, v);
    if (res_.count(http::field::content_type) == 0) res_.set(http::field::content_type, "text/plain; charset=utf-8");
    res_.keep_alive(false);
    res_.body() = std::move(a.body);
    res_.prepare_payload();
    server_.Park(shared_from_this());
    http::async_write(socket_, res_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (!ec) self->socket_.shutdown(tcp::socket::shutdown_send, ec);
    });
  }

  // A client that gave up while we waited has closed its end (or reset it).
  bool PeerConnected() {
    char c;
    const ssize_t n = ::recv(socket_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  }

  void Write() {
    http::async_write(socket_, res_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return;
      if (!self->res_.keep_alive()) {
        self->socket_.shutdown(tcp::socket::shutdown_send, ec);
        return;
      }
      self->ReadHeader();
    });
  }

  Server& server_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  const size_t id_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> res_;
};

Error Server::Listen() {
  beast::error_code ec;
  const auto addr = asio::ip::make_address(opts_.host, ec);
  if (ec) return Errorf("invalid listen address {}", x::Quote(opts_.host));
  const tcp::endpoint ep(addr, opts_.port);
  auto fail = [&](std::string_view step) {
    return Errorf("could not {} {}:{}: {}", step, opts_.host, opts_.port, ec.message());
  };
  if (acceptor_.open(ep.protocol(), ec)) return fail("open a socket for");
  ::fcntl(acceptor_.native_handle(), F_SETFD, FD_CLOEXEC);
  if (acceptor_.set_option(tcp::acceptor::reuse_address(true), ec)) return fail("set options on");
  if (acceptor_.bind(ep, ec)) return fail("bind");
  if (acceptor_.listen(asio::socket_base::max_listen_connections, ec)) return fail("listen on");
  port_ = acceptor_.local_endpoint(ec).port();
  return {};
}

void Server::Accept() {
  acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec || stopping_) return;
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    {
      std::lock_guard lock(mu_);
      ++connections_;
      ++open_;
    }
    std::erase_if(sessions_, [](const std::weak_ptr<Session>& s) { return s.expired(); });
    auto s = std::make_shared<Session>(*this, std::move(socket), ++next_connection_);
    sessions_.push_back(s);
    s->ReadHeader();
    Accept();
  });
}

void Server::Stop() {
  std::lock_guard lock(stop_mu_);
  if (!thread_.joinable()) return;
  // Once the listener and every connection are closed, no handler re-arms
  // and run() returns on its own.
  asio::post(ioc_, [this] {
    stopping_ = true;
    beast::error_code ec;
    acceptor_.close(ec);
    for (auto& w : sessions_) {
      if (auto s = w.lock()) s->Close();
    }
    sessions_.clear();
    parked_.clear();
  });
  thread_.join();
}

std::optional<Answer> Server::Check(ReceivedRequest& r) const {
  auto refuse = [&](int status, std::string why, std::vector<Header> headers = {}) {
    r.rejection = why;
    return Answer{.status = status, .body = why + "\n", .headers = std::move(headers)};
  };
  r.format = FormatOf(r.path);
  if (r.format == IngestFormat::kNone) return refuse(404, fmt::format("no ingest endpoint at {}", x::Quote(r.path)));
  if (r.method != "POST") return refuse(405, fmt::format("method {} is not allowed", r.method), {{"Allow", "POST"}});
  if (opts_.max_body_bytes != 0 && r.raw_body.size() > opts_.max_body_bytes) {
    return refuse(413, fmt::format("body of {} bytes is above the limit of {}", r.raw_body.size(), opts_.max_body_bytes));
  }
  if (!opts_.token.empty()) {
    const std::string want = (r.format == IngestFormat::kHec ? "Splunk " : "Bearer ") + opts_.token;
    if (r.HeaderCount("Authorization") != 1 || r.HeaderValue("Authorization") != want) {
      return refuse(401, "missing or wrong token");
    }
  }

  const size_t encodings = r.HeaderCount("Content-Encoding");
  const std::optional<std::string> encoding = r.HeaderValue("Content-Encoding");
  if (encodings > 1) return refuse(400, "Content-Encoding sent more than once");
  if (encoding && encoding != "gzip" && encoding != "deflate") {
    return refuse(415, fmt::format("unsupported Content-Encoding {}", x::Quote(*encoding)));
  }

  const size_t paddings = r.HeaderCount("X-Padding");
  if (paddings > 1) return refuse(400, "X-Padding sent more than once");
  if (paddings == 1) {
    const std::string padding = *r.HeaderValue("X-Padding");
    r.padding = padding.size();
    if (!encoding) return refuse(400, "X-Padding on an uncompressed body");
    if (padding.find_first_not_of('0') != std::string::npos) return refuse(400, "X-Padding holds more than zeros");
  }

  // Counting needs no copy of an uncompressed body: a copy of tens of MiB
  // costs more than the count.
  const bool count_only = !opts_.parse_events && r.format == IngestFormat::kHec;
  if (encoding) {
    auto body = Inflate(r.raw_body, encoding == "gzip" ? Wrapper::kGzip : Wrapper::kNone);
    if (!body) return refuse(400, fmt::format("could not decompress the {} body: {}", *encoding, body.error()));
    r.body = std::move(*body);
  } else if (!count_only) {
    r.body = r.raw_body;
  }

  if (count_only) {
    const std::string_view text = encoding ? r.body : r.raw_body;
    if (!text.empty() && text.back() != '\n') return refuse(400, "bad body: the body does not end with a line feed");
    r.event_count = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    return std::nullopt;
  }
  std::string why = r.format == IngestFormat::kHec ? ParseHec(r.body, r.events) : ParseStructured(r.body, r.events);
  if (!why.empty()) {
    r.events.clear();
    return refuse(400, "bad body: " + why);
  }
  if (r.format == IngestFormat::kHec) {
    if (auto refusal = HecRefusal(r.body)) {
      // The events before the invalid one are kept, and the rest dropped.
      r.events.resize(refusal->number);
      r.invalid_event = refusal->number;
      r.event_count = r.events.size();
      return refuse(400, refusal->answer, {{"Content-Type", "application/json"}});
    }
  }
  r.event_count = r.events.size();
  return std::nullopt;
}

std::pair<Answer, size_t> Server::Handle(size_t connection, http::request<http::string_body>& req) {
  ReceivedRequest r = Head(connection, req);
  r.raw_body = std::move(req.body());

  std::optional<Answer> answer = opts_.route ? std::optional<Answer>(opts_.route(r)) : Check(r);
  if (!answer) {
    Responder responder;
    {
      std::lock_guard lock(mu_);
      if (!queue_.empty()) {
        answer = std::move(queue_.front());
        queue_.pop_front();
      } else {
        responder = responder_;
      }
    }
    // Outside the lock: a responder may look at the records.
    if (!answer && responder) answer = responder(r);
    if (!answer) answer = Answer{};
    if (answer->body.empty()) SetDefaultBody(*answer, r.format);
    KeepBeforeNamedEvent(r, *answer);
  }
  const bool unanswered = answer->silent || answer->hangUp;
  r.status = unanswered ? 0 : answer->status;
  r.answered = !unanswered && answer->delay.count() <= 0;
  if (opts_.observer) opts_.observer(r);
  if (!opts_.keep_bodies) {
    std::string().swap(r.raw_body);
    std::string().swap(r.body);
    if (!Taking(r)) std::vector<ReceivedEvent>().swap(r.events);
  }
  size_t index;
  {
    std::lock_guard lock(mu_);
    if (Accepted(r)) accepted_events_ += r.event_count;
    index = requests_.size();
    requests_.push_back(std::move(r));
  }
  cv_.notify_all();
  return {*std::move(answer), index};
}

std::optional<Answer> Server::TakeEarly(size_t connection, const http::request<http::string_body>& req) {
  Answer a;
  {
    std::lock_guard lock(mu_);
    if (queue_.empty() || !queue_.front().early) return std::nullopt;
    a = std::move(queue_.front());
    queue_.pop_front();
  }
  ReceivedRequest r = Head(connection, req);
  r.format = FormatOf(r.path);
  r.early = true;
  if (a.body.empty()) SetDefaultBody(a, r.format);
  r.status = a.status;
  r.answered = true;
  if (opts_.observer) opts_.observer(r);
  {
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(r));
  }
  cv_.notify_all();
  return a;
}

void Server::MarkAnswered(size_t index) {
  {
    std::lock_guard lock(mu_);
    ReceivedRequest& r = requests_[index];
    r.answered = true;
    if (Accepted(r)) accepted_events_ += r.event_count;
  }
  cv_.notify_all();
}

}  // namespace fake_ingest_internal

using fake_ingest_internal::Server;

std::expected<std::unique_ptr<FakeIngest>, Error> FakeIngest::Start(FakeIngestOptions options) {
  auto server = std::make_unique<Server>(std::move(options));
  if (Error err = server->Listen()) return std::unexpected(err);
  server->Run();
  return std::unique_ptr<FakeIngest>(new FakeIngest(std::move(server)));
}

FakeIngest::FakeIngest(std::unique_ptr<Server> server) : server_(std::move(server)) {}

FakeIngest::~FakeIngest() { Stop(); }

void FakeIngest::Stop() { server_->Stop(); }

uint16_t FakeIngest::Port() const { return server_->port_; }

std::string FakeIngest::URL() const {
  const std::string& host = server_->opts_.host;
  if (host.find(':') != std::string::npos) return fmt::format("http://[{}]:{}", host, Port());
  return fmt::format("http://{}:{}", host, Port());
}

void FakeIngest::Enqueue(std::vector<Answer> answers) {
  std::lock_guard lock(server_->mu_);
  for (Answer& a : answers) server_->queue_.push_back(std::move(a));
}

void FakeIngest::SetResponder(Responder responder) {
  std::lock_guard lock(server_->mu_);
  server_->responder_ = std::move(responder);
}

std::vector<ReceivedRequest> FakeIngest::Requests() const {
  std::lock_guard lock(server_->mu_);
  return server_->requests_;
}

std::vector<ReceivedEvent> FakeIngest::Events() const {
  std::lock_guard lock(server_->mu_);
  std::vector<ReceivedEvent> out;
  for (const ReceivedRequest& r : server_->requests_) {
    if (Accepted(r)) out.insert(out.end(), r.events.begin(), r.events.end());
  }
  return out;
}

size_t FakeIngest::AcceptedEvents() const {
  std::lock_guard lock(server_->mu_);
  return server_->accepted_events_;
}

size_t FakeIngest::Connections() const {
  std::lock_guard lock(server_->mu_);
  return server_->connections_;
}

size_t FakeIngest::OpenConnections() const {
  std::lock_guard lock(server_->mu_);
  return server_->open_;
}

bool FakeIngest::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(server_->mu_);
  return server_->cv_.wait_for(lock, timeout, [&] { return server_->requests_.size() >= n; });
}

bool FakeIngest::WaitForEvents(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(server_->mu_);
  return server_->cv_.wait_for(lock, timeout, [&] { return server_->accepted_events_ >= n; });
}

}  // namespace pivra::testing
