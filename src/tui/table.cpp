/*
 * Draws a scrolling table as text and moves its cursor by key. SetRows, SetHeight, SetCursor and
 * key events go through MoveTo, which keeps the first shown row in step with the cursor; View then
 * builds the header and one entry per body slot from that state. The constructor sets the height
 * last because the body gets what the header's lines leave over.
 */
#include "tui/table.h"

#include <algorithm>

#include "tui/program.h"
#include "tui/utf8.h"

namespace pivra::tui {
namespace {

int LineCount(const std::string& s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')) + 1; }

}  // namespace

bool KeyBinding::Matches(const std::string& key) const {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Keeps whole characters while they leave room for the tail: "abcdef" at width 4 gives "abc…". A
// wide character that does not fit ends the copy, so the result can be narrower than `width`. At
// width 0 the "…" does not fit either and the result is empty.
std::string Truncate(const std::string& text, int width, const std::string& tail) {
  if (DisplayWidth(text) <= width) return text;
  const int tailWidth = DisplayWidth(tail);
  std::string out;
  int cells = 0;
  for (size_t i = 0; i < text.size();) {
    size_t next = i;
    const int w = RuneWidth(DecodeRune(text, next));
    if (cells + w > width - tailWidth) break;
    out.append(text, i, next - i);
    cells += w;
    i = next;
  }
  if (tailWidth <= width) out += tail;
  return out;
}

Table::Table(std::vector<Column> columns, std::vector<Row> rows, TableStyles styles, bool focused)
    : columns_(std::move(columns)), rows_(std::move(rows)), styles_(std::move(styles)), focused_(focused) {
  SetHeight(20);
}

void Table::SetColumns(std::vector<Column> columns) { columns_ = std::move(columns); }

void Table::SetRows(std::vector<Row> rows) {
  rows_ = std::move(rows);
  MoveTo(cursor_);
}

void Table::SetHeight(int total) {
  bodyHeight_ = std::max(0, total - LineCount(HeaderView()));
  MoveTo(cursor_);
}

int Table::Height() const { return LineCount(HeaderView()) + bodyHeight_; }

void Table::SetCursor(int c) { MoveTo(std::max(0, c)); }

void Table::MoveTo(int c) {
  cursor_ = c;
  // The body follows the cursor while it lies on a row.
  const int n = static_cast<int>(rows_.size());
  if (cursor_ < n) {
    if (cursor_ < offset_) offset_ = cursor_;
    // With 10 body rows and offset 0, moving to row 12 gives offset 3, so rows 3 to 12 show.
    if (bodyHeight_ > 0 && cursor_ >= offset_ + bodyHeight_) offset_ = cursor_ - bodyHeight_ + 1;
  }
  // Scrolls back when the rows shrink, so no blank lines show while earlier rows could fill them.
  offset_ = std::clamp(offset_, 0, std::max(0, n - bodyHeight_));
}

Cmd Table::Update(const Msg& msg) {
  if (!focused_) return {};
  const auto* key = std::any_cast<KeyMsg>(&msg);
  if (key == nullptr) return {};
  const int last = std::max(0, static_cast<int>(rows_.size()) - 1);
  if (LineUp.Matches(key->key)) {
    // A cursor left past the end returns to the last row: from 9 with 3 rows, up gives 2.
    MoveTo(std::clamp(cursor_ - 1, 0, last));
  } else if (LineDown.Matches(key->key)) {
    MoveTo(std::clamp(cursor_ + 1, 0, last));
  }
  return {};
}

std::string Table::HeaderView() const {
  std::vector<std::string> cells;
  for (const auto& c : columns_) {
    const int w = std::max(0, c.Width);
    cells.push_back(styles_.Header.Render(Style().Width(w).Render(Truncate(c.Title, w, "…"))));
  }
  return JoinHorizontal(kTop, cells);
}

std::string Table::RowView(size_t i) const {
  std::vector<std::string> cells;
  for (size_t k = 0; k < columns_.size(); k++) {
    const int w = std::max(0, columns_[k].Width);
    // Short rows get blank cells; values beyond the last column are not drawn.
    const std::string value = k < rows_[i].size() ? rows_[i][k] : "";
    cells.push_back(styles_.Cell.Render(Style().Width(w).Render(Truncate(value, w, "…"))));
  }
  std::string row = JoinHorizontal(kTop, cells);
  if (static_cast<int>(i) == cursor_) row = styles_.Selected.Render(row);
  return row;
}

std::string Table::View() {
  const std::string header = HeaderView();
  std::string out = header;
  const int rowWidth = DisplayWidth(header);
  for (int k = 0; k < bodyHeight_; k++) {
    const size_t i = static_cast<size_t>(offset_ + k);
    out += '\n';
    out += i < rows_.size() ? RowView(i) : std::string(static_cast<size_t>(rowWidth), ' ');
  }
  return out;
}

}  // namespace pivra::tui
