// The listening socket of a stream source at its end: taking in what its
// backlog holds before it is closed for good (new clients are turned away
// first, see socket.h). Private to the stream handler (Asio inside).
//
// Thread-safety: the coroutine runs on the acceptor's strand.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace pivra::syslog {

// Takes in the backlog of a listener that turns new clients away, handing
// each connection to `take`, until it has stayed empty for as long as a
// handshake under way takes to complete, or `closed` says that the
// connections have ended. Leaves the acceptor open.
boost::asio::awaitable<void> TakeInBacklog(const std::shared_ptr<boost::asio::ip::tcp::acceptor>& acceptor,
                                           const std::function<void(boost::asio::ip::tcp::socket)>& take,
                                           const std::function<bool()>& closed);

}  // namespace pivra::syslog
