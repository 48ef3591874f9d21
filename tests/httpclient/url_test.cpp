#include "httpclient/url.h"

#include <gtest/gtest.h>

#include <string>

namespace pivra::xhttp {
namespace {

struct ParseCase {
  std::string text;
  std::string scheme, username, password, hostname, port, path, query, fragment;
  std::string host;    // Host(): host and port as written
  std::string string;  // String()
};

TEST(URLTest, ParsesParts) {
  const ParseCase cases[] = {
      {"HTTPS://User:p%40ss@Example.com:8088/a/b?x=1&y=2#frag", "https", "User", "p@ss",
       "Example.com", "8088", "/a/b", "x=1&y=2", "frag", "Example.com:8088",
       "https://User:p%40ss@Example.com:8088/a/b?x=1&y=2#frag"},
      {"https://h", "https", "", "", "h", "", "", "", "", "h", "https://h"},
      {"http://[::1]:8080/x", "http", "", "", "::1", "8080", "/x", "", "", "[::1]:8080",
       "http://[::1]:8080/x"},
      {"http://[fe80::1%25eth0]/", "http", "", "", "fe80::1%eth0", "", "/", "", "",
       "[fe80::1%25eth0]", "http://[fe80::1%25eth0]/"},
      {"http://u@h/", "http", "u", "", "h", "", "/", "", "", "h", "http://u@h/"},
      {"http://u:@h/", "http", "u", "", "h", "", "/", "", "", "h", "http://u:@h/"},
      {"socks5://p:1080", "socks5", "", "", "p", "1080", "", "", "", "p:1080", "socks5://p:1080"},
      {"https://h/a%2Fb?q=%zz", "https", "", "", "h", "", "/a%2Fb", "q=%zz", "", "h",
       "https://h/a%2Fb?q=%zz"},
      // Numeric hosts as the transport will dial them.
      {"http://127.1:80", "http", "", "", "127.0.0.1", "80", "", "", "", "127.0.0.1:80",
       "http://127.0.0.1:80"},
      // Relative references: no scheme, no host.
      {"example.com/services", "", "", "", "", "", "example.com/services", "", "", "",
       "example.com/services"},
      {"/x?q#f", "", "", "", "", "", "/x", "q", "f", "", "/x?q#f"},
      {"//h:81/x", "", "", "", "h", "81", "/x", "", "", "h:81", "//h:81/x"},
      {"", "", "", "", "", "", "", "", "", "", ""},
      // Opaque: "host:port" reads as a scheme and its opaque text.
      {"localhost:8080", "localhost", "", "", "", "", "", "", "", "", "localhost:8080"},
      // Unsafe bytes are escaped on the way out, escapes are kept.
      {"https://h/a b?c d#e f", "https", "", "", "h", "", "/a b", "c d", "e f", "h",
       "https://h/a%20b?c%20d#e%20f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = URL::Parse(c.text);
    ASSERT_TRUE(u.has_value()) << u.error().Message();
    EXPECT_EQ(u->Scheme(), c.scheme);
    EXPECT_EQ(u->IsAbsolute(), !c.scheme.empty());
    EXPECT_EQ(u->Username(), c.username);
    EXPECT_EQ(u->Password(), c.password);
    EXPECT_EQ(u->Hostname(), c.hostname);
    EXPECT_EQ(u->Port(), c.port);
    EXPECT_EQ(u->Path(), c.path);
    EXPECT_EQ(u->RawQuery(), c.query);
    EXPECT_EQ(u->Fragment(), c.fragment);
    EXPECT_EQ(u->Host(), c.host);
    EXPECT_EQ(u->String(), c.string);
    // What we write must read back to the same URL.
    auto again = URL::Parse(u->String());
    ASSERT_TRUE(again.has_value()) << again.error().Message();
    EXPECT_EQ(again->String(), u->String());
  }
}

TEST(URLTest, UserInfoPresence) {
  auto none = URL::Parse("https://h/");
  auto user = URL::Parse("https://u@h/");
  auto empty_pw = URL::Parse("https://u:@h/");
  ASSERT_TRUE(none && user && empty_pw);
  EXPECT_FALSE(none->HasUser());
  EXPECT_TRUE(user->HasUser());
  EXPECT_FALSE(user->HasPassword());
  EXPECT_TRUE(empty_pw->HasPassword());
  EXPECT_EQ(empty_pw->Redacted(), "https://u:xxxxx@h/");
}

TEST(URLTest, Redacted) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://user:secret@proxy:3128", "http://user:xxxxx@proxy:3128"},
      {"http://user:p%40ss@proxy:3128/x?q#f", "http://user:xxxxx@proxy:3128/x?q#f"},
      {"http://user@proxy:3128", "http://user@proxy:3128"},  // no password, nothing to hide
      {"https://h/path", "https://h/path"},
  };
  for (const auto& [in, want] : cases) {
    auto u = URL::Parse(in);
    ASSERT_TRUE(u.has_value()) << in;
    EXPECT_EQ(u->Redacted(), want);
    EXPECT_EQ(u->String(), in);
  }
}

TEST(URLTest, Errors) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
      {"http://h/a%2", R"(parse "http://h/a%2": invalid URL escape "%2")"},
      {"http://h%g1/", R"(parse "http://h%g1/": invalid URL escape "%g1")"},
      {"http://h/#%", R"(parse "http://h/#%": invalid URL escape "%")"},
      {"http://h/\n", R"(parse "http://h/\n": invalid control character in URL)"},
      {"http://h/\x7f", R"(parse "http://h/\x7f": invalid control character in URL)"},
      {"://h", R"(parse "://h": missing protocol scheme)"},
      {"127.0.0.1:8080", R"(parse "127.0.0.1:8080": first path segment in URL cannot contain colon)"},
      // The password never reaches the error, even when the text is refused.
      {"http://u:secret@h/%zz", R"(parse "http://u:xxxxx@h/%zz": invalid URL escape "%zz")"},
  };
  for (const auto& [in, want] : cases) {
    auto u = URL::Parse(in);
    ASSERT_FALSE(u.has_value()) << in;
    EXPECT_EQ(u.error().Message(), want);
  }
}

TEST(URLTest, AuthorityRefusedByTransportParser) {
  // The authority goes through libcurl's parser; its complaints become ours.
  for (const char* in : {"http://h:abc/", "http://h:99999/", "http://[::1/", "http://a b/"}) {
    auto u = URL::Parse(in);
    ASSERT_FALSE(u.has_value()) << in;
    EXPECT_TRUE(u.error().Message().starts_with(fmt::format("parse \"{}\": ", in)))
        << u.error().Message();
  }
}

TEST(URLTest, SetPathIsWrittenUnderHost) {
  auto u = URL::Parse("https://h?q");
  ASSERT_TRUE(u.has_value());
  u->SetPath("a/b");
  EXPECT_EQ(u->String(), "https://h/a/b?q");
  auto rel = URL::Parse("x");
  ASSERT_TRUE(rel.has_value());
  rel->SetPath("a:b");  // must not read back as scheme "a"
  EXPECT_EQ(rel->String(), "./a:b");
}

}  // namespace
}  // namespace pivra::xhttp
