/*
 * Decides whether a host belongs to the vendor and builds the certificate pool that pinned clients
 * trust. The host test works on the last two labels alone, and the pool is loaded from the
 * embedded files as a whole or not at all.
 */
#include "httpclient/pinning.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "x/gofmt.h"

namespace pivra::xhttp {
namespace {

// The labels under which the vendor registers its domains.
constexpr std::string_view kCompanyLabel = "maltrove";
constexpr std::array<std::string_view, 3> kTopLevelLabels = {"com", "io", "net"};

}  // namespace

bool IsMaltroveOwnedDomain(std::string_view host) {
  std::string h(host);
  std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return std::tolower(c); });
  if (!h.empty() && h.back() == '.') h.pop_back();
  const size_t last_dot = h.rfind('.');
  if (last_dot == std::string::npos) return false;
  const std::string_view tld = std::string_view(h).substr(last_dot + 1);
  // A dot at position 0 needs its own case, since last_dot - 1 would wrap around. For
  // "api.maltrove.com" the dots are at 12 and 3, so the company label is the 8 characters from 4;
  // "notmaltrove.com" yields "notmaltrove" and fails the exact comparison.
  const size_t prev_dot = last_dot == 0 ? std::string::npos : h.rfind('.', last_dot - 1);
  const size_t company_start = prev_dot == std::string::npos ? 0 : prev_dot + 1;
  const std::string_view company = std::string_view(h).substr(company_start, last_dot - company_start);
  return company == kCompanyLabel &&
         std::find(kTopLevelLabels.begin(), kTopLevelLabels.end(), tld) != kTopLevelLabels.end();
}

std::expected<CertPool, Error> RootCAPoolFromFiles(std::span<const EmbeddedFile> files) {
  CertPool pool;
  for (const EmbeddedFile& f : files) {
    // One bad file fails the whole pool, so a client never runs with part of the pinned roots.
    if (!pool.AppendCertsFromPEM(f.data)) {
      return std::unexpected(Errorf("no certificate appended from file {}", x::Quote(f.name)));
    }
  }
  return pool;
}

std::expected<CertPool, Error> CreateMaltroveRootCAPool() { return RootCAPoolFromFiles(VendorCAFiles()); }

}  // namespace pivra::xhttp
