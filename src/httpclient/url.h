// A parsed URL.
//
// Endpoint addresses, proxy settings and request targets are all held as a
// URL. Absolute URLs ("https://user:pw@host:8088/path?q#frag") are split by
// libcurl's URL parser, so what we accept is what the transport will later
// accept; a text without a scheme ("example.com/x", "/x", "?q") parses too, as
// a relative reference with an empty scheme, so that callers can say what is
// wrong with it instead of only "invalid".
//
// Parts are kept as written (percent-encoded), except the user name and
// password, which are decoded. String() puts the parts back together;
// Redacted() does the same with the password replaced by "xxxxx", and is the
// only form that may reach a log line, a report or an error.
//
// Thread-safety: a URL is a plain value; const methods may be called from any
// thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "x/error.h"

namespace pivra::xhttp {

class URL {
 public:
  URL() = default;

  // Parses `text`. Errors read like `parse "<text>": <reason>`, with any
  // password in <text> already replaced by "xxxxx".
  static std::expected<URL, Error> Parse(std::string_view text);

  // Lower case; "" for a relative reference.
  const std::string& Scheme() const { return scheme_; }
  bool IsAbsolute() const { return !scheme_.empty(); }
  // The text after "scheme:" of a URL without "//" ("mailto:x", "host:8080"
  // read as scheme "host"); "" otherwise.
  const std::string& Opaque() const { return opaque_; }

  bool HasUser() const { return has_user_; }
  const std::string& Username() const { return username_; }
  bool HasPassword() const { return has_password_; }
  const std::string& Password() const { return password_; }

  // The host with its port: "example.com:8088", "[::1]:80". The host is as
  // libcurl reads it, which is the host the transport will dial: numeric
  // addresses in their usual form ("127.1" is "127.0.0.1", "[0::1]" is
  // "[::1]"), escapes decoded, letter case kept.
  std::string Host() const;
  // The host without port and without the brackets of an IPv6 literal.
  const std::string& Hostname() const { return hostname_; }
  // The port as written, "" when none.
  const std::string& Port() const { return port_; }

  const std::string& Path() const { return path_; }
  void SetPath(std::string path) { path_ = std::move(path); }
  // The query without its "?".
  const std::string& RawQuery() const { return query_; }
  bool HasQuery() const { return has_query_; }
  // The fragment without its "#".
  const std::string& Fragment() const { return fragment_; }
  bool HasFragment() const { return has_fragment_; }

  std::string String() const;
  // String() with the password, if any, replaced by "xxxxx".
  std::string Redacted() const;

 private:
  std::string Format(bool redact) const;

  std::string scheme_;
  std::string opaque_;
  bool has_authority_ = false;  // "//" was written
  bool has_user_ = false;
  bool has_password_ = false;
  std::string username_;  // decoded
  std::string password_;
  std::string raw_user_;  // as written
  std::string raw_password_;
  std::string hostname_;
  std::string port_;
  std::string path_;
  bool has_query_ = false;
  std::string query_;
  bool has_fragment_ = false;
  std::string fragment_;
};

}  // namespace pivra::xhttp
