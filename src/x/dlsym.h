// Resolving the functions of a library opened with dlopen into typed
// function pointers, for the loaders of libraries the agent does not link.
#pragma once

#include <dlfcn.h>

#include "x/error.h"
#include "x/gofmt.h"

namespace pivra::x {

// Sets `out` to the function `name` of `handle`; "error resolving symbol
// %q: %v" when the library lacks it.
template <class F>
Error ResolveSymbol(void* handle, const char* name, F& out) {
  ::dlerror();
  void* sym = ::dlsym(handle, name);
  if (sym == nullptr) {
    const char* why = ::dlerror();
    return Errorf("error resolving symbol {}: {}", Quote(name), why != nullptr ? why : "not found");
  }
  out = reinterpret_cast<F>(sym);
  return {};
}

}  // namespace pivra::x
