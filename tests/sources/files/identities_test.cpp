/*
 * Checks how files get IDs that outlast growth and restarts. An ID is stored per source name under
 * a checksum of the file's first bytes or, for a file too short for one, under its place on disk.
 * Work happens in passes between Begin and End: changes are staged during a pass and found by
 * lookups from the next one on. GetWithUpgrade both finds an ID and moves its entry to the largest
 * checksum the file now has. Results are checked through the returned IDs, the captured log lines
 * and the database itself.
 */
#include "sources/files/identities.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "database/buckets.h"
#include "database/database.h"
#include "database/db_test_util.h"
#include "sources/files/log_lines.h"

namespace pivra::files {
namespace {

using database::testing::TempDir;

using testlog::Lines;

// The same for every call, so Data(300) is the start of Data(5000). The growth cases depend on
// this: a longer text has the checksums of a shorter one plus larger ones. The letters run a, h,
// o, v, c and repeat after 26.
std::string Data(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

database::IdentityKey KeyOf(const Checksum& c) { return {c.Value, c.Size}; }

class IdentitiesTest : public ::testing::Test {
 protected:
  void SetUp() override { OpenDB(); }
  void TearDown() override {
    // Tests that dump the file close the database themselves and reset db_, so there is nothing
    // left to close here. Close returns an error, hence false means success.
    if (db_) {
      EXPECT_FALSE(db_->Close());
    }
  }
  void OpenDB() {
    auto db = database::Open(dir_.Path("database.db"), false, log_);
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    db_ = std::move(*db);
  }
  // Closes before opening, so whatever is found afterwards was read back from the file. An
  // Identities made earlier came from the old database's store; make a new one after this call.
  void Reopen() {
    ASSERT_FALSE(db_->Close());
    db_.reset();
    OpenDB();
  }
  // Asks the store directly, so looking does not trigger an upgrade as GetWithUpgrade would.
  std::optional<std::string> Stored(std::string_view name, const Checksum& c) {
    auto got = db_->IdentitiesStore().Get(name, KeyOf(c));
    if (!got) return std::nullopt;
    return got->ID;
  }
  Identities Make(std::string name = "src") { return NewIdentities(db_->IdentitiesStore(), std::move(name), log_); }

  // The order of these members matters: log_ is built from lines_, and db_ is destroyed before the
  // directory that holds its file.
  TempDir dir_;
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
  pivralog::Logger log_{lines_, pivralog::Level::Debug};
  std::unique_ptr<database::Database> db_;
};

TEST_F(IdentitiesTest, GrownFileMovesToLargerKey) {
  std::string content = Data(5000);
  Checksums small = NewChecksums(std::string_view(content).substr(0, 300));
  Checksums grown = NewChecksums(std::string_view(content).substr(0, 600));
  // The largest checksum is the biggest size that fits the content: 300 bytes give 256, 600 give
  // 512.
  ASSERT_EQ(small.Size(), 256);
  ASSERT_EQ(grown.Size(), 512);

  Identities ids = Make();
  ids.Begin();
  auto id = ids.Create(small);
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  ids.End();
  EXPECT_EQ(lines_->Count({"Created file ID with checksum.", small.GetSum(256).String(), *id}), 1);
  EXPECT_EQ(Stored("src", small.GetSum(256)), *id);

  ids.Begin();
  // Nothing is stored under the 512 B checksum yet. The ID is found through the 256 B one, which
  // both texts share, and End then writes the move.
  EXPECT_EQ(ids.GetWithUpgrade(grown), *id);
  ids.End();
  EXPECT_EQ(lines_->Count({"Upgraded file ID " + *id + " from 256 B checksum to 512 B checksum."}), 1);
  EXPECT_EQ(Stored("src", grown.GetSum(512)), *id);
  // An upgrade replaces the entry instead of adding one, so the smaller key must be gone.
  EXPECT_EQ(Stored("src", grown.GetSum(256)), std::nullopt);

  // Survives a restart, found directly under the larger key, then upgraded
  // all the way once the file has every prefix.
  Reopen();
  Identities again = Make();
  again.Begin();
  EXPECT_EQ(again.GetWithUpgrade(grown), *id);
  again.End();
  // Still the one upgrade from before the restart: an ID found under the file's largest checksum
  // is not moved.
  EXPECT_EQ(lines_->Count({"Upgraded file ID"}), 1);

  Checksums full = NewChecksums(content);
  again.Begin();
  EXPECT_EQ(again.GetWithUpgrade(full), *id);
  again.End();
  // The entry goes from 512 to 4096 in one move, with no stops at sizes between.
  EXPECT_EQ(lines_->Count({"from 512 B checksum to 4096 B checksum."}), 1);
  EXPECT_EQ(Stored("src", full.GetSum(4096)), *id);
  EXPECT_EQ(Stored("src", full.GetSum(512)), std::nullopt);
}

TEST_F(IdentitiesTest, StagedChangesAreSeenOnlyAfterEnd) {
  Checksums sums = NewChecksums(Data(1000));
  Identities ids = Make();
  ids.Begin();
  auto id = ids.Create(sums);
  ASSERT_TRUE(id.has_value());
  // Create has already returned the ID, but within the same pass a lookup does not see it.
  EXPECT_EQ(ids.GetWithUpgrade(sums), std::nullopt);
  ids.Set(NewChecksums(Data(2048)), "set-id");
  ids.End();
  EXPECT_EQ(lines_->Count({"Saving file ID for checksum.", NewChecksums(Data(2048)).GetSum(2048).String(), "set-id"}), 1);

  ids.Begin();
  EXPECT_EQ(ids.GetWithUpgrade(sums), *id);
  // Data(1000) starts Data(2048), so the entry checked just above is also reachable from here. The
  // larger checksum wins.
  EXPECT_EQ(ids.GetWithUpgrade(NewChecksums(Data(2048))), "set-id");
  ids.End();

  // Another source's set is separate.
  Identities other = Make("other");
  other.Begin();
  EXPECT_EQ(other.GetWithUpgrade(sums), std::nullopt);
  other.End();
}

TEST_F(IdentitiesTest, ShortFileGetsUnstoredID) {
  Checksums sums = NewChecksums(Data(100));
  ASSERT_EQ(sums.Size(), 0);
  Identities ids = Make();
  ids.Begin();
  EXPECT_EQ(ids.GetWithUpgrade(sums), std::nullopt);
  // Without a checksum or a place there is no key to store under, so this leaves neither an entry
  // nor a "Saving file ID" line.
  ids.Set(sums, "ignored");
  auto a = ids.Create(sums);
  ASSERT_TRUE(a.has_value());
  ids.End();
  EXPECT_EQ(lines_->Count({"Created file ID without checksum.", *a}), 1);
  EXPECT_EQ(lines_->Count({"Saving file ID"}), 0);

  ids.Begin();
  auto b = ids.Create(sums);
  ASSERT_TRUE(b.has_value());
  // With nothing stored, the same bytes get a fresh ID on each Create.
  EXPECT_NE(*a, *b);
  ids.End();

  ASSERT_FALSE(db_->Close());
  db_.reset();
  auto tree = database::testing::DumpFile(dir_.Path("database.db"));
  auto& v2 = tree.buckets[std::string(database::kIdentitiesV2Bucket)];
  EXPECT_TRUE(v2.values.empty());
  EXPECT_TRUE(v2.buckets["src"].values.empty());
}

// With its place given, a short file's ID is stored under that place and
// found again only there, only from the same creation, and only while the
// bytes it had still start it.
TEST_F(IdentitiesTest, ShortFileIsFoundAgainAtItsPlaceWithItsBytes) {
  const std::string header = "# the same header line\n";
  // The values are device, inode, creation time and first bytes. The header has 23 bytes, too few
  // for a checksum, so only the place tells these three apart.
  const FileNodeHead a{1, 100, 7, header}, b{1, 200, 8, header}, c{1, 300, 9, header};
  Identities ids = Make();
  ids.Begin();
  std::vector<std::string> created;
  for (const FileNodeHead* f : {&a, &b, &c}) {
    auto id = ids.Create(NewChecksums(header), f);
    ASSERT_TRUE(id.has_value());
    created.push_back(*id);
  }
  ids.End();
  const std::string idA = created[0], idB = created[1];
  EXPECT_EQ(std::set<std::string>(created.begin(), created.end()).size(), 3u);

  Reopen();
  const std::string grown = header + "one more line\n";
  const struct {
    std::string name;
    FileNodeHead file;
    std::optional<std::string> want;
  } cases[] = {
      {"same place, same bytes", a, idA},
      {"same place, grown", {1, 100, 7, grown}, idA},
      {"the other file", b, idB},
      {"same bytes elsewhere", {1, 400, 7, header}, std::nullopt},
      {"same inode, other device", {2, 100, 7, header}, std::nullopt},
  };
  Identities again = Make();
  for (const auto& k : cases) {
    again.Begin();
    EXPECT_EQ(again.GetWithUpgrade(NewChecksums(k.file.Head), &k.file), k.want) << k.name;
    // The same bytes without a place must find nothing, which shows that the ID above came from
    // the place.
    EXPECT_EQ(again.GetWithUpgrade(NewChecksums(k.file.Head)), std::nullopt) << k.name << ": found without place";
    again.End();
  }

  // Files that took the place of b (same bytes, created later) and of c
  // (other bytes) are other files, and the entries of b and c go.
  const FileNodeHead newB{1, 200, 10, header}, newC{1, 300, 9, "# another header\n"};
  // The order matters: the lookups for newB and newC drop the stale entries, so b and c, asked
  // afterwards, are no longer found either.
  for (const FileNodeHead* f : {&newB, &newC, &b, &c}) {
    again.Begin();
    EXPECT_EQ(again.GetWithUpgrade(NewChecksums(f->Head), f), std::nullopt) << f->Inode << " " << f->Birth;
    again.End();
  }

  // Grown to a checksum: found at its place, moved to the checksum, found
  // there from then on, wherever it is.
  const std::string big = grown + Data(300);
  // 23 bytes of header, 14 of the second line and 300 of data make 337, enough for the 256 B
  // checksum only.
  const Checksums sums = NewChecksums(big);
  const FileNodeHead bigA{1, 100, 7, big};
  again.Begin();
  EXPECT_EQ(again.GetWithUpgrade(sums, &bigA), idA);
  again.End();
  EXPECT_EQ(lines_->Count({"Upgraded file ID " + idA + " from short file identity to 256 B checksum."}), 1);
  EXPECT_EQ(Stored("src", sums.GetSum(256)), idA);
  // Another inode and creation time, so only the checksum can lead to the ID now.
  const FileNodeHead moved{1, 999, 1, big};
  again.Begin();
  EXPECT_EQ(again.GetWithUpgrade(sums, &moved), idA);
  again.End();

  ASSERT_FALSE(db_->Close());
  db_.reset();
  auto tree = database::testing::DumpFile(dir_.Path("database.db"));
  // Three entries were created: those of b and c were dropped, and a's moved from its place to the
  // checksum.
  EXPECT_EQ(tree.buckets[std::string(database::kIdentitiesV2Bucket)].buckets["src"].values.size(), 1u)
      << "only the checksum key is left";
}

TEST(NewRandomUUID, VersionFourText) {
  // The third group must start with the version digit 4 and the fourth with 8, 9, a or b, the
  // variant bits. FullMatch also rejects extra text around the 36 characters.
  const re2::RE2 form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto u = NewRandomUUID();
    ASSERT_TRUE(u.has_value()) << u.error().Message();
    EXPECT_TRUE(re2::RE2::FullMatch(*u, form)) << *u;
    seen.insert(*u);
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace pivra::files
