/*
 * Turns messages into dashboard state, and that state into one string of terminal text. Init
 * returns the first commands; Update hands a message to Step, which changes the model and may
 * return a follow-up command, so fetching and the clock go on by answering their own results.
 * Table rows are built ahead of time by updateTableRows, while View formats header, footer and
 * details anew from the fields. Focus and cursor live in the table, and both Update and View
 * consult it. A change that adds a line to the screen must be counted in View, which gives the
 * details pane the lines left over.
 */
#include "tui/screen.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>
#include <string_view>

#include "x/gofmt.h"

namespace pivra::tui {
namespace {

// Style setters return changed copies, so the styles below build on kBase without altering it.
const Style kBase = Style().Background("#000").Foreground("#FFF");
const Style kBar = kBase.Background("#fc0000");
// The four flags are top, right, bottom and left, so this draws a left edge alone. The idle border
// differs in colour only, so moving the focus shifts no text.
const Style kFocusedBorder =
    kBase.Border(kNormalBorder, false, false, false, true).BorderBackground("#000").BorderForeground("#fc0000");
const Style kIdleBorder = kFocusedBorder.BorderForeground("#3b3434");
const Style kIndent = kBase.PaddingLeft(1);

Style detailsLineStyle(bool focused) { return kBase.Foreground(focused ? "#dd0000" : "246"); }

TableStyles defaultTableStyles() {
  return {
      .Header = kBase.Padding(0, 1, 0, 1)
                    .Border(kNormalBorder, false, false, true, false)
                    .BorderBackground("#000000")
                    .BorderForeground("#dd0000"),
      .Cell = Style().Padding(0, 1, 0, 1),
      .Selected = kBase.Background("#6b0606"),
  };
}

// Counts the breaks, one less than the lines: 0 for a footer of keys alone, 1 when an error line
// stands above them.
int LineBreaks(std::string_view s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

// Four-line capitals of the banner, each four cells wide.
std::array<std::string_view, 4> Glyph(char c) {
  switch (c) {
    case 'A': return {" ## ", "#  #", "####", "#  #"};
    case 'C': return {" ###", "#   ", "#   ", " ###"};
    case 'E': return {"####", "### ", "#   ", "####"};
    case 'L': return {"#   ", "#   ", "#   ", "####"};
    case 'N': return {"#  #", "## #", "# ##", "#  #"};
    case 'O': return {" ## ", "#  #", "#  #", " ## "};
    case 'Q': return {" ## ", "#  #", "# ##", " ###"};
    case 'R': return {"### ", "#  #", "### ", "#  #"};
    case 'S': return {" ###", "##  ", "  ##", "### "};
    case 'T': return {"####", " ## ", " ## ", " ## "};
    case 'U': return {"#  #", "#  #", "#  #", " ## "};
    case 'V': return {"#  #", "#  #", "# # ", " #  "};
    case 'Y': return {"#  #", " ## ", " ## ", " ## "};
    // A character without a shape becomes a blank of the same size. Rows must stay four ASCII
    // characters long, because Banner takes byte counts as cell counts.
    default: return {"    ", "    ", "    ", "    "};
  }
}

// The product banner: 14 lines of 47 columns, one word a band.
std::string Banner() {
  constexpr int kWidth = 47;
  std::string out;
  const std::array<std::string_view, 3> words = {"TESSARY", "QUORVANE", "COLLECTOR"};
  for (size_t wi = 0; wi < words.size(); wi++) {
    for (size_t row = 0; row < 4; row++) {
      std::string line;
      for (char c : words[wi]) {
        if (!line.empty()) line += ' ';
        line += Glyph(c)[row];
      }
      // A word of n letters takes 5n - 1 cells: COLLECTOR takes 44, so pad is 3, split into 1
      // blank before and 2 after. Ten letters would take 49 and make pad negative, which the cast
      // turns into a huge count, so a longer word needs a larger kWidth.
      const int pad = kWidth - static_cast<int>(line.size());
      line = std::string(static_cast<size_t>(pad / 2), ' ') + line + std::string(static_cast<size_t>(pad - pad / 2), ' ');
      if (!out.empty()) out += '\n';
      out += line;
    }
    // Puts a blank row between words but none after the last, hence 3 x 4 + 2 = 14 lines. The
    // break before the next word comes from the check on out above.
    if (wi + 1 < words.size()) out += '\n' + std::string(kWidth, ' ');
  }
  return out;
}

// The logo: a ring around a solid core, 25 lines, 61 columns at its widest,
// in medium shade.
std::string Logo() {
  std::string out;
  for (int y = 0; y < 25; y++) {
    std::string line;
    const double dy = (y - 12) / 12.5;
    for (int x = 0; x < 61; x++) {
      // The divisors are half a cell larger than the distance to the outermost cell, so on the
      // middle row x = 0 gives 30 / 30.5 = 0.98, still inside the ring's edge at 1.
      const double dx = (x - 30) / 30.5;
      const double r = std::sqrt(dx * dx + dy * dy);
      line += (r < 0.4 || (r > 0.65 && r < 1.0)) ? "▒" : " ";
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (y > 0) out += '\n';
    out += line;
  }
  return out;
}

}  // namespace

std::string plurals(int n) { return n == 1 ? "" : "s"; }

std::string viewNow(Clock::time_point now) {
  const std::time_t t = Clock::to_time_t(now);
  std::tm tm{};
  // localtime_r fills the local tm; localtime would use a buffer shared with the threads that
  // commands run on.
  localtime_r(&t, &tm);
  return fmt::format("{:%a %H:%M:%S} ", tm);
}

std::vector<Column> getTableColumns(int w) {
  // The fixed columns take 58 cells, and the cell style pads three columns by one cell on both
  // sides, 6 more, which makes 64. A window of 100 cells leaves 36 for the last column.
  return {{"Component", 38}, {"Type", 20}, {"Overview", std::max(0, w - 64)}};
}

Table newTableModel(const TableStyles& styles) {
  std::vector<Column> cols = getTableColumns(80);
  cols[2].Width = 16;
  return Table(std::move(cols), {Row{"", "", ""}}, styles, true);
}

// Members are initialised in the order of their declaration, so tableStyle must stay declared
// before componentTable, which is built from it.
tuiModel::tuiModel(localapi::Client c)
    : client(std::move(c)),
      now(Clock::now()),
      vp(std::make_shared<Viewport>(80, 22)),
      tableStyle(defaultTableStyles()),
      componentTable(newTableModel(tableStyle)) {}

std::unique_ptr<tuiModel> NewTUIModel(const localapi::Client& client) { return std::make_unique<tuiModel>(client); }

Cmd tickFetchCmd() {
  // A Tick fires once. Refreshing goes on because Step returns this command again after an answer
  // or a failure.
  return Tick(std::chrono::seconds(1), [](rt::Time) { return Msg(tickFetchMsg{}); });
}

Cmd tickUpdateTime() {
  return Tick(std::chrono::seconds(1), [](rt::Time t) {
    return Msg(tickUpdateTimeMsg{std::chrono::time_point_cast<Clock::duration>(t)});
  });
}

Cmd tuiModel::Init() { return Batch({fetchMetrics(client), fetchInfo(client), tickUpdateTime()}); }

void updateProgressModels(const std::map<SinkName, QueueWrapper>& queues, std::map<SinkName, ProgressBar>& bars) {
  // try_emplace leaves an existing bar untouched, so this can run on every metrics answer.
  for (const auto& [name, _] : queues) bars.try_emplace(name);
}

// Row i must describe entities[i], because View passes the table's cursor to viewDetails as an
// index into entities. A new alternative in Obj therefore needs a branch here; without a row of
// its own it would shift the lines after it.
void updateTableRows(tuiModel& m) {
  std::vector<Row> rows;
  for (const auto& e : m.entities) {
    if (const auto* s = std::get_if<SinkWrapper>(&e.Obj)) {
      rows.push_back({e.Name, sinkType(*s) + " sink", singleLineSinkDetails(*s, m.bucket)});
    } else if (const auto* q = std::get_if<QueueWrapper>(&e.Obj)) {
      rows.push_back({"  queue", queueType(*q) + " queue", singleLineQueueDetails(*q)});
    } else if (const auto* src = std::get_if<SourceWrapper>(&e.Obj)) {
      rows.push_back({"    " + e.Name, sourceType(*src) + " source", singleLineSourceDetails(*src, m.bucket)});
    }
  }
  const int n = static_cast<int>(rows.size());
  m.componentTable.SetRows(std::move(rows));
  // Follows the number of rows up to a limit set by the window: with h = 40, 6 rows give min(15,
  // 8) = 8 and 30 rows give 15. The floor of 3 covers small windows, where h / 2 - 5 may drop
  // below zero.
  m.componentTable.SetHeight(std::max(3, std::min(m.h / 2 - 5, n + 2)));
}

Cmd tuiModel::Update(const Msg& message) {
  if (const auto* key = std::any_cast<KeyMsg>(&message)) {
    if (key->key == "q" || key->key == "esc" || key->key == "ctrl+c") return Quit();
  }
  std::vector<Cmd> cmds;
  // Step goes first because it can move the focus, and the test below must see the result. The
  // "tab" that blurs the table thus also reaches the viewport.
  cmds.push_back(Step(message));
  if (!componentTable.Focused()) cmds.push_back(vp->Update(message));
  cmds.push_back(componentTable.Update(message));
  return Batch(std::move(cmds));
}

Cmd tuiModel::Step(const Msg& message) {
  if (const auto* key = std::any_cast<KeyMsg>(&message)) {
    const std::string& k = key->key;
    if (k == "b" || k == "B") {
      // The rows hold text formatted for the old window, so they are rebuilt at once instead of at
      // the next fetch. The details need no such step, as View formats them each time.
      bucket = Next(bucket);
      updateTableRows(*this);
    } else if (k == "p" || k == "P") {
      percentile = Next(percentile);
      updateTableRows(*this);
    } else if (k == "h" || k == "H") {
      // The details and the help view share one viewport, so a scroll offset from one would carry
      // over into the other.
      vp->SetYOffset(0);
      showHelp = !showHelp;
      if (showHelp) componentTable.Blur();
      else componentTable.Focus();
    } else if (k == "tab") {
      if (componentTable.Focused()) {
        componentTable.Blur();
        tableStyle.Selected = tableStyle.Selected.Background("#3b3434").Foreground("#FFF");
        tableStyle.Header = tableStyle.Header.BorderBackground("#000000").BorderForeground("240");
      } else {
        componentTable.Focus();
        tableStyle.Selected = tableStyle.Selected.Background("#6b0606").Foreground("#FFF");
        tableStyle.Header = tableStyle.Header.BorderForeground("#dd0000");
      }
      // The branches above edit the model's tableStyle; this call hands the result to the table.
      componentTable.SetStyles(tableStyle);
    }
    return {};
  }
  if (const auto* m = std::any_cast<tuiMsgMetrics>(&message)) {
    entities = getEntities(m->metrics);
    // The counts arrive with the sinks first, the reverse of the order in which the header line
    // prints them.
    std::tie(numSinks, numSources) = countSinksAndSources(m->metrics);
    updateProgressModels(m->metrics.Queues, queueProgress);
    updateTableRows(*this);
    msg.clear();
    return tickFetchCmd();
  }
  if (const auto* info = std::any_cast<tuiMsgInfo>(&message)) {
    version = x::EscapeControls(info->info.Version);
    return {};
  }
  // Only msg changes: the last metrics stay on the screen under the error until a fetch succeeds
  // and clears it.
  if (const auto* e = std::any_cast<tuiMsgErrorFetch>(&message)) {
    msg = x::EscapeControls(e->err.Message());
    return tickFetchCmd();
  }
  if (std::any_cast<tickFetchMsg>(&message) != nullptr) return fetchMetrics(client);
  if (const auto* ws = std::any_cast<WindowSizeMsg>(&message)) {
    w = ws->width;
    h = ws->height;
    componentTable.SetColumns(getTableColumns(w));
    // The rows keep their text, but the table's height depends on h and is set there.
    updateTableRows(*this);
    return {};
  }
  if (const auto* t = std::any_cast<tickUpdateTimeMsg>(&message)) {
    now = t->now;
    return tickUpdateTime();
  }
  return {};
}

std::string viewHeaderStatus(const tuiModel& m) {
  return fmt::format("{} source{} and {} sink{}", m.numSources, plurals(m.numSources), m.numSinks,
                     plurals(m.numSinks));
}

std::string viewHeader(const tuiModel& m) {
  std::string left = " Quorvane Collector" +
                     (m.version.empty() ? std::string(": ") : fmt::format(" (version {}): ", m.version)) +
                     viewHeaderStatus(m);
  // One line, cut to the window: a block wider than its room would wrap
  // and push the footer off the screen. The title gives way first, then
  // the clock.
  const int w = std::max(0, m.w);
  std::string clock = viewNow(m.now);
  // With a title of 58 cells and the clock's 13, a window of 80 shows both and the clock's block
  // gets 22. At 60 the title is cut to 47. At 13 the clock is dropped, since it must leave at
  // least one cell for the title.
  if (DisplayWidth(left) + DisplayWidth(clock) > w) {
    if (DisplayWidth(clock) + 1 > w) clock.clear();
    left = Truncate(left, w - DisplayWidth(clock), "…");
  }
  const int lw = DisplayWidth(left);
  if (clock.empty()) return kBar.Width(lw).Render(left);
  return JoinHorizontal(kTop,
                        {kBar.Width(lw).Align(kRight).Render(left), kBar.Width(w - lw).Align(kRight).Render(clock)});
}

namespace {

// Walks the values 0 to count - 1, so the enumerators of T must be consecutive from 0 and each
// needs a String overload.
template <class T>
std::string viewSelection(std::string_view title, T current, int count, bool styled = true) {
  std::string out = styled ? kBar.Render(title) : std::string(title);
  for (int i = 0; i < count; i++) {
    const T v = static_cast<T>(i);
    if (i > 0) out += styled ? kBar.Render("/") : "/";
    out += styled ? kBar.Bold(v == current).Render(String(v)) : String(v);
  }
  return out;
}

// The arrows take three bytes but one cell each: 9 cells in 13 bytes, so measure this with
// DisplayWidth, not size().
constexpr std::string_view kTabKeys = "Tab: ↓/↑ ";

}  // namespace

std::string viewBucketSelection(const tuiModel& m) {
  return viewSelection("(B)ucket: ", m.bucket, kNumBuckets);
}

std::string viewPercentileSelection(const tuiModel& m) {
  return viewSelection("(P)ercentile: ", m.percentile, kNumPercentiles);
}

std::string viewFooter(const tuiModel& m) {
  const int w = std::max(0, m.w);
  // The pieces are already rendered and end in resets. Rendering them again as a bar works because
  // Paint sets the bar's colours anew after each reset.
  const std::string left = " " + viewBucketSelection(m) + kBar.Render("   ") + viewPercentileSelection(m);
  const int lw = DisplayWidth(left);
  std::string keys;
  if (lw + DisplayWidth(kTabKeys) <= w) {
    keys = JoinHorizontal(kTop, {kBar.Width(lw).Align(kRight).Render(left),
                                 kBar.Width(w - lw).Align(kRight).Render(kTabKeys)});
  } else {
    // Too narrow for the whole key line: cut to the window like every
    // other line, without the marks of the current choices.
    const std::string plain = " " + viewSelection("(B)ucket: ", m.bucket, kNumBuckets, false) + "   " +
                              viewSelection("(P)ercentile: ", m.percentile, kNumPercentiles, false) + "   " +
                              std::string(kTabKeys);
    keys = kBar.Width(w).Render(Truncate(plain, w, "…"));
  }
  if (m.msg.empty()) return keys;
  // The error goes on a line of its own, cut to the window: a long one
  // would otherwise wrap and push the keys off the screen.
  return kBar.Width(w).Render(Truncate(" Error: " + m.msg, w, "…")) + "\n" + keys;
}

std::string viewHelpMode(tuiModel& m) {
  m.vp->SetWidth(m.w);
  m.vp->SetHeight(m.h - 2);
  // JoinVertical centres line by line, and the logo's rows are trimmed to different lengths.
  // Rendering the logo first pads them to one width, so they move together and the ring keeps its
  // shape. The result has 15 + 25 + 3 = 43 lines, which a smaller window scrolls through.
  const std::string art = JoinVertical(kCenter, {"\n" + Banner(), kBase.Foreground("#fc0000").Render(Logo()), "\n\n"});
  m.vp->SetContent(kBase.Width(std::max(0, m.w)).Height(std::max(0, m.h)).Align(kCenter).Render(art));
  return kBar.Width(std::max(0, m.w)).Render(viewHeader(m)) + "\n" + m.vp->View() + "\n" +
         kBar.Width(std::max(0, m.w)).Render(viewFooter(m));
}

std::string tuiModel::View() {
  if (showHelp) return viewHelpMode(*this);
  const std::string header = viewHeader(*this);
  const std::string footer = viewFooter(*this);
  // The viewport takes the lines the rest leaves free. With h = 40, a body of 8 lines and no
  // error, max(20, 40 - 8 - 7) gives 25; an error line makes it max(19, 24) = 24.
  vp->SetWidth(w);
  // At least half the window, less the error's line, which comes out of
  // the pane, so that the footer stays on the screen.
  vp->SetHeight(std::max(h / 2 - LineBreaks(footer),
                         h - LineBreaks(header) - LineBreaks(footer) - componentTable.BodyHeight() - 7));
  const QueueBarFunc bar = [this](const SinkName& sink, double fraction) {
    const auto it = queueProgress.find(sink);
    return it == queueProgress.end() ? std::string() : it->second.View(fraction);
  };
  const std::string details =
      viewDetails(entities, componentTable.Cursor(), bar, bucket, percentile, now);
  // The style's width includes its one cell of left padding: at w = 80 the block is 78 cells wide
  // and the text wraps at 77.
  vp->SetContent("\n" + kIndent.Width(std::max(0, w - 2)).Render(details) + "\n");
  const bool tableFocused = componentTable.Focused();
  // The heading takes 11 cells, so w - 11 dashes fill the line exactly; the cut matters in windows
  // narrower than the heading.
  const std::string rule = Truncate("── Details " + Repeat("─", std::max(0, w - 11)), std::max(0, w), "");
  const Style& paneBorder = tableFocused ? kIdleBorder : kFocusedBorder;
  return kBar.Width(std::max(0, w)).Render(header) + "\n" +
         (tableFocused ? kFocusedBorder : kIdleBorder).Render("\n" + componentTable.View() + "\n") + "\n" +
         paneBorder.Width(std::max(0, w)).Render(detailsLineStyle(!tableFocused).Render(rule) + "\n" + vp->View()) +
         "\n" + kBar.Width(std::max(0, w)).Render(footer);
}

}  // namespace pivra::tui
