// A fake Kubernetes API server for tests: HTTPS on a loopback address
// (127.0.0.1 or ::1) with a certificate the test brings (TestCA), serving
// GET /api/v1/namespaces/<ns>/pods/<name> for the pods a test adds.
//
// Every request is recorded, and so is every answer once it went out whole.
// A request without "Authorization: Bearer
// <token>" gets 401; then the queued answers go out in order, whatever the
// path; then a pod given an answer of its own gets that; then a known pod
// gets 200 with its JSON and anything else 404 with a Status object, as the
// real server answers.
//
// Thread-safety: every method may be called from any thread. The server
// runs on one Asio thread, so a delayed answer holds up no other
// connection. Stop() and the destructor close every connection and join it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "x/error.h"

namespace pivra::testing {

namespace fake_kube_internal {
class Server;
}

struct KubeAnswer {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};  // before the answer goes out
  // The headers go out at once, then the body a byte per `delay`, as a
  // server that stalls after answering.
  bool trickle = false;
};

struct KubeRequest {
  std::string method;
  std::string target;
  std::string authorization;  // "" when not sent
};

struct FakeKubeOptions {
  std::string host = "127.0.0.1";
  std::string token;
  std::string certPEM;
  std::string keyPEM;
};

class FakeKube {
 public:
  static std::expected<std::unique_ptr<FakeKube>, Error> Start(FakeKubeOptions options);
  ~FakeKube();
  FakeKube(const FakeKube&) = delete;
  FakeKube& operator=(const FakeKube&) = delete;

  uint16_t Port() const;

  // The pod object served under its namespace and name.
  void AddPod(const std::string& ns, const std::string& name, std::string json);
  // The next authorized requests get these answers, in order.
  void Enqueue(std::vector<KubeAnswer> answers);
  // Every authorized request for this pod gets `answer` (after the queued
  // ones), whether the pod was added or not, until cleared.
  void SetAnswer(const std::string& ns, const std::string& name, KubeAnswer answer);
  void ClearAnswer(const std::string& ns, const std::string& name);

  std::vector<KubeRequest> Requests() const;
  // The targets of the answers written out whole, in that order.
  std::vector<std::string> Answered() const;
  void Stop();

 private:
  explicit FakeKube(std::unique_ptr<fake_kube_internal::Server> server);
  std::unique_ptr<fake_kube_internal::Server> server_;
};

}  // namespace pivra::testing
