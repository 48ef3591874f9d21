/*
 * Parses configured addresses and then judges them, extracts the host or extends the path. A parse
 * error goes back to the caller, with context added only by ValidateAddress. JoinURL leaves the
 * path work to CleanPath, which treats its input as plain text.
 */
#include "httpclient/address.h"

#include <vector>

#include "x/gofmt.h"

namespace pivra::xhttp {

Error ValidateAddress(std::string_view address, bool allow_insecure_http) {
  auto u = URL::Parse(address);
  if (!u) return Wrap(u.error(), "could not parse address");
  const std::string& scheme = u->Scheme();
  if (scheme == "https") return {};
  if (scheme == "http") {
    if (allow_insecure_http) return {};
    return Errorf("disallowed protocol scheme {}", x::Quote(scheme));
  }
  if (!scheme.empty()) return Errorf("unsupported protocol scheme {}", x::Quote(scheme));
  // Redacted keeps a password in the address out of the error text.
  return Errorf("expected an absolute address, got {}", x::Quote(u->Redacted()));
}

std::expected<std::string, Error> HostnameFromURL(std::string_view url) {
  auto u = URL::Parse(url);
  if (!u) return std::unexpected(u.error());
  return u->Hostname();
}

std::string CleanPath(std::string_view path) {
  bool rooted = path.starts_with('/');
  std::vector<std::string_view> parts;
  size_t leading_dotdots = 0;  // ".." kept at the front of a relative path
  size_t i = 0;
  // The last element ends at path.size(), which moves `i` one past it and stops the loop.
  while (i <= path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view elem = path.substr(i, end - i);
    i = end + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // Kept ".." elements are not popped: "../a/../.." drops "a" and becomes "../..", while
      // "/../a" becomes "/a".
      if (parts.size() > leading_dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
        leading_dotdots++;
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out;
  for (size_t k = 0; k < parts.size(); k++) {
    if (rooted || k > 0) out += '/';
    out.append(parts[k]);
  }
  if (out.empty()) return rooted ? "/" : ".";
  return out;
}

std::expected<URL, Error> JoinURL(std::string_view base, std::string_view path) {
  auto u = URL::Parse(base);
  if (!u) return std::unexpected(u.error());
  // Empty elements are skipped, as in a join of path elements; nothing at
  // all leaves the path empty.
  std::string joined = u->Path();
  if (!path.empty()) {
    // A doubled slash is harmless: "/api/" and "/v1" join to "/api///v1", which CleanPath turns
    // into "/api/v1".
    if (!joined.empty()) joined += '/';
    joined += path;
  }
  // CleanPath would turn an empty path into ".", so it is bypassed here.
  u->SetPath(joined.empty() ? std::string() : CleanPath(joined));
  return *u;
}

}  // namespace pivra::xhttp
