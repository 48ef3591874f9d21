#include "httpclient/status.h"

#include <gtest/gtest.h>

#include <string>

namespace pivra::xhttp {
namespace {

TEST(StatusError, TextHasCodeAndReasonPhrase) {
  const struct {
    int code;
    const char* text;
  } cases[] = {
      {503, "received HTTP status 503 Service Unavailable"},
      {413, "received HTTP status 413 Request Entity Too Large"},
      {408, "received HTTP status 408 Request Timeout"},
      {418, "received HTTP status 418 I'm a teapot"},
      {200, "received HTTP status 200 OK"},
      {302, "received HTTP status 302 Found"},
      // No reason phrase: the blank stays.
      {599, "received HTTP status 599 "},
      {0, "received HTTP status 0 "},
  };
  for (const auto& c : cases) EXPECT_EQ(NewStatusError(c.code).Message(), c.text) << c.code;
}

TEST(StatusError, RecognisedByCodeThroughWrapping) {
  Error wrapped = Wrap(Wrap(NewStatusError(429), "http client error"), "could not send");
  EXPECT_EQ(StatusCodeOf(wrapped), 429);
  EXPECT_TRUE(IsStatus(wrapped, 429));
  // Two values of one code are the same status, whichever was made first.
  EXPECT_TRUE(IsStatus(NewStatusError(429), 429));
  EXPECT_FALSE(IsStatus(wrapped, 503));
  EXPECT_EQ(StatusCodeOf(Error::New("received HTTP status 429 Too Many Requests")), std::nullopt);
  EXPECT_EQ(StatusCodeOf(Error()), std::nullopt);
}

TEST(ExpectStatus, MatchingStatusIsNoError) {
  Response resp;
  resp.status = 204;
  resp.body = "ignored";
  EXPECT_FALSE(ExpectStatus(204, resp));
}

TEST(ExpectStatus, OtherStatusCarriesAtMost4096BytesOfBody) {
  Response resp;
  resp.status = 500;
  resp.body = std::string(4096, 'a') + std::string(10000 - 4096, 'b');
  Error err = ExpectStatus(200, resp);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "received HTTP status 500 Internal Server Error: " + std::string(4096, 'a'));
  EXPECT_TRUE(IsStatus(err, 500));

  resp.status = 404;
  resp.body = "no such path";
  EXPECT_EQ(ExpectStatus(200, resp).Message(), "received HTTP status 404 Not Found: no such path");
  resp.body.clear();
  EXPECT_EQ(ExpectStatus(200, resp).Message(), "received HTTP status 404 Not Found: ");
}

}  // namespace
}  // namespace pivra::xhttp
