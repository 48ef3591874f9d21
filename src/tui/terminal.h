// The terminal under the dashboard, on ncursesw: the alternate screen, raw
// input (ctrl+c arrives as a key), key decoding, resizing and the drawing of
// a view text, whose ANSI SGR sequences become ncurses attributes and colour
// pairs. ncurses compares each drawing with what the screen shows and sends
// only the difference.
//
// The locale is set from the environment (setlocale(LC_ALL, "")); when that
// locale is not UTF-8, C.UTF-8 is used instead, so wide characters draw.
// Colours: palette indexes go to the terminal as they are when it has 256
// colours, to the nearest of the eight basic colours when it has fewer, and
// are left out when it has none. True colours in the text are mapped to the
// 256-colour palette first.
//
// Thread-safety: one thread owns a Terminal (ncurses is not thread-safe).
// Only one Terminal may be open in a process at a time.
#pragma once

#include <cstdio>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "x/error.h"

struct screen;

namespace pivra::tui {

// A decoded input event: a key by name, or a changed size.
struct TermEvent {
  std::string key;  // "" for a resize
  int width = 0, height = 0;
};

// The attributes of one drawn cell, for tests.
struct CellAttrs {
  bool bold = false;
  int fg = -1, bg = -1;  // colour indexes as drawn; -1 the terminal's default
};

class Terminal {
 public:
  // Takes over the terminal on inFd/outFd: alternate screen, raw mode, no
  // echo, hidden cursor. Fails when inFd is not a terminal or TERM names no
  // known terminal.
  static std::expected<std::unique_ptr<Terminal>, Error> Open(int inFd, int outFd);
  // Restores the terminal (Close).
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Leaves the alternate screen and restores the modes; idempotent.
  void Close();

  int InputFd() const { return inFd_; }
  int Width() const;
  int Height() const;

  // The events the bytes waiting on the input make; never blocks (a lone
  // escape waits the short escape delay).
  std::vector<TermEvent> ReadInput();
  // Asks the terminal for its size after a SIGWINCH and resizes the screen;
  // the event carries the new size.
  TermEvent Resize();

  // Draws `view` (lines split at '\n', SGR sequences applied, other escape
  // sequences skipped, lines cut at the right edge, lines past the bottom
  // left out) and updates the terminal.
  void Render(std::string_view view);

  // What line y shows, without attributes; and one cell's attributes.
  std::string LineText(int y) const;
  CellAttrs CellAt(int y, int x) const;

 private:
  Terminal() = default;
  int ColourFor(int paletteIndex) const;

  int inFd_ = -1, outFd_ = -1;
  std::FILE* in_ = nullptr;
  std::FILE* out_ = nullptr;
  ::screen* screen_ = nullptr;
  bool open_ = false;
  int colours_ = 0;
};

// Maps a key name ncurses does not name itself: the character itself, or
// "ctrl+a".."ctrl+z", "tab", "enter", "esc", "backspace", " ".
std::string KeyName(char32_t c);

}  // namespace pivra::tui
