#include "machineid/machineid.h"

namespace pivra::machineid {

namespace {
std::string g_id;
}

Error Init(const std::string&) { return Error::New("machine identifier: not built yet"); }
const std::string& Get() { return g_id; }

}  // namespace pivra::machineid
