// A table with a cursor: column titles above a body of rows that scrolls to
// keep the cursor's row in view. While focused it moves the cursor one row
// up with "up" or "k" and one row down with "down" or "j"; it has no paging
// keys. Cells are plain text, cut with "…" to their column's width.
//
// Thread-safety: one thread (the message loop) owns a Table.
#pragma once

#include <string>
#include <vector>

#include "tui/msg.h"
#include "tui/style.h"

namespace pivra::tui {

struct Column {
  std::string Title;
  int Width = 0;
};
using Row = std::vector<std::string>;

struct TableStyles {
  Style Header;    // each column title
  Style Cell;      // each cell
  Style Selected;  // the cursor's whole row
};

// A key binding with its help text.
struct KeyBinding {
  std::vector<std::string> keys;
  std::string helpKey, helpDesc;
  bool Matches(const std::string& key) const;
};

class Table {
 public:
  Table(std::vector<Column> columns, std::vector<Row> rows, TableStyles styles, bool focused);

  void SetColumns(std::vector<Column> columns);
  const std::vector<Column>& Columns() const { return columns_; }
  // Replaces the rows; the cursor stays, also past the last row.
  void SetRows(std::vector<Row> rows);
  const std::vector<Row>& Rows() const { return rows_; }
  void SetStyles(TableStyles styles) { styles_ = std::move(styles); }

  // Total height, column titles and their rule included.
  void SetHeight(int total);
  int Height() const;
  // Rows the body shows below the titles.
  int BodyHeight() const { return bodyHeight_; }

  int Cursor() const { return cursor_; }
  void SetCursor(int c);

  bool Focused() const { return focused_; }
  void Focus() { focused_ = true; }
  void Blur() { focused_ = false; }

  // Moves the cursor for its keys while focused; returns no command.
  Cmd Update(const Msg& msg);

  std::string View();

  KeyBinding LineUp{{"up", "k"}, "up", "go up"};
  KeyBinding LineDown{{"down", "j"}, "down", "go down"};

 private:
  std::string HeaderView() const;
  std::string RowView(size_t i) const;
  void MoveTo(int c);

  std::vector<Column> columns_;
  std::vector<Row> rows_;
  TableStyles styles_;
  bool focused_;
  int cursor_ = 0;
  int bodyHeight_ = 0;
  int offset_ = 0;  // first row the body shows
};

// `text` cut to `width` cells, its last cell replaced by `tail` when cut.
std::string Truncate(const std::string& text, int width, const std::string& tail);

}  // namespace pivra::tui
