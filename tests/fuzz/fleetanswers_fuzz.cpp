// The fleet-management service's answers: the rest of the input is the body
// of an answer to the request the first byte picks (enroll, refresh, poll,
// ping, pull), with the status the second byte picks (mostly 200), handed to
// the API client by an HTTP client that answers from memory; or it is an
// enrollment blob, or the content of a stored token file (read from a
// private directory).
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fleet/fleetapi/client.h"
#include "fuzz/fuzz_support.h"
#include "httpclient/client.h"
#include "httpclient/status.h"
#include "rt/context.h"

using pivra::fuzz::Check;

namespace {

using namespace pivra;


// Answers every request with one status and body.
class MemoryHTTPClient : public xhttp::HTTPClient {
 public:
  MemoryHTTPClient(int status, std::string body) : status_(status), body_(std::move(body)) {}
  std::expected<xhttp::Response, Error> Do(const rt::Context&, const xhttp::Request& req) override {
    xhttp::Response resp;
    resp.status = status_;
    resp.statusLine = std::to_string(status_) + " " + std::string(xhttp::StatusText(status_));
    resp.body = body_.substr(0, req.maxResponseBody);
    resp.bodyTruncated = body_.size() > req.maxResponseBody;
    return resp;
  }

 private:
  int status_;
  std::string body_;
};

// Decoding errors must never quote what they decode (tokens live there).
void CheckQuiet(const Error& err, std::string_view secret) {
  if (err && secret.size() >= 8) Check(err.Message().find(secret) == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t what = data[0] % 8;
  static constexpr int kStatuses[] = {200, 200, 200, 200, 200, 401, 404, 503};
  const int status = kStatuses[data[1] % 8];
  const std::string body(reinterpret_cast<const char*>(data + 2), size - 2);

  if (what == 5) {
    auto blob = fleetapi::DecodeEnrollBlob(body);
    if (!blob) CheckQuiet(blob.error(), body);
    return 0;
  }
  if (what == 6) {
    const std::string path = fleetapi::TokenFilePath(fuzz::TempDir());
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    Check(fd >= 0);
    Check(body.empty() || write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size()));
    close(fd);
    auto token = fleetapi::ReadTokenFile(path);
    if (!token) CheckQuiet(token.error(), body);
    unlink(path.c_str());
    return 0;
  }

  // A small answer cap, so the cap itself is exercised too.
  const fleetapi::Client client("https://fleet.example", false, std::make_unique<MemoryHTTPClient>(status, body),
                                size_t{1} << 16);
  const rt::Context ctx;
  switch (what) {
    case 0: (void)client.Enroll(ctx, "install-token", (data[1] & 0x80) != 0, "machine-1", 5); break;
    case 1: (void)client.Refresh(ctx, "access-token"); break;
    case 2: (void)client.Poll(ctx, "access-token", "state", "full"); break;
    case 3: (void)client.Ping(ctx, "access-token"); break;
    default: (void)client.Pull(ctx, "access-token"); break;
  }
  return 0;
}
