/*
 * Decides whether a union's variant suits this system, and closes a union reading that chose none.
 */
#include "domain/config/record.h"

#include <algorithm>

#include "x/gofmt.h"

namespace pivra::config {

bool VariantRunsHere(std::initializer_list<std::string_view> systems) {
  // {"windows"} alone is refused; {"windows", "linux"} passes.
  return systems.size() == 0 || std::find(systems.begin(), systems.end(), kOperatingSystem) != systems.end();
}

Problems UnsupportedVariant(UnmarshalMapState& state, std::string_view discriminator_key, std::string_view text) {
  Problems problems = state.Finalize();
  problems.Addf(state.path().Extend(discriminator_key), "unsupported {} {}", discriminator_key, x::Quote(text));
  return problems;
}

}  // namespace pivra::config
