/*
 * Checks the address helpers against tables of inputs and exact results: validating an address,
 * taking the host out of a URL, joining a path to a base and cleaning a path. Error texts are
 * compared whole, so a changed wording fails here too. The tests share no state.
 */
#include "httpclient/address.h"

#include <gtest/gtest.h>

#include <string>

namespace pivra::xhttp {
namespace {

TEST(ValidateAddressTest, Golden) {
  struct Case {
    std::string address;
    bool allow_http;
    std::string want;  // "" for valid
  };
  const Case cases[] = {
      {"https://ingest.example.com:8088", false, ""},
      {"HTTPS://ingest.example.com", false, ""},
      {"http://ingest.example.com", true, ""},
      {"HTTP://ingest.example.com", true, ""},
      {"http://ingest.example.com", false, R"(disallowed protocol scheme "http")"},
      {"Http://ingest.example.com", false, R"(disallowed protocol scheme "http")"},
      {"ftp://ingest.example.com", true, R"(unsupported protocol scheme "ftp")"},
      {"localhost:8088", false, R"(unsupported protocol scheme "localhost")"},
      {"ingest.example.com/x", false, R"(expected an absolute address, got "ingest.example.com/x")"},
      {"//u:secret@ingest.example.com/x", false,
       R"(expected an absolute address, got "//u:xxxxx@ingest.example.com/x")"},
      {"", false, R"(expected an absolute address, got "")"},
      {"https://h/%zz", false,
       R"(could not parse address: parse "https://h/%zz": invalid URL escape "%zz")"},
      {"127.0.0.1:8088", false,
       R"(could not parse address: parse "127.0.0.1:8088": first path segment in URL cannot contain colon)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    Error err = ValidateAddress(c.address, c.allow_http);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.want);
    }
  }
}

TEST(HostnameFromURLTest, Table) {
  // The host loses user info, port and IPv6 brackets but keeps its letter case. A URL without a
  // host gives an empty string, not an error.
  const std::pair<std::string, std::string> cases[] = {
      {"https://ingest.example.com:8088/x", "ingest.example.com"},
      {"https://u:p@Ingest.Example.com/", "Ingest.Example.com"},
      {"https://[2001:db8::1]:443/", "2001:db8::1"},
      {"https://[::1]", "::1"},
      {"/just/a/path", ""},
      {"mailto:someone", ""},
  };
  for (const auto& [in, want] : cases) {
    auto h = HostnameFromURL(in);
    // ASSERT rather than EXPECT, since the next line dereferences the result.
    ASSERT_TRUE(h.has_value()) << in;
    EXPECT_EQ(*h, want) << in;
  }
  auto bad = HostnameFromURL("https://h/%zz");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), R"(parse "https://h/%zz": invalid URL escape "%zz")");
}

TEST(JoinURLTest, Golden) {
  // Dot segments resolve across the seam and stop at the root: "/a" with "../../../x" gives "/x".
  // Query and fragment stay behind the joined path, and String() keeps the password unmasked.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"https://h", "/services/collector", "https://h/services/collector"},
      {"https://h/", "/services/collector", "https://h/services/collector"},
      {"https://h/splunk/", "services/collector", "https://h/splunk/services/collector"},
      {"https://h/splunk", "/services/collector/", "https://h/splunk/services/collector"},
      {"https://h//a//", "//b//c//", "https://h/a/b/c"},
      {"https://h/a/b", "../c/./d", "https://h/a/c/d"},
      {"https://h/a", "../../../x", "https://h/x"},
      {"https://h:8088/a?x=1#f", "b", "https://h:8088/a/b?x=1#f"},
      {"https://u:pw@h/a", "b", "https://u:pw@h/a/b"},
      {"https://h/a/", "", "https://h/a"},
      {"https://h", "", "https://h"},
  };
  for (const auto& [base, path, want] : cases) {
    auto u = JoinURL(base, path);
    ASSERT_TRUE(u.has_value()) << base;
    EXPECT_EQ(u->String(), want) << base << " + " << path;
  }
  auto bad = JoinURL("https://h/%zz", "x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), R"(parse "https://h/%zz": invalid URL escape "%zz")");
}

TEST(CleanPathTest, Table) {
  // A rooted path drops ".." at the root, while a relative one keeps what it cannot cancel: in
  // "a/../.." the first ".." removes "a" and the second remains. A path that cancels out entirely
  // becomes ".".
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},          {"/", "/"},        {"//", "/"},         {"a/", "a"},
      {"/a/./b/", "/a/b"}, {"/../a", "/a"},  {"../a", "../a"},    {"a/../..", ".."},
      {"a/b/../../c", "c"}, {"/a/b/..", "/a"}, {".", "."},         {"a/..", "."},
      {"../../a", "../../a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

}  // namespace
}  // namespace pivra::xhttp
