// Go-style text forms that the system's messages use byte for byte: %q of a
// text (and its escapes alone, for a terminal), the short form of a duration,
// and %v of a float.
//
//   Quote("a\tb")                       -> "\"a\\tb\""
//   FormatDuration(1500ms)              -> "1.5s"
//   FormatFloat(0.1), FormatFloat(1e6)  -> "0.1", "1e+06"
//
// Thread-safety: pure functions.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace pivra::x {

// Go's %q of a string: in double quotes; \a \b \f \n \r \t \v, `\\` and `\"`
// escaped; other non-printable runes as \xNN (below U+0020 and U+007F),
// \uNNNN or \UNNNNNNNN; each byte outside valid UTF-8 as \xNN; printable
// Unicode kept as it is.
std::string Quote(std::string_view s);
void AppendQuote(std::string& out, std::string_view s);

// s with Quote's escapes but no quotes, for text from a file or an answer on
// its way to a terminal: what a terminal would take as a control (ESC, BEL,
// C1 codes, other non-printable runes, bytes outside valid UTF-8) is spelt
// out, while printable text, `"` and `\` stay as written. The ASCII bytes in
// `keep` (say "\n") stay too.
std::string EscapeControls(std::string_view s, std::string_view keep = {});

// Go's notion of a printable rune: a letter, mark, number, punctuation or
// symbol, or the ASCII space.
bool IsPrint(char32_t r);

// Go's Duration.String: "0s", "1ns", "1.5µs", "500ms", "1.5s", "2m3s",
// "1h0m0s", with a leading "-" for negative durations.
std::string FormatDuration(std::chrono::nanoseconds d);

// Go's %v of a float64: the shortest digits that read back to the same value,
// in exponent form ("1e+06", "1.5e-05") when the decimal exponent is below -4
// or at least 6, else plain ("123456", "0.0001"); "NaN", "+Inf", "-Inf".
std::string FormatFloat(double v);

// Go's strings.TrimSpace for ASCII: s without leading and trailing blanks,
// tabs, line breaks, vertical tabs and form feeds.
inline std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

}  // namespace pivra::x
