// The configuration readers: a whole file through a new context's Init, or a
// pipeline text delivered by fleet management through a managed context's
// Parse. The first byte picks the path and the command-line switches; the
// rest is the text. Environment references resolve through a fixed look-up,
// never the process environment.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "domain/config/defaults.h"
#include "domain/config/env_expand.h"
#include "domain/config/parse.h"

namespace {

std::optional<std::string> FixedEnv(std::string_view name) {
  if (name.empty() || name.front() == 'U') return std::nullopt;  // unset
  return "v-" + std::string(name);
}

const pivra::config::Context& ManagedContext() {
  static const pivra::config::Context ctx = [] {
    pivra::config::Context c = pivra::config::NewConfigContext({});
    auto [parsed, err] = c.Init("fleetManagement: {mode: full, url: 'https://fleet.example'}\n");
    if (err || !c.isManaged()) __builtin_trap();
    return c;
  }();
  return ctx;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pivra::config::InitDefaults();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  pivra::config::ScopedEnvLookup env(FixedEnv);
  if (mode & 0x80) {
    (void)ManagedContext().Parse(text);
    return 0;
  }
  pivra::config::Context ctx = pivra::config::NewConfigContext(
      {.AllowInsecureHTTP = (mode & 1) != 0, .AllowRemoteCMD = (mode & 2) != 0, .AllowNoPipelines = (mode & 4) != 0});
  auto [parsed, err] = ctx.Init(text);
  // A re-read of the same text goes the way the first one decided.
  if (!err) (void)ctx.Parse(text);
  return 0;
}
