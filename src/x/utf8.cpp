#include "x/utf8.h"

#include <cstdint>
#include <cstring>

namespace pivra::x {

namespace {

// The length of the plain ASCII run at the start of `text`.
size_t asciiPrefix(std::string_view text) {
  constexpr uint64_t kHighBits = 0x8080808080808080ULL;
  size_t i = 0;
  // Four words a step while all is ASCII; the word loop then finds where
  // it ends.
  for (; i + 32 <= text.size(); i += 32) {
    uint64_t w[4];
    std::memcpy(w, text.data() + i, 32);
    if (((w[0] | w[1] | w[2] | w[3]) & kHighBits) != 0) break;
  }
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    if ((w & kHighBits) != 0) break;
  }
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  return i;
}

// A valid U+FFFD in the text decodes to the same rune, with size 3.
bool invalid(const DecodedRune& r) { return r.rune == kRuneError && r.size == 1; }

}  // namespace

std::string_view ReplaceInvalidUTF8(std::string_view text, std::string& scratch) {
  size_t i = asciiPrefix(text);
  while (i < text.size()) {
    const DecodedRune r = DecodeRune(text, i);
    if (invalid(r)) break;
    i += r.size;
    i += asciiPrefix(text.substr(i));
  }
  if (i == text.size()) return text;
  scratch.assign(text.substr(0, i));
  while (i < text.size()) {
    const DecodedRune r = DecodeRune(text, i);
    if (invalid(r)) {
      AppendRune(scratch, kRuneError);
    } else {
      scratch.append(text.substr(i, r.size));
    }
    i += r.size;
  }
  return scratch;
}

}  // namespace pivra::x
