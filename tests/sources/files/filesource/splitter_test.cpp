// The splitter alone, bytes in and events out: whatever sizes the text is
// read in, and wherever a reader stops and another starts from the stored
// position, the events and the bytes cut are those of reading it in the
// largest reads.
#include "sources/files/filesource/splitter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "domain/fields.h"
#include "sources/files/filesource/generated_file.h"

namespace pivra::filesource {
namespace {

constexpr int64_t kMaxEvent = 48;

struct Reads {
  std::vector<std::string> events;
  int64_t dropped = 0;  // bytes cut off events
  int restarts = 0;
  int cuts = 0;  // events cut
  bool stuck = false;
};

fileEncoding encodingOf(const GeneratedFile& f) {
  return f.encoding == "UTF-8" ? fileEncoding{0} : f.encoding == "UTF-16LE" ? fileEncoding{6} : fileEncoding{10};
}

// Reads `text` as the tailer does: each chunk from the position, of the size
// a request asks (`ask`), at most `maxChunk`; the position moves by what the
// splitter consumed, and a chunk that gave nothing is read again at the
// largest size. The file ends with the text, where it is read to its end. With
// `restart`, a new splitter takes over from the stored cursor where it says.
Reads readAll(const GeneratedFile& f, const Config& cfg, size_t maxChunk, const std::function<size_t()>& ask,
              const std::function<bool()>& restart) {
  Reads out;
  Splitter split(encodingOf(f), cfg);
  const std::string_view text = f.bytes;
  const auto fields = domain::NewFieldsBuilder().Result();
  size_t tail = 0;
  bool largest = false;
  while (tail < text.size()) {
    const size_t rem = text.size() - tail;
    size_t size = std::min({largest ? maxChunk : ask(), maxChunk, rem});
    if (split.Unit() == 2 && size > 1) size &= ~size_t{1};
    std::shared_ptr<char[]> owner(new char[size]);
    std::memcpy(owner.get(), text.data() + tail, size);
    const Reading reading{
        .ended = size == rem, .last = size == rem, .full = size == maxChunk, .readToEnd = size == rem};
    Splitter::Split s = split.Next(std::string_view(owner.get(), size), owner, reading, fields);
    for (const auto& c : s.cuts) {
      out.dropped += c.length - c.kept;
      out.cuts += static_cast<int>(c.events);
    }
    if (s.batch) {
      for (int64_t i = 0; i < s.batch->Count(); i++) out.events.emplace_back(s.batch->Event(i).line);
    }
    if (s.consumed == 0 && !s.batch) {
      if (largest || size == std::min(maxChunk, rem)) {
        out.stuck = true;
        return out;
      }
      largest = true;
      continue;
    }
    largest = false;
    tail += s.consumed;
    if (restart && restart()) {
      const std::string cursor = split.held.Cursor();
      split = Splitter(encodingOf(f), cfg);
      split.held = Held::FromCursor(cursor, split.MultiLine());
      out.restarts++;
    }
  }
  return out;
}

TEST(SplitterPropertyTest, AnyReadsAndRestartsGiveTheEventsOfTheLargestReads) {
  std::mt19937 rng(8787);
  const std::vector<std::string> encodings = {"UTF-8", "UTF-16LE", "UTF-16BE"};
  const std::vector<std::string> rules = {"", "beginsWith", "continuesWith", "endsWith"};
  int restarts = 0, cuts = 0, smallChunks = 0;
  for (int c = 0; c < 240; c++) {
    GeneratedFile f = generateFile(rng, encodings[c % 3], rules[(c / 3) % 4], kMaxEvent, /*longEvents=*/c % 2 == 1);
    Config cfg;
    ApplyRule(cfg, f, kMaxEvent);
    // A chunk now and then smaller than a long line.
    // (Even: a read of UTF-16 holds whole units.)
    const size_t maxChunk = rng() % 3 == 0 ? 32 + 2 * (rng() % 16) : 1 << 20;
    if (maxChunk < 64) smallChunks++;
    cfg.Limits.MaxBatchSize = static_cast<int64_t>(maxChunk);
    SCOPED_TRACE(::testing::Message() << "case " << c << " " << f.encoding << " rule '" << f.rule << "' "
                                      << f.bytes.size() << " bytes, chunks of " << maxChunk);
    const Reads whole = readAll(f, cfg, maxChunk, [&] { return maxChunk; }, nullptr);
    ASSERT_FALSE(whole.stuck);
    const Reads pieces = readAll(
        f, cfg, maxChunk, [&] { return 1 + rng() % 24; }, [&] { return rng() % 5 == 0; });
    ASSERT_FALSE(pieces.stuck) << "no read size made the splitter go on";
    EXPECT_EQ(pieces.events, whole.events);
    EXPECT_EQ(pieces.dropped, whole.dropped);
    if (HasFailure()) return;
    restarts += pieces.restarts;
    cuts += whole.cuts;
  }
  // The cases reached what they are for.
  EXPECT_GT(restarts, 100);
  EXPECT_GT(cuts, 20);
  EXPECT_GT(smallChunks, 40);
}

}  // namespace
}  // namespace pivra::filesource
