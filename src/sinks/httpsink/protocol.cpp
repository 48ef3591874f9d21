#include "sinks/httpsink/protocol.h"

namespace pivra::httpsink {

Error CheckToken(std::string_view token) {
  if (token.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return Error::New("invalid token: it must not contain a carriage return, line feed or NUL character");
  }
  return {};
}

}  // namespace pivra::httpsink
