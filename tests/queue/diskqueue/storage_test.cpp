// The storage file: layout of a new file, header checks, records that wrap,
// full and too-large writes, discards and recovery of a damaged index.
#include "queue/diskqueue/storage.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <numeric>

#include "domain/fields.h"
#include "queue/diskqueue/encoding.h"
#include "queue/diskqueue/sim_fs.h"
#include "support/json_log.h"
#include "support/tempdir.h"

namespace pivra::diskqueue {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDropped =
    "Dropped index entries of the disk queue storage file that do not form one run of whole records.";
constexpr const char* kIndexCut =
    "Disk queue storage file was cut short inside its index: the records whose entries were cut off are lost and "
    "cannot be counted.";
constexpr const char* kHeaderLost =
    "Disk queue storage file had lost its header; it is written again for the file's length and the records in "
    "its index are read on.";
constexpr const char* kFoundEmpty =
    "Disk queue storage file was found empty and is set up again; whatever it held is lost.";

// A record of `events` events, as the queue writes one.
std::vector<uint8_t> Record(int events) {
  domain::MultiEventBatchBuilder b;
  const domain::FieldsPtr fields = domain::NewFieldsBuilder().Add("k", "v").Result();
  for (int i = 0; i < events; i++) b.AppendLine("line " + std::to_string(i), fields);
  std::vector<uint8_t> out;
  EncodeBatch(out, *b.Result());
  return out;
}

class StorageTest : public ::testing::Test {
 protected:

  std::expected<std::unique_ptr<Storage>, Error> Open(uint64_t mb = 1, pivralog::Logger log = {}) {
    return Storage::Open(OSFileSystem(), path_, mb, log);
  }
  std::unique_ptr<Storage> MustOpen(uint64_t mb = 1) {
    auto s = Open(mb);
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }
  std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(seed + i * 13);
    return b;
  }
  void Patch(int64_t off, std::vector<uint8_t> bytes) {
    std::fstream f(path_, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(off);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  std::vector<uint32_t> Listed(Storage& s) {
    std::vector<uint32_t> out;
    std::optional<uint32_t> at;
    ListedRecord r;
    while (s.List(at, std::span(&r, 1)) == 1) out.push_back(*(at = r.counter));
    return out;
  }

  const pivra::testing::TempDir tmp_{"storage-test"};
  const fs::path dir_ = tmp_.path();
  const std::string path_ = (dir_ / "queue.bin").string();
};

TEST(Layout, NewFilesHaveAnIndexEntryPerPage) {
  struct Case {
    int64_t mb;
    uint32_t index, data;
  };
  for (const Case& c : {Case{1, 1, 254}, Case{16, 16, 4079}, Case{1024, 1024, 261119}}) {
    const Header h = LayoutFor(c.mb * 1048576);
    EXPECT_EQ(h.indexPageCount, c.index) << c.mb;
    EXPECT_EQ(h.dataPageCount, c.data) << c.mb;
  }
}

TEST_F(StorageTest, NewFileHeaderReadsBackAndFirstRecordIsCounterOneAtPageZero) {
  auto s = MustOpen();
  ASSERT_TRUE(s);
  EXPECT_EQ(fs::file_size(path_), 1048576u);
  std::ifstream in(path_, std::ios::binary);
  std::vector<uint8_t> page(4096);
  in.read(reinterpret_cast<char*>(page.data()), 4096);
  const uint8_t magic[] = {0xa0, 0x88, 0xd9, 0xab, 0x8f, 0x9c, 0x45, 0xf2,
                           0x81, 0x4d, 0x36, 0x1b, 0x31, 0x5b, 0x9a, 0x6a};
  EXPECT_TRUE(std::equal(std::begin(magic), std::end(magic), page.begin()));
  auto h = DecodeHeader(page);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->title, kStorageTitle);
  EXPECT_EQ(page[20 + h->title.size()], 0);
  EXPECT_EQ(h->indexPageCount, 1u);
  EXPECT_EQ(h->dataPageCount, 254u);
  EXPECT_EQ(s->BytesAvailable(), 254 * 4096);

  EXPECT_EQ(s->WriteData({}).value(), 0u);
  EXPECT_EQ(s->WriteData(Bytes(10, 1)).value(), 1u);
  ASSERT_FALSE(s->Commit());
  // The record starts the data section (page 0, at offset 8192).
  in.seekg(8192);
  std::vector<uint8_t> rec(10);
  in.read(reinterpret_cast<char*>(rec.data()), 10);
  EXPECT_EQ(rec, Bytes(10, 1));
}

// A header that cannot be used fails the open with an error that names the
// file; a file cut inside its header page does too.
TEST_F(StorageTest, HeaderChecks) {
  struct Case {
    const char* name;
    int64_t off;  // -1: the file is cut to `bytes.size()` bytes instead
    std::vector<uint8_t> bytes;
    const Error* want;  // null: opens
    std::string prefix = "";
  };
  const std::string grow = "could not read existing storage when allocating new storage: ";
  const Case cases[] = {
      {"other version bytes", 16, {0, 0, 1, 1}, nullptr},
      {"version 2", 19, {2}, &ErrIncompatibleFormat},
      {"magic", 3, {0}, &ErrWrongMagic},
      {"page shift", 263, {1}, &ErrInvalidHeader},
      {"no index pages", 256, {0, 0, 0, 0}, &ErrInvalidHeader},
      {"no data pages", 264, {0, 0, 0, 0}, &ErrInvalidHeader},
      {"data past the file", 264, {0, 0, 1, 0}, &ErrInvalidHeader},
      {"cut inside the header", -1, std::vector<uint8_t>(100), &ErrEOF, grow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path_);
    MustOpen().reset();
    if (c.off < 0) {
      fs::resize_file(path_, c.bytes.size());
    } else {
      Patch(c.off, c.bytes);
    }
    auto s = Open();
    if (c.want == nullptr) {
      EXPECT_TRUE(s.has_value()) << s.error().Message();
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().Message(), c.prefix + "disk queue storage file " + path_ + ": " + c.want->Message());
      EXPECT_TRUE(s.error().Is(*c.want));
    }
  }
}

// Neither queue.bin nor the queue.bin.new of a growing file is reached
// through a symbolic link: the open fails naming the link, and what it
// points at is neither made, nor preallocated, nor written.
TEST_F(StorageTest, SymbolicLinksAreNotFollowed) {
  const pivra::testing::TempDir elsewhere{"storage-test-target"};
  const fs::path target = elsewhere.path() / "target";
  struct Case {
    const char* name;
    bool targetExists;
    bool growing;  // the link is queue.bin.new, met while a 1 MiB file grows to 2
  };
  for (const Case& c : {Case{"dangling queue.bin", false, false}, Case{"queue.bin to an empty file", true, false},
                        Case{"dangling queue.bin.new", false, true}, Case{"queue.bin.new to an empty file", true, true}}) {
    SCOPED_TRACE(c.name);
    fs::remove(path_);
    fs::remove(path_ + ".new");
    fs::remove(target);
    if (c.targetExists) std::ofstream(target).close();
    if (c.growing) MustOpen(1).reset();
    const std::string link = c.growing ? path_ + ".new" : path_;
    fs::create_symlink(target, link);
    auto s = Open(c.growing ? 2 : 1);
    ASSERT_FALSE(s.has_value());
    EXPECT_NE(s.error().Message().find("open " + link + ": is a symbolic link"), std::string::npos)
        << s.error().Message();
    EXPECT_EQ(fs::exists(target), c.targetExists);
    if (c.targetExists) {
      EXPECT_EQ(fs::file_size(target), 0u);
    }
    EXPECT_TRUE(fs::is_symlink(link));
    if (c.growing) {
      EXPECT_EQ(fs::file_size(path_), 1048576u);
    }
  }
}

TEST_F(StorageTest, SecondOpenFailsOnTheLock) {
  auto s = MustOpen();
  auto again = Open();
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().Message().find("lock"), std::string::npos) << again.error().Message();
}

TEST_F(StorageTest, RecordsWrapAroundTheDataSectionAndFillItExactly) {
  auto s = MustOpen();
  // 253 pages, then a two-page record starting at page 253 that wraps.
  ASSERT_EQ(s->WriteData(Bytes(253 * 4096, 1)).value(), 1u);
  ASSERT_FALSE(s->Commit());
  s->Discard(1);
  ASSERT_FALSE(s->Commit());
  const auto wrapped = Bytes(4097, 2);
  ASSERT_EQ(s->WriteData(wrapped).value(), 2u);
  ASSERT_FALSE(s->Commit());
  EXPECT_EQ(s->ReadData(2).value(), wrapped);
  std::vector<uint8_t> small(100);
  EXPECT_EQ(s->ReadData(2, small).error(), ErrShortRead);
  EXPECT_EQ(s->ReadData(7).error(), ErrCounterNotFound);

  // Reopened, the record still reads back whole.
  s.reset();
  s = MustOpen();
  EXPECT_EQ(s->ReadData(2).value(), wrapped);
  s->Discard(2);
  ASSERT_FALSE(s->Commit());

  // The whole data section fits one record; one byte more never does.
  EXPECT_EQ(s->WriteData(Bytes(254 * 4096 + 1, 3)).error(), ErrLargeWrite);
  ASSERT_TRUE(s->WriteData(Bytes(254 * 4096, 3)).has_value());
  EXPECT_EQ(s->BytesAvailable(), 0);
  EXPECT_EQ(s->BytesUsed(), 254 * 4096);
  EXPECT_EQ(s->WriteData(Bytes(1, 4)).error(), ErrFull);
}

TEST_F(StorageTest, DiscardsReclaimFromTheOldestEndOnlyAndListingSkipsThem) {
  auto s = MustOpen();
  for (uint8_t i = 1; i <= 3; i++) ASSERT_TRUE(s->WriteData(Bytes(5000, i)).has_value());
  ASSERT_FALSE(s->Commit());
  const int64_t used = s->BytesUsed();
  EXPECT_EQ(s->Discard(2).dataLength, 5000u);
  EXPECT_EQ(s->Discard(2).dataLength, 0u);   // once only
  EXPECT_EQ(s->Discard(99).dataLength, 0u);  // not in the index
  ASSERT_FALSE(s->Commit());
  EXPECT_EQ(s->BytesUsed(), used);
  EXPECT_EQ(Listed(*s), (std::vector<uint32_t>{1, 3}));
  s->Discard(1);
  ASSERT_FALSE(s->Commit());
  EXPECT_EQ(s->Count(), 1);
  EXPECT_EQ(s->BytesUsed(), 2 * 4096);
  EXPECT_EQ(Listed(*s), (std::vector<uint32_t>{3}));
  // DiscardOldest gives up the oldest record still holding data.
  EXPECT_EQ(s->DiscardOldest().counter, 3u);
  ASSERT_FALSE(s->Commit());
  EXPECT_EQ(s->Count(), 0);
}

TEST_F(StorageTest, IndexWrappedAroundItsEndRecoversAfterRestart) {
  // 1 MiB: 256 slots. Walk the ring past its end with small records.
  auto s = MustOpen();
  uint32_t discarded = 0;
  for (uint32_t i = 1; i <= 300; i++) {
    ASSERT_TRUE(s->WriteData(Bytes(10, static_cast<uint8_t>(i))).has_value()) << i;
    if (i % 20 == 0 || i == 300) {
      while (discarded + 3 < i) s->Discard(++discarded);
      ASSERT_FALSE(s->Commit());
    }
  }
  const auto before = Listed(*s);
  s.reset();
  s = MustOpen();
  EXPECT_EQ(Listed(*s), before);
  EXPECT_EQ(before, (std::vector<uint32_t>{298, 299, 300}));
  EXPECT_EQ(s->WriteData(Bytes(10, 9)).value(), 301u);
}

TEST_F(StorageTest, SmallerFileGrowsKeepingLiveRecordsRenumbered) {
  auto s = MustOpen(1);
  for (uint8_t i = 1; i <= 3; i++) ASSERT_TRUE(s->WriteData(Bytes(3000 * i, i)).has_value());
  s->Discard(2);
  ASSERT_FALSE(s->Commit());
  s.reset();
  s = MustOpen(2);
  EXPECT_EQ(fs::file_size(path_), 2u * 1048576);
  EXPECT_FALSE(fs::exists(path_ + ".new"));
  EXPECT_EQ(Listed(*s), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(s->ReadData(1).value(), Bytes(3000, 1));
  EXPECT_EQ(s->ReadData(2).value(), Bytes(9000, 3));
}

TEST_F(StorageTest, LargerFileKeepsItsSizeWithAWarning) {
  MustOpen(2).reset();
  auto log = std::make_shared<pivra::testing::JSONLogCapture>();
  auto s = Open(1, pivralog::Logger(log, pivralog::Level::Trace));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ((*s)->DataSectionBytes(), LayoutFor(2 * 1048576).dataPageCount * 4096);
  EXPECT_EQ(log->Messages("warn"), std::vector<std::string>{"Configured capacity (1048576 B) is smaller than the allocated capacity (2097152 B) and "
                       "cannot reduce size. Continuing with allocated capacity (2097152 B)."});
}

TEST_F(StorageTest, DamagedEntriesCutTheRunAndAreCounted) {
  auto s = MustOpen();
  for (int i = 1; i <= 4; i++) ASSERT_TRUE(s->WriteData(Record(i)).has_value());
  ASSERT_FALSE(s->Commit());
  s.reset();
  // Entry 3 (slot 2) claims a page outside the data section.
  Patch(4096 + 2 * 16 + 4, {0, 0, 9, 0});
  auto log = std::make_shared<pivra::testing::JSONLogCapture>();
  auto reopened = Open(1, pivralog::Logger(log, pivralog::Level::Trace));
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(Listed(**reopened), (std::vector<uint32_t>{1, 2}));
  auto lines = log->With(kDropped);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].value("records", nlohmann::json()), 2);
  EXPECT_EQ(lines[0]["bytes"], Record(3).size() + Record(4).size());
  EXPECT_EQ(lines[0].value("level", nlohmann::json()), "error");
  EXPECT_EQ(lines[0].value("path", nlohmann::json()), path_);
  // Record 3's page is out of the file, record 4's bytes are whole.
  EXPECT_EQ(lines[0].value("events", nlohmann::json()), 4);
  EXPECT_EQ(lines[0].value("recordsWithEventsUnknown", nlohmann::json()), 1);
  reopened->reset();
  // The cut is on disk: the next start has nothing to drop.
  auto log2 = std::make_shared<pivra::testing::JSONLogCapture>();
  ASSERT_TRUE(Open(1, pivralog::Logger(log2, pivralog::Level::Trace)).has_value());
  EXPECT_TRUE(log2->With(kDropped).empty());
}

// A file shorter than its header says (a copy or a full disk cut it) keeps
// the records that are whole in it; entries past the end read as free slots
// and records whose bytes reach past it cut the run. The file is then made
// whole at its header's size or the configured one, whichever is larger.
TEST_F(StorageTest, FileCutShortKeepsItsWholeRecordsAndIsMadeWholeAgain) {
  struct Case {
    const char* name;
    uint64_t createdMB;
    std::vector<size_t> records;  // sizes, written in order
    int64_t cut;                  // the file's length after the cut
    uint64_t openMB;
    size_t kept;                  // the first `kept` records survive
    int64_t droppedRecords;       // counted on the error line (0: no line)
    int64_t droppedBytes;
    bool warned;                  // the header is larger than the configured size
    bool indexCut;                // a line says entries were cut off uncounted
  };
  constexpr int64_t KiB = 1024;
  const Case cases[] = {
      {"two records in the first 176 KiB, cut at 512 KiB", 1, {88 * KiB, 88 * KiB}, 512 * KiB, 1, 2, 0, 0, false,
       false},
      {"cut inside the data section", 1, {100 * KiB, 100 * KiB, 100 * KiB}, 8192 + 150 * KiB, 1, 1, 2,
       200 * KiB, false, false},
      {"cut at the end of the index", 1, {10, 20, 30}, 8192, 1, 0, 3, 60, false, false},
      {"cut inside the index", 1, {10, 20, 30}, 4096 + 40, 1, 0, 2, 30, false, true},
      {"cut just after the header", 1, {10, 20, 30}, 4096, 1, 0, 0, 0, false, true},
      {"cut just after the header of a file that grows", 1, {10, 20}, 4096, 2, 0, 0, 0, false, true},
      {"cut inside the data section of a file that grows", 1, {100 * KiB, 100 * KiB}, 8192 + 150 * KiB, 2, 1, 1,
       100 * KiB, false, false},
      {"cut file larger than configured", 2, {100 * KiB, 100 * KiB}, 512 * KiB, 1, 2, 0, 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path_);
    std::vector<std::vector<uint8_t>> written;
    {
      auto s = MustOpen(c.createdMB);
      ASSERT_TRUE(s);
      for (size_t n : c.records) {
        written.push_back(Bytes(n, static_cast<uint8_t>(written.size() + 1)));
        ASSERT_TRUE(s->WriteData(written.back()).has_value());
      }
      ASSERT_FALSE(s->Commit());
    }
    fs::resize_file(path_, static_cast<uintmax_t>(c.cut));

    auto log = std::make_shared<pivra::testing::JSONLogCapture>();
    auto opened = Open(c.openMB, pivralog::Logger(log, pivralog::Level::Trace));
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    const std::vector<std::vector<uint8_t>> kept(written.begin(), written.begin() + static_cast<ptrdiff_t>(c.kept));
    auto contents = [&](Storage& s) {
      std::vector<std::vector<uint8_t>> out;
      for (uint32_t counter : Listed(s)) out.push_back(s.ReadData(counter).value());
      return out;
    };
    EXPECT_EQ(contents(**opened), kept);
    const auto dropped = log->With(kDropped);
    if (c.droppedRecords == 0) {
      EXPECT_TRUE(dropped.empty());
    } else {
      ASSERT_EQ(dropped.size(), 1u);
      EXPECT_EQ(dropped[0].value("records", nlohmann::json()), c.droppedRecords);
      EXPECT_EQ(dropped[0]["bytes"], c.droppedBytes);
      EXPECT_EQ(dropped[0].value("path", nlohmann::json()), path_);
    }
    const auto cut = log->With(kIndexCut);
    EXPECT_EQ(cut.size(), c.indexCut ? 1u : 0u);
    if (c.indexCut && cut.size() == 1) {
      EXPECT_EQ(cut[0].value("level", nlohmann::json()), "error");
      EXPECT_EQ(cut[0].value("path", nlohmann::json()), path_);
      EXPECT_EQ(cut[0].value("size", nlohmann::json()), c.cut);
      EXPECT_EQ(cut[0].value("expectedSize", nlohmann::json()), c.createdMB * 1048576);
    }
    // Nothing the cut took goes without a line.
    EXPECT_TRUE(c.kept == c.records.size() || !dropped.empty() || !cut.empty());
    const uint64_t whole = std::max(c.createdMB, c.openMB) * 1048576;
    EXPECT_EQ(log->Messages("warn"),
              c.warned ? std::vector<std::string>{fmt::format(
                             "Configured capacity ({} B) is smaller than the allocated capacity ({} B) and cannot "
                             "reduce size. Continuing with allocated capacity ({} B).",
                             c.openMB * 1048576, whole, whole)}
                       : std::vector<std::string>{});
    EXPECT_EQ(fs::file_size(path_), whole);
    EXPECT_FALSE(fs::exists(path_ + ".new"));

    // Whole again: it takes a record in what was cut off, and reopens with
    // nothing to drop and every record byte for byte.
    const auto later = Bytes(200 * KiB, 99);
    ASSERT_TRUE((*opened)->WriteData(later).has_value());
    ASSERT_FALSE((*opened)->Commit());
    opened->reset();
    auto log2 = std::make_shared<pivra::testing::JSONLogCapture>();
    auto reopened = Open(c.openMB, pivralog::Logger(log2, pivralog::Level::Trace));
    ASSERT_TRUE(reopened.has_value()) << reopened.error().Message();
    auto all = kept;
    all.push_back(later);
    EXPECT_EQ(contents(**reopened), all);
    EXPECT_TRUE(log2->With(kDropped).empty());
    EXPECT_TRUE(log2->With(kIndexCut).empty());
    EXPECT_EQ(fs::file_size(path_), whole);
  }
}

// Only a file that is new starts empty without a word: one this open
// creates, or one whose creation was cut short before its header was
// written. An empty file that was there is set up again with a line that
// says so; a header lost over an index that holds records is written again
// and the records are kept, with a line that counts them.
TEST_F(StorageTest, OnlyANewFileIsSetUpSilently) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string message;  // "" for no warn or error line
    int64_t records;      // counted on the line, and kept
  };
  const Case cases[] = {
      {"no file", [] {}, "", 0},
      {"creation cut before the header", [&] { std::ofstream(path_, std::ios::binary) << std::string(8192, '\0'); },
       "", 0},
      {"an empty file that was there", [&] { std::ofstream(path_, std::ios::binary).close(); }, kFoundEmpty, 0},
      {"header zeroed over three records",
       [&] {
         auto s = MustOpen();
         for (int i = 1; i <= 3; i++) ASSERT_TRUE(s->WriteData(Record(i)).has_value());
         ASSERT_FALSE(s->Commit());
         s.reset();
         Patch(0, std::vector<uint8_t>(4096, 0));
       },
       kHeaderLost, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path_);
    c.prepare();
    auto log = std::make_shared<pivra::testing::JSONLogCapture>();
    auto s = Open(1, pivralog::Logger(log, pivralog::Level::Trace));
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    EXPECT_EQ((*s)->Count(), c.records);
    for (int i = 1; i <= c.records; i++) EXPECT_EQ((*s)->ReadData(static_cast<uint32_t>(i)).value(), Record(i));
    if (c.records == 0) {
      EXPECT_EQ((*s)->BytesAvailable(), 254 * 4096);
    }
    std::vector<std::string> said = log->Messages("warn");
    for (const auto& m : log->Messages("error")) said.push_back(m);
    if (c.message.empty()) {
      EXPECT_TRUE(said.empty());
      continue;
    }
    EXPECT_EQ(said, std::vector<std::string>{c.message});
    const auto line = log->With(c.message);
    EXPECT_EQ(line.size(), 1u);
    if (line.size() != 1) continue;
    EXPECT_EQ(line[0].value("path", nlohmann::json()), path_);
    if (c.records > 0) {
      EXPECT_EQ(line[0].value("records", nlohmann::json()), c.records);
    }
  }
}

}  // namespace
}  // namespace pivra::diskqueue
