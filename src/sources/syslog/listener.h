// The listening socket of a stream source at its end: turning new clients
// away and taking in what its backlog holds before it is closed for good.
// Private to the stream handler (Asio inside); TurnAwayNewClients and
// WelcomeNewClients are also for whoever keeps a listener that no run
// serves for a while.
//
// Thread-safety: the functions act on the socket, which every descriptor
// of it shares; the coroutine runs on the acceptor's strand.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace pivra::syslog {

// Makes the listener drop the packets that open a connection (a SYN without
// ACK), so that no handshake begins on it any more: a client that tries
// sends its SYN again a little later and meets whatever the listener is by
// then (served again, or closed). Handshakes already under way complete,
// into the backlog; connections queued or accepted are not the listener's
// and go on.
void TurnAwayNewClients(int listener);
// Undoes TurnAwayNewClients: handshakes begin again.
void WelcomeNewClients(int listener);

// Takes in the backlog of a listener that turns new clients away, handing
// each connection to `take`, until it has stayed empty for as long as a
// handshake under way takes to complete, or `closed` says that the
// connections have ended. Leaves the acceptor open.
boost::asio::awaitable<void> TakeInBacklog(const std::shared_ptr<boost::asio::ip::tcp::acceptor>& acceptor,
                                           const std::function<void(boost::asio::ip::tcp::socket)>& take,
                                           const std::function<bool()>& closed);

}  // namespace pivra::syslog
