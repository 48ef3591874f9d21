// How the ingest sinks and the other HTTP callers judge an answer: its status
// (two bytes, any value a server could send) and its body (the rest, cut to
// what the sink keeps) through both protocols' retry decision, the status
// errors and the quoting the sink puts into its diagnostics. The error of a
// status must name that status, whatever the body says.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "httpclient/client.h"
#include "httpclient/status.h"
#include "sinks/httpsink/hec_protocol.h"
#include "sinks/httpsink/pivra_protocol.h"
#include "x/gofmt.h"

using pivra::fuzz::Check;

namespace {

using namespace pivra;


// The sinks' answer cap (sink.h, which needs the whole sink library).
constexpr size_t kSinkAnswerBody = 128;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const auto hec = *httpsink::NewHecProtocol("https://hec.example:8088", "token", "", "", "");
  static const auto ingest = *httpsink::NewPivraProtocol("https://ingest.example", "token");

  xhttp::Response resp;
  resp.status = (data[0] << 8 | data[1]) % 1000;
  const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
  resp.statusLine = std::to_string(resp.status) + " " + std::string(xhttp::StatusText(resp.status));
  resp.body = std::string(body.substr(0, kSinkAnswerBody));
  resp.bodyTruncated = body.size() > kSinkAnswerBody;

  (void)hec->ShouldRetry(resp);
  (void)ingest->ShouldRetry(resp);
  (void)x::Quote(resp.body);

  const Error err = xhttp::ExpectStatus(200, resp);
  Check(static_cast<bool>(err) == (resp.status != 200));
  if (err) {
    Check(xhttp::StatusCodeOf(err) == resp.status && xhttp::IsStatus(err, resp.status));
    Check(err.Message().starts_with(xhttp::NewStatusError(resp.status).Message()));
  }
  return 0;
}
