/*
 * Checks how a configuration problem is located, printed, collected and handed to a caller. A Path
 * grows by Extend and names the place, a Problem joins it to a message and a severity, Problems
 * keeps them in the order added, and ErrInvalidConfig carries the list through wrapped errors.
 * Printed forms are compared character by character, so a change of spacing or wording fails here.
 * The tests share no state and can run in any order.
 */
#include "domain/config/problem.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/config/invalid_config.h"
#include "domain/config/path.h"

namespace pivra::config {
namespace {

using ::testing::ElementsAre;

TEST(Path, ExtendLeavesTheOriginalAndSiblingsApart) {
  Path root;
  EXPECT_EQ(root.String(), "");
  EXPECT_TRUE(root.empty());

  // Both include0 and sink grow from source. Extend must return a new path and leave its receiver
  // alone, or the second branch would show up in the first.
  Path source = root.Extend("sources").Extend("app");
  Path include0 = source.Extend("include").Extend(size_t{0});
  Path sink = source.Extend("sink");
  EXPECT_EQ(include0.String(), "sources.app.include.0");
  EXPECT_EQ(sink.String(), "sources.app.sink");
  EXPECT_EQ(source.String(), "sources.app");
  EXPECT_EQ(root.String(), "");
  EXPECT_EQ(source.Extend(size_t{12}).String(), "sources.app.12");
  EXPECT_THAT(include0.Elements(), ElementsAre("sources", "app", "include", "0"));
  EXPECT_EQ(include0.size(), 4u);
}

TEST(Path, ElementsAreNeitherQuotedNorEscaped) {
  // Joining loses the element boundaries: these three elements print with a double dot where the
  // empty one stands, and a path of one empty element prints like the root.
  Path p = Path().Extend("a.b").Extend("").Extend("x \"y\"");
  EXPECT_EQ(p.String(), "a.b..x \"y\"");
  EXPECT_EQ(Path().Extend("").String(), "");
}

TEST(Path, EqualityComparesElements) {
  EXPECT_EQ(Path({"a", "b"}), Path().Extend("a").Extend("b"));
  // Both sides print as "a.b", yet they differ, because equality looks at the elements and not at
  // the joined text.
  EXPECT_FALSE(Path({"a.b"}) == Path({"a", "b"}));
  EXPECT_FALSE(Path({"a"}) == Path({"a", "b"}));
  EXPECT_FALSE(Path({"a", "c"}) == Path({"a", "b"}));
  EXPECT_EQ(Path(), Path({}));
}

TEST(Problem, PrintedForm) {
  // The last member is the informational flag: false prints "(Error)", true "(Informational)". An
  // empty path still leaves its colon.
  EXPECT_EQ((Problem{Path(), "boom", false}).String(), ": boom (Error)");
  EXPECT_EQ((Problem{Path({"sources", "app", "sink"}), "x", true}).String(), "sources.app.sink: x (Informational)");
  EXPECT_EQ(fmt::format("{}", Problem{Path({"a"}), "m", false}), "a: m (Error)");
}

TEST(Problems, PrintedOneLinePerProblem) {
  Problems p;
  EXPECT_EQ(p.String(), "");
  // Add records an error and Info an informational problem. Each takes one indented line ending in
  // a newline, while an empty list prints nothing at all.
  p.Add(Path({"sinks", "out", "url"}), "must begin with https://");
  EXPECT_EQ(p.String(), "  - sinks.out.url: must begin with https:// (Error)\n");
  p.Info(Path({"flags", "x"}), "careful");
  EXPECT_EQ(p.String(),
            "  - sinks.out.url: must begin with https:// (Error)\n"
            "  - flags.x: careful (Informational)\n");
}

TEST(Problems, AddfConcatAndFilters) {
  Problems a;
  // The quotes around x come from the argument; Addf fills in the placeholders without adding any.
  a.Addf(Path({"a"}), "invalid value {}, must be one of: [{}]", "\"x\"", "y z");
  a.Info(Path({"b"}), "warn");
  Problems b;
  b.Add(Path({"c"}), "err");
  b.Info(Path({"d"}), "warn2");
  a.Concat(std::move(b));
  Problems empty;
  // Here a is passed without a move, and the checks below still read it, so Concat must leave it
  // whole.
  empty.Concat(a);
  EXPECT_EQ(empty.size(), 4u);
  EXPECT_EQ(a[0].message, "invalid value \"x\", must be one of: [y z]");
  EXPECT_FALSE(a[0].informational);

  auto names = [](const Problems& p) {
    std::vector<std::string> out;
    for (const Problem& x : p) out.push_back(x.path.String());
    return out;
  };
  EXPECT_THAT(names(a), ElementsAre("a", "b", "c", "d"));
  // Each filter keeps the original order, and together they split the four problems two and two.
  EXPECT_THAT(names(a.NotInformational()), ElementsAre("a", "c"));
  EXPECT_THAT(names(a.OnlyInformational()), ElementsAre("b", "d"));
}

TEST(Problems, FindComparesJoinedPaths) {
  Problems p;
  p.Add(Path({"fleetManagement", "tls"}), "other");
  // One element containing a dot joins to the same text as the two elements searched for, so this
  // earlier entry is the one found, although the two paths are not equal.
  p.Add(Path({"fleetManagement.url"}), "first");
  p.Add(Path({"fleetManagement", "url"}), "second");

  const Problem* found = p.Find({"fleetManagement", "url"});
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->message, "first");
  // Comparing pointers shows that both ways of calling Find lead to the same entry in the list,
  // not to a copy.
  EXPECT_EQ(p.Find(std::vector<std::string>{"fleetManagement", "url"}), found);
  EXPECT_EQ(p.Find({"fleetManagement"}), nullptr);
  EXPECT_EQ(Problems().Find({}), nullptr);
}

TEST(ErrInvalidConfig, FixedTextAndProblemsThroughWrapping) {
  Problems one;
  one.Add(Path({"a"}), "x");
  Problems fifty;
  for (int i = 0; i < 50; i++) fifty.Add(Path({"a"}), "x");
  EXPECT_EQ(ErrInvalidConfig::New(one).Message(), "invalid configuration");
  EXPECT_EQ(ErrInvalidConfig::New(fifty).Message(), "invalid configuration");

  // Each Wrap puts its text in front, so the outermost comes first. As still reaches the inner
  // error through both layers, with all fifty problems.
  Error wrapped = Wrap(Wrap(ErrInvalidConfig::New(fifty), "could not read configuration"), "start");
  EXPECT_EQ(wrapped.Message(), "start: could not read configuration: invalid configuration");
  const auto* e = wrapped.As<ErrInvalidConfig>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->problems().size(), 50u);
  // The same message does not make an ErrInvalidConfig: As goes by the type of the error, not its
  // text.
  EXPECT_EQ(Error::New("invalid configuration").As<ErrInvalidConfig>(), nullptr);
}

}  // namespace
}  // namespace pivra::config
