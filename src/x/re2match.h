// Regular-expression matching of outside text: file names, log lines, field
// values, in whatever encoding they come. RE2 reads its input as UTF-8, and
// there `.`, `\S` and negated classes never match a byte that is not valid
// UTF-8, so a Latin-1 name or line would slip past patterns meant for it.
// Here each invalid byte counts as one character, U+FFFD: text that is not
// valid UTF-8 is matched as a copy with the invalid bytes replaced
// (x::ReplaceInvalidUTF8); valid text, nearly all of it, is matched in place
// without a copy. Patterns are compiled for UTF-8, RE2's default.
//
// Positions found in such a copy are not positions in the original: each
// replaced byte takes three bytes there. Every match so far only asks
// whether there is one; a caller that needs offsets or captures in the
// original must map them back.
//
// Thread-safety: pure functions; a compiled RE2 may be shared by threads.
#pragma once

#include <string_view>

namespace re2 {
class RE2;
}

namespace pivra::x {

// True when `re` matches somewhere in `text` (an unanchored search).
bool PartialMatch(std::string_view text, const re2::RE2& re);

}  // namespace pivra::x
