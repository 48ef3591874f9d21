// Every kind of byte the JSON escapes treat apart, in both forms: quotes and
// backslashes, control characters, DEL, the HTML-sensitive characters, valid
// UTF-8 of each length, U+2028, U+2029, U+FFFF and U+FFFD, and invalid bytes
// (a lone continuation, a surrogate, an overlong form, a cut sequence).
#pragma once

#include <string>
#include <vector>

namespace pivra::httpsink {

inline const std::vector<std::string> kEscapeCases = {
    "\"", "\\", "\n", "\r", "\t", "\b", "\f", std::string(1, '\0'), "\x1f", "\x7f", "<", ">", "&", "/",
    "\u00e9", "\u65e5", "\U0001F642", "\u2028", "\u2029", "\xef\xbf\xbf", "\xef\xbf\xbd", "\xff", "\x80",
    "\xed\xa0\x80", "\xc0\xaf", "\xe2\x82"};

}  // namespace pivra::httpsink
