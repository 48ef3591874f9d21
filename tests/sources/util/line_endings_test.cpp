#include "sources/util/line_endings.h"

#include <gtest/gtest.h>

#include <string>

#include "sources/util/multiline.h"

namespace pivra::sourceutil {
namespace {

using namespace std::string_literals;

TEST(AutoDetectLineEndings, Table) {
  struct Case {
    std::string in;
    LineEnd want;
  };
  const Case cases[] = {
      {"", {0, 0}},
      {"abc", {0, 0}},
      {"\n", {1, 1}},
      {"ab\ncd\n", {3, 1}},
      {"ab\r\ncd", {4, 2}},
      {"ab\rcd\n", {3, 1}},
      {"ab\r", {0, 0}},  // a CR at the end may be the first half of a CR LF
      {"ab\r\r", {3, 1}},
      {"\r", {0, 0}},
      {"\r\n", {2, 2}},
      {"\n\r", {1, 1}},
      // Past the word-at-a-time stretch, and at every position inside a word.
      {std::string(8, 'x') + "\n", {9, 1}},
      {std::string(13, 'x') + "\r\n", {15, 2}},
      {std::string(31, 'x') + "\r", {0, 0}},
      {std::string(31, 'x') + "\rx", {32, 1}},
      {std::string(64, 'x'), {0, 0}},
      // Bytes that differ from LF/CR by one bit, or carry the high bit.
      {"\x0b\x0c\x8a\x8d\x0e\x09\x1a\x2d\x00\n"s, {10, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AutoDetectLineEndings(c.in), c.want) << testing::PrintToString(c.in);
  }
}

TEST(AutoDetectLineEndings, FindsEveryPosition) {
  for (size_t n = 0; n < 40; ++n) {
    for (char ch : {'\n', '\r'}) {
      std::string s(n, 'a');
      s += ch;
      s += "zzzzzzzzzzzz";
      EXPECT_EQ(AutoDetectLineEndings(s), LineEnd(n + 1, 1)) << n << " " << int(ch);
    }
  }
}

TEST(AutoDetectLineEndingsUTF16, Table) {
  auto le = AutoDetectLineEndingsUTF16(ByteOrder::LittleEndian);
  auto be = AutoDetectLineEndingsUTF16(ByteOrder::BigEndian);
  struct Case {
    const DetectLineEndingFunc* f;
    std::string in;
    LineEnd want;
  };
  const Case cases[] = {
      {&le, "\x78\x00\x0d\x00\x0a\x00"s, {6, 4}},
      {&le, "\x78\x00\x0a\x00"s, {4, 2}},
      {&le, "\x78\x00\x0d\x00"s, {0, 0}},  // its LF may follow
      {&le, "\x78\x00\x0d\x00\x0a"s, {0, 0}},  // ... and half of it has
      {&le, "\x78\x00\x0d\x00\x0d\x00"s, {4, 2}},
      {&le, "\x0d\x00\x78\x00"s, {2, 2}},
      {&le, "\x78\x00\x0a"s, {0, 0}},  // odd last byte never looked at
      {&le, "\x0a"s, {0, 0}},
      {&le, "\x00\x0a\x00\x0d"s, {0, 0}},  // big-endian units read little endian
      {&le, "\x0a\x01"s, {0, 0}},          // U+010A is not LF
      {&be, "\x00\x78\x00\x0d\x00\x0a"s, {6, 4}},
      {&be, "\x00\x78\x00\x0a"s, {4, 2}},
      {&be, "\x0a\x00"s, {0, 0}},
      {&be, ""s, {0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ((*c.f)(c.in), c.want) << testing::PrintToString(c.in);
  }
  auto native = AutoDetectLineEndingsUTF16(ByteOrder::Native);
  char16_t units[] = {u'x', u'\r', u'\n'};
  EXPECT_EQ(native(std::string_view(reinterpret_cast<const char*>(units), sizeof units)), LineEnd(6, 4));
}

TEST(RegexMultiLineEndings, EndsAtFirstMatchingLine) {
  auto contains = [](std::string_view want) {
    return [want](std::string_view line) { return line.find(want) != std::string_view::npos; };
  };
  auto f = RegexMultiLineEndings(AutoDetectLineEndings, contains("END"));
  EXPECT_EQ(f("a\nb END\nc\n"), LineEnd(8, 1));
  EXPECT_EQ(f("a\r\nb END\r\nc\n"), LineEnd(10, 2));
  EXPECT_EQ(f("a\nb\nc\n"), LineEnd(0, 0));
  EXPECT_EQ(f("a\nb END"), LineEnd(0, 0));  // the matching line is not complete
  EXPECT_EQ(f(""), LineEnd(0, 0));
}

TEST(RegexMultiLineEndings, TestsLineWithItsEnding) {
  // The same matcher the set-up builds from a pattern: `$` sits after the
  // ending, so "END$" never matches a complete line.
  auto cont = NewMultiLineContinuationFunc("", "END$");
  ASSERT_TRUE(cont.has_value());
  auto f = RegexMultiLineEndings(AutoDetectLineEndings, *cont);
  EXPECT_EQ(f("a\nb END\nc\n"), LineEnd(0, 0));
  auto nl = NewMultiLineContinuationFunc("", "END\n$");
  ASSERT_TRUE(nl.has_value());
  EXPECT_EQ(RegexMultiLineEndings(AutoDetectLineEndings, *nl)("a\nb END\nc\n"), LineEnd(8, 1));
}

}  // namespace
}  // namespace pivra::sourceutil
