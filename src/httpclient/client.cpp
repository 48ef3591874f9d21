/*
 * Scans the headers in order, comparing lengths first so that a prefix never matches; the returned
 * pointer points into `headers`.
 */
#include "httpclient/client.h"

#include <strings.h>

namespace pivra::xhttp {

const std::string* FindHeader(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), name.size()) == 0) return &v;
  }
  return nullptr;
}

}  // namespace pivra::xhttp
