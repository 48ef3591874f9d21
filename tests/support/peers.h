// Real servers for the HTTP tests: nginx, haproxy and tinyproxy, each run as
// a child process with a configuration written for the test, on free
// loopback ports, in a private temporary directory that also holds its logs.
// Start() returns once every port accepts connections; the destructor stops
// the process (SIGTERM, SIGKILL after 10 s) and removes the directory.
//
// When the program is not installed, Start() fails with an error that Is()
// ErrPeerMissing(), so a test can GTEST_SKIP with its text;
// scripts/install-deps.sh installs all three.
//
// Thread-safety: start and destroy a peer on one thread; the const accessors
// may be called from any thread while it runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "x/error.h"

namespace pivra::testing {

class TestCA;

// The sentinel wrapped by Start() when the peer's program is not installed.
const Error& ErrPeerMissing();

// What the three peers share: the child process, its ports and directory.
class Peer {
 public:
  virtual ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // The peer's directory: its configuration, "output.log" (its stdout and
  // stderr) and the logs named by each peer.
  const std::string& Dir() const { return dir_; }
  // The text of a file in Dir(); "" when there is none.
  std::string ReadFile(std::string_view name) const;
  // Waits until the file in Dir() contains `needle`; false after `limit`.
  // Servers write their logs after answering, so tests wait, not read once.
  bool WaitForText(std::string_view name, std::string_view needle,
                   std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 protected:
  Peer() = default;

  struct Launch {
    std::string name;     // for errors: "nginx"
    std::string program;  // absolute path
    int ports = 1;
    // The configuration for these ports, written to Dir()/"peer.conf"; it
    // may also write other files the program needs into Dir().
    std::function<std::string(const std::vector<int>& ports)> config;
    // The arguments after the program, given the configuration's path.
    std::function<std::vector<std::string>(const std::string& conf)> args;
  };
  // Starts the process and waits until its ports accept connections. A
  // child that exits during start-up is tried again on new ports, since a
  // port picked free may be taken before the child binds it.
  Error Start(const Launch& launch);
  const std::vector<int>& Ports() const { return ports_; }

 private:
  Error Spawn(const Launch& launch);
  Error AwaitReady(const Launch& launch);
  void Stop();

  std::string dir_;
  pid_t pid_ = -1;
  std::vector<int> ports_;
};

struct NginxOptions {
  // "host:port" that "/" is passed to (the fake receiver); empty: no such
  // location, nginx answers 404 there.
  std::string upstream;
  // Serve TLS with the CA's server certificate; null: plain HTTP. The CA
  // must outlive the Nginx.
  const TestCA* tls = nullptr;
  // Offer HTTP/2 through ALPN (with tls only).
  bool http2 = false;
  // In nginx's size syntax; larger request bodies get nginx's own 413.
  std::string client_max_body_size = "1m";
};

class Nginx : public Peer {
 public:
  // A location of static files: GET answers 200, POST gets nginx's own 405
  // ("405 Not Allowed"), whatever the rest of the path.
  static constexpr std::string_view kStaticPrefix = "/static/";

  static std::expected<std::unique_ptr<Nginx>, Error> Start(const NginxOptions& options);

  int Port() const { return Ports()[0]; }
  // "https://127.0.0.1:port" or "http://127.0.0.1:port", no trailing slash.
  std::string URL() const;
  // One line per request, written after the answer: use WaitForText.
  static constexpr std::string_view kAccessLog = "access.log";

 private:
  explicit Nginx(bool tls) : tls_(tls) {}
  bool tls_;
};

struct HAProxyOptions {
  // One frontend per status, answering every request with it: haproxy's
  // own error pages where it has one (408, 413, 503, ...), an empty body
  // otherwise (415).
  std::vector<int> statuses{408, 413, 415, 503};
  // "host:port" for a frontend that passes requests on; empty: none.
  std::string upstream;
};

class HAProxy : public Peer {
 public:
  static std::expected<std::unique_ptr<HAProxy>, Error> Start(const HAProxyOptions& options);

  // "http://127.0.0.1:port" of the frontend answering `status`; "" when
  // the options had no such status.
  std::string URL(int status) const;
  // "http://127.0.0.1:port" of the frontend passing to the upstream; ""
  // when the options had none.
  std::string PassURL() const;

 private:
  HAProxy() = default;
  std::map<int, int> status_ports_;
  int pass_port_ = 0;
};

struct TinyProxyOptions {
  // When set, the proxy demands these Basic credentials (407 without).
  std::string user;
  std::string password;
};

class TinyProxy : public Peer {
 public:
  static std::expected<std::unique_ptr<TinyProxy>, Error> Start(const TinyProxyOptions& options);

  int Port() const { return Ports()[0]; }
  // "http://127.0.0.1:port", the form a proxy setting takes.
  std::string URL() const;
  // The request lines the proxy received, oldest first: "GET
  // http://127.0.0.1:8080/x HTTP/1.1", "CONNECT 127.0.0.1:8443 HTTP/1.1".
  std::vector<std::string> Requests() const;
  // Waits until a request line contains `needle`; false after `limit`.
  bool WaitForRequest(std::string_view needle,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  static constexpr std::string_view kLog = "tinyproxy.log";

 private:
  TinyProxy() = default;
};

}  // namespace pivra::testing
