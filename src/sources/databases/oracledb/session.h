// Sessions through the Oracle client library: one environment (threaded,
// AL32UTF8), one server attached over the connect descriptor, one session
// per connection. Queries are prepared with ":1, :2, ..." markers bound by
// position to 64-bit integers; every column is fetched as text (LOB and
// LONG columns in pieces of growing size, so no length is too long; others
// into buffers sized from the describe, where a longer value is an error,
// never cut silently).
//
// When the context of a running call (log-in, execution, fetch) ends, the
// call is interrupted from the cancelling thread (Break) and the connection
// reset once it returns; the call then fails with the context's error.
// Reaching the server cannot be interrupted: the descriptor's time-outs
// bound it.
//
// Errors read "could not <step>: ORA-nnnnn: <message>"; the descriptor and
// the password appear in none of them.
//
// Thread-safety: a connection and its rows belong to one task; only the
// interruption comes from another thread.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "rt/context.h"
#include "sources/databases/db.h"
#include "sources/databases/oracledb/oci.h"

namespace pivra::oracledb {

struct Login {
  std::string user;
  std::string password;
  // Authenticated by the client certificate instead of user and password.
  bool external = false;
};

std::expected<std::unique_ptr<databases::Conn>, Error> OpenSession(const rt::Context& ctx,
                                                                   std::shared_ptr<const oci::Loaded> lib,
                                                                   const std::string& descriptor, const Login& login);

}  // namespace pivra::oracledb
