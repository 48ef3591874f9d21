// TLS 1.2 at least for the SQL Server driver.
//
// The driver sets its TLS library's (GnuTLS's) version list itself and can
// only be told to leave out TLS 1.0, so a server offering nothing newer than
// TLS 1.1 would be accepted. This process therefore exports its own
// gnutls_priority_set_direct: the dynamic linker binds the driver's calls
// to it before the library's, and it passes every priority string on with
// TLS 1.1 and older removed. Nothing else in the process uses GnuTLS
// sessions (the HTTP client and the other database clients use OpenSSL), and
// the change only ever narrows a version list.
//
// Thread-safety: any thread.
#pragma once

#include "x/error.h"

namespace pivra::mssqldb {

// No error when the driver's TLS sessions will get the floor: this binary
// exports the replacement and it resolves ahead of the library's.
Error CheckTLSFloor();

}  // namespace pivra::mssqldb
