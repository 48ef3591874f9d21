/*
 * Checks how globs become regular expressions and how a path glob becomes a directory watch.
 * Expected expressions are pinned as text, then the same translation is matched against bare
 * names, because the match is a search and only `^` and `$` tie it to the ends of a name. Compiled
 * globs are then joined by CombineRegex, and createRootDirectoryWatch splits a path into a fixed
 * root and one expression per level, which subDirectory consumes one at a time.
 */
#include "sources/files/glob.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pivra::files {
namespace {

// A glob that does not compile fails the test without stopping it. The empty Regex returned then
// matches nothing, so cases that expect a match fail as well.
Regex MustGlob(std::string_view glob) {
  auto re = GlobToRegexp(glob);
  EXPECT_TRUE(re.has_value()) << glob << ": " << re.error().Message();
  return re ? *re : Regex{};
}

// A star at either end drops the anchor on that side instead of adding `.*`: `*.log` gives
// `\.log$` and `debug*` gives `^debug`, while the inner star of `[abc]*.log` becomes `.*`. Classes
// pass through as written, so `!` in `[!a]` is an ordinary member.
TEST(GlobToRegexpTest, Expressions) {
  const struct {
    std::string glob, expr;
  } cases[] = {
      {"*.log", R"(\.log$)"},
      {"syslog", "^syslog$"},
      {"debug*", "^debug"},
      {"app-?.log", R"(^app-.\.log$)"},
      {"[abc]*.log", R"(^[abc].*\.log$)"},
      {"*.*", R"(\.)"},
      {"", ""},
      {"*", ""},
      {"**", ""},
      {"**x**", "x"},
      {"[!a]", "^[!a]$"},
      {"[^a]", "^[^a]$"},
      {"a^b", R"(^a\^b$)"},
      {"a]", R"(^a\]$)"},
      {R"(a\*b)", R"(^a\*b$)"},
      {R"(a\?)", R"(^a\?$)"},
      {R"(\[x])", R"(^\[x\]$)"},
      {R"(a\.b)", R"(^a\.b$)"},
      {R"(a\\b)", R"(^a\\b$)"},
      {"a\\", "^a$"},  // a backslash at the end adds nothing
      {"(a|b)+{1}$", R"(^\(a\|b\)\+\{1\}\$$)"},
      {"é?.log", "^é.\\.log$"},
      {"a\xff.log", "^a\xEF\xBF\xBD\\.log$"},  // not UTF-8: U+FFFD
      {"a\xC0\xAF", "^a\xEF\xBF\xBD\xEF\xBF\xBD$"},  // an overlong form is two broken bytes
  };
  for (const auto& c : cases) {
    auto re = GlobToRegexp(c.glob);
    ASSERT_TRUE(re.has_value()) << c.glob << ": " << re.error().Message();
    EXPECT_EQ(re->Expr(), c.expr) << c.glob;
    EXPECT_EQ(re->OriginalPattern, c.glob);
    // The globs `""` and `*` have an empty expression but still hold a compiled pattern that
    // matches every name, unlike a default Regex, which matches none.
    EXPECT_FALSE(re->Empty());
  }
}

// Differs from a shell in two ways: `*` also takes names that start with a dot, and `[!a]` matches
// `!` or `a` rather than negating. Only `[^a]` negates.
TEST(GlobToRegexpTest, MatchesBareNamesBySearch) {
  const struct {
    std::string glob, name;
    bool match;
  } cases[] = {
      {"*", ".hidden", true},
      {"*.log", ".x.log", true},
      {"*.log", "a.log", true},
      {"*.log", "A.LOG", false},
      {"*.log", "a.log.1", false},
      {"syslog", "syslog", true},
      {"syslog", "syslog.1", false},
      {"syslog", "old-syslog", false},
      {"debug*", "debug.log", true},
      {"debug*", "xdebug", false},
      {"*.*", "a.b", true},
      {"*.*", "noext", false},
      {"app-?.log", "app-1.log", true},
      {"app-?.log", "app-12.log", false},
      {"[!a]", "!", true},
      {"[!a]", "a", true},
      {"[!a]", "b", false},
      {"[^a]", "b", true},
      {"[^a]", "a", false},
      {R"(a\*b)", "a*b", true},
      {R"(a\*b)", "axb", false},
      {"", "anything", true},
      {"a\xff", "a\xEF\xBF\xBD", true},
      // Names in Latin-1 and other encodings: an invalid byte is one
      // character to `*`, `?` and classes.
      {"app-*.log", "app-\xe9.log", true},
      {"app-?.log", "app-\xe9.log", true},
      {"app-?.log", "app-\xe9\xe9.log", false},
      {"[^x]*", "\xe9t\xe9.log", true},
      {"*.log", "\xff\xfe.log", true},
      {"a\xff", "a\xfe", true},  // both stand for U+FFFD
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MustGlob(c.glob).Match(c.name), c.match) << c.glob << " vs " << c.name;
  }
  EXPECT_FALSE(Regex{}.Match("x")) << "the empty Regex matches nothing";
  EXPECT_EQ(Regex{}.Expr(), "");
}

// Brackets are not checked before compiling, so the engine's own message must come through. In
// `a[]` the `]` right after `[` counts as a member, which leaves the class open.
TEST(GlobToRegexpTest, CompileErrorsAreTheEngines) {
  for (std::string_view glob : {"[abc", "*.[", "a[]"}) {
    auto re = GlobToRegexp(glob);
    ASSERT_FALSE(re.has_value()) << glob;
    EXPECT_NE(re.error().Message().find("missing ]"), std::string::npos) << re.error().Message();
  }
}

TEST(CombineRegexTest, Combinations) {
  auto logsOrSyslog = CombineRegex({MustGlob("*.log"), MustGlob("syslog")});
  ASSERT_TRUE(logsOrSyslog.has_value());
  EXPECT_EQ(logsOrSyslog->Expr(), R"((\.log$|^syslog$))");
  EXPECT_EQ(logsOrSyslog->OriginalPattern, "{*.log,syslog}");
  EXPECT_TRUE(logsOrSyslog->Match("syslog"));
  EXPECT_TRUE(logsOrSyslog->Match("a.log"));
  // Each alternative keeps its own anchors inside the group, so `^syslog$` still rejects a longer
  // name.
  EXPECT_FALSE(logsOrSyslog->Match("syslog.1"));

  const struct {
    std::vector<Regex> members;
    std::string expr, text;
  } cases[] = {
      {{MustGlob("syslog")}, "(^syslog$)", "{syslog}"},
      // A combination nested into a combination is flattened.
      {{*logsOrSyslog, MustGlob("debug*")}, R"((\.log$|^syslog$|^debug))", "{*.log,syslog,debug*}"},
      // A member that matches every name makes the whole match every name.
      {{MustGlob("*.log"), MustGlob("*")}, "", "{*.log,*}"},
  };
  for (const auto& c : cases) {
    auto re = CombineRegex(c.members);
    ASSERT_TRUE(re.has_value()) << c.text;
    EXPECT_EQ(re->Expr(), c.expr);
    EXPECT_EQ(re->OriginalPattern, c.text);
  }
}

// The root and the expressions of the levels, top down.
TEST(CreateRootDirectoryWatchTest, RootsAndLevels) {
  // The last component is a level even without a wildcard, so `/x.log` has root `/`. `**` stands
  // for exactly one level, like `*`, and a trailing slash leaves a last level that matches every
  // name.
  const struct {
    std::string glob, root;
    std::vector<std::string> levels;
  } cases[] = {
      {"/var/log/*.log", "/var/log", {R"(\.log$)"}},
      {"/var/log/*/app/*.log", "/var/log", {"", "^app$", R"(\.log$)"}},
      {"/var/log/**/*.log", "/var/log", {"", R"(\.log$)"}},
      {"*.log", ".", {R"(\.log$)"}},
      {"*/x", ".", {"", "^x$"}},
      {"logs/*/x", "logs", {"", "^x$"}},
      {"/var/log/", "/var/log", {""}},
      {"/x.log", "/", {R"(^x\.log$)"}},
      {"/a[bc]/d/e.log", "/", {"^a[bc]$", "^d$", R"(^e\.log$)"}},
  };
  for (const auto& c : cases) {
    auto w = createRootDirectoryWatch(c.glob);
    ASSERT_TRUE(w.has_value()) << c.glob << ": " << w.error().Message();
    EXPECT_EQ(w->path, c.root) << c.glob;
    std::vector<std::string> got{w->pattern.Expr()};
    for (const auto& re : w->subPattern) got.push_back(re.Expr());
    EXPECT_EQ(got, c.levels) << c.glob;
  }
  // A broken class fails the whole watch, whether it stands in a middle level or in the last one.
  EXPECT_FALSE(createRootDirectoryWatch("/var/[abc/*.log").has_value());
  EXPECT_FALSE(createRootDirectoryWatch("/var/log/[abc").has_value());
}

// Each step appends the name to the path and moves the first entry of subPattern into pattern, so
// an empty subPattern marks the last level.
TEST(CreateRootDirectoryWatchTest, SubDirectoryWalksDown) {
  auto w = createRootDirectoryWatch("/var/log/*/app/*.log");
  ASSERT_TRUE(w.has_value());
  auto one = w->subDirectory("x");
  EXPECT_EQ(one.path, "/var/log/x");
  EXPECT_EQ(one.pattern.Expr(), "^app$");
  ASSERT_EQ(one.subPattern.size(), 1u);
  auto two = one.subDirectory("app");
  EXPECT_EQ(two.path, "/var/log/x/app");
  EXPECT_EQ(two.pattern.Expr(), R"(\.log$)");
  EXPECT_TRUE(two.subPattern.empty());

  auto rel = createRootDirectoryWatch("*/x");
  ASSERT_TRUE(rel.has_value());
  // A root of `.` vanishes when a name is joined to it: the result is `a`, not `./a`.
  EXPECT_EQ(rel->subDirectory("a").path, "a");
}

TEST(CleanPathTest, Lexical) {
  // In `a/./b/../c` the `.` is dropped and `b/..` cancels out, leaving `a/c`. A `..` above `/` is
  // dropped, but a leading one in a relative path stays.
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},         {".", "."},       {"/", "/"},         {"./a", "a"},       {"a//b/", "a/b"},
      {"/a/../b", "/b"}, {"/../a", "/a"},  {"../a/..", ".."},  {"a/./b/../c", "a/c"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
}

}  // namespace
}  // namespace pivra::files
