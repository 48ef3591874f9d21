// A whole text gzip-compressed at one level, for tests that send or measure
// compressed bodies. Link ZLIB::ZLIB.
#pragma once

#include <zlib.h>

#include <string>
#include <string_view>

namespace pivra::testing {

inline std::string Gzip(std::string_view in, int level = Z_DEFAULT_COMPRESSION) {
  z_stream z{};
  // 16 + 15 window bits: the gzip wrapper.
  if (deflateInit2(&z, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out(deflateBound(&z, in.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace pivra::testing
