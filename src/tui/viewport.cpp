#include "tui/viewport.h"

#include <algorithm>

#include "tui/program.h"
#include "tui/style.h"
#include "tui/utf8.h"

namespace pivra::tui {

std::string FitLine(std::string_view line, int width) {
  std::string out;
  int cells = 0;
  bool cut = false;
  for (size_t i = 0; i < line.size();) {
    if (line[i] == '\x1b') {
      // An escape sequence: ESC [ ... final byte, kept whole.
      size_t j = i + 1;
      if (j < line.size() && line[j] == '[') {
        j++;
        while (j < line.size() && (line[j] < 0x40 || line[j] > 0x7e)) j++;
      }
      j = std::min(j + 1, line.size());
      out.append(line.substr(i, j - i));
      i = j;
      continue;
    }
    size_t next = i;
    const int w = RuneWidth(DecodeRune(line, next));
    if (cells + w > width) {
      cut = true;
      break;
    }
    out.append(line.substr(i, next - i));
    cells += w;
    i = next;
  }
  if (cut) out += kSGRReset;
  if (cells < width) out.append(static_cast<size_t>(width - cells), ' ');
  return out;
}

void Viewport::SetContent(std::string_view content) {
  lines_.clear();
  size_t start = 0;
  while (true) {
    const size_t nl = content.find('\n', start);
    lines_.emplace_back(content.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (yOffset_ > static_cast<int>(lines_.size()) - 1) GotoBottom();
}

int Viewport::MaxYOffset() const { return std::max(0, static_cast<int>(lines_.size()) - height_); }

void Viewport::SetYOffset(int y) { yOffset_ = std::clamp(y, 0, MaxYOffset()); }

Cmd Viewport::Update(const Msg& msg) {
  const auto* key = std::any_cast<KeyMsg>(&msg);
  if (key == nullptr) return {};
  const std::string& k = key->key;
  if (k == "up" || k == "k") {
    LineUp(1);
  } else if (k == "down" || k == "j") {
    LineDown(1);
  } else if (k == "pgdown" || k == " " || k == "f") {
    LineDown(height_);
  } else if (k == "pgup" || k == "b") {
    LineUp(height_);
  } else if (k == "u" || k == "ctrl+u") {
    LineUp(height_ / 2);
  } else if (k == "d" || k == "ctrl+d") {
    LineDown(height_ / 2);
  }
  return {};
}

std::string Viewport::View() const {
  std::string out;
  for (int i = 0; i < height_; i++) {
    if (i > 0) out += '\n';
    const size_t at = static_cast<size_t>(yOffset_ + i);
    out += FitLine(at < lines_.size() ? std::string_view(lines_[at]) : std::string_view(), width_);
  }
  return out;
}

}  // namespace pivra::tui
