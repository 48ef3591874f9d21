/*
 * Runs a DirectoriesScanner over a temporary tree and checks which directories a scan reports,
 * with which combined include and exclude patterns. ScanSet turns a scan into strings relative to
 * the tree, or nullopt when nothing changed. The scanner compares each scan with the one before,
 * so the order of tree changes and ScanSet calls within a test matters. The last test checks that
 * malformed patterns already fail at construction.
 */
#include "sources/files/directories.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace pivra::files {
namespace {

namespace fs = std::filesystem;

class DirectoriesScannerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "pivra-dirs-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string P(const std::string& rel) const { return root_ + "/" + rel; }
  void Dirs(std::initializer_list<std::string> rels) {
    for (const auto& r : rels) fs::create_directories(P(r));
  }
  // The temporary stream is closed at the end of the statement, so the file is on disk when Touch
  // returns. The parent directory must exist, or no file is made and no error is raised.
  void Touch(const std::string& rel) { std::ofstream(P(rel)) << "x"; }

  std::unique_ptr<DirectoriesScanner> Make(std::vector<std::string> include, std::vector<std::string> exclude = {},
                                           std::vector<std::string> extensions = {}) {
    auto s = NewDirectoriesScanner(include, exclude, extensions);
    // The message is evaluated only when the expectation fails, so error() is not called on a
    // valid result.
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }

  // The set of one scan as "path expr {patterns} exclude", paths relative
  // to the tree; nullopt when the scan reports no change.
  std::optional<std::vector<std::string>> ScanSet(DirectoriesScanner& s) {
    auto r = s.Scan();
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    // No change must come with an empty list. A set that became empty is a change, and gives an
    // empty vector instead of nullopt.
    if (!r || !r->changed) {
      if (r) {
        EXPECT_TRUE(r->directories.empty());
      }
      return std::nullopt;
    }
    std::vector<std::string> out;
    for (const auto& d : r->directories) {
      // Cuts off the root and the slash after it; the root itself has nothing left to show and
      // becomes ".".
      std::string rel = d.Path == root_ ? "." : d.Path.substr(root_.size() + 1);
      out.push_back(rel + " " + d.Pattern.Expr() + " " + d.Pattern.OriginalPattern + " " +
                    (d.Exclude ? d.Exclude->Expr() : "<none>"));
    }
    return out;
  }

  using Set = std::vector<std::string>;
  std::string root_;
};

TEST_F(DirectoriesScannerTest, SinglePatternsAreCombinedToo) {
  Dirs({"log"});
  auto s = Make({P("log/syslog")});
  EXPECT_EQ(ScanSet(*s), Set{"log (^syslog$) {syslog} <none>"});
}

TEST_F(DirectoriesScannerTest, PatternsOfOneDirectoryAreCombinedInPatternOrder) {
  Dirs({"log/app"});
  auto s = Make({P("log/syslog"), P("*/app/*.txt"), P("log/*.log")});
  EXPECT_EQ(ScanSet(*s), (Set{R"(log (\.log$|^syslog$) {*.log,syslog} <none>)",
                              R"(log/app (\.txt$) {*.txt} <none>)"}));
}

TEST_F(DirectoriesScannerTest, WildcardLevelsMatchOneComponentOfDirectoriesOnly) {
  Dirs({"log/x/y", "log/b", "log/.hidden", "log/a"});
  Touch("log/a.log");
  Touch("log/plainfile");
  // "**" stands for a single level here, just like "*", which is why log/x is in the set and
  // log/x/y is not.
  auto s = Make({P("log/**/*.log")});
  // Sorted by path; hidden directories match "*"; log and log/x/y do not.
  EXPECT_EQ(ScanSet(*s), (Set{R"(log/.hidden (\.log$) {*.log} <none>)", R"(log/a (\.log$) {*.log} <none>)",
                              R"(log/b (\.log$) {*.log} <none>)", R"(log/x (\.log$) {*.log} <none>)"}));
}

TEST_F(DirectoriesScannerTest, SymlinkedRootIsUsedButNotDescended) {
  Dirs({"log/real"});
  fs::create_directory_symlink(P("log/real"), P("log/current"));
  // A link named literally in the pattern is followed and keeps its own name in the result. The
  // wildcard below passes over the same link and finds only log/real.
  auto viaLink = Make({P("log/current/*.log")});
  EXPECT_EQ(ScanSet(*viaLink), Set{R"(log/current (\.log$) {*.log} <none>)"});
  auto wildcard = Make({P("log/*/*.log")});
  EXPECT_EQ(ScanSet(*wildcard), Set{R"(log/real (\.log$) {*.log} <none>)"});
  // A link that is not a directory is no root either.
  Touch("file");
  fs::create_symlink(P("file"), P("filelink"));
  // No directory is found, and a first scan with an empty set counts as unchanged.
  EXPECT_EQ(ScanSet(*Make({P("filelink/*.log")})), std::nullopt);
}

TEST_F(DirectoriesScannerTest, ChangesAreReportedOnlyWhenTheSetChanges) {
  auto s = Make({P("data/logs/*.log"), P("data/*/app/*.log")});
  EXPECT_EQ(ScanSet(*s), std::nullopt) << "a missing root is an empty, unchanged set";
  Dirs({"data/logs"});
  EXPECT_EQ(ScanSet(*s), Set{R"(data/logs (\.log$) {*.log} <none>)"});
  EXPECT_EQ(ScanSet(*s), std::nullopt) << "an unchanged tree";
  Touch("data/logs/new.log");
  EXPECT_EQ(ScanSet(*s), std::nullopt) << "files do not change the set";
  Dirs({"data/logs/app"});
  EXPECT_EQ(ScanSet(*s), (Set{R"(data/logs (\.log$) {*.log} <none>)", R"(data/logs/app (\.log$) {*.log} <none>)"}));
  fs::remove_all(P("data/logs"));
  Dirs({"data/other/app"});
  // One directory set went and another came between two scans; the result is the whole new set,
  // not the difference.
  EXPECT_EQ(ScanSet(*s), (Set{R"(data/other/app (\.log$) {*.log} <none>)"}));
  fs::remove_all(P("data"));
  EXPECT_EQ(ScanSet(*s), Set{}) << "an emptied set is a change";
  EXPECT_EQ(ScanSet(*s), std::nullopt);
}

TEST_F(DirectoriesScannerTest, ExcludedExtensions) {
  Dirs({"log"});
  // An extension is put after "*.", so "gz" becomes *.gz, while ".gz" becomes *..gz and needs two
  // dots in the name.
  const struct {
    std::vector<std::string> extensions;
    std::string expr, text;
    std::vector<std::string> excluded, kept;
  } cases[] = {
      {{"gz"}, R"((\.gz$))", "{*.gz}", {"a.gz", "a.tar.gz"}, {"a.log", "gz", "a.gz.1"}},
      {{"gz", "zip"}, R"((\.gz$|\.zip$))", "{*.gz,*.zip}", {"a.gz", "a.zip"}, {"a.log"}},
      {{"tar.gz"}, R"((\.tar\.gz$))", "{*.tar.gz}", {"a.tar.gz"}, {"a.gz", "atar.gz"}},
      {{".gz"}, R"((\.\.gz$))", "{*..gz}", {"a..gz"}, {"a.gz", "a.tar.gz"}},
  };
  for (const auto& c : cases) {
    // Without exclude patterns, Exclude holds nothing but the extensions.
    auto s = Make({P("log/*")}, {}, c.extensions);
    auto r = s->Scan();
    ASSERT_TRUE(r.has_value() && r->changed && r->directories.size() == 1);
    const auto& ex = r->directories[0].Exclude;
    ASSERT_TRUE(ex.has_value());
    EXPECT_EQ(ex->Expr(), c.expr);
    EXPECT_EQ(ex->OriginalPattern, c.text);
    // Names are matched without their directory. The expression is anchored at the end only, so
    // a.tar.gz is excluded by gz, but a.gz.1 is not.
    for (const auto& n : c.excluded) EXPECT_TRUE(ex->Match(n)) << c.text << " " << n;
    for (const auto& n : c.kept) EXPECT_FALSE(ex->Match(n)) << c.text << " " << n;
  }
}

TEST_F(DirectoriesScannerTest, ExcludePatternsEndInTheirDirectoriesOnly) {
  Dirs({"log/app/old", "log/db"});
  const std::vector<std::string> include{P("log/*.log"), P("log/*/*.log"), P("log/*/*/*.log")};
  auto s = Make(include, {P("log/*/debug*"), P("log/db/*.tmp"), P("elsewhere/*/debug*")});
  EXPECT_EQ(ScanSet(*s), (Set{R"(log (\.log$) {*.log} <none>)", R"(log/app (\.log$) {*.log} (^debug))",
                              R"(log/app/old (\.log$) {*.log} <none>)",
                              R"(log/db (\.log$) {*.log} (^debug|\.tmp$))"}));

  // The extension pattern comes first and is flattened into the combination.
  auto withExt = Make(include, {P("log/*/debug*")}, {"gz"});
  // Extensions apply in every directory, so even log and log/app/old, which no exclude pattern
  // reaches, now have an exclusion.
  EXPECT_EQ(ScanSet(*withExt), (Set{R"(log (\.log$) {*.log} (\.gz$))", R"(log/app (\.log$) {*.log} (\.gz$|^debug))",
                                    R"(log/app/old (\.log$) {*.log} (\.gz$))",
                                    R"(log/db (\.log$) {*.log} (\.gz$|^debug))"}));
}

TEST_F(DirectoriesScannerTest, InvalidPatternsFailConstruction) {
  // The unclosed bracket is tried in the file part and in a directory part of an include, then in
  // an exclude and in an extension.
  const struct {
    std::vector<std::string> include, exclude, extensions;
  } cases[] = {
      {{"/var/log/[abc"}, {}, {}},
      {{"/var/[abc/*.log"}, {}, {}},
      {{"/var/log/*.log"}, {"/var/log/[abc"}, {}},
      {{"/var/log/*.log"}, {}, {"["}},
  };
  for (const auto& c : cases) {
    auto s = NewDirectoriesScanner(c.include, c.exclude, c.extensions);
    ASSERT_FALSE(s.has_value());
    // Only the shared phrase is compared, which leaves the rest of the message free to differ
    // between the lists.
    EXPECT_NE(s.error().Message().find("missing ]"), std::string::npos) << s.error().Message();
  }
}

}  // namespace
}  // namespace pivra::files
