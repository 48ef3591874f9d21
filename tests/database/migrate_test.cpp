/*
 * Checks both directions between two layouts of identities: the older one, a single bucket from
 * key to ID, and V2, which holds one set per source and wraps each ID in an encoded value. Opening
 * a file without V2 builds the sets by looking up which sources have file checkpoints for an ID.
 * MigrateIdentitiesV2toV1 goes the other way and copies checkpoints where sources disagree on the
 * ID of a key. Most tests load a Tree into a file, run one direction with the database closed, and
 * compare a dump of the file and the captured log.
 */
#include "database/migrate.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "database/database.h"
#include "database/encoding.h"
#include "db_test_util.h"
#include "support/json_log.h"

namespace pivra::database {
namespace {

using namespace std::string_literals;
using testing::Tree;

const std::string K1 = EncodeIdentityKey({.Value = 1, .Size = 256});
const std::string K2 = EncodeIdentityKey({.Value = 2, .Size = 256});

// Dereferences the encoder's result unchecked, so the parts given must be encodable.
std::string CP(const std::string& type, const std::string& name, const std::string& id) {
  return *EncodeCheckpointKey({type, name, id});
}

// The fixed time keeps the values repeatable. The older layout stores the bare ID, so a downgrade
// drops it.
std::string V2Value(const std::string& id) {
  return EncodeIdentityValue(id, rt::Time(std::chrono::seconds(1700000000)));
}

// A V2 tree with the values reduced to their IDs.
using Sets = std::map<std::string, std::map<std::string, std::string>>;
Sets IDs(const Tree& v2) {
  Sets out;
  for (const auto& [name, set] : v2.buckets) {
    // Taken before the inner loop, so a set without entries still appears in the result.
    auto& s = out[name];
    // A value that cannot be decoded shows up as a marker and makes the comparison fail instead of
    // going unnoticed.
    for (const auto& [k, v] : set.values) s[k] = DecodeIdentityValue(v).value_or("<unreadable>");
  }
  return out;
}

class DatabaseMigrate : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  std::string path_ = dir_.Path("database.db");
  std::shared_ptr<pivra::testing::JSONLogCapture> log_ = std::make_shared<pivra::testing::JSONLogCapture>();
  // Trace is needed because some of the messages checked below are logged at that level. The
  // member is built from log_ and must stay declared after it.
  pivralog::Logger logger_{log_, pivralog::Level::Trace};
};

TEST_F(DatabaseMigrate, OpenBuildsV2FromTheOlderLayout) {
  Tree before;
  // The third key is not a valid encoding. The upgrade copies keys as they are, so it still
  // reaches V2.
  before.buckets["identities"].values = {{K1, "a"}, {K2, "b"}, {"short", "c"}};
  before.buckets["checkpoints"].values = {
      {CP("file", "s1", "a"), R"({"offset":1})"},
      {CP("file", "s2", "a"), R"({"offset":2})"},
      {CP("file", "s1", "c"), R"({"offset":3})"},
      {CP("journald", "j", "b"), R"({"cursor":"x"})"},  // not a file: b has none
      {"\x00\x09garbage"s, "{}"},
  };
  testing::LoadFile(path_, before);
  auto db = Open(path_, false, logger_);
  ASSERT_TRUE(db.has_value()) << db.error().Message();
  ASSERT_FALSE((*db)->Close());

  Tree after = testing::DumpFile(path_);
  // ID a has file checkpoints under s1 and s2, so K1 goes into both sets; c has one under s1. ID b
  // has only a journald checkpoint, so K2 lands nowhere, and the garbage key names no source.
  Sets want = {{"s1", {{K1, "a"}, {"short", "c"}}}, {"s2", {{K1, "a"}}}};
  EXPECT_EQ(IDs(after.buckets["identitiesV2"]), want);
  // Everything else is as it was.
  after.buckets.erase("identitiesV2");
  // With V2 taken out, the whole file must equal the input, including the older identities and the
  // undecodable checkpoint key.
  EXPECT_EQ(after, before);
  EXPECT_EQ(log_->With("Migrating identities from V1 to V2").size(), 1u);

  // The upgrade runs once: a file with V2 is left alone.
  ASSERT_FALSE(Open(path_, false, logger_).value()->Close());
  EXPECT_EQ(IDs(testing::DumpFile(path_).buckets["identitiesV2"]), want);
  // The capture is shared by both opens, so a second migration would have raised this to 2.
  EXPECT_EQ(log_->With("Migrating identities from V1 to V2").size(), 1u);
}

TEST_F(DatabaseMigrate, OpenWithoutOlderIdentitiesCreatesAnEmptyV2) {
  Tree before;
  before.buckets["checkpoints"].values = {{CP("file", "s1", "a"), "{}"}};
  testing::LoadFile(path_, before);
  ASSERT_FALSE(Open(path_, false, logger_).value()->Close());
  Tree want = before;
  // An empty bucket is expected even though there was nothing to migrate.
  want.buckets["identitiesV2"];
  EXPECT_EQ(testing::DumpFile(path_), want);
  EXPECT_TRUE(log_->With("Migrating identities from V1 to V2").empty());
}

TEST_F(DatabaseMigrate, Downgrade) {
  struct Case {
    const char* name;
    Tree before;
    Tree after;
    // Counts distinct identity keys collected from the sets, whether or not they end up being
    // written.
    int count;
    std::vector<std::string> logged;  // messages that must appear
  };
  std::vector<Case> cases;
  {
    // Two sets hold one key with different IDs: the first set's ID wins and
    // the other's file checkpoints are copied to it.
    Case c{"conflict"};
    c.before.buckets["identitiesV2"].buckets["s1"].values = {{K1, V2Value("a")}};
    c.before.buckets["identitiesV2"].buckets["s2"].values = {{K1, V2Value("b")}, {K2, V2Value("d")}};
    // Entries already in the older bucket are not merged: it is rebuilt from V2, so this one must
    // be gone afterwards.
    c.before.buckets["identities"].values = {{"stale", "x"}};
    c.before.buckets["checkpoints"].values = {
        {CP("file", "s1", "a"), R"({"offset":5})"},
        {CP("file", "s2", "b"), R"({"offset":7,"cursor":"c"})"},
        {CP("journald", "s2", "b"), R"({"cursor":"j"})"},
    };
    c.after.buckets["identities"].values = {{K1, "a"}, {K2, "d"}};
    c.after.buckets["checkpoints"].values = c.before.buckets["checkpoints"].values;
    // Source s2 knew the file as b and the surviving ID is a, so its checkpoint is copied to s2
    // with a, cursor included. The entry for b stays, and the journald checkpoint gets no copy.
    c.after.buckets["checkpoints"].values[CP("file", "s2", "a")] = R"({"offset":7,"cursor":"c"})";
    c.count = 2;
    c.logged = {"Migrating file checkpoints V2->V1", "Bucket identitiesV2 opened", "Found source: s1",
                "Found source: s2", "Duplicate found", "Migrating 2 existingIdentities.", "Found checkpoints bucket",
                "Rewriting checkpoints", "Rewrite checkpoint", "Deleting identitiesV2 bucket"};
    cases.push_back(c);
  }
  {
    // Three IDs: for one source name the copy walked last stays.
    Case c{"three ids"};
    // A reference into c.before, so it has to be filled before c is copied into the list.
    auto& v2 = c.before.buckets["identitiesV2"].buckets;
    v2["s1"].values = {{K1, V2Value("a")}};
    v2["s2"].values = {{K1, V2Value("b")}};
    v2["s3"].values = {{K1, V2Value("c")}, {K2, V2Value("a")}};
    c.before.buckets["checkpoints"].values = {
        {CP("file", "s3", "b"), R"({"offset":1})"},
        {CP("file", "s3", "c"), R"({"offset":2})"},
    };
    c.after.buckets["identities"].values = {{K1, "a"}, {K2, "a"}};
    c.after.buckets["checkpoints"].values = c.before.buckets["checkpoints"].values;
    // Both b and c lose to a, so the two s3 checkpoints are copied to the same key. The walk
    // reaches b first with offset 1, then c with offset 2, which overwrites it.
    c.after.buckets["checkpoints"].values[CP("file", "s3", "a")] = R"({"offset":2})";
    c.count = 2;
    cases.push_back(c);
  }
  {
    // One ID under one key in two sets is one ID: nothing to rewrite.
    Case c{"same id twice"};
    c.before.buckets["identitiesV2"].buckets["s1"].values = {{K1, V2Value("a")}};
    c.before.buckets["identitiesV2"].buckets["s2"].values = {{K1, V2Value("a")}};
    c.before.buckets["checkpoints"].values = {{CP("file", "s1", "a"), "{}"}};
    c.after.buckets["identities"].values = {{K1, "a"}};
    c.after.buckets["checkpoints"] = c.before.buckets["checkpoints"];
    c.count = 1;
    // The repeated key is still logged as a duplicate although the IDs agree.
    c.logged = {"Duplicate found"};
    cases.push_back(c);
  }
  {
    Case c{"no V2"};
    c.before.buckets["identities"].values = {{K1, "a"}};
    c.before.buckets["checkpoints"].values = {{CP("file", "s1", "a"), "{}"}};
    c.after = c.before;
    c.count = 0;
    c.logged = {"No V2 identities found"};
    cases.push_back(c);
  }
  {
    Case c{"empty sets"};
    c.before.buckets["identitiesV2"].buckets["s1"];
    c.before.buckets["identitiesV2"].buckets["s2"];
    c.before.buckets["identities"].values = {{K1, "old"}};
    c.before.buckets["checkpoints"];
    c.after = c.before;
    // The older bucket is removed even though there is nothing to replace it with, while the empty
    // V2 sets stay.
    c.after.buckets.erase("identities");
    c.count = 0;
    c.logged = {"No identities found"};
    cases.push_back(c);
  }
  {
    // Unreadable entries are logged and skipped.
    Case c{"bad entries"};
    // One key is cut to nine bytes and one value is not JSON. The remaining entry is migrated, so
    // the count is 1 and no error is returned.
    c.before.buckets["identitiesV2"].buckets["s1"].values = {
        {K1.substr(0, 9), V2Value("a")}, {K2, "not json"}, {K1, V2Value("b")}};
    c.before.buckets["checkpoints"];
    c.after.buckets["identities"].values = {{K1, "b"}};
    c.after.buckets["checkpoints"];
    c.count = 1;
    c.logged = {"Failed to read identity key", "Failed to read identity value"};
    cases.push_back(c);
  }
  {
    // Without checkpoints the older bucket stays empty and V2 stays.
    Case c{"no checkpoints"};
    c.before.buckets["identitiesV2"].buckets["s1"].values = {{K1, V2Value("a")}};
    c.after = c.before;
    c.after.buckets["identities"];
    // The key was collected before the missing bucket ended the work, so the count is 1 although
    // nothing was migrated.
    c.count = 1;
    cases.push_back(c);
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path_);
    // A capture of its own per case, so that a message from an earlier case cannot satisfy this
    // one.
    auto log = std::make_shared<pivra::testing::JSONLogCapture>();
    testing::LoadFile(path_, c.before);
    auto [count, err] = MigrateIdentitiesV2toV1(path_, pivralog::Logger(log, pivralog::Level::Trace));
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(count, c.count);
    // Compares the entire file, so whether identitiesV2 was deleted or kept is checked here as
    // well.
    EXPECT_EQ(testing::DumpFile(path_), c.after);
    for (const auto& m : c.logged) EXPECT_FALSE(log->With(m).empty()) << m;
  }
}

TEST_F(DatabaseMigrate, DowngradeLogFields) {
  Tree before;
  // Three entries, of which one is good, one has a two-byte key and one has text after its JSON
  // object.
  before.buckets["identitiesV2"].buckets["s1"].values = {{K1, V2Value("a")}, {"\x01\x02"s, V2Value("x")},
                                                         {K2, "{}x"}};
  before.buckets["identitiesV2"].buckets["s2"].values = {{K1, V2Value("b")}};
  before.buckets["checkpoints"].values = {{CP("file", "s2", "b"), R"({"offset":7})"}};
  testing::LoadFile(path_, before);
  auto [count, err] = MigrateIdentitiesV2toV1(path_, logger_);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(count, 1);

  auto key = log_->With("Failed to read identity key");
  // Fatal, because the lines below index the first element.
  ASSERT_EQ(key.size(), 1u);
  EXPECT_EQ(key[0]["level"], "error");
  EXPECT_EQ(key[0]["source"], "s1");
  EXPECT_EQ(key[0]["key"], "0102");
  auto value = log_->With("Failed to read identity value");
  ASSERT_EQ(value.size(), 1u);
  // Unreadable bytes are logged in hex: 7b, 7d and 78 are the characters of {}x.
  EXPECT_EQ(value[0]["value"], "7b7d78");
  auto rewriting = log_->With("Rewriting checkpoints");
  ASSERT_EQ(rewriting.size(), 1u);
  EXPECT_EQ(rewriting[0]["level"], "info");
  // The surviving ID comes first in the list and is repeated on its own in the id field.
  EXPECT_EQ(rewriting[0]["ids"], nlohmann::json::parse(R"(["a","b"])"));
  EXPECT_EQ(rewriting[0]["id"], "a");
  auto rewrite = log_->With("Rewrite checkpoint");
  ASSERT_EQ(rewrite.size(), 1u);
  EXPECT_EQ(rewrite[0]["level"], "trace");
  // The trace line names the ID being replaced, not the one that the copy is stored under.
  EXPECT_EQ(rewrite[0]["identity"], "b");
  EXPECT_EQ(rewrite[0]["source"], "s2");
  EXPECT_EQ(rewrite[0]["offset"], 7);
  auto dup = log_->With("Duplicate found");
  ASSERT_EQ(dup.size(), 1u);
  // The ID found second, that is, the one that loses.
  EXPECT_EQ(dup[0]["id"], "b");
  auto start = log_->With("Migrating file checkpoints V2->V1");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0]["level"], "debug");
  EXPECT_EQ(start[0]["path"], path_);
}

TEST_F(DatabaseMigrate, DowngradeIsAllOrNothing) {
  Tree before;
  before.buckets["identitiesV2"].buckets["s1"].values = {{K1, V2Value("a")}};
  before.buckets["identitiesV2"].buckets["s2"].values = {{K1, V2Value("b")}};
  before.buckets["identities"].values = {{K2, "old"}};
  // The offset is a string where a number is expected. Conflicting IDs force this checkpoint to be
  // read, so the failure comes in the middle of the rewrite.
  before.buckets["checkpoints"].values = {{CP("file", "s2", "b"), R"({"offset":"seven"})"}};
  testing::LoadFile(path_, before);
  auto [count, err] = MigrateIdentitiesV2toV1(path_, logger_);
  EXPECT_TRUE(err) << "a checkpoint that cannot be read aborts";
  // The count is set even on failure, so callers have to look at the error to learn whether
  // anything changed.
  EXPECT_EQ(count, 1);
  EXPECT_EQ(testing::DumpFile(path_), before);
}

TEST_F(DatabaseMigrate, DowngradeWaitsForTheLock) {
  // Creates the file first, so the lock is what stops the migration. The holder then keeps it
  // until the end of the test.
  ASSERT_FALSE(Open(path_, false, logger_).value()->Close());
  testing::FlockHolder holder(path_);
  auto [count, err] = MigrateIdentitiesV2toV1(path_, logger_);
  EXPECT_TRUE(IsTimeoutError(err)) << err.Message();
  EXPECT_EQ(count, 0);
}

TEST_F(DatabaseMigrate, DowngradeThenOpenRoundTrips) {
  {
    auto db = Open(path_, false, logger_);
    ASSERT_TRUE(db.has_value());
    // The two sources disagree on the key with value 1: s1 calls it a and s2 calls it b. The key
    // with value 2 exists in s1 alone.
    auto& ids = (*db)->IdentitiesStore();
    auto t1 = ids.Transaction("s1");
    t1.Put({1, 256, "a"});
    t1.Put({2, 256, "c"});
    t1.Commit();
    auto t2 = ids.Transaction("s2");
    t2.Put({1, 256, "b"});
    t2.Commit();
    const Checkpoint cps[] = {{{"file", "s1", "a"}, {.Offset = 5}},
                              {{"file", "s1", "c"}, {.Offset = 6}},
                              {{"file", "s2", "b"}, {.Offset = 7}}};
    (*db)->CheckpointsStore().PutBatch(cps);
    // Releases the file, which the migration opens itself through the path.
    ASSERT_FALSE((*db)->Close());
  }
  auto [count, err] = MigrateIdentitiesV2toV1(path_, logger_);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(count, 2);
  // Its absence is what makes the next Open run the upgrade again.
  EXPECT_FALSE(testing::DumpFile(path_).buckets.contains("identitiesV2"));

  // The next start rebuilds the sets from the older layout and the file
  // checkpoints: s2 now follows the file under the winner's ID, at the
  // position it had reached.
  auto db = Open(path_, false, logger_);
  ASSERT_TRUE(db.has_value()) << db.error().Message();
  auto& ids = (*db)->IdentitiesStore();
  EXPECT_EQ(ids.Get("s1", {1, 256}), (Identity{1, 256, "a"}));
  EXPECT_EQ(ids.Get("s1", {2, 256}), (Identity{2, 256, "c"}));
  EXPECT_EQ(ids.Get("s2", {1, 256}), (Identity{1, 256, "a"}));
  // ID c has a file checkpoint under s1 only, so the rebuilt s2 does not receive this key.
  EXPECT_EQ(ids.Get("s2", {2, 256}), std::nullopt);
  EXPECT_EQ((*db)->CheckpointsStore().Get({"file", "s2", "a"}).Offset, 7);
  // The copy for s2 is keyed by source as well, so s1 keeps its own position under the same ID.
  EXPECT_EQ((*db)->CheckpointsStore().Get({"file", "s1", "a"}).Offset, 5);
}

}  // namespace
}  // namespace pivra::database
