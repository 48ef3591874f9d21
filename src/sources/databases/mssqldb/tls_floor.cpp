#include "sources/databases/mssqldb/tls_floor.h"

#include <dlfcn.h>
#include <gnutls/gnutls.h>

#include <string>

namespace {

using setDirectFunc = int (*)(gnutls_session_t, const char*, const char**);

// The library's own function, from wherever the driver's dependency put it
// (the driver may be loaded with a scope of its own).
setDirectFunc libraryFunction() {
  static const setDirectFunc fn = []() -> setDirectFunc {
    void* lib = ::dlopen("libgnutls.so.30", RTLD_LAZY | RTLD_NOLOAD);
    if (lib == nullptr) lib = ::dlopen("libgnutls.so.30", RTLD_LAZY);
    if (lib == nullptr) return nullptr;
    return reinterpret_cast<setDirectFunc>(::dlsym(lib, "gnutls_priority_set_direct"));
  }();
  return fn;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int gnutls_priority_set_direct(gnutls_session_t session,
                                                                                const char* priorities,
                                                                                const char** errPos) {
  const setDirectFunc real = libraryFunction();
  if (real == nullptr) return GNUTLS_E_INTERNAL_ERROR;
  std::string narrowed = priorities != nullptr ? priorities : "NORMAL";
  narrowed += ":-VERS-SSL3.0:-VERS-TLS1.0:-VERS-TLS1.1";
  const char* pos = nullptr;
  const int rc = real(session, narrowed.c_str(), &pos);
  // A position inside our copy means nothing to the caller: point at the
  // start of its own text.
  if (rc < 0 && errPos != nullptr) *errPos = priorities;
  return rc;
}

namespace pivra::mssqldb {

Error CheckTLSFloor() {
  void* bound = ::dlsym(RTLD_DEFAULT, "gnutls_priority_set_direct");
  if (bound != reinterpret_cast<void*>(&::gnutls_priority_set_direct)) {
    return Error::New("TLS 1.2 cannot be required of SQL Server connections in this build");
  }
  if (libraryFunction() == nullptr) return Error::New("the TLS library of the SQL Server driver could not be found");
  return {};
}

}  // namespace pivra::mssqldb
