// Import of the files an older queue form left behind: numeric order, keys
// regardless of case, files deleted once stored, bad names skipped, a
// corrupt file left in place without stopping the others, batches too large
// for a record cut into ones that fit.
#include "queue/diskqueue/import.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <malloc.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "queue/diskqueue/encoding.h"
#include "support/json_log.h"
#include "support/tempdir.h"

namespace pivra::diskqueue {
namespace {

namespace fs = std::filesystem;

TEST(ParseFileName, NumbersAndRefusals) {
  struct Case {
    const char* name;
    bool ok;
    int64_t time;
    uint32_t seq;
  };
  const Case cases[] = {
      {"3_9.gz", true, 3, 9},        {"20_1", true, 20, 1},        {"-5_0", true, -5, 0},
      {"x_1", false, 0, 0},          {"1_2_3", false, 0, 0},       {"1_-1", false, 0, 0},
      {"1_4294967296", false, 0, 0}, {"queue.bin", false, 0, 0},   {"1_ 2", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseFileName(c.name);
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r->first, c.time);
      EXPECT_EQ(r->second, c.seq);
    }
  }
  EXPECT_EQ(parseFileName("1_2_3").error().Message(), "expecting 2 tokens seprated by _ in file name");
}

class recordingProducer : public interfaces::Producer {
 public:
  bool Publish(const rt::Context&, domain::EventBatchPtr batch, domain::AckFunc ack) override {
    std::vector<std::string> ls;
    for (int64_t i = 0; i < batch->Count(); i++) {
      const auto e = batch->Event(i);
      ls.push_back(std::string(e.line) + "|" + std::string(domain::Get(e.fields, "k").first));
    }
    got.push_back(ls);
    if (ack) ack();
    return true;
  }
  std::vector<std::vector<std::string>> got;
};

// Runs the import of dir into p; what it logged, the process log included.
std::shared_ptr<pivra::testing::JSONLogCapture> Migrate(const fs::path& dir, recordingProducer& p,
                                                        const ImportLimits& limits = {}) {
  auto log = std::make_shared<pivra::testing::JSONLogCapture>();
  pivralog::Logger logger(log, pivralog::Level::Trace);
  const pivralog::Logger saved = pivralog::L();
  pivralog::SetProcessLogger(logger);
  MigrateOldDiskQueue(rt::Context(), dir.string(), p, logger, limits);
  pivralog::SetProcessLogger(saved);
  return log;
}

TEST(Import, OldFilesInNumericOrderEachDeletedAndCorruptOnesLeft) {
  const pivra::testing::TempDir tmp("import-test");
  const fs::path& dir = tmp.path();
  auto write = [&](const std::string& name, const std::string& text) {
    if (name.ends_with(".gz")) {
      gzFile f = gzopen((dir / name).c_str(), "wb");
      gzwrite(f, text.data(), static_cast<unsigned>(text.size()));
      gzclose(f);
    } else {
      std::ofstream(dir / name) << text;
    }
  };
  auto one = [](const std::string& line) {
    return R"({"batches":[{"events":[{"Line":")" + line + R"("}],"fields":{"kvps":[{"key":"k","value":"v"}]}}]})";
  };
  write("20_1", one("c"));
  write("3_9.gz", R"({"Batches":[{"Events":[{"line":"a"},{"LINE":"b"}],"FIELDS":{"KVPS":[{"KEY":"k","Value":"v"}]}}]} trailing)");
  write("3_10", one("m"));
  write("4_1", "{not json");
  write("x_1", one("skipped"));
  write("1_4294967296", one("skipped"));
  fs::create_directories(dir / "deadletter");
  std::ofstream(dir / "queue.bin") << "keep";

  recordingProducer p;
  auto log = Migrate(dir, p);

  EXPECT_EQ(p.got, (std::vector<std::vector<std::string>>{{"a|v", "b|v"}, {"m|v"}, {"c|v"}}));
  for (const char* gone : {"20_1", "3_9.gz", "3_10"}) EXPECT_FALSE(fs::exists(dir / gone)) << gone;
  for (const char* kept : {"4_1", "x_1", "1_4294967296", "queue.bin", "deadletter"}) {
    EXPECT_TRUE(fs::exists(dir / kept)) << kept;
  }
  const auto issues = log->With("There was an issue when migrating data from the old disk queue implementation.");
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_NE(issues[0]["error"].get<std::string>().find("could not read old disk queue file \"4_1\""),
            std::string::npos);
  EXPECT_EQ(log->With("Migrated data from the old disk queue. A total of 3 batches was migrated.").size(), 1u);
  EXPECT_EQ(log->With("Invalid file name x_1").size(), 1u);
}

// A FIFO or a symbolic link named like an older file is skipped with a warn
// line naming it: neither holds the import up nor leads it elsewhere.
TEST(Import, OnlyRegularFilesAreRead) {
  const pivra::testing::TempDir tmp("import-test");
  const fs::path& dir = tmp.path();
  const pivra::testing::TempDir elsewhere("import-test-target");
  std::ofstream(elsewhere.path() / "target") << R"({"batches":[{"events":[{"Line":"elsewhere"}]}]})";
  ASSERT_EQ(::mkfifo((dir / "2_1").c_str(), 0600), 0);
  fs::create_symlink(elsewhere.path() / "target", dir / "4_1");
  std::ofstream(dir / "3_1") << R"({"batches":[{"events":[{"Line":"kept"}]}]})";

  recordingProducer p;
  auto log = Migrate(dir, p);

  EXPECT_EQ(p.got, (std::vector<std::vector<std::string>>{{"kept|"}}));
  EXPECT_FALSE(fs::exists(dir / "3_1"));
  EXPECT_TRUE(fs::exists(fs::symlink_status(dir / "2_1")));
  EXPECT_TRUE(fs::exists(fs::symlink_status(dir / "4_1")));
  EXPECT_TRUE(fs::exists(elsewhere.path() / "target"));
  for (const char* name : {"2_1", "4_1"}) {
    EXPECT_EQ(log->With(std::string("Skipping ") + name + ": an older disk queue file must be a regular file").size(),
              1u)
        << name;
  }
}

// A batch the new file cannot take whole is cut, in order, into batches of
// at most maxBatch encoded bytes; one it can take is left as it is. An event
// of "k"="v" and a line of n bytes encodes to 24 + n bytes.
TEST(Import, BatchLargerThanARecordIsCutIntoBatchesThatFit) {
  const ImportLimits limits{.maxRecord = 100, .maxBatch = 50};
  const std::string mid(70, 'm'), huge(80, 'h');  // 94 and 104 bytes
  struct Case {
    const char* name;
    std::vector<std::string> events;
    std::vector<std::vector<std::string>> want;
    int64_t droppedBytes;  // of the one event no record holds; 0: none
  };
  const Case cases[] = {
      {"fits a record, though larger than a batch", {"a", "b", "c", "d"}, {{"a|v", "b|v", "c|v", "d|v"}}, 0},
      {"larger than a record", {"a", "b", "c", "d", "e"}, {{"a|v", "b|v"}, {"c|v", "d|v"}, {"e|v"}}, 0},
      {"an event larger than a batch goes alone, one larger than a record is dropped",
       {"a", mid, "b", huge, "c"}, {{"a|v"}, {mid + "|v"}, {"b|v", "c|v"}}, 104},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const pivra::testing::TempDir tmp("import-test");
    std::string events;
    for (const std::string& e : c.events) events += R"({"Line":")" + e + R"("},)";
    events.pop_back();
    std::ofstream(tmp.path() / "1_1") << R"({"batches":[{"events":[)" << events
                                      << R"(],"fields":{"kvps":[{"key":"k","value":"v"}]}}]})";
    recordingProducer p;
    auto log = Migrate(tmp.path(), p, limits);
    EXPECT_EQ(p.got, c.want);
    EXPECT_FALSE(fs::exists(tmp.path() / "1_1"));
    const auto dropped = log->With("Events larger than the disk queue's data section were dropped from an imported batch.");
    ASSERT_EQ(dropped.size(), c.droppedBytes > 0 ? 1u : 0u);
    if (c.droppedBytes > 0) {
      EXPECT_EQ(dropped[0]["level"], "warn");
      EXPECT_EQ(dropped[0]["count"], 1);
      EXPECT_EQ(dropped[0]["bytes"], c.droppedBytes);
    }
    EXPECT_EQ(log->With("Migrated data from the old disk queue. A total of 1 batches was migrated.").size(), 1u);
  }
}

// Bytes the allocator has handed out and not had back.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
int64_t InUseBytes() { return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes()); }
#else
int64_t InUseBytes() {
  const struct mallinfo2 mi = mallinfo2();
  return static_cast<int64_t>(mi.uordblks + mi.hblkhd);
}
#endif

// An older file is read as it decompresses, never whole: a gzip file of
// well under 1 MB holding one batch of 32 MiB of events (its fields after
// them, as older queues wrote them), between two small files, is imported
// in order with no more than a few records' worth of memory in use at any
// store; an event larger than a record is counted and left out.
TEST(Import, AnOlderFileIsImportedInBoundedMemoryWhateverItDecompressesTo) {
  const pivra::testing::TempDir tmp("import-test");
  const fs::path& dir = tmp.path();
  constexpr int64_t kRecord = 1 << 20;
  const ImportLimits limits{.maxRecord = kRecord, .maxBatch = kRecord / 2};
  constexpr int kEvents = 128;
  constexpr size_t kLine = 256 << 10;
  constexpr int kTooLarge = 70;  // this one's line is 3 MiB
  {
    gzFile f = gzopen((dir / "2_1.gz").c_str(), "wb9");
    ASSERT_NE(f, nullptr);
    std::string head = R"({"batches":[{"events":[)";
    gzwrite(f, head.data(), static_cast<unsigned>(head.size()));
    for (int i = 0; i < kEvents; i++) {
      std::string e = (i > 0 ? "," : "") + std::string(R"({"Line":")") + fmt::format("{:04}", i) +
                      std::string(i == kTooLarge ? 3 * kRecord : kLine, 'x') + R"("})";
      gzwrite(f, e.data(), static_cast<unsigned>(e.size()));
    }
    std::string tail = R"(],"fields":{"kvps":[{"key":"k","value":"v"}]}}]})";
    gzwrite(f, tail.data(), static_cast<unsigned>(tail.size()));
    gzclose(f);
  }
  ASSERT_LT(fs::file_size(dir / "2_1.gz"), 1000000u);
  std::ofstream(dir / "1_1") << R"({"batches":[{"events":[{"Line":"before"}]}]})";
  std::ofstream(dir / "3_1") << R"({"batches":[{"events":[{"Line":"after"}]}]})";

  struct measuringProducer : interfaces::Producer {
    bool Publish(const rt::Context&, domain::EventBatchPtr batch, domain::AckFunc ack) override {
      peak = std::max(peak, InUseBytes() - baseline);
      largest = std::max(largest, CalculateEncodedSize(*batch));
      for (int64_t i = 0; i < batch->Count(); i++) {
        const domain::Event e = batch->Event(i);
        lines.push_back(std::string(e.line.substr(0, 6)) + "|" + std::string(domain::Get(e.fields, "k").first));
        sizes.push_back(e.line.size());
      }
      batch.reset();
      if (ack) ack();
      return true;
    }
    int64_t baseline = InUseBytes();
    int64_t peak = 0;
    int64_t largest = 0;
    std::vector<std::string> lines;
    std::vector<size_t> sizes;
  } p;
  auto log = std::make_shared<pivra::testing::JSONLogCapture>();
  MigrateOldDiskQueue(rt::Context(), dir.string(), p, pivralog::Logger(log, pivralog::Level::Trace), limits);

  std::vector<std::string> want = {"before|"};
  for (int i = 0; i < kEvents; i++) {
    if (i != kTooLarge) want.push_back(fmt::format("{:04}xx|v", i));
  }
  want.push_back("after|");
  EXPECT_EQ(p.lines, want);
  EXPECT_EQ(std::count(p.sizes.begin(), p.sizes.end(), kLine + 4), kEvents - 1);
  EXPECT_LE(p.largest, kRecord / 2);
  EXPECT_LT(p.peak, 4 * kRecord) << "in use at a store, beyond what was in use before the import";
  const auto dropped = log->With("Events larger than the disk queue's data section were dropped from an imported batch.");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0]["count"], 1);
  EXPECT_EQ(dropped[0]["bytes"], 13 + 11 + 4 + 3 * kRecord);
  EXPECT_EQ(log->With("Migrated data from the old disk queue. A total of 3 batches was migrated.").size(), 1u);
  for (const char* gone : {"1_1", "2_1.gz", "3_1"}) EXPECT_FALSE(fs::exists(dir / gone)) << gone;
}

// What an older file's text may hold, read as it streams: members in any
// order (fields after or before events), the last of a repeated member,
// null for anything, escapes, unknown members of any depth; a text that
// fails anywhere, even after whole batches, stores nothing and stays.
TEST(Import, OlderFileTexts) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::vector<std::string>> want;
    bool fails;
  };
  const Case cases[] = {
      {"fields before events", R"({"batches":[{"fields":{"kvps":[{"key":"k","value":"v"}]},"events":[{"Line":"a"}]}]})",
       {{"a|v"}}, false},
      {"escapes", R"({"batches":[{"events":[{"Line":"\u00e9\ud83d\ude00\n\"\/\\ \ud800"}]}]})",
       {{"\xc3\xa9\xf0\x9f\x98\x80\n\"/\\ \xef\xbf\xbd|"}}, false},
      // A lone surrogate is one U+FFFD, and what follows it is read on its own.
      {"a lone high surrogate before another escape",
       R"({"batches":[{"events":[{"Line":"a\ud800\nb"},{"Line":"\ud800\\"},{"Line":"\ud800\""},)"
       R"({"Line":"\ud800\/"},{"Line":"\ud800\t"},{"Line":"\ud800\u0041"},{"Line":"ok1"}]}]})",
       {{"a\xef\xbf\xbd\nb|", "\xef\xbf\xbd\\|", "\xef\xbf\xbd\"|", "\xef\xbf\xbd/|", "\xef\xbf\xbd\t|",
         "\xef\xbf\xbd" "A|", "ok1|"}},
       false},
      {"a lone surrogate before a pair",
       R"({"batches":[{"events":[{"Line":"a\ud800\ud83d\ude00b"},{"Line":"\udc00\ud800\udbff\udfff\ud800"}]}]})",
       {{"a\xef\xbf\xbd\xf0\x9f\x98\x80" "b|", "\xef\xbf\xbd\xef\xbf\xbd\xf4\x8f\xbf\xbf\xef\xbf\xbd|"}}, false},
      // Bytes that are not UTF-8 are kept as they are: each is written as
      // U+FFFD on its own where the event is sent, as for any other source.
      {"a cut 4-byte sequence", "{\"batches\":[{\"events\":[{\"Line\":\"a\xf0\x9f\x98" "b\"}]}]}",
       {{"a\xf0\x9f\x98" "b|"}}, false},
      {"nulls and empty batches",
       R"({"batches":[null,{"events":[]},{"events":null},{"events":[null,{"Line":null},{"Other":{"Line":"no"},"line":"b"}],"fields":null}]})",
       {{"|", "|", "b|"}}, false},
      {"the last events member", R"({"batches":[{"events":[{"Line":"old"}],"fields":{"kvps":[{"key":"k","value":"1"}]},"EVENTS":[{"Line":"new"}],"fields":{"kvps":[{"key":"k","value":"2"}]}}]})",
       {{"new|2"}}, false},
      {"the last batches member", R"({"batches":[{"events":[{"Line":"x"}]}],"batches":[{"events":[{"Line":"y"}]}]})",
       {{"y|"}}, false},
      {"unknown members at any depth",
       R"( {"x":[[[{"a":[1,-2.5e-3,true,false,null,{}]}]]],"batches":[{"events":[{"Line":"z","n":0}],"f":[]}]} [)",
       {{"z|"}}, false},
      {"null", "null", {}, false},
      {"invalid after a whole batch", R"({"batches":[{"events":[{"Line":"a"}]},{"events":[{"Line":"b"}] ]})", {}, true},
      {"cut short", R"({"batches":[{"events":[{"Line":"a"}]})", {}, true},
      {"events of another kind", R"({"batches":[{"events":"no"}]})", {}, true},
      {"a line of another kind", R"({"batches":[{"events":[{"Line":1}]}]})", {}, true},
      {"a number that is none", R"({"x":01,"batches":[{"events":[{"Line":"a"}]}]})", {}, true},
      {"a control byte in a string", "{\"batches\":[{\"events\":[{\"Line\":\"a\tb\"}]}]}", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const pivra::testing::TempDir tmp("import-test");
    std::ofstream(tmp.path() / "1_1") << c.text;
    recordingProducer p;
    auto log = Migrate(tmp.path(), p);
    EXPECT_EQ(p.got, c.want);
    EXPECT_EQ(fs::exists(tmp.path() / "1_1"), c.fails);
    EXPECT_EQ(log->With("There was an issue when migrating data from the old disk queue implementation.").size(),
              c.fails ? 1u : 0u);
  }
}

// Writes an older file, gzip-compressed when its name says so.
void WriteOldFile(const fs::path& file, const std::string& text) {
  if (file.string().ends_with(".gz")) {
    gzFile f = gzopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    gzwrite(f, text.data(), static_cast<unsigned>(text.size()));
    gzclose(f);
  } else {
    std::ofstream(file) << text;
  }
}

// Stores like a queue until its stop: publish number `stopAt` (from 0) is
// the one in flight when the stop comes, and it is stored or not as the
// case says; then the queue ends.
class stoppingProducer : public interfaces::Producer {
 public:
  enum class inFlight { lost, storedBeforeTheStop, storedAfterTheStop };
  stoppingProducer(int stopAt, inFlight fate, rt::CancelFunc stop) : stopAt_(stopAt), fate_(fate), stop_(stop) {}
  ~stoppingProducer() override {
    if (late_.joinable()) late_.join();
  }
  bool Publish(const rt::Context&, domain::EventBatchPtr batch, domain::AckFunc ack) override {
    const int n = publishes_++;
    if (n > stopAt_) return false;  // the queue is stopping
    std::vector<std::string> ls;
    for (int64_t i = 0; i < batch->Count(); i++) ls.emplace_back(batch->Event(i).line);
    if (n < stopAt_) {
      got.push_back(ls);
      ack();
      return true;
    }
    switch (fate_) {
      case inFlight::lost:
        stop_();
        ended.request_stop();
        return false;
      case inFlight::storedBeforeTheStop:
        got.push_back(ls);
        ack();
        stop_();
        ended.request_stop();
        return true;
      case inFlight::storedAfterTheStop:
        // The stop reaches the import while the queue still writes the batch.
        got.push_back(ls);
        stop_();
        late_ = std::thread([this, ack = std::move(ack)]() mutable {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          ack();
          ended.request_stop();
        });
        return true;
    }
    return false;
  }
  std::vector<std::vector<std::string>> got;
  std::stop_source ended;

 private:
  const int stopAt_;
  const inFlight fate_;
  rt::CancelFunc stop_;
  int publishes_ = 0;
  std::thread late_;
};

// A stop in the middle of an import, wherever it comes (between the pieces
// of a batch cut to fit, in a gzip or a plain file, with the batch in
// flight stored before the stop, after it, or not at all), leaves the next
// start to store the rest: every event of the older files is stored
// exactly once over the two runs, and nothing is left behind.
TEST(Import, AStopInTheMiddleLeavesTheRestToTheNextStartAndNothingTwice) {
  // An event of "k"="v" and a one-byte line encodes to 25 bytes: a batch of
  // five is cut into pieces of two.
  const ImportLimits limits{.maxRecord = 100, .maxBatch = 50};
  const std::string batches =
      R"({"batches":[{"events":[{"Line":"a"}],"fields":{"kvps":[{"key":"k","value":"v"}]}},)"
      R"(null,{"events":[{"Line":"b"},{"Line":"c"},{"Line":"d"},{"Line":"e"},{"Line":"f"}],)"
      R"("fields":{"kvps":[{"key":"k","value":"v"}]}},{"events":[{"Line":"g"},{"Line":"h"}]}]})";
  const std::vector<std::string> all = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"};
  constexpr int kPublishes = 7;  // a; bc, de, f; gh; i; j
  using fate = stoppingProducer::inFlight;
  for (const char* first : {"1_1.gz", "1_1"}) {
    for (fate f : {fate::lost, fate::storedBeforeTheStop, fate::storedAfterTheStop}) {
      for (int stopAt = 0; stopAt < kPublishes; stopAt++) {
        SCOPED_TRACE(fmt::format("{}, stop at publish {}, fate {}", first, stopAt, static_cast<int>(f)));
        const pivra::testing::TempDir tmp("import-test");
        WriteOldFile(tmp.path() / first, batches);
        WriteOldFile(tmp.path() / "2_1", R"({"batches":[{"events":[{"Line":"i"}]},{"events":[{"Line":"j"}]}]})");

        auto [ctx, cancel] = rt::WithCancel(rt::Context());
        stoppingProducer stopping(stopAt, f, cancel);
        auto log = std::make_shared<pivra::testing::JSONLogCapture>();
        MigrateOldDiskQueue(ctx, tmp.str(), stopping, pivralog::Logger(log, pivralog::Level::Trace), limits,
                            stopping.ended.get_token());
        EXPECT_EQ(log->With("There was an issue when migrating data from the old disk queue implementation.").size(),
                  0u);
        recordingProducer next;
        Migrate(tmp.path(), next, limits);

        std::vector<std::string> lines;
        for (const auto* run : {&stopping.got, &next.got}) {
          for (const auto& b : *run) {
            for (const std::string& l : b) lines.push_back(l.substr(0, l.find('|')));
          }
        }
        EXPECT_EQ(lines, all);
        EXPECT_TRUE(fs::is_empty(tmp.path())) << "left behind: " << fs::directory_iterator(tmp.path())->path();
      }
    }
  }
}

// The record of where an import stopped holds only for the text it was
// made for: a file changed since is imported from its start (with a warn
// line), and a record of a file that is gone is dropped.
TEST(Import, AFileChangedSinceItsImportStoppedIsImportedFromItsStart) {
  const pivra::testing::TempDir tmp("import-test");
  WriteOldFile(tmp.path() / "1_1.gz", R"({"batches":[{"events":[{"Line":"a"}]},{"events":[{"Line":"b"}]}]})");
  {
    auto [ctx, cancel] = rt::WithCancel(rt::Context());
    stoppingProducer stopping(1, stoppingProducer::inFlight::lost, cancel);
    MigrateOldDiskQueue(ctx, tmp.str(), stopping, pivralog::Logger(), {}, stopping.ended.get_token());
    ASSERT_EQ(stopping.got, (std::vector<std::vector<std::string>>{{"a"}}));
  }
  // The same length, another text.
  WriteOldFile(tmp.path() / "1_1.gz", R"({"batches":[{"events":[{"Line":"x"}]},{"events":[{"Line":"y"}]}]})");
  recordingProducer p;
  auto log = Migrate(tmp.path(), p);
  EXPECT_EQ(p.got, (std::vector<std::vector<std::string>>{{"x|"}, {"y|"}}));
  EXPECT_EQ(log->With("Disk queue file 1_1.gz changed since its import stopped; importing it from its start").size(),
            1u);
  EXPECT_TRUE(fs::is_empty(tmp.path()));

  // Stopped again, and the file is then removed by hand.
  WriteOldFile(tmp.path() / "1_1", R"({"batches":[{"events":[{"Line":"a"}]},{"events":[{"Line":"b"}]}]})");
  {
    auto [ctx, cancel] = rt::WithCancel(rt::Context());
    stoppingProducer stopping(1, stoppingProducer::inFlight::lost, cancel);
    MigrateOldDiskQueue(ctx, tmp.str(), stopping, pivralog::Logger(), {}, stopping.ended.get_token());
  }
  ASSERT_FALSE(fs::is_empty(tmp.path()));
  fs::remove(tmp.path() / "1_1");
  recordingProducer none;
  Migrate(tmp.path(), none);
  EXPECT_TRUE(none.got.empty());
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(Import, EmptyDirectoryLogsNothingAtInfo) {
  const pivra::testing::TempDir tmp("import-test");
  auto log = std::make_shared<pivra::testing::JSONLogCapture>();
  recordingProducer p;
  MigrateOldDiskQueue(rt::Context(), tmp.str(), p, pivralog::Logger(log, pivralog::Level::Trace), {});
  EXPECT_TRUE(log->Messages("info").empty());
}

TEST(Import, CancelledWhileWaitingForTheStore) {
  const pivra::testing::TempDir tmp("import-test");
  std::ofstream(tmp.path() / "1_1") << R"({"batches":[{"events":[{"Line":"a"}]}]})";
  struct never : interfaces::Producer {
    bool Publish(const rt::Context&, domain::EventBatchPtr, domain::AckFunc) override { return false; }
  } p;
  auto [ctx, cancel] = rt::WithTimeout(rt::Context(), std::chrono::milliseconds(50));
  auto log = std::make_shared<pivra::testing::JSONLogCapture>();
  MigrateOldDiskQueue(ctx, tmp.str(), p, pivralog::Logger(log, pivralog::Level::Trace), {});
  cancel();
  EXPECT_EQ(log->With("Disk queue migration job was cancelled, 0 batches were migrated before cancelling.").size(), 1u);
  EXPECT_TRUE(fs::exists(tmp.path() / "1_1"));
}

}  // namespace
}  // namespace pivra::diskqueue
