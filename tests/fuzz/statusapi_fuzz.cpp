// The status API's answers as its client reads them: the rest of the input
// is the raw HTTP answer a running agent writes back, served over one end of
// a socket pair (no socket file, no network) to the client's /info, /metrics
// or /logs request, which the first byte picks; a decoded /info or /metrics
// body then goes through the dashboard's model. First bytes 3 and 4 hand the
// rest straight to the dashboard's /info and /metrics decoders.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "fuzz/fuzz_support.h"
#include "localapi/client.h"
#include "rt/context.h"
#include "tui/model.h"
#include "x/unique_fd.h"

using pivra::fuzz::Check;

namespace {

using namespace pivra;


void Model(std::string_view body, bool metrics) {
  if (!metrics) {
    (void)tui::decodeInfo(body);
    return;
  }
  auto m = tui::decodeMetrics(body);
  if (!m) return;
  (void)tui::getEntities(*m);
  (void)tui::countSinksAndSources(*m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t what = data[0] % 5;
  const std::string_view answer(reinterpret_cast<const char*>(data + 1), size - 1);
  if (what >= 3) {
    Model(answer, what == 4);
    return 0;
  }

  int fds[2];
  Check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  x::UniqueFd agentEnd(fds[1]);
  // Dialers hand out non-blocking descriptors.
  Check(fcntl(fds[0], F_SETFL, O_NONBLOCK) == 0);
  // The agent's side: the whole answer, then the end of the stream. A
  // thread, so an answer larger than the socket's buffer cannot block.
  std::thread agent([&agentEnd, answer] {
    size_t off = 0;
    while (off < answer.size()) {
      const ssize_t n = send(agentEnd.get(), answer.data() + off, answer.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    shutdown(agentEnd.get(), SHUT_WR);
  });
  int clientFd = fds[0];
  const localapi::Client client([&clientFd](const rt::Context&) -> std::expected<x::UniqueFd, Error> {
    if (clientFd < 0) return std::unexpected(Error::New("connected once already"));
    x::UniqueFd fd(clientFd);
    clientFd = -1;
    return fd;
  });
  const rt::Context ctx;
  if (what == 0) {
    if (auto info = client.Info(ctx)) Model(*info, false);
  } else if (what == 1) {
    if (auto metrics = client.Metrics(ctx)) Model(*metrics, true);
  } else if (auto stream = client.LogsStream(ctx, std::nullopt, std::nullopt)) {
    while (auto line = (*stream)->Next()) Check(line->find('\n') == std::string::npos);
  }
  agent.join();
  if (clientFd >= 0) close(clientFd);
  return 0;
}
