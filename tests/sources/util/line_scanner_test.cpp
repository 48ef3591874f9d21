/*
 * Tests how bytes are split into events and how many of them count as consumed. The scanner passes
 * the offset and length of an event to a callback, which may refuse it, and returns the number of
 * bytes the caller can drop. Endings, UTF-16 input, continuation lines, cuts, refusals and
 * rescanning of kept bytes are covered.
 */
#include "sources/util/line_scanner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pivra::sourceutil {
namespace {

struct scanResult {
  std::vector<std::string> events;
  uint32_t consumed = 0;
};

// Scans `in`, accepting at most `accept` events.
scanResult run(const LineScanner& s, const std::string& in, bool final, size_t accept = SIZE_MAX) {
  scanResult r;
  r.consumed = s.scan(in, final, [&](uint32_t off, uint32_t len) {
    // Refuses before recording, so the list holds just the accepted events.
    if (r.events.size() == accept) return false;
    // Widened to 64 bits so that the sum cannot wrap around and hide a bad range.
    EXPECT_LE(uint64_t{off} + len, in.size());
    r.events.push_back(in.substr(off, len));
    return true;
  });
  return r;
}

// A line that does not start with a digit continues the event before it.
LineScanner beginsWithDigit() {
  auto f = NewMultiLineContinuationFunc(R"(^\d)", "");
  EXPECT_TRUE(f.has_value());
  return LineScanner{.IsContinuation = *f};
}

TEST(LineScanner, Table) {
  using V = std::vector<std::string>;
  auto utf16 = LineScanner{.LineEnding = AutoDetectLineEndingsUTF16(ByteOrder::LittleEndian)};
  // Here the joining is done by the line ending function: an ending counts only after a line
  // containing END, so "a\nb END" comes out as one line.
  auto endsWithEnd = LineScanner{.LineEnding = RegexMultiLineEndings(
                                     AutoDetectLineEndings,
                                     [](std::string_view l) { return l.find("END") != l.npos; })};
  struct Case {
    const char* name;
    LineScanner scanner;
    std::string in;
    bool final;
    V want;
    uint32_t consumed;
  };
  // Unless the scan is final, the last multi-line event is held back, since its continuation may
  // still arrive: "1 a\n b\n" is consumed as 7 bytes and "2 c\n" waits, while a final scan takes
  // all 11. Continuation lines with no event before them stand alone. A cut shortens the event but
  // not the count: "abcdefgh\n" keeps 5 bytes and consumes 9.
  const Case cases[] = {
      {"mixed endings", {}, "a\r\nb\rc\n", false, {"a", "b", "c"}, 7},
      {"CR at end waits for what follows", {}, "a\r", true, {}, 0},
      {"lone CR before another line", {}, "a\rb\r", false, {"a"}, 2},
      {"LF of a split CR LF", {}, "\nb\n", false, {"", "b"}, 3},
      {"no ending", {}, "abc", false, {}, 0},
      {"no ending, final", {}, "abc", true, {}, 0},
      {"tail kept", {}, "a\nbc", true, {"a"}, 2},
      {"empty lines", {}, "\n\n", false, {"", ""}, 2},
      {"cut", {.MaxEventSize = 5}, "abcdefgh\n", false, {"abcde"}, 9},
      {"cut keeps short", {.MaxEventSize = 5}, "abcde\nab\n", false, {"abcde", "ab"}, 9},
      {"utf16", utf16, std::string("x\0\r\0\n\0y\0\n\0", 10), false,
       {std::string("x\0", 2), std::string("y\0", 2)}, 10},
      {"utf16 odd byte", utf16, std::string("x\0\n", 3), true, {}, 0},
      {"multi-line held back", beginsWithDigit(), "1 a\n b\n2 c\n", false, {"1 a\n b"}, 7},
      {"multi-line final", beginsWithDigit(), "1 a\n b\n2 c\n", true, {"1 a\n b", "2 c"}, 11},
      {"leading continuation", beginsWithDigit(), " x\n b\n1 a\n", false, {" x", " b"}, 6},
      {"multi-line CR LF inside", beginsWithDigit(), "1 a\r\n b\r\n2\n", true, {"1 a\r\n b", "2"}, 11},
      {"multi-line incomplete tail", beginsWithDigit(), "1 a\n b", true, {"1 a"}, 4},
      {"multi-line cut", [] { auto s = beginsWithDigit(); s.MaxEventSize = 4; return s; }(),
       "1 abcdef\n b\n2\n", true, {"1 ab", "2"}, 14},
      {"ends-with pattern", endsWithEnd, "a\nb END\nc\n", false, {"a\nb END"}, 8},
  };
  for (const auto& c : cases) {
    auto r = run(c.scanner, c.in, c.final);
    EXPECT_EQ(r.events, c.want) << c.name;
    EXPECT_EQ(r.consumed, c.consumed) << c.name;
  }
}

TEST(LineScanner, RefusalStopsBeforeTheEvent) {
  struct Case {
    const char* name;
    LineScanner scanner;
    bool final;
    size_t accept;
    uint32_t consumed;
  };
  // "1 a\n b\n2 c\n"; with the plain scanner every line is an event.
  const Case cases[] = {
      {"single, refuse first", {}, false, 0, 0},
      {"single, refuse second", {}, false, 1, 4},
      {"multi, refuse first", beginsWithDigit(), true, 0, 0},
      {"multi, refuse final", beginsWithDigit(), true, 1, 7},
  };
  for (const auto& c : cases) {
    auto r = run(c.scanner, "1 a\n b\n2 c\n", c.final, c.accept);
    // Shows that the scan stopped at the refusal and offered nothing further that was accepted.
    EXPECT_EQ(r.events.size(), c.accept) << c.name;
    EXPECT_EQ(r.consumed, c.consumed) << c.name;
  }
  // A lone continuation line refused: nothing consumed.
  auto r = run(beginsWithDigit(), " x\n", true, 0);
  EXPECT_EQ(r.consumed, 0u);
}

TEST(LineScanner, RescanOfHeldBackEventCompletesIt) {
  // What a reader does: keep the unconsumed bytes, append the next read.
  auto s = beginsWithDigit();
  std::string buf = "1 a\n b\n2 c\n c2\n";
  auto first = run(s, buf, false);
  EXPECT_EQ(first.events, std::vector<std::string>{"1 a\n b"});
  // The first scan consumed 7 bytes, so the buffer becomes "2 c\n c2\n3\n". The new line starts an
  // event, which proves the held-back one complete, and is then held back itself.
  buf = buf.substr(first.consumed) + "3\n";
  auto second = run(s, buf, false);
  EXPECT_EQ(second.events, std::vector<std::string>{"2 c\n c2"});
  EXPECT_EQ(buf.substr(second.consumed), "3\n");
}

}  // namespace
}  // namespace pivra::sourceutil
