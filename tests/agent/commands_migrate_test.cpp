// `migrate identities-to-v1` through the agent binary: the data directory
// from the configuration, a database written by the agent itself, and the
// lock that refuses the migration while that agent runs.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_process.h"
#include "database/buckets.h"
#include "database/kv_store.h"

namespace {

namespace fs = std::filesystem;
using pivra::testing::Agent;
using pivra::testing::Outcome;
using pivra::testing::RunToEnd;
using pivra::testing::WriteFile;
using ::testing::HasSubstr;

class MigrateCommandTest : public pivra::testing::AgentTest {
 protected:
  fs::path Config(const std::string& text) {
    fs::path p = dir_ / "agent.yaml";
    WriteFile(p, text);
    return p;
  }

  Outcome Migrate(const fs::path& cfg, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"migrate", "identities-to-v1", "--cfg", cfg.string()};
    args.insert(args.end(), more.begin(), more.end());
    return RunToEnd(dir_, std::move(args));
  }

  // What the data directory's database holds of file identities: the set
  // names of the newer layout and the entry count of the older one, each
  // nullopt without its bucket.
  struct Layouts {
    std::optional<std::vector<std::string>> v2Sets;
    std::optional<size_t> v1Entries;
  };
  Layouts ReadLayouts() {
    namespace kv = pivra::database::kv;
    Layouts out;
    auto store = kv::Store::Open((data_ / "database.db").string(), kv::Options{.readOnly = true});
    EXPECT_TRUE(store.has_value());
    if (!store) return out;
    pivra::Error err = (*store)->View([&](kv::Tx& tx) -> pivra::Error {
      auto v2 = tx.Root().Child(pivra::database::kIdentitiesV2Bucket);
      if (!v2) return v2.error();
      if (*v2) {
        out.v2Sets.emplace();
        pivra::Error e = (*v2)->ForEachChild([&](std::string_view name) -> pivra::Error {
          out.v2Sets->emplace_back(name);
          return {};
        });
        if (e) return e;
      }
      auto v1 = tx.Root().Child(pivra::database::kIdentitiesBucket);
      if (!v1) return v1.error();
      if (!*v1) return {};
      out.v1Entries = 0;
      return (*v1)->ForEach([&](std::string_view, std::string_view) -> pivra::Error {
        ++*out.v1Entries;
        return {};
      });
    });
    EXPECT_FALSE(err) << err.Message();
    (void)(*store)->Close();
    return out;
  }
};

TEST_F(MigrateCommandTest, RefusedBeforeTheDatabaseIsTouched) {
  const std::string missing = (dir_ / "missing.yaml").string();
  struct Case {
    const char* name;
    std::string config;  // "" for no file at all
    std::vector<std::string> more;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no file", "", {}, "could not read config: open " + missing + ": no such file or directory"},
      {"no dataDirectory", "logLevel: info\n", {}, "no dataDirectory found in config"},
      {"a problem in the file",
       "dataDirectory: " + data_.string() + "\nsources:\n  f:\n    type: nope\n",
       {},
       "could not parse config: invalid configuration"},
      {"bad log level",
       "dataDirectory: " + data_.string() + "\n",
       {"--log-level", "loud"},
       "Unknown Level String: 'loud', defaulting to NoLevel\n"
       "Valid values are: trace, debug, info, warn, error, fatal, panic, disabled.\n"},
      {"an argument", "dataDirectory: " + data_.string() + "\n", {"extra"}, "unknown command \"extra\" for "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path cfg = c.config.empty() ? fs::path(missing) : Config(c.config);
    Outcome r = Migrate(cfg, c.more);
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.out, HasSubstr(c.message));
    EXPECT_THAT(r.err, HasSubstr("Error: " + c.message));
    EXPECT_FALSE(fs::exists(data_ / "database.db"));
  }
}

TEST_F(MigrateCommandTest, NoDatabaseYetCreatesAnEmptyOne) {
  Outcome r = Migrate(Config("dataDirectory: " + data_.string() + "\n"));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Nothing to migrate\n");
  // At the default level the migration's information lines stay hidden.
  EXPECT_EQ(r.err, "");
  struct stat st{};
  ASSERT_EQ(::stat((data_ / "database.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(MigrateCommandTest, DatabaseWrittenByTheAgent) {
  // One file tailed into a sink nobody listens on: the agent stores the
  // file's identity when it finds the file. The file holds no whole line,
  // so no delivery keeps the agent's stop waiting.
  WriteFile(dir_ / "in.log", "one");
  fs::path cfg = Config("dataDirectory: " + data_.string() +
                        "\nsources:\n  f:\n    type: file\n    include: [" + (dir_ / "in.log").string() +
                        "]\n    sink: s\nsinks:\n  s:\n    type: hec\n    url: http://127.0.0.1:9/services/collector\n"
                        "    token: t\n");
  Agent agent(dir_, {"--cfg", cfg.string(), "--log-level", "debug", "--allow-insecure-http"});
  ASSERT_TRUE(agent.WaitForStderr("Created file ID")) << agent.Stderr();

  // The running agent holds the lock: the command gives up after the lock's
  // time-out, and says why.
  Outcome refused = Migrate(cfg);
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.out, (data_ / "database.db").string() + " is held by a running agent; stop it first: timeout\n");

  agent.Signal(SIGINT);
  ASSERT_EQ(agent.Wait(), 0) << agent.Stderr();
  Layouts before = ReadLayouts();
  ASSERT_EQ(before.v2Sets, std::vector<std::string>{"f"});
  EXPECT_EQ(before.v1Entries, std::nullopt);

  Outcome migrated = Migrate(cfg, {"--log-level", "info"});
  ASSERT_EQ(migrated.code, 0) << migrated.err;
  EXPECT_EQ(migrated.out, "Successfully migrated 1 checkpoints\n");
  EXPECT_THAT(migrated.err, HasSubstr("Migrating 1 existingIdentities."));
  Layouts after = ReadLayouts();
  EXPECT_EQ(after.v2Sets, std::nullopt);
  EXPECT_EQ(after.v1Entries, 1u);
}

TEST_F(MigrateCommandTest, HelpShowsTheInheritedFlags) {
  Outcome help = RunToEnd(dir_, {"migrate", "identities-to-v1", "--help"});
  EXPECT_EQ(help.code, 0) << help.err;
  EXPECT_THAT(help.out, HasSubstr("Global Flags"));
  EXPECT_THAT(help.out, HasSubstr("--cfg"));
}

}  // namespace
