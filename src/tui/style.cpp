/*
 * Lays out text as rectangular blocks of terminal cells and colours them with escape sequences. A
 * Style is a value; Render splits its text into lines, wraps, aligns and pads them, then paints
 * line by line and adds the border. Widths are counted in cells, skipping escape sequences, so
 * text that is already rendered can be measured, wrapped or placed inside another block. Because
 * painted lines end with a reset, the Join functions can set blocks side by side or on top of each
 * other without colours running over. Colours given as text become indexes into the terminal's
 * 256-colour palette.
 */
#include "tui/style.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

#include "tui/utf8.h"

namespace pivra::tui {

namespace {

// The length of the escape sequence at s[i] (s[i] is ESC): a CSI sequence
// up to its final byte, else ESC and the byte after it.
std::size_t EscapeLength(std::string_view s, std::size_t i) {
  // A lone ESC at the end counts as one byte, so callers move forward and stay within the text.
  if (i + 1 >= s.size()) return 1;
  if (s[i + 1] != '[') return 2;
  // The scan starts after the bracket, which itself lies in the range of final bytes. For
  // ESC[1;31m it stops at the m and returns 7; a sequence without a final byte extends to the end
  // of the text.
  std::size_t j = i + 2;
  while (j < s.size()) {
    const auto b = static_cast<unsigned char>(s[j]);
    ++j;
    if (b >= 0x40 && b <= 0x7E) break;
  }
  return j - i;
}

int LineWidth(std::string_view line) {
  int w = 0;
  for (std::size_t i = 0; i < line.size();) {
    if (line[i] == '\x1b') {
      i += EscapeLength(line, i);
      continue;
    }
    // DecodeRune moves i past the character it reads, which is why the loop has no increment of
    // its own.
    w += RuneWidth(DecodeRune(line, i));
  }
  return w;
}

// The views point into text and are valid only as long as it is. The result has at least one
// element: empty text gives one empty line, and a trailing newline gives an empty last line, so
// "a" followed by a newline counts as two. A carriage return at the end of a line is dropped.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

// Negative counts become 0; cast directly to size_t they would ask for an enormous string.
std::string Blanks(int n) { return std::string(static_cast<std::size_t>(std::max(n, 0)), ' '); }

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Breaks a line into pieces of at most `width` cells (a character wider
// than `width` stands alone); escape sequences travel with the text.
void HardWrap(std::string_view line, int width, std::vector<std::string>& out) {
  std::string cur;
  int w = 0;
  for (std::size_t i = 0; i < line.size();) {
    if (line[i] == '\x1b') {
      std::size_t n = EscapeLength(line, i);
      cur.append(line.substr(i, n));
      i += n;
      continue;
    }
    std::size_t start = i;
    int rw = RuneWidth(DecodeRune(line, i));
    // The test on w keeps a character wider than the whole width from pushing an empty piece
    // first. At width 5, three characters of two cells break after the second, since 4 + 2 exceeds
    // 5, and the first piece stays one cell short.
    if (w + rw > width && w > 0) {
      out.push_back(std::move(cur));
      cur.clear();
      w = 0;
    }
    cur.append(line.substr(start, i - start));
    w += rw;
  }
  // The last piece is pushed even when empty, so a line yields at least one piece.
  out.push_back(std::move(cur));
}

// Pads a line of `have` cells to `width` cells according to `pos`.
std::string AlignLine(std::string_view line, int have, int width, Position pos) {
  // Lines that are already too wide are returned uncut. When centring, an odd cell goes to the
  // right: 5 spare cells become 2 before and 3 after.
  int extra = width - have;
  if (extra <= 0) return std::string(line);
  int left = pos == kLeft ? 0 : pos == kRight ? extra : extra / 2;
  return Blanks(left) + std::string(line) + Blanks(extra - left);
}

// Wraps `line` in `sgr` ... reset, restoring the attributes after every
// reset inside the line (a block rendered inside another).
std::string Paint(std::string_view line, const std::string& sgr) {
  // Without attributes the line passes through unchanged, so no stray reset is added.
  if (sgr.empty()) return std::string(line);
  std::string out = sgr;
  std::size_t start = 0;
  while (true) {
    std::size_t r = line.find(kSGRReset, start);
    if (r == std::string_view::npos) break;
    out.append(line.substr(start, r + kSGRReset.size() - start));
    // A reset inside the line also ends the outer attributes, so they are set again right after
    // it; otherwise the rest of a bar would lose its background behind the first styled piece.
    out += sgr;
    start = r + kSGRReset.size();
  }
  out.append(line.substr(start));
  out += kSGRReset;
  return out;
}

// The channel levels of the 6 x 6 x 6 colour cube in the 256-colour palette. The steps are uneven,
// so the nearest level is searched for, not computed.
constexpr std::array<int, 6> kCubeLevels{0, 95, 135, 175, 215, 255};

int NearestCube(int v) {
  int best = 0;
  for (int i = 1; i < 6; ++i) {
    // The strict comparison leaves a tie with the lower level: 115 is 20 away from both 95 and 135
    // and becomes 95.
    if (std::abs(kCubeLevels[static_cast<std::size_t>(i)] - v) <
        std::abs(kCubeLevels[static_cast<std::size_t>(best)] - v))
      best = i;
  }
  return best;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Judges one code point by itself: U+0301, a combining accent, gives 0, U+00E9 gives 1 and U+4E2D
// gives 2. Both tables are scanned from start to end, so their ranges need no particular order.
int RuneWidth(char32_t c) {
  struct Range {
    char32_t lo, hi;
  };
  // Combining marks and zero-width characters.
  static constexpr Range kZero[] = {
      {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A}, {0x064B, 0x065F}, {0x0E31, 0x0E31},
      {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200B, 0x200F}, {0x2028, 0x202E},
      {0x2060, 0x2064}, {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xE0100, 0xE01EF},
  };
  // East Asian wide and full-width characters, and emoji presentation.
  static constexpr Range kWide[] = {
      {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},   {0x23F0, 0x23F0},
      {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},   {0x2648, 0x2653},   {0x267F, 0x267F},
      {0x2693, 0x2693},   {0x26A1, 0x26A1},   {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},
      {0x26CE, 0x26CE},   {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
      {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},   {0x2728, 0x2728},
      {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},   {0x2757, 0x2757},   {0x2795, 0x2797},
      {0x27B0, 0x27B0},   {0x27BF, 0x27BF},   {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},
      {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
      {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},
      {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4}, {0x17000, 0x18CFF}, {0x1B000, 0x1B2FF},
      {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F251},
      {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF}, {0x1F7E0, 0x1F7EB}, {0x1F90C, 0x1F9FF}, {0x1FA70, 0x1FAFF},
      {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
  };
  if (c == 0) return 0;
  // Control characters, tab included, count as 0 cells.
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return 0;
  // The tables start at U+0300, so Latin text is settled here without a search.
  if (c < 0x300) return 1;
  for (const auto& r : kZero) {
    if (c >= r.lo && c <= r.hi) return 0;
  }
  for (const auto& r : kWide) {
    if (c >= r.lo && c <= r.hi) return 2;
  }
  return 1;
}

// The width of a block is that of its widest line, not the sum of its lines.
int DisplayWidth(std::string_view text) {
  int w = 0;
  for (std::string_view line : SplitLines(text)) w = std::max(w, LineWidth(line));
  return w;
}

// Accepts a decimal index of up to three digits, or # with three or six hex digits; anything else
// gives -1, which SGR treats as no colour. Hex colours map to 16 and above, so the first sixteen
// entries can be reached by number alone.
int PaletteIndex(std::string_view colour) {
  if (colour.empty()) return -1;
  if (colour[0] != '#') {
    if (colour.size() > 3) return -1;
    int v = 0;
    for (char c : colour) {
      if (c < '0' || c > '9') return -1;
      v = v * 10 + (c - '0');
    }
    return v <= 255 ? v : -1;
  }
  std::array<int, 3> rgb{};
  std::string_view hex = colour.substr(1);
  if (hex.size() != 3 && hex.size() != 6) return -1;
  const std::size_t step = hex.size() / 3;
  for (std::size_t k = 0; k < 3; ++k) {
    int v = 0;
    for (std::size_t d = 0; d < step; ++d) {
      int h = HexDigit(hex[k * step + d]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    // A single digit stands for itself doubled, as in CSS: f is 15 x 17 = 255, the same as ff.
    rgb[k] = step == 1 ? v * 17 : v;
  }
  auto dist = [&](int r, int g, int b) {
    return (r - rgb[0]) * (r - rgb[0]) + (g - rgb[1]) * (g - rgb[1]) + (b - rgb[2]) * (b - rgb[2]);
  };
  const int ri = NearestCube(rgb[0]), gi = NearestCube(rgb[1]), bi = NearestCube(rgb[2]);
  const int cubeDist = dist(kCubeLevels[static_cast<std::size_t>(ri)], kCubeLevels[static_cast<std::size_t>(gi)],
                            kCubeLevels[static_cast<std::size_t>(bi)]);
  // Grey ramp: 232 + i is 8 + 10 i on every channel.
  const int mean = (rgb[0] + rgb[1] + rgb[2]) / 3;
  // Adding 5 before the division rounds to the nearest step of the ramp, and the clamp keeps the
  // index inside its 24 greys.
  const int gi2 = std::clamp((mean - 8 + 5) / 10, 0, 23);
  const int grey = 8 + 10 * gi2;
  // Grey wins only when strictly closer. For #3b3434 the cube offers 95, 95, 95 at distance 4994;
  // the mean 54 leads to grey 58 at distance 73, so the result is 237. For #fc0000 the cube is
  // nearer and gives 16 + 36 x 5 = 196.
  if (dist(grey, grey, grey) < cubeDist) return 232 + gi2;
  return 16 + 36 * ri + 6 * gi + bi;
}

// White on #fc0000 in bold gives ESC[1;38;5;231;48;5;196m. With nothing to set the result is
// empty, which tells Paint to leave the line alone.
std::string SGR(std::string_view fg, std::string_view bg, bool bold) {
  std::string params;
  auto add = [&](const std::string& p) {
    if (!params.empty()) params += ';';
    params += p;
  };
  if (bold) add("1");
  if (int f = PaletteIndex(fg); f >= 0) add(fmt::format("38;5;{}", f));
  if (int b = PaletteIndex(bg); b >= 0) add(fmt::format("48;5;{}", b));
  if (params.empty()) return "";
  return "\x1b[" + params + "m";
}

// Like the setters below, this changes a copy and returns it, so one style can serve as the base
// of many; a call whose result is dropped has no effect.
Style Style::Foreground(std::string colour) const {
  Style s = *this;
  s.fg_ = std::move(colour);
  return s;
}
Style Style::Background(std::string colour) const {
  Style s = *this;
  s.bg_ = std::move(colour);
  return s;
}
Style Style::Bold(bool on) const {
  Style s = *this;
  s.bold_ = on;
  return s;
}
// Negative values become 0 here, and the one-sided setters below go through this method to get the
// same rule.
Style Style::Padding(int top, int right, int bottom, int left) const {
  Style s = *this;
  s.padTop_ = std::max(top, 0);
  s.padRight_ = std::max(right, 0);
  s.padBottom_ = std::max(bottom, 0);
  s.padLeft_ = std::max(left, 0);
  return s;
}
Style Style::PaddingLeft(int n) const { return Padding(padTop_, padRight_, padBottom_, n); }
Style Style::PaddingRight(int n) const { return Padding(padTop_, n, padBottom_, padLeft_); }
Style Style::PaddingTop(int n) const { return Padding(n, padRight_, padBottom_, padLeft_); }
Style Style::PaddingBottom(int n) const { return Padding(padTop_, padRight_, n, padLeft_); }
// Replaces the characters and all four sides together; the border's colours are kept.
Style Style::Border(BorderChars chars, bool top, bool right, bool bottom, bool left) const {
  Style s = *this;
  s.border_ = chars;
  s.borderTop_ = top;
  s.borderRight_ = right;
  s.borderBottom_ = bottom;
  s.borderLeft_ = left;
  return s;
}
Style Style::BorderForeground(std::string colour) const {
  Style s = *this;
  s.borderFg_ = std::move(colour);
  return s;
}
Style Style::BorderBackground(std::string colour) const {
  Style s = *this;
  s.borderBg_ = std::move(colour);
  return s;
}
// The width includes the padding but not the border, whose sides are added outside it. 0 means no
// width: the block is then as wide as its longest line and nothing wraps.
Style Style::Width(int cells) const {
  Style s = *this;
  s.width_ = std::max(cells, 0);
  return s;
}
// A minimum, not a limit: Render fills up shorter blocks but does not cut taller ones.
Style Style::Height(int lines) const {
  Style s = *this;
  s.height_ = std::max(lines, 0);
  return s;
}
Style Style::Align(Position horizontal) const {
  Style s = *this;
  s.align_ = horizontal;
  return s;
}
Style Style::AlignVertical(Position vertical) const {
  Style s = *this;
  s.alignV_ = vertical;
  return s;
}

std::string Style::Render(std::string_view text) const {
  // Content lines, broken at the content width when a width is set.
  const int inner = width_ > 0 ? std::max(width_ - padLeft_ - padRight_, 0) : 0;
  std::vector<std::string> lines;
  for (std::string_view line : SplitLines(text)) {
    if (inner > 0 && LineWidth(line) > inner) {
      HardWrap(line, inner, lines);
    } else {
      lines.emplace_back(line);
    }
  }
  int contentWidth = inner;
  // A character wider than inner stands alone on a line that exceeds it, so the block grows to fit
  // and its lines stay equally wide.
  for (const auto& l : lines) contentWidth = std::max(contentWidth, LineWidth(l));

  // Aligned, padded lines of one width.
  const int blockWidth = contentWidth + padLeft_ + padRight_;
  std::vector<std::string> block;
  for (int i = 0; i < padTop_; ++i) block.push_back(Blanks(blockWidth));
  for (const auto& l : lines) {
    block.push_back(Blanks(padLeft_) + AlignLine(l, LineWidth(l), contentWidth, align_) + Blanks(padRight_));
  }
  for (int i = 0; i < padBottom_; ++i) block.push_back(Blanks(blockWidth));
  if (height_ > static_cast<int>(block.size())) {
    const int extra = height_ - static_cast<int>(block.size());
    // The padding lines are already counted in the block here. When centring, an odd spare line
    // goes below the text.
    const int top = alignV_ == kTop ? 0 : alignV_ == kBottom ? extra : extra / 2;
    block.insert(block.begin(), static_cast<std::size_t>(top), Blanks(blockWidth));
    block.insert(block.end(), static_cast<std::size_t>(extra - top), Blanks(blockWidth));
  }

  const std::string sgr = SGR(fg_, bg_, bold_);
  const std::string borderSgr = SGR(borderFg_, borderBg_, false);
  std::string out;
  // A flag and not a test for empty out, because the first line may itself be empty and still
  // needs a break after it.
  bool first = true;
  auto push = [&](std::string line) {
    if (!first) out += '\n';
    first = false;
    out += line;
  };
  auto edge = [&](std::string_view left, std::string_view fill, std::string_view right) {
    std::string e;
    if (borderLeft_) e += left;
    // The fill is repeated once per cell, so it must be one cell wide. Corners appear only on
    // sides that have a border; otherwise the edge would stick out beyond the lines between.
    e += Repeat(fill, blockWidth);
    if (borderRight_) e += right;
    return Paint(e, borderSgr);
  };
  if (borderTop_) push(edge(border_.topLeft, border_.top, border_.topRight));
  for (const auto& line : block) {
    std::string l;
    if (borderLeft_) l += Paint(border_.left, borderSgr);
    // Border and text are painted separately, so neither takes on the other's colours, and no
    // attribute stays open across a line break.
    l += Paint(line, sgr);
    if (borderRight_) l += Paint(border_.right, borderSgr);
    push(std::move(l));
  }
  if (borderBottom_) push(edge(border_.bottomLeft, border_.bottom, border_.bottomRight));
  return out;
}

std::string JoinHorizontal(Position vertical, const std::vector<std::string>& blocks) {
  if (blocks.empty()) return "";
  std::vector<std::vector<std::string_view>> split;
  std::vector<int> widths;
  std::size_t height = 0;
  for (const auto& b : blocks) {
    split.push_back(SplitLines(b));
    widths.push_back(DisplayWidth(b));
    height = std::max(height, split.back().size());
  }
  std::vector<std::string> rows(height);
  for (std::size_t k = 0; k < split.size(); ++k) {
    const auto& lines = split[k];
    const std::size_t extra = height - lines.size();
    // Places a shorter block within the common height: one line beside three starts at row 0 for
    // kTop, 2 for kBottom and 1 when centred.
    const std::size_t top = vertical == kTop ? 0 : vertical == kBottom ? extra : extra / 2;
    for (std::size_t r = 0; r < height; ++r) {
      if (r < top || r >= top + lines.size()) {
        rows[r] += Blanks(widths[k]);
      } else {
        std::string_view l = lines[r - top];
        // Short lines are filled to the width of their block, so the next block starts in the same
        // column on every row. The filling is plain blanks, without the block's colours.
        rows[r] += std::string(l) + Blanks(widths[k] - LineWidth(l));
      }
    }
  }
  std::string out;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (r > 0) out += '\n';
    out += rows[r];
  }
  return out;
}

// Aligns line by line against the widest line of all blocks, so a block of uneven lines loses its
// shape unless it is padded to one width beforehand.
std::string JoinVertical(Position horizontal, const std::vector<std::string>& blocks) {
  if (blocks.empty()) return "";
  std::vector<std::string_view> lines;
  int width = 0;
  for (const auto& b : blocks) {
    for (std::string_view l : SplitLines(b)) {
      lines.push_back(l);
      width = std::max(width, LineWidth(l));
    }
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    const int extra = width - LineWidth(lines[i]);
    // Here an odd cell goes to the left when centring, unlike in AlignLine: 5 spare cells become 3
    // before and 2 after.
    const int left = horizontal == kLeft ? 0 : horizontal == kRight ? extra : (extra + 1) / 2;
    out += Blanks(left) + std::string(lines[i]) + Blanks(extra - left);
  }
  return out;
}

}  // namespace pivra::tui
