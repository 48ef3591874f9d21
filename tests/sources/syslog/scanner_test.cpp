// The framing of syslog streams: cases from the wire, fed in the chunks a
// connection could deliver them in, and the skip state across chunks.
#include "sources/syslog/scanner.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using pivra::syslog::ErrInvalidFrame;
using pivra::syslog::ErrOctetPrefix;
using pivra::syslog::Scanner;

// What one stream gave over all its steps: truncated and dropped are sums, and left is filled only
// when no error ended the stream, so a case that expects an error expects nothing left.
struct Outcome {
  std::vector<std::string> events;
  int truncated = 0;
  int64_t dropped = 0;
  std::string error;    // the error that ended the stream, if any
  std::string left;     // unconsumed bytes at the end
};

// Feeds the chunks one by one, as reads, and runs steps until more data is
// needed, the way a connection's reader does.
Outcome Feed(Scanner& s, const std::vector<std::string>& chunks) {
  Outcome out;
  // Holds what no step has consumed yet, so a frame split across reads is seen whole later: the
  // chunks "1", "1 hello" and " world" grow it to "11 hello world", which gives the 11 bytes
  // "hello world".
  std::string buf;
  for (const std::string& chunk : chunks) {
    buf += chunk;
    for (;;) {
      auto r = s.Scan(buf);
      // An error ends the stream at once: events of earlier steps stay in the outcome, while later
      // chunks are never fed.
      if (r.err) {
        out.error = r.err.Message();
        return out;
      }
      // A step that consumes bytes without an event is still progress, so only a step that does
      // neither means that more data is needed. Stopping at a missing event alone would leave
      // frames already in buf unread.
      if (!r.hasEvent && r.consumed == 0) break;
      // Copied into a string of its own before the erase below changes buf.
      if (r.hasEvent) out.events.emplace_back(r.event);
      if (r.truncated) out.truncated++;
      out.dropped += r.dropped;
      buf.erase(0, static_cast<size_t>(r.consumed));
    }
  }
  out.left = buf;
  return out;
}

// One row of the table. The rows use designated initializers, which must follow the order of
// declaration, so moving a field here breaks the rows that set it. A field left out keeps the
// default given here.
struct Case {
  const char* name;
  // The longest event in bytes, trailer not counted: with 4, "<1>a" passes whole and "<1>abcdef"
  // is cut to "<1>a" with 5 bytes dropped.
  int64_t max = 100;
  bool strict = false;
  bool octets = true;
  char trailer = '\n';
  std::vector<std::string> chunks;
  std::vector<std::string> events;
  // Counts cut frames, not reads: a frame skipped over several chunks adds one.
  int truncated = 0;
  int64_t dropped = 0;  // bytes of cut messages dropped, their trailers not counted
  std::string error;
  std::string left;
  std::string last;  // what the left bytes give when the peer ends in good order
};

// GoogleTest finds this by argument-dependent lookup and names the case in its messages; without
// it the struct would be printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ScannerTable : public ::testing::TestWithParam<Case> {};

TEST_P(ScannerTable, Frames) {
  const Case& c = GetParam();
  // A new scanner for each case, since the skip state lives in it and would carry over.
  Scanner s(c.max, c.trailer, c.strict, c.octets);
  Outcome o = Feed(s, c.chunks);
  EXPECT_THAT(o.events, ::testing::ElementsAreArray(c.events));
  EXPECT_EQ(o.truncated, c.truncated);
  EXPECT_EQ(o.dropped, c.dropped);
  EXPECT_EQ(o.error, c.error);
  EXPECT_EQ(o.left, c.left);
  // Asked of the scanner that read the stream, because its skip state and framing decide whether
  // the rest is a message: "<2>b" is one without its trailer, but "11 hello" has only 5 of its 11
  // bytes.
  auto f = s.Final(o.left);
  EXPECT_EQ(f.hasEvent ? std::string(f.event) : "", c.last);
}

// Exactly ten bytes, so that "10 " before it makes a whole octet-counted frame.
const std::string k10 = "0123456789";

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores. Dropped bytes are the frame less max: a length of 1000 with max 4 gives 996,
// spread over reads of 6, 500 and 494 bytes. Strings with a NUL inside need their length spelled
// out, or they would end at it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScannerTable,
    ::testing::Values(
        Case{.name = "two_lines_one_read", .chunks = {"<1>a\n<2>b\n"}, .events = {"<1>a", "<2>b"}},
        Case{.name = "cr_stays", .chunks = {"<1>a\r\n"}, .events = {"<1>a\r"}},
        Case{.name = "empty_line_no_event", .chunks = {"<1>a\n\n<2>b\n"}, .events = {"<1>a", "<2>b"}},
        Case{.name = "empty_line_strict",
             .strict = true,
             .chunks = {"<1>a\n\n<2>b\n"},
             .events = {"<1>a"},
             .error = ErrInvalidFrame.Message()},
        Case{.name = "custom_trailer", .trailer = '\0', .chunks = {std::string("<1>a\n\0<2>b\0", 11)},
             .events = {"<1>a\n", "<2>b"}},
        Case{.name = "octets_back_to_back", .chunks = {"5 hello6 world!"}, .events = {"hello", "world!"}},
        Case{.name = "octets_hold_trailers", .chunks = {"6 a\nb\nc\n\n"}, .events = {"a\nb\nc\n"}},
        Case{.name = "leading_zero_is_not_a_length", .chunks = {"05 hello\n"}, .events = {"05 hello"}},
        Case{.name = "leading_zero_strict",
             .strict = true,
             .chunks = {"05 hello\n"},
             .error = ErrInvalidFrame.Message()},
        Case{.name = "digits_then_non_space",
             .chunks = {"2024-01-01 message\n"},
             .error = ErrOctetPrefix.Message()},
        Case{.name = "digits_without_octet_counting",
             .octets = false,
             .chunks = {"2024 message\n"},
             .events = {"2024 message"}},
        Case{.name = "prefix_split_across_reads", .chunks = {"1", "1 hello", " world"}, .events = {"hello world"}},
        Case{.name = "prefix_beyond_int64",
             .chunks = {"9223372036854775808 x"},
             .error = ErrOctetPrefix.Message()},
        Case{.name = "prefix_of_max_int64_waits",
             .chunks = {"9223372036854775807 " + k10},
             .events = {},
             .left = "9223372036854775807 " + k10},
        Case{.name = "octets_oversized_whole",
             .max = 4,
             .chunks = {"10 " + k10 + "3 abc"},
             .events = {"0123", "abc"},
             .truncated = 1, .dropped = 6},
        Case{.name = "octets_oversized_in_pieces",
             .max = 4,
             .chunks = {"10 01", "234", "567", "89", "2 ok"},
             .events = {"0123", "ok"},
             .truncated = 1, .dropped = 6},
        Case{.name = "octets_huge_prefix_skips_across_reads",
             .max = 4,
             .chunks = {"1000 abcdef", std::string(500, 'x'), std::string(494, 'y') + "2 ok"},
             .events = {"abcd", "ok"},
             .truncated = 1, .dropped = 996},
        Case{.name = "line_over_max_without_trailer",
             .max = 4,
             .chunks = {"<1>abc", "def", "ghi\n<2>b\n"},
             .events = {"<1>a", "<2>b"},
             .truncated = 1, .dropped = 8},
        Case{.name = "line_exactly_max_is_not_cut", .max = 4, .chunks = {"<1>a\n"}, .events = {"<1>a"}},
        Case{.name = "line_cut_with_trailer_in_read", .max = 4, .chunks = {"<1>abcdef\n"}, .events = {"<1>a"},
             .truncated = 1, .dropped = 5},
        Case{.name = "unterminated_last_frame_stays",
             .chunks = {"<1>a\n<2>b"},
             .events = {"<1>a"},
             .left = "<2>b",
             .last = "<2>b"},
        Case{.name = "unterminated_frame_strict", .strict = true, .chunks = {"<2>b"}, .left = "<2>b", .last = "<2>b"},
        Case{.name = "end_while_skipping_is_no_message", .max = 4, .chunks = {"<1>abcdef"}, .events = {"<1>a"},
             .truncated = 1, .dropped = 5},
        Case{.name = "end_inside_octet_frame_is_no_message", .chunks = {"11 hello"}, .left = "11 hello"},
        Case{.name = "end_inside_octet_prefix_is_no_message", .chunks = {"12"}, .left = "12"},
        Case{.name = "end_while_skipping_octets_is_no_message", .max = 4, .chunks = {"10 012345"},
             .events = {"0123"}, .truncated = 1, .dropped = 2},
        Case{.name = "binary_garbage_not_strict",
             .chunks = {std::string("\x01\xff\xfe\n\x80", 5)},
             .events = {std::string("\x01\xff\xfe", 3)},
             .left = std::string("\x80", 1),
             .last = std::string("\x80", 1)},
        Case{.name = "binary_garbage_strict",
             .strict = true,
             .chunks = {std::string("\x01\xff\xfe\n", 4)},
             .error = ErrInvalidFrame.Message()}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A step whose event is refused is undone: with the skip state put back,
// the same step yields the same event again.
TEST(Scanner, RestoredStateRepeatsTheStep) {
  Scanner s(4, '\n', false, true);
  auto first = s.Scan("<1>abcdef");  // cut, now skipping to the trailer
  ASSERT_TRUE(first.hasEvent);
  // Taken while the scanner is still inside the cut frame, which is the state the repeated step
  // must start from.
  auto saved = s.Save();
  // "gh" and its trailer end the cut frame; a whole frame follows in the same read.
  std::string rest = "gh\n<2>b\n";
  auto r1 = s.Scan(rest);
  ASSERT_TRUE(r1.hasEvent);
  EXPECT_EQ(r1.event, "<2>b");
  // One step takes all 8 bytes: 3 to finish the skip and 5 for the frame with its trailer.
  EXPECT_EQ(r1.consumed, static_cast<int64_t>(rest.size()));
  // Without this the scanner would no longer be skipping, and the second scan would give "gh" as
  // an event.
  s.Restore(saved);
  // Needs the same bytes again: Restore puts back the scanner's state, while the caller keeps the
  // input.
  auto r2 = s.Scan(rest);
  EXPECT_EQ(r2.event, "<2>b");
  EXPECT_EQ(r2.consumed, r1.consumed);
  EXPECT_FALSE(r2.truncated);  // the skipped rest of a cut frame does not count again
}

}  // namespace
