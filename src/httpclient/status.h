// HTTP status codes as errors.
//
// A response with an unexpected status becomes a StatusError, whose text is
// "received HTTP status 503 Service Unavailable". Callers recognise a status
// inside a wrapped error by its code (StatusCodeOf, IsStatus), never by text.
//
// Thread-safety: pure functions over immutable values.
#pragma once

#include <optional>
#include <string_view>

#include "x/error.h"
#include "httpclient/client.h"

namespace pivra::xhttp {

// The standard reason phrase of `code` ("Service Unavailable"); "" for a code
// without one.
std::string_view StatusText(int code);

// The error node of a status; found along a wrap chain with As<StatusError>().
class StatusError : public ErrorNode {
 public:
  explicit StatusError(int code);
  int Code() const { return code_; }

 private:
  int code_;
};

// "received HTTP status %d %s" for `code`.
Error NewStatusError(int code);
// The code of the first StatusError along err's chain, if any.
std::optional<int> StatusCodeOf(const Error& err);
// True when err is, or wraps, the StatusError of `code`.
bool IsStatus(const Error& err, int code);

// No error when resp has the status `expected`. Otherwise the StatusError of
// its status followed by ": " and at most the first 4096 bytes of its body,
// so the caller sees what the server said.
Error ExpectStatus(int expected, const Response& resp);

}  // namespace pivra::xhttp
