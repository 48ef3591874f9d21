// UTF-8 stepping for the terminal layer and the components, on the
// project's decoder: one code point at a time, each invalid byte read as
// U+FFFD on its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "x/utf8.h"

namespace pivra::tui {

// Decodes the code point at s[i] (i < s.size()) and steps past it.
inline char32_t DecodeRune(std::string_view s, size_t& i) {
  const x::DecodedRune r = x::DecodeRune(s, i);
  i += r.size;
  return r.rune;
}

inline void AppendUTF8(std::string& out, char32_t c) { x::AppendRune(out, c); }

}  // namespace pivra::tui
