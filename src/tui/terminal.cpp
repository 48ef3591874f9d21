/*
 * Runs a full-screen ncurses session: Open sets up the screen, ReadInput turns waiting input into
 * named events, Render draws a text with SGR sequences, and Close undoes the setup. Render walks
 * the text once, keeping a Pen of current attributes and a cell position, and writes cells into
 * stdscr before one refresh sends the changes. The open session is also held in a process-wide
 * pointer, which blocks a second Open and lets an exit handler restore the terminal.
 */
#include "tui/terminal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <langinfo.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tui/style.h"
#include "tui/utf8.h"

// Both macros must come before the curses header: the first exposes the wide-character calls, the
// second keeps curses from defining function-like macros such as move and clear, which would
// rewrite C++ names.
#define NCURSES_WIDECHAR 1
#define NCURSES_NOMACROS 1
#include <ncursesw/curses.h>

// ncurses allocates one screen before the first terminal opens and keeps it
// for the life of the process, with no pointer left that LeakSanitizer can
// see. That allocation is the library's own: leak checks of sanitized
// builds pass over it.
extern "C" __attribute__((used, visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:new_prescr\n";
}

namespace pivra::tui {
namespace {

// The terminal open in this process, restored by exit() too.
Terminal* gOpen = nullptr;

// exit() does not unwind the stack, so a Terminal held by a local unique_ptr would not be
// destroyed and the shell would be left in raw mode.
void RestoreAtExit() {
  if (gOpen != nullptr) gOpen->Close();
}

void UseUTF8Locale() {
  // nl_langinfo reports on the current locale, so it has to run after setlocale. The whole choice
  // is made before newterm, since ncurses takes its character encoding from the locale.
  if (std::setlocale(LC_ALL, "") == nullptr || std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0) {
    std::setlocale(LC_ALL, "C.UTF-8");
  }
}

// The drawing attributes the SGR sequences so far have set.
struct Pen {
  bool bold = false, dim = false, italic = false, underline = false, blink = false, reverse = false;
  int fg = -1, bg = -1;  // palette indexes; -1 the default
};

// "38;5;n" or "38;2;r;g;b" from params[i] on (params[i] is 38 or 48);
// leaves i on the last parameter used.
int ExtendedColour(const std::vector<int>& params, size_t& i) {
  // For 38;5;208;1 this moves i from the 38 to the 208, and the caller's i++ then reaches the 1,
  // which still sets bold.
  if (i + 2 < params.size() && params[i + 1] == 5) {
    i += 2;
    return params[i] >= 0 && params[i] <= 255 ? params[i] : -1;
  }
  if (i + 4 < params.size() && params[i + 1] == 2) {
    auto channel = [](int v) { return std::clamp(v, 0, 255); };
    const int c = PaletteIndex(fmt::format("#{:02x}{:02x}{:02x}", channel(params[i + 2]), channel(params[i + 3]),
                                           channel(params[i + 4])));
    i += 4;
    return c;
  }
  // An incomplete or unknown colour form ends the whole sequence, so its leftover numbers are not
  // taken for attributes.
  i = params.size();
  return -1;
}

void ApplySGR(Pen& pen, const std::vector<int>& params) {
  // A sequence without parameters, ESC [ m, is a reset just like 0.
  if (params.empty()) {
    pen = Pen{};
    return;
  }
  for (size_t i = 0; i < params.size(); i++) {
    const int p = params[i];
    switch (p) {
      case 0: pen = Pen{}; break;
      case 1: pen.bold = true; break;
      case 2: pen.dim = true; break;
      case 3: pen.italic = true; break;
      case 4: pen.underline = true; break;
      case 5: pen.blink = true; break;
      case 7: pen.reverse = true; break;
      // Bold and dim share this one off code, so both are cleared.
      case 22: pen.bold = pen.dim = false; break;
      case 23: pen.italic = false; break;
      case 24: pen.underline = false; break;
      case 25: pen.blink = false; break;
      case 27: pen.reverse = false; break;
      case 38: pen.fg = ExtendedColour(params, i); break;
      case 39: pen.fg = -1; break;
      case 48: pen.bg = ExtendedColour(params, i); break;
      case 49: pen.bg = -1; break;
      default:
        // The basic and bright ranges map to palette 0..7 and 8..15: 94 gives 94 - 90 + 8 = 12.
        // Other codes leave the pen as it is.
        if (p >= 30 && p <= 37) pen.fg = p - 30;
        else if (p >= 40 && p <= 47) pen.bg = p - 40;
        else if (p >= 90 && p <= 97) pen.fg = p - 90 + 8;
        else if (p >= 100 && p <= 107) pen.bg = p - 100 + 8;
    }
  }
}

// The red, green and blue (0..255) of a palette entry.
std::array<int, 3> PaletteRGB(int i) {
  static constexpr std::array<std::array<int, 3>, 16> kBasic = {{{0, 0, 0},
                                                                 {128, 0, 0},
                                                                 {0, 128, 0},
                                                                 {128, 128, 0},
                                                                 {0, 0, 128},
                                                                 {128, 0, 128},
                                                                 {0, 128, 128},
                                                                 {192, 192, 192},
                                                                 {128, 128, 128},
                                                                 {255, 0, 0},
                                                                 {0, 255, 0},
                                                                 {255, 255, 0},
                                                                 {0, 0, 255},
                                                                 {255, 0, 255},
                                                                 {0, 255, 255},
                                                                 {255, 255, 255}}};
  // Expects 0..255. Entry 208 lies in the cube: 208 - 16 = 192 splits into levels 5, 2 and 0,
  // which gives 255, 135, 0. Entry 240 is on the grey ramp: 8 + 8 * 10 = 88 for each channel.
  if (i < 16) return kBasic[static_cast<size_t>(i)];
  if (i >= 232) {
    const int v = 8 + (i - 232) * 10;
    return {v, v, v};
  }
  static constexpr std::array<int, 6> kLevel = {0, 95, 135, 175, 215, 255};
  const int c = i - 16;
  return {kLevel[static_cast<size_t>(c / 36)], kLevel[static_cast<size_t>(c / 6 % 6)],
          kLevel[static_cast<size_t>(c % 6)]};
}

}  // namespace

std::string KeyName(char32_t c) {
  // Tab, enter and backspace are control codes too; the switch takes them first, or they would
  // come out as ctrl+i, ctrl+m and ctrl+h below.
  switch (c) {
    case 0: return "ctrl+@";
    case 9: return "tab";
    case 13: return "enter";
    case 27: return "esc";
    case 127:
    case 8: return "backspace";
    default: break;
  }
  // Code 3 becomes 'a' + 2, "ctrl+c"; the codes 28 to 31 fall to the next line, where 28 gives
  // "ctrl+\".
  if (c >= 1 && c <= 26) return std::string("ctrl+") + static_cast<char>('a' + c - 1);
  if (c < 32) return fmt::format("ctrl+{}", static_cast<char>('@' + c));
  std::string s;
  AppendUTF8(s, c);
  return s;
}

std::expected<std::unique_ptr<Terminal>, Error> Terminal::Open(int inFd, int outFd) {
  if (gOpen != nullptr) return std::unexpected(Error::New("could not open terminal: one is open already"));
  if (isatty(inFd) == 0) return std::unexpected(Error::New("could not open terminal: input is not a terminal"));
  UseUTF8Locale();
  std::unique_ptr<Terminal> t(new Terminal());
  t->inFd_ = inFd;
  t->outFd_ = outFd;
  // The streams get duplicates, so the fclose calls here and in Close leave the caller's own
  // descriptors open.
  const int in = fcntl(inFd, F_DUPFD_CLOEXEC, 0);
  const int out = fcntl(outFd, F_DUPFD_CLOEXEC, 0);
  t->in_ = in < 0 ? nullptr : fdopen(in, "r");
  t->out_ = out < 0 ? nullptr : fdopen(out, "w");
  if (t->in_ == nullptr || t->out_ == nullptr) {
    // A stream owns its descriptor and closes it; a duplicate that got no stream has to be closed
    // directly.
    if (t->in_ != nullptr) std::fclose(t->in_);
    else if (in >= 0) close(in);
    if (t->out_ != nullptr) std::fclose(t->out_);
    else if (out >= 0) close(out);
    return std::unexpected(Errorf("could not open terminal: {}", std::strerror(errno)));
  }
  const char* term = std::getenv("TERM");
  // Unlike initscr, which ends the process on failure, newterm returns null, so an unknown
  // terminal type can be reported to the caller.
  t->screen_ = newterm(term, t->out_, t->in_);
  if (t->screen_ == nullptr) {
    std::fclose(t->in_);
    std::fclose(t->out_);
    return std::unexpected(
        Errorf("could not open terminal: unknown terminal type \"{}\"", term == nullptr ? "" : term));
  }
  set_term(t->screen_);
  raw();
  noecho();
  // Keeps Enter arriving as code 13, which KeyName calls "enter"; translated to a newline it would
  // read as "ctrl+j".
  nonl();
  intrflush(stdscr, FALSE);
  keypad(stdscr, TRUE);
  // Makes a read with nothing waiting return ERR, which is what ends the loop in ReadInput.
  nodelay(stdscr, TRUE);
  set_escdelay(25);
  curs_set(0);
  if (has_colors()) {
    start_color();
    // Allows -1 in a colour pair to mean the terminal's default, which Render relies on when just
    // one of foreground and background is set.
    use_default_colors();
    t->colours_ = COLORS;
  }
  t->open_ = true;
  gOpen = t.get();
  // The static initialiser runs once per process, so opening again after a Close does not register
  // the handler twice.
  static const bool registered = (std::atexit(RestoreAtExit), true);
  (void)registered;
  return t;
}

Terminal::~Terminal() { Close(); }

void Terminal::Close() {
  if (!open_) return;
  // Cleared first, so the destructor finds nothing left to do after an explicit Close or the exit
  // handler. The streams are closed last because restoring the cursor and modes still writes
  // through them.
  open_ = false;
  curs_set(1);
  endwin();
  delscreen(screen_);
  screen_ = nullptr;
  std::fclose(in_);
  std::fclose(out_);
  in_ = out_ = nullptr;
  if (gOpen == this) gOpen = nullptr;
}

int Terminal::Width() const { return getmaxx(stdscr); }
int Terminal::Height() const { return getmaxy(stdscr); }

std::vector<TermEvent> Terminal::ReadInput() {
  std::vector<TermEvent> events;
  wint_t c = 0;
  for (int r = wget_wch(stdscr, &c); r != ERR; r = wget_wch(stdscr, &c)) {
    // The return value must be checked before the code: a key code and a character can be the same
    // number, such as KEY_UP and U+0103.
    if (r == OK) {
      events.push_back({.key = KeyName(static_cast<char32_t>(c))});
      continue;
    }
    std::string name;
    switch (c) {
      case KEY_UP: name = "up"; break;
      case KEY_DOWN: name = "down"; break;
      case KEY_LEFT: name = "left"; break;
      case KEY_RIGHT: name = "right"; break;
      case KEY_PPAGE: name = "pgup"; break;
      case KEY_NPAGE: name = "pgdown"; break;
      case KEY_HOME: name = "home"; break;
      case KEY_END: name = "end"; break;
      case KEY_BTAB: name = "shift+tab"; break;
      case KEY_DC: name = "delete"; break;
      case KEY_IC: name = "insert"; break;
      case KEY_BACKSPACE: name = "backspace"; break;
      case KEY_ENTER: name = "enter"; break;
      // This continue belongs to the for loop: it reads the next input and skips the name check
      // below.
      case KEY_RESIZE: events.push_back(Resize()); continue;
      default:
        // Other key codes leave the name empty and are dropped.
        if (c >= KEY_F(1) && c <= KEY_F(24)) name = fmt::format("f{}", c - KEY_F0);
    }
    if (!name.empty()) events.push_back({.key = name});
  }
  return events;
}

TermEvent Terminal::Resize() {
  winsize ws{};
  // Asks through the caller's descriptor, which therefore has to stay open. If the query fails or
  // reports a zero size, the old size is kept and returned. resize_term, unlike resizeterm, does
  // not queue a KEY_RESIZE of its own, which ReadInput would report as another resize.
  if (ioctl(outFd_, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) resize_term(ws.ws_row, ws.ws_col);
  // What the terminal shows after a resize is its own business (it may
  // reflow or cut): the next drawing repaints everything.
  clearok(curscr, TRUE);
  return {.key = "", .width = Width(), .height = Height()};
}

int Terminal::ColourFor(int i) const {
  if (i < 0 || colours_ <= 0) return -1;
  if (colours_ >= 256 || i < colours_) return i;
  // Fewer colours: the nearest of the eight basic ones, each channel on or
  // off.
  const auto rgb = PaletteRGB(i);
  // Bits 1, 2 and 4 stand for red, green and blue, as in the curses colour numbers: entry 208
  // (255, 135, 0) becomes 1 + 2 = 3, yellow.
  return (rgb[0] > 90 ? 1 : 0) | (rgb[1] > 90 ? 2 : 0) | (rgb[2] > 90 ? 4 : 0);
}

void Terminal::Render(std::string_view view) {
  if (!open_) return;
  const int w = Width(), h = Height();
  // The pen starts plain on each call but carries over line ends within the view, so a colour
  // stays on until the text changes it.
  Pen pen;
  int y = 0, x = 0;
  bool lineFull = false;
  attr_t attrs = A_NORMAL;
  int pair = 0;
  bool penChanged = true;
  auto finishLine = [&] {
    // Erases what an earlier drawing left to the right. On a full line wmove to column w would
    // fail, and the clear would hit wherever the cursor stood.
    if (x < w) {
      wmove(stdscr, y, x);
      wclrtoeol(stdscr);
    }
    y++;
    x = 0;
    lineFull = false;
  };
  for (size_t i = 0; i < view.size() && y < h;) {
    const char ch = view[i];
    if (ch == '\n') {
      finishLine();
      i++;
      continue;
    }
    if (ch == '\x1b') {
      // CSI: ESC [ parameters intermediates final; only SGR ('m') is used.
      if (i + 1 < view.size() && view[i + 1] == '[') {
        // Looks for the final byte. If the text ends first, i lands past the end and the loop
        // stops.
        size_t j = i + 2;
        while (j < view.size() && (view[j] < 0x40 || view[j] > 0x7e)) j++;
        if (j < view.size() && view[j] == 'm') {
          std::vector<int> params;
          int v = 0;
          bool any = false;
          for (size_t k = i + 2; k < j; k++) {
            if (view[k] >= '0' && view[k] <= '9') {
              // The cap keeps a long run of digits from overflowing the int.
              v = std::min(v * 10 + (view[k] - '0'), 100000);
              any = true;
            } else if (view[k] == ';' || view[k] == ':') {
              // An omitted parameter counts as 0, so 1;;4 reads as 1, 0, 4 and the middle one
              // resets the bold.
              params.push_back(any ? v : 0);
              v = 0;
              any = false;
            }
          }
          if (any || !params.empty()) params.push_back(any ? v : 0);
          ApplySGR(pen, params);
          penChanged = true;
        }
        i = j + 1;
      } else {
        i += 2;
      }
      continue;
    }
    // DecodeRune advances i, so the continue statements below still make progress.
    char32_t c = DecodeRune(view, i);
    int n = 1;
    if (c == '\t') {
      c = ' ';
      // Fills up to the next multiple of 8: at column 3 a tab is 5 spaces.
      n = 8 - x % 8;
    } else if (c < 32 || c == 127) {
      continue;
    }
    const int cw = c == ' ' ? 1 : RuneWidth(c);
    if (cw <= 0 || lineFull) continue;
    // Attributes are worked out when a cell is actually drawn, so several sequences in a row need
    // one pair lookup.
    if (penChanged) {
      attrs = A_NORMAL;
      if (pen.bold) attrs |= A_BOLD;
      if (pen.dim) attrs |= A_DIM;
      if (pen.italic) attrs |= A_ITALIC;
      if (pen.underline) attrs |= A_UNDERLINE;
      if (pen.blink) attrs |= A_BLINK;
      if (pen.reverse) attrs |= A_REVERSE;
      const int fg = ColourFor(pen.fg), bg = ColourFor(pen.bg);
      pair = fg < 0 && bg < 0 ? 0 : alloc_pair(fg, bg);
      // When no pair can be allocated, the text is still drawn, in the default colours.
      if (pair < 0) pair = 0;
      penChanged = false;
    }
    for (int k = 0; k < n; k++) {
      // A wide character at the last column does not fit and closes the line: later narrow ones
      // are dropped too, so the text is cut rather than missing a character in the middle.
      if (x + cw > w) {
        lineFull = true;
        break;
      }
      const wchar_t text[2] = {static_cast<wchar_t>(c), L'\0'};
      cchar_t cell;
      // The pair goes in through the last argument, an int, because the short one before it may be
      // too small for the pair number.
      setcchar(&cell, text, attrs, 0, &pair);
      // The bottom-right cell draws but reports an error (the cursor cannot
      // move past it).
      mvwadd_wch(stdscr, y, x, &cell);
      x += cw;
    }
  }
  // The last line usually has no '\n' to finish it; then everything below is blanked, so a shorter
  // view leaves no old lines behind.
  if (y < h) {
    finishLine();
    if (y < h) {
      wmove(stdscr, y, 0);
      wclrtobot(stdscr);
    }
  }
  wrefresh(stdscr);
}

std::string Terminal::LineText(int y) const {
  std::string out;
  if (!open_ || y < 0 || y >= Height()) return out;
  std::vector<wchar_t> buf(static_cast<size_t>(Width()) + 1);
  // Reads the curses window, not the terminal itself. On failure n is negative and the result
  // stays empty.
  const int n = mvwinnwstr(stdscr, y, 0, buf.data(), Width());
  for (int i = 0; i < n; i++) AppendUTF8(out, static_cast<char32_t>(buf[static_cast<size_t>(i)]));
  return out;
}

CellAttrs Terminal::CellAt(int y, int x) const {
  CellAttrs a;
  if (!open_) return a;
  cchar_t cell;
  // A position outside the screen yields the default attributes.
  if (mvwin_wch(stdscr, y, x, &cell) == ERR) return a;
  wchar_t text[CCHARW_MAX + 1];
  attr_t attrs = 0;
  short shortPair = 0;
  int pair = 0;
  getcchar(&cell, text, &attrs, &shortPair, &pair);
  a.bold = (attrs & A_BOLD) != 0;
  // Pair 0 is the default pair, so fg and bg keep their -1.
  if (pair > 0) extended_pair_content(pair, &a.fg, &a.bg);
  return a;
}

}  // namespace pivra::tui
