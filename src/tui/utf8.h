// UTF-8 stepping for the terminal layer and the components: one code point
// at a time, invalid bytes read as U+FFFD one byte each.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pivra::tui {

// Decodes the UTF-8 sequence at s[i] and steps past it; a byte that starts
// no valid sequence reads as U+FFFD and is skipped alone.
inline char32_t DecodeRune(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  const size_t n = b0 < 0x80 ? 0 : (b0 >> 5) == 6 ? 1 : (b0 >> 4) == 14 ? 2 : (b0 >> 3) == 30 ? 3 : 4;
  if (n == 0) {
    i++;
    return b0;
  }
  if (n == 4 || i + n >= s.size()) {
    i++;
    return 0xFFFD;
  }
  char32_t c = b0 & (0x3F >> n);
  for (size_t k = 1; k <= n; k++) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      i++;
      return 0xFFFD;
    }
    c = (c << 6) | (b & 0x3F);
  }
  i += n + 1;
  return c;
}

inline void AppendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace pivra::tui
