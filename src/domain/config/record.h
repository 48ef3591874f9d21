// Record and union readers over a mapping.
//
// UnmarshalStruct(body) makes a value reader out of a body that reads the
// items of a mapping; any other value gives "invalid type %T, wanted map" and
// the zero record. A record reader looks like this:
//
//   Result<Listener> UnmarshalListener(const YAMLValue& v, const Path& path) {
//     return UnmarshalStruct([](const std::vector<MappingItem>& items, const Path& path) {
//       Listener r;
//       UnmarshalMapState state = UnmarshalMap(items, path);
//       state.Unmarshal(UnmarshalKey("path", r.path, StringUnmarshaller),
//                       UnmarshalDefaultKey("perm", r.perm, IntUnmarshaller<uint32_t>, kDefaultPerm));
//       Problems problems = state.Finalize();
//       problems.Concat(mutuallyExclusiveFields(path, {...}, {...}));  // rules last
//       return Result<Listener>{std::move(r), std::move(problems)};
//     })(v, path);
//   }
//
// A union reads its discriminator and common keys on the state, then hands
// the state to the chosen variant's reader, which reads its own keys and
// finalizes; with no variant chosen it ends with UnsupportedVariant and
// returns the empty union, so the refused type never passes for a member.
//
// Thread-safety: pure functions.
#pragma once

#include <initializer_list>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "domain/config/map_state.h"
#include "domain/config/reader.h"

namespace pivra::config {

// The body is (const std::vector<MappingItem>&, const Path&) to Result<T>.
template <class Body>
auto UnmarshalStruct(Body body) {
  return [body = std::move(body)](const YAMLValue& v, const Path& path) {
    using R = decltype(body(v.Items(), path));
    if (v.kind() != YAMLValue::Kind::Map) {
      R r;
      r.problems.Addf(path, "invalid type {}, wanted map", v.TypeName());
      return r;
    }
    return body(v.Items(), path);
  };
}

// The operating system whose variants a union may choose.
inline constexpr std::string_view kOperatingSystem = "linux";

// True when a variant limited to `systems` may be chosen on this system; an
// empty list means every system.
bool VariantRunsHere(std::initializer_list<std::string_view> systems);

// Ends a union reading that chose no variant: every key not read yet is an
// "invalid field", then "unsupported <key> %q" with the discriminator's text
// at the path of the discriminator key ("type", or "mode"). Returns all the
// state's problems.
Problems UnsupportedVariant(UnmarshalMapState& state, std::string_view discriminator_key, std::string_view text);

}  // namespace pivra::config
