/*
 * Opens the Oracle client library at run time and looks up the functions this agent calls, by
 * name, into one table. Load fills a Loaded object, which owns the open handle next to the table,
 * and returns it shared and const. The library handle is closed when the last holder lets go, so a
 * function pointer from the table must not be used after that.
 */
#include "sources/databases/oracledb/oci.h"

#include <dlfcn.h>

#include "x/gofmt.h"

namespace pivra::oci {

namespace {

// One function of the table and the name it is exported under.
template <class F>
bool resolve(void* handle, const char* name, F& out) {
  void* sym = ::dlsym(handle, name);
  if (sym == nullptr) return false;
  out = reinterpret_cast<F>(sym);
  return true;
}

}  // namespace

Loaded::~Loaded() {
  if (handle_ != nullptr) ::dlclose(handle_);
}

std::expected<std::shared_ptr<const Loaded>, Error> Load(const std::string& path) {
  auto fail = [&](std::string_view why) {
    return std::unexpected(Errorf("could not load the Oracle client library {}: {}", x::Quote(path), why));
  };
  ::dlerror();
  // RTLD_NOW binds the library's own symbols here, so an unmet dependency fails this call and not
  // a later query; RTLD_LOCAL keeps its names out of other libraries' lookups.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return fail(why != nullptr ? why : "not found");
  }
  std::shared_ptr<Loaded> lib(new Loaded());
  // From here the destructor closes the handle, also on the return for a missing function.
  lib->handle_ = handle;
  Library& f = lib->fn_;
  const char* missing = nullptr;
  auto need = [&](const char* name, auto& slot) {
    if (missing == nullptr && !resolve(handle, name, slot)) missing = name;
  };
  need("OCIEnvNlsCreate", f.EnvNlsCreate);
  need("OCIHandleAlloc", f.HandleAlloc);
  need("OCIHandleFree", f.HandleFree);
  need("OCIDescriptorFree", f.DescriptorFree);
  need("OCIErrorGet", f.ErrorGet);
  need("OCIAttrSet", f.AttrSet);
  need("OCIAttrGet", f.AttrGet);
  need("OCIServerAttach", f.ServerAttach);
  need("OCIServerDetach", f.ServerDetach);
  need("OCISessionBegin", f.SessionBegin);
  need("OCISessionEnd", f.SessionEnd);
  need("OCIStmtPrepare2", f.StmtPrepare2);
  need("OCIStmtRelease", f.StmtRelease);
  need("OCIBindByPos", f.BindByPos);
  need("OCIStmtExecute", f.StmtExecute);
  need("OCIParamGet", f.ParamGet);
  need("OCIDefineByPos", f.DefineByPos);
  need("OCIDefineDynamic", f.DefineDynamic);
  need("OCIStmtFetch2", f.StmtFetch2);
  need("OCIBreak", f.Break);
  need("OCIReset", f.Reset);
  if (missing != nullptr) return fail(std::string("no function ") + missing);
  return lib;
}

}  // namespace pivra::oci
