/*
 * Turns glob paths into RE2 expressions and directory watches. createRootDirectoryWatch walks a
 * path from its last component upwards until the remaining directory holds no wildcard, then has
 * GlobToRegexp compile the levels it cut off; subDirectory hands those levels out again, one
 * directory at a time. Matching is a search, so an expression has to carry its own anchors, and an
 * empty expression matches any name, a convention that GlobToRegexp and CombineRegex share.
 */
#include "sources/files/glob.h"

#include <re2/re2.h>

#include "x/re2match.h"
#include "x/utf8.h"

namespace pivra::files {

const std::string& Regex::Expr() const {
  static const std::string kNone;
  return Re ? Re->pattern() : kNone;
}

// A Regex that was never compiled matches nothing, while one compiled from an empty expression
// matches any name.
bool Regex::Match(std::string_view name) const { return Re && x::PartialMatch(name, *Re); }

bool hasMeta(std::string_view s) { return s.find_first_of("*?[\\") != std::string_view::npos; }

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The length of the valid UTF-8 sequence at the start of `s`, or 0 when the
// first byte does not begin one (overlong forms and surrogates included).
size_t utf8Length(std::string_view s) {
  const x::DecodedRune r = x::DecodeRune(s, 0);
  // A U+FFFD really written in the glob decodes to the same rune but with size 3, so the size is
  // what tells it from a bad byte.
  return r.rune == x::kRuneError && r.size == 1 ? 0 : r.size;
}

std::expected<Regex, Error> compile(std::string originalPattern, const std::string& expr) {
  RE2::Options opts;  // the defaults: UTF-8, case-sensitive, Perl-like
  opts.set_log_errors(false);
  auto re = std::make_shared<const RE2>(expr, opts);
  if (!re->ok()) return std::unexpected(Error::New(re->error()));
  return Regex{std::move(originalPattern), std::move(re)};
}

std::string_view trimBoth(std::string_view s, char open, char close) {
  // The size test comes first because front and back of an empty view are undefined.
  if (s.size() >= 2 && s.front() == open && s.back() == close) return s.substr(1, s.size() - 2);
  return s;
}

// The directory part of a glob path cut at its last "/", without that "/".
std::string cleanGlobPath(std::string_view dir) {
  // A glob without a "/" is relative to the working directory; the root keeps its slash, as
  // cutting it would leave an empty path.
  if (dir.empty()) return ".";
  if (dir == "/") return std::string(dir);
  return std::string(dir.substr(0, dir.size() - 1));
}

}  // namespace

// Translates character by character, adding an anchor on each side that has no star: "app-*.log"
// gives "^app-.*\.log$", "*.log" gives "\.log$" and "app*" gives "^app".
std::expected<Regex, Error> GlobToRegexp(std::string_view glob) {
  std::string_view rest = glob;
  std::string expr;
  if (rest.starts_with('*')) {
    // find_first_not_of returns npos for a glob made of stars alone; the min turns that into
    // "remove everything".
    rest.remove_prefix(std::min(rest.find_first_not_of('*'), rest.size()));
  } else {
    expr = "^";
  }
  if (rest.empty()) return compile(std::string(glob), "");
  bool anchorEnd = true;
  if (rest.ends_with('*')) {
    rest.remove_suffix(rest.size() - (rest.find_last_not_of('*') + 1));
    anchorEnd = false;
  }

  bool escape = false, inClass = false;
  while (!rest.empty()) {
    size_t n = utf8Length(rest);
    if (n == 0) {
      // RE2 refuses a pattern that is not valid UTF-8, so a bad byte is replaced and the scan
      // resumes at the next byte.
      expr += kReplacement;
      rest.remove_prefix(1);
      escape = false;
      continue;
    }
    const std::string_view ch = rest.substr(0, n);
    rest.remove_prefix(n);
    if (n > 1) {
      expr += ch;
      escape = false;
      continue;
    }
    switch (const char c = ch[0]) {
      case '$': case '(': case ')': case '+': case '.': case '{': case '|': case '}':
        expr += '\\';
        expr += c;
        break;
      case '*':
        expr += escape ? "\\*" : ".*";
        break;
      case '?':
        // In UTF-8 mode "." takes one whole character, not one byte.
        expr += escape ? "\\?" : ".";
        break;
      case '[':
        if (escape) {
          expr += "\\[";
        } else {
          expr += '[';
          inClass = true;
        }
        break;
      case ']':
        expr += inClass ? "]" : "\\]";
        inClass = false;
        break;
      case '^':
        // Inside a class the caret keeps its regex meaning, so "[^a]" negates; outside it would be
        // an anchor and is escaped.
        expr += inClass ? "^" : "\\^";
        break;
      case '\\':
        if (escape) {
          expr += "\\\\";
          escape = false;
        } else {
          escape = true;
        }
        // Skips the reset below the switch, so an escape lasts for the one character that follows.
        continue;
      default:
        expr += c;
    }
    escape = false;
  }
  if (anchorEnd) expr += '$';
  return compile(std::string(glob), expr);
}

std::expected<Regex, Error> CombineRegex(const std::vector<Regex>& members) {
  std::string expr = "(", text = "{";
  bool matchesAll = false;
  for (size_t i = 0; i < members.size(); ++i) {
    // A member that is itself a combination loses its outer parentheses, so "(^a$|^b$)" and "^c$"
    // join as "(^a$|^b$|^c$)" without nesting.
    const std::string_view e = trimBoth(members[i].Expr(), '(', ')');
    matchesAll = matchesAll || e.empty();
    if (i > 0) {
      expr += '|';
      text += ',';
    }
    expr += e;
    text += trimBoth(members[i].OriginalPattern, '{', '}');
  }
  expr += ')';
  text += '}';
  // One member that matches any name makes the whole do so; as an empty expression it is
  // recognised again when this result is combined further.
  if (matchesAll) expr.clear();
  return compile(std::move(text), expr);
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  // The bound includes path.size() so that the last component is handled; pos then becomes size +
  // 1 and ends the loop.
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view c = path.substr(pos, end - pos);
    pos = end + 1;
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      // ".." removes the component before it, is dropped at the root and is kept at the start of a
      // relative path: "a/b/../c" gives "a/c", "/../x" gives "/x" and "../x" stays.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(c);
      }
      continue;
    }
    parts.push_back(c);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

directoryWatch directoryWatch::subDirectory(std::string_view name) const {
  directoryWatch w;
  // cleanPath also absorbs the doubled slash when the watch sits at "/".
  w.path = cleanPath(path + "/" + std::string(name));
  w.pattern = subPattern.front();
  w.subPattern.assign(subPattern.begin() + 1, subPattern.end());
  return w;
}

std::expected<directoryWatch, Error> createRootDirectoryWatch(std::string_view globPath) {
  std::vector<std::string_view> levels;  // bottom up
  std::string dir(globPath);
  for (;;) {
    const size_t slash = dir.rfind('/');
    const size_t cut = slash == std::string::npos ? 0 : slash + 1;
    // While the loop runs, dir is a prefix of globPath, so its offsets hold for both. The views
    // point into globPath because dir is overwritten on the next line.
    levels.push_back(std::string_view(globPath).substr(cut, dir.size() - cut));
    dir = cleanGlobPath(std::string_view(dir).substr(0, cut));
    if (!hasMeta(dir)) break;
  }
  directoryWatch w;
  w.path = std::move(dir);
  for (auto it = levels.rbegin(); it != levels.rend(); ++it) {
    auto re = GlobToRegexp(*it);
    if (!re) return std::unexpected(re.error());
    if (it == levels.rbegin()) {
      w.pattern = std::move(*re);
    } else {
      w.subPattern.push_back(std::move(*re));
    }
  }
  return w;
}

}  // namespace pivra::files
