// The stored access token, replaced atomically: a crash at any point leaves
// either the old file or the new one, never a torn or empty one.

#include <nlohmann/json.hpp>

#include "fleet/fleetapi/client.h"
#include "fleet/fleetapi/decode.h"
#include "x/json.h"
#include "x/syserr.h"

namespace pivra::fleetapi {

namespace {

// A token file is a few hundred bytes; anything this large is not one.
constexpr size_t kMaxTokenFile = 1 << 20;

}  // namespace

std::string TokenFilePath(std::string_view fleetDirectory) {
  std::string p(fleetDirectory);
  if (p.empty() || p.back() != '/') p.push_back('/');
  return p + "token.json";
}

std::expected<AccessToken, Error> ReadTokenFile(const std::string& path) {
  auto text = ReadFile(path, kMaxTokenFile);
  if (!text) return std::unexpected(text.error());
  const nlohmann::json j = detail::Parse(*text);
  if (j.is_discarded()) return std::unexpected(Errorf("could not decode {}: invalid JSON", path));
  if (!j.is_null() && !j.is_object()) return std::unexpected(Errorf("could not decode {}: not a JSON object", path));
  AccessToken token;
  if (Error err = detail::GetString(j, "accessToken", token)) {
    return std::unexpected(Wrap(err, fmt::format("could not decode {}", path)));
  }
  return token;
}

Error WriteTokenFile(const std::string& path, const AccessToken& token) {
  std::string text;
  x::JSONWriter(text).BeginObject().Key("accessToken").String(token).EndObject();

  return WriteFileAtomic(path, text, 0600);
}

}  // namespace pivra::fleetapi
