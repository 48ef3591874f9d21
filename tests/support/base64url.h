// Base64url without padding, as enrollment blobs are written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pivra::testing {

inline std::string Base64URL(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (unsigned char c : in) {
    // Used bits are not cleared; they shift out at the top and the mask hides them.
    bits = bits << 8 | c;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out += kAlphabet[(bits >> count) & 63];
    }
  }
  // The byte 0x4D gives 19, 'T', and leaves 01, filled up to 010000, which is 16, 'Q': "TQ".
  if (count > 0) out += kAlphabet[(bits << (6 - count)) & 63];
  return out;
}

}  // namespace pivra::testing
