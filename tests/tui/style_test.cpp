// Styled text: colours written as palette SGR, display widths, blocks
// rendered at widths with padding and borders, and blocks joined.
#include "tui/style.h"

#include <gtest/gtest.h>

namespace pivra::tui {
namespace {

TEST(Colours, PaletteIndex) {
  const struct {
    std::string_view colour;
    int want;
  } cases[] = {
      {"#000", 16},     {"#FFF", 231},   {"#fff", 231},   {"#000000", 16},  {"#fc0000", 196},
      {"#FF0000", 196}, {"#00FF00", 46}, {"#606060", 59}, {"#808080", 244}, {"#3b3434", 237},
      {"#6b0606", 52},  {"237", 237},    {"0", 0},        {"255", 255},     {"256", -1},
      {"", -1},         {"#12", -1},     {"#GGG", -1},    {"red", -1},      {"1234", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(PaletteIndex(c.colour), c.want) << c.colour;

  EXPECT_EQ(SGR("#FFF", "#000", true), "\x1b[1;38;5;231;48;5;16m");
  EXPECT_EQ(SGR("", "237", false), "\x1b[48;5;237m");
  EXPECT_EQ(SGR("", "", false), "");
  EXPECT_EQ(SGR("nonsense", "", false), "");
}

TEST(Width, CountsCells) {
  const struct {
    std::string_view text;
    int want;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"\xe6\x97\xa5\xe6\x9c\xac", 4},              // two CJK ideographs
      {"e\xcc\x81", 1},                             // e + combining acute
      {"\x1b[1;38;5;196mab\x1b[0m", 2},             // escape sequences take no cells
      {"ab\ncde\n", 3},                             // the widest line
      {"\xe2\x96\x88\xe2\x96\x91\xe2\x94\x80", 3},  // block, shade, rule
      {"\xf0\x9f\x98\x80", 2},                      // emoji
      {"\xff"
       "a",
       2},  // an invalid byte is one cell
  };
  for (const auto& c : cases) EXPECT_EQ(DisplayWidth(c.text), c.want) << c.text;
}

TEST(Render, WidthAlignmentAndPadding) {
  const struct {
    Style style;
    std::string_view text;
    std::string_view want;
  } cases[] = {
      {Style{}, "ab", "ab"},
      {Style{}, "a\nbcd", "a  \nbcd"},  // lines of one width
      {Style{}.Width(5), "ab", "ab   "},
      {Style{}.Width(5).Align(kRight), "ab", "   ab"},
      {Style{}.Width(5).Align(kCenter), "ab", " ab  "},
      {Style{}.Width(4).PaddingLeft(1), "abcdef", " abc\n def"},  // broken at the content width
      {Style{}.Width(3), "\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5 \n\xe6\x9c\xac "},
      {Style{}.Width(2), "", "  "},
      {Style{}.Padding(1, 1, 0, 2), "x", "    \n  x "},
      {Style{}.Height(3), "a", "a\n \n "},
      {Style{}.Height(3).AlignVertical(kBottom), "a", " \n \na"},
      {Style{}.Width(1).PaddingLeft(3), "ab", "   ab"},  // no room: nothing is broken
      {Style{}.Width(-3).PaddingLeft(-1), "ab", "ab"},  // negative sizes read as unset
  };
  for (const auto& c : cases) EXPECT_EQ(c.style.Render(c.text), c.want) << c.text;
}

TEST(Render, ColoursAndBorders) {
  const Style stripe = Style{}.Background("237").Width(4);
  EXPECT_EQ(stripe.Render("ab"), "\x1b[48;5;237mab  \x1b[0m");
  // A block rendered inside another keeps the outer colours after its reset.
  EXPECT_EQ(Style{}.Background("237").Render("a\x1b[0mb"), "\x1b[48;5;237ma\x1b[0m\x1b[48;5;237mb\x1b[0m");
  EXPECT_EQ(Style{}.Bold().Foreground("#FFF").Render("x"), "\x1b[1;38;5;231mx\x1b[0m");

  const Style leftOnly =
      Style{}.Border(kNormalBorder, false, false, false, true).BorderForeground("#fc0000").BorderBackground("#000");
  EXPECT_EQ(leftOnly.Render("x\nyz"),
            "\x1b[38;5;196;48;5;16m\xe2\x94\x82\x1b[0mx \n\x1b[38;5;196;48;5;16m\xe2\x94\x82\x1b[0myz");
  EXPECT_EQ(Style{}.Padding(0, 1, 0, 1).Border(kNormalBorder, false, false, true, false).Render("ab"),
            " ab \n\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80");
  EXPECT_EQ(Style{}.Border(kNormalBorder, true, true, true, true).Render("ab"),
            "\xe2\x94\x8c\xe2\x94\x80\xe2\x94\x80\xe2\x94\x90\n"
            "\xe2\x94\x82"
            "ab\xe2\x94\x82\n"
            "\xe2\x94\x94\xe2\x94\x80\xe2\x94\x80\xe2\x94\x98");
  // Styles are values: a setter does not change the original.
  const Style base = Style{}.Background("#000");
  (void)base.Foreground("#FFF");
  EXPECT_EQ(base.GetForeground(), "");
}

TEST(Join, HorizontalAndVertical) {
  EXPECT_EQ(JoinHorizontal(kTop, {"a\nb", "cc"}), "acc\nb  ");
  EXPECT_EQ(JoinHorizontal(kBottom, {"a\nb", "cc"}), "a  \nbcc");
  EXPECT_EQ(JoinHorizontal(kCenter, {"a\nb\nc", "x"}), "a \nbx\nc ");
  EXPECT_EQ(JoinHorizontal(kTop, {"\x1b[1mab\x1b[0m", "c"}), "\x1b[1mab\x1b[0mc");
  EXPECT_EQ(JoinHorizontal(kTop, {}), "");

  EXPECT_EQ(JoinVertical(kLeft, {"a", "bcd"}), "a  \nbcd");
  EXPECT_EQ(JoinVertical(kRight, {"a", "bcd"}), "  a\nbcd");
  EXPECT_EQ(JoinVertical(kCenter, {"a", "bcd"}), " a \nbcd");
  // A block that ends with a line break contributes an empty line (padded
  // like every other).
  EXPECT_EQ(JoinVertical(kLeft, {"a\n", "b"}), "a\n \nb");
  EXPECT_EQ(JoinVertical(kLeft, {"x", "", "y"}), "x\n \ny");
}

}  // namespace
}  // namespace pivra::tui
