// What the TLS source tells the connection handler about a handshake that
// its own checks refused: the verifier leaves its reason on the connection,
// and the handler logs that reason instead of the TLS library's generic one.
//
// Thread-safety: any thread; each SSL object belongs to one connection.
#pragma once

typedef struct ssl_st SSL;

namespace pivra::syslog {

// Leaves `reason` (a text with static storage) on the connection.
void SetHandshakeRefusal(SSL* ssl, const char* reason);
// The reason left on the connection, or null.
const char* HandshakeRefusal(SSL* ssl);

}  // namespace pivra::syslog
