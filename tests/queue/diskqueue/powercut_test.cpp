// The queue's write path on a simulated disk that loses power at a random
// operation: after every cut the file must open, every gathering whose
// callbacks ran must be there byte for byte (unless a consumer acknowledged
// it or delete-oldest gave it up), and every gathering found must be one
// that was written whole.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <set>
#include <span>

#include "queue/diskqueue/storage.h"
#include "queue/diskqueue/writer.h"
#include "queue/diskqueue/sim_fs.h"

namespace pivra::diskqueue {
namespace {

// The simulation runs on one thread: under ThreadSanitizer a sample of the
// seeds is enough.
#ifdef __SANITIZE_THREAD__
constexpr int kSeeds = 200;
#else
constexpr int kSeeds = 2000;
#endif
constexpr int kSteps = 25;
constexpr const char* kPath = "q/queue.bin";

// A gathering's bytes: its id, its length and a pattern of the id's making.
std::vector<uint8_t> payload(uint32_t id, size_t len) {
  std::vector<uint8_t> b(8 + len);
  std::memcpy(b.data(), &id, 4);
  const auto n = static_cast<uint32_t>(len);
  std::memcpy(b.data() + 4, &n, 4);
  for (size_t i = 0; i < len; i++) b[8 + i] = static_cast<uint8_t>(id * 31 + i * 7);
  return b;
}

// The ids of the gatherings a record holds; false when it holds anything
// that is not a whole gathering.
bool split(std::span<const uint8_t> rec, std::vector<uint32_t>& ids) {
  while (!rec.empty()) {
    if (rec.size() < 8) return false;
    uint32_t id = 0, len = 0;
    std::memcpy(&id, rec.data(), 4);
    std::memcpy(&len, rec.data() + 4, 4);
    if (rec.size() < 8 + size_t{len}) return false;
    const auto want = payload(id, len);
    if (!std::equal(want.begin(), want.end(), rec.begin())) return false;
    ids.push_back(id);
    rec = rec.subspan(8 + len);
  }
  return true;
}

struct model {
  std::set<uint32_t> stored;     // callbacks ran
  std::set<uint32_t> released;   // acknowledged by a consumer or given up: may be gone
};

std::vector<uint32_t> idsOf(Storage& s, uint32_t counter) {
  std::vector<uint32_t> ids;
  auto data = s.ReadData(counter);
  if (data) split(*data, ids);
  return ids;
}

// One run: random writes and acknowledgements until the cut; a failure
// message, or "" when every check held.
std::string runSeed(uint64_t seed, bool& cut) {
  std::mt19937_64 rng(seed);
  auto fs = std::make_shared<testing::SimFS>();
  auto opened = Storage::Open(fs, kPath, 1, pivralog::Logger());
  if (!opened) return "open: " + opened.error().Message();
  std::unique_ptr<Storage> s = std::move(*opened);
  const int64_t opsBefore = fs->Ops();
  fs->CutAt(opsBefore + 1 + static_cast<int64_t>(rng() % 150));

  model m;
  const bool overwrite = seed % 2 == 0;
  writer w(*s, 64 * 1024, overwrite,
           writer::Hooks{.discardedOldest =
                             [&](uint32_t counter, uint32_t) {
                               for (uint32_t id : idsOf(*s, counter)) m.released.insert(id);
                             },
                         .dropped = {}},
           pivralog::Logger());
  uint32_t nextID = 1;
  for (int step = 0; step < kSteps && !fs->Cut(); step++) {
    const int gatherings = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < gatherings; i++) {
      const uint32_t id = nextID++;
      const size_t len = rng() % 4 == 0 ? 5000 + rng() % 30000 : rng() % 1500;
      gathering g;
      g.buf = payload(id, len);
      g.originalSize = static_cast<int64_t>(g.buf.size());
      g.acks.push_back([&m, id] { m.stored.insert(id); });
      w.Add(std::move(g));
    }
    bool full = false;
    auto stored = w.Write(full);
    if (!stored) break;
    for (auto& g : *stored) {
      for (auto& a : g.acks) a();
    }
    // A consumer acknowledges some of the oldest records.
    const int acks = static_cast<int>(rng() % 4);
    for (int i = 0; i < acks; i++) {
      ListedRecord rec;
      if (s->List(std::nullopt, std::span(&rec, 1)) == 0) break;
      for (uint32_t id : idsOf(*s, rec.counter)) m.released.insert(id);
      s->Discard(rec.counter);
    }
    if (s->Commit()) break;
  }
  cut = fs->Cut();
  if (!cut) return "";  // finished before the cut point

  auto after = fs->PowerCut(rng);
  auto reopened = Storage::Open(after, kPath, 1, pivralog::Logger());
  if (!reopened) return "reopen: " + reopened.error().Message();
  std::set<uint32_t> found;
  std::optional<uint32_t> at;
  ListedRecord rec;
  while ((*reopened)->List(at, std::span(&rec, 1)) == 1) {
    at = rec.counter;
    auto data = (*reopened)->ReadData(rec.counter);
    if (!data) return "read: " + data.error().Message();
    std::vector<uint32_t> ids;
    if (!split(*data, ids)) return "a record that was not written whole, counter " + std::to_string(rec.counter);
    found.insert(ids.begin(), ids.end());
  }
  for (uint32_t id : m.stored) {
    if (!m.released.contains(id) && !found.contains(id)) return "lost gathering " + std::to_string(id);
  }
  // The recovered file takes new records.
  const auto more = payload(nextID, 100);
  if (auto c = (*reopened)->WriteData(more); !c && c.error() != ErrFull) return "write after: " + c.error().Message();
  if (Error err = (*reopened)->Commit()) return "commit after: " + err.Message();
  return "";
}

TEST(PowerCut, EveryStoredGatheringSurvivesAndNothingTornComesBack) {
  int cuts = 0;
  for (uint64_t seed = 1; seed <= kSeeds; seed++) {
    bool cut = false;
    const std::string failure = runSeed(seed, cut);
    ASSERT_EQ(failure, "") << "seed " << seed;
    cuts += cut ? 1 : 0;
  }
  // Most runs must reach their cut point, or the simulation tests little.
  EXPECT_GT(cuts, kSeeds * 3 / 4);
}

}  // namespace
}  // namespace pivra::diskqueue
