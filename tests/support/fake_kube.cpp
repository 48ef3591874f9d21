/*
 * Runs a small HTTPS server on one Asio thread that replies from tables the test fills in. An
 * accepted socket becomes a session that goes through handshake, read, answer and write, each step
 * started by the completion handler of the one before. Tables and logs sit behind one mutex, as
 * test threads change them while the server thread looks answers up. Stopping is posted to the
 * server thread, which closes the sockets so that its event loop runs out of work and can be
 * joined.
 */
#include "support/fake_kube.h"

#include <fcntl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace pivra::testing {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace fake_kube_internal {

namespace {

std::string statusBody(int code, std::string_view reason, std::string_view message) {
  return fmt::format(
      R"({{"kind":"Status","apiVersion":"v1","status":"Failure","message":"{}","reason":"{}","code":{}}})", message,
      reason, code);
}

}  // namespace

class Session;

// Sessions refer back to the server by plain reference, so it has to outlive them; Stop() closes
// them and joins the thread first.
class Server {
 public:
  explicit Server(FakeKubeOptions options) : opts_(std::move(options)) {}

  Error Listen() {
    beast::error_code ec;
    tls_.use_certificate_chain(asio::buffer(opts_.certPEM), ec);
    if (!ec) tls_.use_private_key(asio::buffer(opts_.keyPEM), ssl::context::pem, ec);
    if (ec) return Errorf("could not load the server certificate: {}", ec.message());
    const auto addr = asio::ip::make_address(opts_.host, ec);
    if (ec) return Errorf("invalid listen address {}", opts_.host);
    // Port 0 lets the kernel pick a free port, so several servers can run side by side.
    const tcp::endpoint ep(addr, 0);
    if (acceptor_.open(ep.protocol(), ec) || acceptor_.bind(ep, ec) ||
        acceptor_.listen(asio::socket_base::max_listen_connections, ec)) {
      return Errorf("could not listen on {}: {}", opts_.host, ec.message());
    }
    ::fcntl(acceptor_.native_handle(), F_SETFD, FD_CLOEXEC);
    // Read back before the thread starts and not written again, so Port() needs no lock.
    port_ = acceptor_.local_endpoint(ec).port();
    // Queued before run(), which would return at once on an io_context with no pending work.
    Accept();
    thread_ = std::thread([this] { ioc_.run(); });
    return {};
  }

  void Stop();

  // Records the request and decides its answer (server thread).
  KubeAnswer Handle(const http::request<http::string_body>& req) {
    KubeRequest r{std::string(req.method_string()), std::string(req.target()),
                  std::string(req[http::field::authorization])};
    std::lock_guard lk(mu_);
    // Logged before the token check, so refused requests show up in Requests() too, though they
    // use up no queued answer.
    requests_.push_back(r);
    if (r.authorization != "Bearer " + opts_.token) {
      return {.status = 401, .body = statusBody(401, "Unauthorized", "Unauthorized")};
    }
    if (!queue_.empty()) {
      KubeAnswer a = std::move(queue_.front());
      queue_.pop_front();
      return a;
    }
    // Copied, not moved out, so the answer stays for later requests of whatever method.
    if (auto it = answers_.find(r.target); it != answers_.end()) return it->second;
    // Compares the whole target, so a pod path followed by a query such as ?watch=1 finds no pod
    // and falls through to the 404.
    if (auto it = pods_.find(r.target); r.method == "GET" && it != pods_.end()) return {.body = it->second};
    return {.status = 404, .body = statusBody(404, "NotFound", "pods not found")};
  }

  bool Stopping() const { return stopping_; }

  void Answered(const std::string& target) {
    std::lock_guard lk(mu_);
    answered_.push_back(target);
  }

  const FakeKubeOptions opts_;
  asio::io_context ioc_{1};
  ssl::context tls_{ssl::context::tls_server};
  uint16_t port_ = 0;

  // Guards the queue, the maps and the logs below; FakeKube's methods lock it from the caller's
  // thread.
  mutable std::mutex mu_;
  std::deque<KubeAnswer> queue_;
  std::map<std::string, std::string> pods_;  // by request path
  std::map<std::string, KubeAnswer> answers_;  // by request path
  std::vector<KubeRequest> requests_;
  std::vector<std::string> answered_;

 private:
  void Accept();

  tcp::acceptor acceptor_{ioc_};
  std::thread thread_;
  std::mutex stop_mu_;
  // Server thread only.
  bool stopping_ = false;
  // Weak, so the list keeps no finished session alive; Stop() uses it to reach those still open.
  std::vector<std::weak_ptr<Session>> sessions_;
};

// One connection. Its pending handlers hold a shared_ptr to it, so it lives as long as an
// operation is outstanding; when a step starts no new one, the object goes away and its socket
// closes with it.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server& server, tcp::socket socket)
      : server_(server), stream_(std::move(socket), server.tls_), timer_(stream_.get_executor()) {}

  void Begin() {
    stream_.async_handshake(ssl::stream_base::server, [self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->Read();
    });
  }

  // Makes the pending operations complete with an error, so their handlers start nothing new and
  // let go of the session.
  void Close() {
    beast::error_code ec;
    stream_.lowest_layer().close(ec);
    timer_.cancel();
  }

 private:
  void Read() {
    if (server_.Stopping()) return;
    // Beast needs an empty message to read into. buffer_ is kept, as it may already hold the start
    // of the next request.
    req_ = {};
    http::async_read(stream_, buffer_, req_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (!ec) self->Answer();
    });
  }

  void Answer() {
    KubeAnswer a = server_.Handle(req_);
    target_ = std::string(req_.target());
    res_ = {};
    res_.version(req_.version());
    res_.result(static_cast<unsigned>(a.status));
    res_.set(http::field::content_type, "application/json");
    res_.keep_alive(req_.keep_alive());
    res_.body() = std::move(a.body);
    res_.prepare_payload();
    if (a.trickle) {
      // Written by hand because the body follows byte by byte from Trickle(). head_ and res_ are
      // members since the writes go on after this function has returned.
      head_ = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n",
                          a.status, std::string(http::obsolete_reason(res_.result())), res_.body().size());
      delay_ = a.delay;
      asio::async_write(stream_, asio::buffer(head_), [self = shared_from_this()](beast::error_code ec, size_t) {
        if (!ec) self->Trickle(0);
      });
      return;
    }
    if (a.delay.count() == 0) return Write();
    timer_.expires_after(a.delay);
    // A timer that had already expired when Close() ran can still complete without an error, hence
    // the check of Stopping() as well.
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec && !self->server_.Stopping()) self->Write();
    });
  }

  // The body's byte `at` and on, one per delay.
  void Trickle(size_t at) {
    // A 3-byte body is sent at 0, 1 and 2 and logged at 3; an empty one is logged at once. No
    // further request is read on this connection.
    if (at >= res_.body().size()) server_.Answered(target_);
    if (at >= res_.body().size() || server_.Stopping()) return;
    timer_.expires_after(delay_);
    timer_.async_wait([self = shared_from_this(), at](beast::error_code ec) {
      if (ec || self->server_.Stopping()) return;
      asio::async_write(self->stream_, asio::buffer(self->res_.body().data() + at, 1),
                        [self, at](beast::error_code ec, size_t) {
                          if (!ec) self->Trickle(at + 1);
                        });
    });
  }

  void Write() {
    http::async_write(stream_, res_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (!ec) self->server_.Answered(self->target_);
      if (!ec && self->res_.keep_alive()) self->Read();
    });
  }

  Server& server_;
  ssl::stream<tcp::socket> stream_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> req_;
  http::response<http::string_body> res_;
  std::string target_;  // of the request being answered
  std::string head_;    // of a trickled answer
  std::chrono::milliseconds delay_{0};
};

void Server::Accept() {
  acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec || stopping_) return;
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    // Drops finished sessions on each accept, so the list doesn't grow with the number of
    // connections served.
    std::erase_if(sessions_, [](const std::weak_ptr<Session>& s) { return s.expired(); });
    auto s = std::make_shared<Session>(*this, std::move(socket));
    sessions_.push_back(s);
    s->Begin();
    Accept();
  });
}

void Server::Stop() {
  std::lock_guard lock(stop_mu_);
  // Not joinable means an earlier call has already joined it; stop_mu_ makes a concurrent caller
  // wait for that.
  if (!thread_.joinable()) return;
  // Once the listener and every connection are closed, nothing re-arms and
  // run() returns.
  asio::post(ioc_, [this] {
    // Runs on the server thread, where the acceptor and the sessions are used without a lock.
    stopping_ = true;
    beast::error_code ec;
    acceptor_.close(ec);
    for (auto& w : sessions_) {
      if (auto s = w.lock()) s->Close();
    }
    sessions_.clear();
  });
  thread_.join();
}

}  // namespace fake_kube_internal

std::expected<std::unique_ptr<FakeKube>, Error> FakeKube::Start(FakeKubeOptions options) {
  auto server = std::make_unique<fake_kube_internal::Server>(std::move(options));
  if (Error err = server->Listen()) return std::unexpected(err);
  return std::unique_ptr<FakeKube>(new FakeKube(std::move(server)));
}

FakeKube::FakeKube(std::unique_ptr<fake_kube_internal::Server> server) : server_(std::move(server)) {}
// Joins while server_ still exists; destroying a joinable std::thread would end the program.
FakeKube::~FakeKube() { Stop(); }

uint16_t FakeKube::Port() const { return server_->port_; }

void FakeKube::AddPod(const std::string& ns, const std::string& name, std::string json) {
  std::lock_guard lk(server_->mu_);
  // For namespace "default" and name "web" the key is /api/v1/namespaces/default/pods/web. Adding
  // the same pod again replaces its JSON.
  server_->pods_[fmt::format("/api/v1/namespaces/{}/pods/{}", ns, name)] = std::move(json);
}

void FakeKube::Enqueue(std::vector<KubeAnswer> answers) {
  std::lock_guard lk(server_->mu_);
  for (auto& a : answers) server_->queue_.push_back(std::move(a));
}

void FakeKube::SetAnswer(const std::string& ns, const std::string& name, KubeAnswer answer) {
  std::lock_guard lk(server_->mu_);
  server_->answers_[fmt::format("/api/v1/namespaces/{}/pods/{}", ns, name)] = std::move(answer);
}

void FakeKube::ClearAnswer(const std::string& ns, const std::string& name) {
  std::lock_guard lk(server_->mu_);
  server_->answers_.erase(fmt::format("/api/v1/namespaces/{}/pods/{}", ns, name));
}

std::vector<KubeRequest> FakeKube::Requests() const {
  std::lock_guard lk(server_->mu_);
  // Copied while the lock is held, so the caller's snapshot doesn't change as more requests come
  // in.
  return server_->requests_;
}

std::vector<std::string> FakeKube::Answered() const {
  std::lock_guard lk(server_->mu_);
  return server_->answered_;
}

void FakeKube::Stop() { server_->Stop(); }

}  // namespace pivra::testing
