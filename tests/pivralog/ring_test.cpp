#include "pivralog/ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace pivra::pivralog {
namespace {

void WriteLine(Ring& r, std::string_view line) {
  r.LockForWrite([&](Ring::Writer& w) { ASSERT_TRUE(w.Write(line)); });
}

// One Read with a buffer of n bytes: the record, or the error's text.
std::string ReadOne(RingReader& rd, size_t n = 1 << 16) {
  std::string buf(n, '\0');
  std::string out;
  rd.LockForRead([&](RingReader::Reader& r) {
    auto got = r.Read(buf);
    if (got) {
      out = buf.substr(0, *got);
    } else if (got.error() == ErrEndOfData) {
      out = "<end>";
    } else if (got.error() == ErrShortBuffer) {
      out = "<short>";
    } else {
      out = "<" + got.error().Message() + ">";
    }
  });
  return out;
}

// Reads up to the end of data under one lock.
std::vector<std::string> ReadAll(RingReader& rd) {
  std::vector<std::string> lines;
  std::string buf(Ring::kSize, '\0');
  rd.LockForRead([&](RingReader::Reader& r) {
    for (;;) {
      auto got = r.Read(buf);
      if (!got) {
        EXPECT_TRUE(got.error() == ErrEndOfData) << got.error().Message();
        return;
      }
      lines.push_back(buf.substr(0, *got));
    }
  });
  return lines;
}

std::string Line(int i, size_t len) {
  std::string s = "{\"n\":" + std::to_string(i) + ",\"pad\":\"";
  s.resize(len - 3, 'x');
  return s + "\"}\n";
}

TEST(Ring, KeepsTheNewestLinesThatFitAndReadersContinueFromTheOldest) {
  Ring ring;
  RingReader early = ring.NewReader();
  std::vector<std::string> written;
  size_t total = 0;
  std::mt19937 rng(1);
  for (int i = 0; total < 5 * 1024 * 1024; i++) {
    written.push_back(Line(i, 100 + rng() % 400));
    total += written.back().size();
    WriteLine(ring, written.back());
  }
  // The longest run of newest records (line + NUL) that fits in 4 MiB.
  size_t used = 0, first = written.size();
  while (first > 0 && used + written[first - 1].size() + 1 <= Ring::kSize) used += written[--first].size() + 1;
  std::vector<std::string> kept(written.begin() + first, written.end());

  EXPECT_EQ(ReadAll(early), kept);
  RingReader late = ring.NewReader();
  EXPECT_EQ(ReadAll(late), kept);
}

TEST(Ring, ShortBufferLeavesThePositionAndEndOfDataWaitsForTheNextLine) {
  Ring ring;
  RingReader rd = ring.NewReader();
  EXPECT_EQ(ReadOne(rd), "<end>");
  WriteLine(ring, "{\"message\":\"first\"}\n");
  WriteLine(ring, "{\"message\":\"second\"}\n");
  EXPECT_EQ(ReadOne(rd, 5), "<short>");
  EXPECT_EQ(ReadOne(rd, 20), "{\"message\":\"first\"}\n");  // exactly the length
  EXPECT_EQ(ReadOne(rd), "{\"message\":\"second\"}\n");
  EXPECT_EQ(ReadOne(rd), "<end>");
  EXPECT_EQ(ReadOne(rd), "<end>");
  WriteLine(ring, "{\"message\":\"third\"}\n");
  EXPECT_EQ(ReadOne(rd), "{\"message\":\"third\"}\n");
}

TEST(Ring, SkipStepsOverOneRecordWithoutABuffer) {
  Ring ring(64);
  RingReader rd = ring.NewReader();
  auto skip = [&] {
    std::expected<size_t, Error> got = std::unexpected(Error::New("not called"));
    rd.LockForRead([&](RingReader::Reader& r) { got = r.Skip(); });
    return got;
  };
  ASSERT_FALSE(skip());
  EXPECT_TRUE(skip().error() == ErrEndOfData);
  for (int i = 0; i < 5; i++) WriteLine(ring, Line(i, 20));  // wraps the 64-byte area
  // The two oldest were dropped: Skip catches up like Read and skips "2".
  auto n = skip();
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 20u);
  EXPECT_EQ(ReadOne(rd), Line(3, 20));
  EXPECT_EQ(skip().value_or(0), 20u);
  EXPECT_EQ(ReadOne(rd), "<end>");
}

// A reader ended where the ring was reads only the records written before,
// whatever is written after; overtaken by the dropping, it reads none.
TEST(Ring, AReaderEndedHereReadsOnlyWhatWasThere) {
  Ring ring(64);
  WriteLine(ring, Line(0, 20));
  WriteLine(ring, Line(1, 20));
  RingReader rd = ring.NewReader();
  rd.LockForRead([](RingReader::Reader& r) { r.EndHere(); });
  EXPECT_EQ(ReadOne(rd), Line(0, 20));
  WriteLine(ring, Line(2, 20));
  WriteLine(ring, Line(3, 20));  // drops "0"
  EXPECT_EQ(ReadOne(rd), Line(1, 20));
  EXPECT_EQ(ReadOne(rd), "<end>");
  EXPECT_EQ(ReadOne(rd), "<end>");

  RingReader overtaken = ring.NewReader();
  overtaken.LockForRead([](RingReader::Reader& r) { r.EndHere(); });
  for (int i = 4; i < 8; i++) WriteLine(ring, Line(i, 20));
  EXPECT_EQ(ReadOne(overtaken), "<end>");
}

TEST(Ring, RefusesLinesTooLongForTheAreaAndKeepsItsRecords) {
  Ring ring(64);
  RingReader rd = ring.NewReader();
  WriteLine(ring, "kept-1");
  WriteLine(ring, "kept-2");
  ring.LockForWrite([](Ring::Writer& w) {
    EXPECT_FALSE(w.Write(std::string(64, 'x')));
    EXPECT_FALSE(w.Write(std::string(1000, 'x')));
  });
  EXPECT_EQ(ReadAll(rd), (std::vector<std::string>{"kept-1", "kept-2"}));
  // One byte shorter fills the whole area and drops everything else.
  WriteLine(ring, std::string(63, 'y'));
  WriteLine(ring, std::string(63, 'z'));
  RingReader fresh = ring.NewReader();
  EXPECT_EQ(ReadAll(fresh), std::vector<std::string>{std::string(63, 'z')});
  EXPECT_EQ(ReadAll(rd), std::vector<std::string>{std::string(63, 'z')});
}

// A small ring wraps many times; records straddle the end of the area at
// every offset. A model of which lines are kept predicts every read.
TEST(Ring, WrapsAroundMatchingAModel) {
  const size_t kArea = 64;
  Ring ring(kArea);
  RingReader rd = ring.NewReader();
  std::vector<std::string> lines;
  size_t lo = 0;          // oldest kept line
  size_t readerNext = 0;  // the reader's next line in the model
  std::mt19937 rng(7);
  for (int step = 0; step < 20000; step++) {
    if (rng() % 3 != 0) {
      std::string line(1 + rng() % 40, static_cast<char>('a' + step % 26));
      line[0] = static_cast<char>('A' + step % 26);
      lines.push_back(line);
      size_t used = 0;
      for (size_t i = lo; i < lines.size(); i++) used += lines[i].size() + 1;
      while (used > kArea) used -= lines[lo++].size() + 1;
      WriteLine(ring, line);
      continue;
    }
    size_t bufSize = rng() % 45;
    readerNext = std::max(readerNext, lo);
    std::string want;
    if (readerNext == lines.size()) {
      want = "<end>";
    } else if (bufSize < lines[readerNext].size()) {
      want = "<short>";
    } else {
      want = lines[readerNext++];
    }
    ASSERT_EQ(ReadOne(rd, bufSize), want) << "step " << step;
  }
}

// The poller writes while readers copy; readers see whole lines, in order.
TEST(Ring, ReadersRunConcurrentlyWithTheWriter) {
  Ring ring(4096);
  constexpr int kLines = 20000;
  std::atomic<bool> done{false};
  auto reader = [&] {
    RingReader rd = ring.NewReader();
    int last = -1;
    std::string buf(256, '\0');
    for (;;) {
      bool finished = done.load();
      bool end = false;
      rd.LockForRead([&](RingReader::Reader& r) {
        for (;;) {
          auto got = r.Read(buf);
          if (!got) {
            ASSERT_TRUE(got.error() == ErrEndOfData);
            end = true;
            return;
          }
          std::string_view line(buf.data(), *got);
          int n = std::stoi(std::string(line.substr(0, line.find(' '))));
          ASSERT_GT(n, last);
          ASSERT_EQ(line, std::to_string(n) + " " + std::string(n % 97, '.'));
          last = n;
        }
      });
      if (end && finished) break;
    }
    EXPECT_EQ(last, kLines - 1);
  };
  std::jthread r1(reader), r2(reader);
  for (int i = 0; i < kLines; i += 10) {
    ring.LockForWrite([&](Ring::Writer& w) {
      for (int j = i; j < i + 10; j++) w.Write(std::to_string(j) + " " + std::string(j % 97, '.'));
    });
  }
  done = true;
}

}  // namespace
}  // namespace pivra::pivralog
