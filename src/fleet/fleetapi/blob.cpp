// The enrollment blob: base64url without padding of a small JSON object.
#include <array>
#include <nlohmann/json.hpp>

#include "fleet/fleetapi/client.h"
#include "fleet/fleetapi/decode.h"

namespace pivra::fleetapi {

namespace {

// Maps a byte to its 6-bit value, 'A' to 0 and '_' to 63, and every other byte to -1. That
// includes '=', so padded input is refused.
constexpr std::array<int8_t, 256> kAlphabet = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  constexpr std::string_view chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (size_t i = 0; i < chars.size(); ++i) t[static_cast<unsigned char>(chars[i])] = static_cast<int8_t>(i);
  return t;
}();

// The error names the position only: the text is a credential.
Error IllegalAt(size_t pos) { return Errorf("illegal base64 data at input byte {}", pos); }

// Collects six bits per digit and writes a byte once eight are there. "e30" has the values 30, 55
// and 52: the second digit completes '{', the third '}', and the two bits left over are dropped.
std::expected<std::string, Error> DecodeBase64URL(std::string_view in) {
  std::string out;
  out.reserve(in.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  size_t digits = 0, last = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    // Line breaks are skipped without counting as digits, but the error positions still include
    // them.
    if (c == '\r' || c == '\n') continue;
    const int8_t v = kAlphabet[c];
    if (v < 0) return std::unexpected(IllegalAt(i));
    // acc is never cleared: bits already written move up and out, and the 0xff mask below removes
    // those that remain.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    ++digits;
    last = i;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // A lone digit at the end carries fewer than 8 bits: no whole byte.
  if (digits % 4 == 1) return std::unexpected(IllegalAt(last));
  return out;
}

}  // namespace

std::expected<EnrollBlob, Error> DecodeEnrollBlob(std::string_view blob) {
  auto bytes = DecodeBase64URL(blob);
  if (!bytes) return std::unexpected(bytes.error());
  const nlohmann::json j = detail::Parse(*bytes);
  if (j.is_discarded()) return std::unexpected(Error::New("invalid JSON"));
  // A JSON null passes this check like an object; lists, numbers and strings do not.
  if (!j.is_null() && !j.is_object()) return std::unexpected(Error::New("not a JSON object"));
  EnrollBlob b;
  if (Error err = detail::GetString(j, "url", b.URL)) return std::unexpected(err);
  if (Error err = detail::GetString(j, "installToken", b.EnrollToken)) return std::unexpected(err);
  if (Error err = detail::GetBool(j, "header", b.Header)) return std::unexpected(err);
  return b;
}

}  // namespace pivra::fleetapi
