// A scrolling view over a block of text: Width x Height cells of its
// content, from line YOffset() on, moved by keys:
//   one line up "up" "k", down "down" "j"; a page down "pgdown" " " "f",
//   up "pgup" "b"; half a page up "u" "ctrl+u", down "d" "ctrl+d".
// Left and right keys do nothing (no horizontal scrolling).
//
// Thread-safety: one thread (the message loop) owns a Viewport.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tui/msg.h"

namespace pivra::tui {

class Viewport {
 public:
  Viewport(int width, int height) : width_(width), height_(height) {}

  int Width() const { return width_; }
  int Height() const { return height_; }
  void SetWidth(int w) { width_ = w < 0 ? 0 : w; }
  void SetHeight(int h) { height_ = h < 0 ? 0 : h; }

  // Replaces the content and keeps the offset; an offset past the new
  // content's last line moves to show the end of the content.
  void SetContent(std::string_view content);
  int TotalLines() const { return static_cast<int>(lines_.size()); }

  int YOffset() const { return yOffset_; }
  // Clamped to 0..the last offset that fills the view.
  void SetYOffset(int y);
  void LineUp(int n) { SetYOffset(yOffset_ - n); }
  void LineDown(int n) { SetYOffset(yOffset_ + n); }
  void GotoBottom() { SetYOffset(MaxYOffset()); }

  // Scrolls for its keys; returns no command.
  Cmd Update(const Msg& msg);

  // Height lines, each Width cells (cut or padded with blanks).
  std::string View() const;

 private:
  int MaxYOffset() const;

  int width_, height_;
  int yOffset_ = 0;
  std::vector<std::string> lines_;
};

// `line` cut to `width` cells (escape sequences kept, a reset added after a
// cut) and padded with blanks to `width`.
std::string FitLine(std::string_view line, int width);

}  // namespace pivra::tui
