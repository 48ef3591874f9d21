/*
 * Turns a URL text into separately stored parts and writes them back as text. Parse cuts the text
 * at its delimiters, lets libcurl judge and split the authority, and returns an error at the first
 * check that fails. Format is the way back, shared by String and Redacted, and relies on the has_
 * flags to tell an empty part from an absent one. User info is held twice: decoded for callers, as
 * written for output.
 */
#include "httpclient/url.h"

#include <curl/curl.h>

#include <memory>
#include <optional>

#include "x/gofmt.h"

namespace pivra::xhttp {
namespace {

constexpr std::string_view kRedactedPassword = "xxxxx";

// These helpers compare ASCII ranges instead of calling the <cctype> functions, so the locale has
// no influence and a negative char (a non-ASCII byte) is a valid argument.
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The password of an unparsed text replaced, so that even a text we refuse
// never carries its secret into an error.
std::string RedactRaw(std::string_view text) {
  size_t start = text.find("//");
  if (start == std::string_view::npos) return std::string(text);
  start += 2;
  size_t end = text.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = text.size();
  std::string_view authority = text.substr(start, end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, start + colon + 1));
  out += kRedactedPassword;
  out += text.substr(start + at);
  return out;
}

Error ParseError(std::string_view text, std::string_view reason) {
  return Errorf("parse {}: {}", x::Quote(RedactRaw(text)), reason);
}

// Every "%" must start a two-digit hex escape.
std::optional<std::string> BadEscape(std::string_view s) {
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') continue;
    // Both digits must lie inside the text, so a trailing "%4" is refused; the message quotes at
    // most three bytes from the "%".
    if (i + 2 < s.size() && IsHex(s[i + 1]) && IsHex(s[i + 2])) {
      i += 2;
      continue;
    }
    return fmt::format("invalid URL escape {}", x::Quote(s.substr(i, 3)));
  }
  return std::nullopt;
}

// The scheme ahead of the first ":", or "" when the text does not start with
// one; a text starting with ":" has a missing scheme.
std::expected<std::string_view, std::string> SplitScheme(std::string_view text) {
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::string_view();
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::unexpected(std::string("missing protocol scheme"));
      return text.substr(0, i);
    }
    return std::string_view();
  }
  return std::string_view();
}

struct CurlURLDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlURL = std::unique_ptr<CURLU, CurlURLDeleter>;

std::optional<std::string> GetPart(CURLU* u, CURLUPart part, unsigned flags) {
  char* s = nullptr;
  if (curl_url_get(u, part, &s, flags) != CURLUE_OK || s == nullptr) return std::nullopt;
  // libcurl allocates the string, so it is copied first and then released with curl_free. A part
  // the URL lacks makes curl_url_get fail, which becomes nullopt.
  std::string out(s);
  curl_free(s);
  return out;
}

std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = Lower(s[0]);
  return s;
}

// Bytes that may stand unescaped in a path, query or fragment; anything else
// (blanks, quotes, non-ASCII) is escaped when the URL is written out, so the
// text handed to the transport is always a valid URL.
bool KeepInTail(unsigned char c) {
  if (IsAlpha(static_cast<char>(c)) || IsDigit(static_cast<char>(c))) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':                      // unreserved
    case '!': case '$': case '&': case '\'': case '(': case ')':  // sub-delims
    case '*': case '+': case ',': case ';': case '=':
    // "%" is kept because the parts are already percent-encoded; escaping it would turn "%20" into
    // "%2520".
    case ':': case '@': case '/': case '?': case '%':
      return true;
    default:
      return false;
  }
}

void AppendEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : s) {
    // The shift and mask need an unsigned value: a negative char would index before kHex. Byte
    // 0xC3 becomes "%C3".
    auto c = static_cast<unsigned char>(ch);
    if (KeepInTail(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

}  // namespace

std::expected<URL, Error> URL::Parse(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return std::unexpected(ParseError(text, "invalid control character in URL"));
    }
  }
  URL u;
  std::string_view rest = text;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.has_fragment_ = true;
    u.fragment_ = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
    if (auto bad = BadEscape(u.fragment_)) return std::unexpected(ParseError(text, *bad));
  }
  auto scheme = SplitScheme(rest);
  if (!scheme) return std::unexpected(ParseError(text, scheme.error()));
  for (char c : *scheme) u.scheme_ += Lower(c);
  rest = rest.substr(scheme->empty() ? 0 : scheme->size() + 1);

  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.has_query_ = true;
    u.query_ = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (!u.scheme_.empty() && !rest.starts_with('/')) {
    u.opaque_ = rest;
    return u;
  }
  if (u.scheme_.empty() && !rest.starts_with('/')) {
    size_t slash = rest.find('/');
    if (rest.substr(0, slash).find(':') != std::string_view::npos) {
      return std::unexpected(ParseError(text, "first path segment in URL cannot contain colon"));
    }
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (auto bad = BadEscape(authority)) return std::unexpected(ParseError(text, *bad));
    u.has_authority_ = true;

    // libcurl judges the authority: host syntax, IPv6 literals, port range.
    // A relative reference borrows a scheme only for this check.
    CurlURL cu(curl_url());
    if (!cu) return std::unexpected(ParseError(text, "out of memory"));
    std::string probe = fmt::format("{}://{}/", u.scheme_.empty() ? "http" : u.scheme_, authority);
    CURLUcode rc = curl_url_set(cu.get(), CURLUPART_URL, probe.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) {
      return std::unexpected(ParseError(text, LowerFirst(curl_url_strerror(rc))));
    }
    if (auto user = GetPart(cu.get(), CURLUPART_USER, CURLU_URLDECODE)) {
      u.has_user_ = true;
      u.username_ = std::move(*user);
    }
    if (auto password = GetPart(cu.get(), CURLUPART_PASSWORD, CURLU_URLDECODE)) {
      u.has_user_ = true;
      u.has_password_ = true;
      u.password_ = std::move(*password);
    }
    // Keep the user info as written, so String() gives back what was parsed.
    if (u.has_user_) {
      // Split at the last "@" and then the first colon: "u:p:q@h" has user "u" and password "p:q".
      std::string_view info = authority.substr(0, authority.rfind('@'));
      size_t colon = info.find(':');
      u.raw_user_ = info.substr(0, colon);
      if (colon != std::string_view::npos) u.raw_password_ = info.substr(colon + 1);
    }
    u.hostname_ = GetPart(cu.get(), CURLUPART_HOST, 0).value_or("");
    // Hostname drops the brackets and joins the zone with a bare "%": "[fe80::1%25eth0]" is stored
    // as "fe80::1%eth0". Host reverses this.
    if (u.hostname_.size() >= 2 && u.hostname_.front() == '[' && u.hostname_.back() == ']') {
      u.hostname_ = u.hostname_.substr(1, u.hostname_.size() - 2);
      if (auto zone = GetPart(cu.get(), CURLUPART_ZONEID, 0)) u.hostname_ += "%" + *zone;
    }
    u.port_ = GetPart(cu.get(), CURLUPART_PORT, 0).value_or("");
  }
  if (auto bad = BadEscape(rest)) return std::unexpected(ParseError(text, *bad));
  u.path_ = rest;
  return u;
}

std::string URL::Host() const {
  std::string out;
  // A colon in the stored name marks an IPv6 literal, which needs its brackets back to keep the
  // address apart from the port.
  if (hostname_.find(':') != std::string::npos) {
    out = "[";
    size_t pct = hostname_.find('%');
    out += hostname_.substr(0, pct);
    if (pct != std::string::npos) out += "%25" + hostname_.substr(pct + 1);
    out += "]";
  } else {
    out = hostname_;
  }
  if (!port_.empty()) out += ":" + port_;
  return out;
}

std::string URL::Format(bool redact) const {
  std::string out;
  if (!scheme_.empty()) out += scheme_ + ":";
  if (!opaque_.empty()) {
    out += opaque_;
  } else {
    std::string host = Host();
    if (has_authority_ || !host.empty() || has_user_) {
      out += "//";
      if (has_user_) {
        out += raw_user_;
        if (has_password_) {
          out += ':';
          out += redact ? std::string(kRedactedPassword) : raw_password_;
        }
        out += '@';
      }
      out += host;
      // SetPath accepts a path without a leading slash; host "h" and path "x" would otherwise run
      // together as "hx".
      if (!path_.empty() && path_[0] != '/') out += '/';
    } else if (size_t colon = path_.find(':');
               colon != std::string::npos && colon < path_.find('/')) {
      // Written plainly, "a:b" would read back as a scheme.
      out += "./";
    }
    AppendEscaped(out, path_);
  }
  // Testing the flag rather than the text preserves a bare "?": "/x?" is written back as "/x?".
  if (has_query_) {
    out += '?';
    AppendEscaped(out, query_);
  }
  if (has_fragment_) {
    out += '#';
    AppendEscaped(out, fragment_);
  }
  return out;
}

std::string URL::String() const { return Format(false); }
std::string URL::Redacted() const { return Format(true); }

}  // namespace pivra::xhttp
