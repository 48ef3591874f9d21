/*
 * Compiles at most one of two patterns into a line predicate; the two differ only in whether a
 * match is negated, and a bad pattern is returned as an error before any line is tested.
 */
#include "sources/util/multiline.h"

#include <re2/re2.h>

#include <memory>
#include <string>

#include "x/gofmt.h"
#include "x/re2match.h"

namespace pivra::sourceutil {
namespace {

std::expected<std::shared_ptr<const RE2>, Error> compile(std::string_view pattern,
                                                         std::string_view which) {
  // A bad pattern is reported through the returned error, so RE2's own logging of it is turned
  // off.
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<const RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re->ok()) {
    return std::unexpected(WrapWithMessage(
        Error::New(re->error()), fmt::format("could not compile {} regular expression {}: {}", which,
                                             x::Quote(pattern), re->error())));
  }
  return re;
}

}  // namespace

std::expected<MultiLineContinuationFunc, Error> NewMultiLineContinuationFunc(
    std::string_view beginsWith, std::string_view continuesWith) {
  if (!beginsWith.empty() && !continuesWith.empty()) {
    return std::unexpected(Error::New("cannot supply both a beginsWith and continuesWith pattern"));
  }
  // The lambda shares ownership of the compiled pattern, which so lives as long as any copy of the
  // predicate.
  if (!beginsWith.empty()) {
    auto re = compile(beginsWith, "beginsWith");
    if (!re) return std::unexpected(re.error());
    return [re = *re](std::string_view line) { return !x::PartialMatch(line, *re); };
  }
  if (!continuesWith.empty()) {
    auto re = compile(continuesWith, "continuesWith");
    if (!re) return std::unexpected(re.error());
    return [re = *re](std::string_view line) { return x::PartialMatch(line, *re); };
  }
  // An empty function tests false, which LineScanner::scanUncut takes as single-line mode.
  return MultiLineContinuationFunc{};
}

}  // namespace pivra::sourceutil
