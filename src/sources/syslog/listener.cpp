#include "sources/syslog/listener.h"

#include <chrono>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sources/syslog/io.h"

namespace pivra::syslog {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// How long a listener that closes for good waits, its backlog empty, for
// handshakes under way to complete.
constexpr auto kHandshakesUnderWay = std::chrono::milliseconds(50);

}  // namespace

asio::awaitable<void> TakeInBacklog(const std::shared_ptr<tcp::acceptor>& acceptor,
                                    const std::function<void(tcp::socket)>& take,
                                    const std::function<bool()>& closed) {
  constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  acceptor->non_blocking(true, ec);
  // A handshake under way completes within a round trip: the backlog is
  // taken in until it has stayed empty that long.
  asio::steady_timer quiet(ex);
  auto quietEnded = std::make_shared<bool>(false);
  for (bool took = true;;) {
    for (;;) {
      tcp::socket sock(asio::make_strand(IOContext()));
      acceptor->accept(sock, ec);
      if (ec) break;
      take(std::move(sock));
      took = true;
    }
    if (*quietEnded || closed() || !acceptor->is_open()) break;
    // The quiet starts again only with a connection taken: a backlog that
    // cannot be taken (no descriptor free) ends it all the same.
    if (std::exchange(took, false)) {
      quiet.expires_after(kHandshakesUnderWay);
      quiet.async_wait([acceptor, quietEnded](const boost::system::error_code& timerErr) {
        if (timerErr) return;
        *quietEnded = true;
        boost::system::error_code ignored;
        acceptor->cancel(ignored);
      });
    }
    // Woken by a connection, by the quiet's end, or by a cancel the run's
    // end posted before: the backlog is looked at again each time.
    auto [waitErr] = co_await acceptor->async_wait(tcp::acceptor::wait_read, kAwait);
    if (waitErr && waitErr != asio::error::operation_aborted) break;
  }
  quiet.cancel();
}

}  // namespace pivra::syslog
