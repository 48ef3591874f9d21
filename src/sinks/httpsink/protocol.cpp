#include "sinks/httpsink/protocol.h"

namespace pivra::httpsink {

Error CheckToken(std::string_view token) {
  if (token.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return Error::New("invalid token: it must not contain a carriage return, line feed or NUL character");
  }
  return {};
}

xhttp::Request jsonPost(const xhttp::URL& endpoint, std::string authorization, std::string_view body) {
  xhttp::Request r;
  r.method = "POST";
  r.url = endpoint;
  r.headers = {{"Content-Type", "application/json"}, {"Authorization", std::move(authorization)}};
  r.body = body;
  return r;
}

}  // namespace pivra::httpsink
