/*
 * Keeps a text pointer in an ex-data slot of the SSL object; the slot's index is allocated once,
 * on first use, and shared by setter and getter.
 */
#include "sources/syslog/tls_hooks.h"

#include <openssl/ssl.h>

namespace pivra::syslog {

namespace {
int refusalIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}
}  // namespace

void SetHandshakeRefusal(SSL* ssl, const char* reason) {
  SSL_set_ex_data(ssl, refusalIndex(), const_cast<char*>(reason));
}

const char* HandshakeRefusal(SSL* ssl) { return static_cast<const char*>(SSL_get_ex_data(ssl, refusalIndex())); }

}  // namespace pivra::syslog
