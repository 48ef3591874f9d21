// A set of trusted CA certificates.
//
// A client whose TLS settings hold a pool trusts exactly the certificates in
// it and not the system's roots. The pool keeps each certificate once, as
// PEM text, which is the form the transport takes.
//
// Thread-safety: a plain value; build it on one thread, then share it
// read-only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "x/error.h"

namespace pivra::xhttp {

class CertPool {
 public:
  // Adds every certificate found in `pem` (blocks of another type, and blocks
  // that do not decode to a certificate, are skipped). True when at least one
  // was added.
  bool AppendCertsFromPEM(std::string_view pem);

  size_t Size() const { return count_; }
  // The certificates, each as a PEM block, in the order they were added.
  const std::string& PEM() const { return pem_; }

 private:
  std::string pem_;
  size_t count_ = 0;
};

// Adds the certificates of `pem` to `pool`; "no valid certificates found"
// when it holds none.
Error AppendCACert(CertPool& pool, std::string_view pem);

}  // namespace pivra::xhttp
