/*
 * Runs an unanchored RE2 search over text made valid UTF-8 first.
 */
#include "x/re2match.h"

#include <re2/re2.h>

#include <string>

#include "x/utf8.h"

namespace pivra::x {

bool PartialMatch(std::string_view text, const re2::RE2& re) {
  // Must outlive the search, as t may view it.
  std::string scratch;
  const std::string_view t = ReplaceInvalidUTF8(text, scratch);
  return RE2::PartialMatch(re2::StringPiece(t.data(), t.size()), re);
}

}  // namespace pivra::x
