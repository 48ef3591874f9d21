// Styled text for the dashboard: a Style value renders a block of text with
// colours, bold, padding, borders, a fixed width/height and alignment, as
// ANSI SGR sequences; JoinHorizontal/JoinVertical put blocks side by side or
// one below the other.
//
// What the other parts may rely on:
// - Style is an immutable value; every setter returns a changed copy.
// - Colours are texts: "#RGB" or "#RRGGBB" (true colour, written as the
//   nearest colour of the 256-colour palette) or a decimal palette index
//   "0".."255"; the empty text means "no colour". Anything else is ignored.
// - Render(text) returns lines of equal display width (before the border):
//   Width, when set, is the width of the block inside the border, padding
//   included; longer lines are broken at that width. Height pads with blank
//   lines (placed by the vertical alignment). Colours and bold apply to each
//   line's cells, padding included; each styled line ends with a reset.
// - Text may already hold SGR sequences (a rendered block inside another):
//   they count zero cells.
// - DisplayWidth is the widest line in terminal cells: escape sequences are
//   0, combining marks 0, East Asian wide and full-width characters 2.
//
// Thread-safety: everything here is pure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pivra::tui {

// Placement along one axis: Left/Top, Center, Right/Bottom.
enum class Position { kStart, kCenter, kEnd };
inline constexpr Position kLeft = Position::kStart;
inline constexpr Position kTop = Position::kStart;
inline constexpr Position kCenter = Position::kCenter;
inline constexpr Position kRight = Position::kEnd;
inline constexpr Position kBottom = Position::kEnd;

// The single-line box characters (─ │ ┌ ┐ └ ┘ ...).
struct BorderChars {
  std::string_view top = "─", bottom = "─", left = "│", right = "│";
  std::string_view topLeft = "┌", topRight = "┐", bottomLeft = "└", bottomRight = "┘";
};
inline constexpr BorderChars kNormalBorder{};

class Style {
 public:
  Style Foreground(std::string colour) const;
  Style Background(std::string colour) const;
  Style Bold(bool on = true) const;
  // CSS order: top, right, bottom, left.
  Style Padding(int top, int right, int bottom, int left) const;
  Style PaddingLeft(int n) const;
  Style PaddingRight(int n) const;
  Style PaddingTop(int n) const;
  Style PaddingBottom(int n) const;
  // A border of `chars` on the chosen sides.
  Style Border(BorderChars chars, bool top, bool right, bool bottom, bool left) const;
  Style BorderForeground(std::string colour) const;
  Style BorderBackground(std::string colour) const;
  // 0 = as wide/high as the content.
  Style Width(int cells) const;
  Style Height(int lines) const;
  Style Align(Position horizontal) const;
  Style AlignVertical(Position vertical) const;

  std::string Render(std::string_view text) const;

  const std::string& GetForeground() const { return fg_; }
  const std::string& GetBackground() const { return bg_; }
  bool GetBold() const { return bold_; }
  int GetWidth() const { return width_; }
  int GetHeight() const { return height_; }

 private:
  std::string fg_, bg_, borderFg_, borderBg_;
  bool bold_ = false;
  int padTop_ = 0, padRight_ = 0, padBottom_ = 0, padLeft_ = 0;
  BorderChars border_{};
  bool borderTop_ = false, borderRight_ = false, borderBottom_ = false, borderLeft_ = false;
  int width_ = 0, height_ = 0;
  Position align_ = kLeft, alignV_ = kTop;
};

// The palette index (0..255) of a colour text, or -1 for an empty or
// unreadable one. True colours go to the nearest entry of the 6x6x6 cube
// (16..231) or the grey ramp (232..255).
int PaletteIndex(std::string_view colour);

// The SGR sequence that starts drawing with these attributes ("" when none).
std::string SGR(std::string_view fg, std::string_view bg, bool bold);
inline constexpr std::string_view kSGRReset = "\x1b[0m";

// Display width in cells of the widest line.
int DisplayWidth(std::string_view text);
// Cells of one Unicode code point (0, 1 or 2).
int RuneWidth(char32_t c);

// Blocks side by side, aligned along the vertical axis (shorter blocks get
// blank lines); every block keeps its own width.
std::string JoinHorizontal(Position vertical, const std::vector<std::string>& blocks);
// Blocks one below the other; shorter lines are padded to the widest line
// according to `horizontal`.
std::string JoinVertical(Position horizontal, const std::vector<std::string>& blocks);

}  // namespace pivra::tui
