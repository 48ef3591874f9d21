#include <time.h>
#include <unistd.h>

#include <string>

#include "controller/controller.h"
#include "machineid/machineid.h"
#include "x/syserr.h"

namespace pivra::controller {

namespace {

// The abbreviation in effect now; later changes (daylight saving included)
// are not followed, as every event of this run carries the same value.
std::string timeZoneAbbreviation() {
  time_t now = time(nullptr);
  struct tm local {};
  if (localtime_r(&now, &local) == nullptr || local.tm_zone == nullptr) return "";
  return std::string(local.tm_zone);
}

}  // namespace

domain::FieldsPtr NewHostFields() {
  return domain::NewFieldsBuilder()
      .Add("@collect.host", pivra::Hostname())
      .Add("@collect.id", machineid::Get())
      .Add("@collect.timezone", timeZoneAbbreviation())
      .Result();
}

}  // namespace pivra::controller
