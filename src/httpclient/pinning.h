// Certificate pinning for the vendor's own domains.
//
// With pinning on, a client built for a vendor host trusts only the vendor's
// CA certificates (vendor_ca.h) and speaks only TLS 1.3; a client built for
// any other host refuses every request to a vendor host (guards.h). The
// decision is made once per client, from the host name it is built for.
//
// Thread-safety: pure functions; the embedded certificates are read-only.
#pragma once

#include <expected>
#include <span>
#include <string_view>

#include "x/error.h"
#include "httpclient/certpool.h"
#include "httpclient/vendor_ca.h"

namespace pivra::xhttp {

// True when `host` (no port) is the vendor's domain or lies below it: the
// last label is one of the vendor's top-level labels and the one before it
// the vendor's company label. Compared without case; one trailing "." is
// ignored.
bool IsMaltroveOwnedDomain(std::string_view host);

// A new pool with the certificates of every embedded vendor file, in name
// order.
std::expected<CertPool, Error> CreateMaltroveRootCAPool();

// The same for a given set of files: "no certificate appended from file %q"
// for a file without a PEM certificate.
std::expected<CertPool, Error> RootCAPoolFromFiles(std::span<const EmbeddedFile> files);

}  // namespace pivra::xhttp
