// The dashboard screen driven through its messages: keys, focus, the two
// selections, window sizes, the fetch cadence (timers on a fake clock, a
// client that never reaches an agent), and the layout View draws from fake
// data.
#include "tui/screen.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "rt/clock.h"

namespace pivra::tui {
namespace {

using namespace std::chrono_literals;

// The client's dialer: counts its calls and never connects.
struct Unreachable {
  std::shared_ptr<std::atomic<int>> dials = std::make_shared<std::atomic<int>>(0);
  localapi::Client Client() const {
    return localapi::Client([d = dials](const rt::Context&) -> std::expected<x::UniqueFd, Error> {
      ++*d;
      return std::unexpected(Error::New("no agent here"));
    });
  }
};

std::string StripANSI(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      i += 2;
      while (i < s.size() && (s[i] < 0x40 || s[i] > 0x7e)) i++;
      continue;
    }
    out += s[i];
  }
  return out;
}

std::vector<std::string> Lines(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t nl = s.find('\n', start);
    out.emplace_back(s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) return out;
    start = nl + 1;
  }
}

bool Contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

// Runs a command as the program would, on a thread of its own, with a fake
// clock that moves by `advance` once the command waits on it.
Msg RunTimed(const Cmd& cmd, rt::Duration advance) {
  auto clock = std::make_shared<rt::FakeClock>();
  const rt::Context ctx = rt::WithClock(rt::Context::Background(), clock);
  auto result = std::async(std::launch::async, [&] {
    CommandContextScope scope(ctx);
    return cmd();
  });
  if (!clock->WaitForWaiters(1, 2000ms)) return result.get();
  // Not a moment early.
  clock->Advance(advance - 1ms);
  EXPECT_EQ(result.wait_for(20ms), std::future_status::timeout);
  clock->Advance(1ms);
  return result.get();
}

Meter Rate(double perSecond) { return Meter{.Rate15m = perSecond, .Rate5m = perSecond, .Rate1m = perSecond,
                                            .RateMean = perSecond, .Count = 10}; }

// One HTTP sink "main" with a memory queue a quarter full and a file source
// "app"; a loopback sink "zz" with no queue.
Metrics FakeMetrics() {
  Metrics m;
  SinkHTTP http;
  http.Type = "hec";
  http.SentBytes = Rate(5000);
  http.Workers = Gauge{3};
  m.Sinks["main"] = SinkWrapper{http};
  SinkLoopback loop;
  m.Sinks["zz"] = SinkWrapper{loop};
  QueueMemory q;
  q.SizeBytes = Gauge{1000};
  q.UsedBytes = Gauge{250};
  m.Queues["main"] = QueueWrapper{q};
  SourceFile f;
  f.PublishedBytes = Rate(0.05);
  f.ActiveFiles = Gauge{2};
  m.Sources["main"]["app"] = SourceWrapper{f};
  return m;
}

struct Screen {
  Unreachable agent;
  std::unique_ptr<tuiModel> m = NewTUIModel(agent.Client());

  Cmd Send(Msg msg) {
    Cmd c = m->Update(msg);
    m->View();
    return c;
  }
  Cmd Key(const std::string& k) { return Send(KeyMsg{k}); }
  std::vector<std::string> Screenshot() { return Lines(StripANSI(m->View())); }
};

TEST(Screen, InitFetchesAndStartsTheClock) {
  Screen s;
  Cmd init = s.m->Init();
  ASSERT_TRUE(init);
  auto batch = std::any_cast<BatchMsg>(init());
  ASSERT_EQ(batch.cmds.size(), 3u);
  // The two fetches fail against no agent, each with the client's error.
  for (size_t i = 0; i < 2; i++) {
    Msg got = batch.cmds[i]();
    const auto* err = std::any_cast<tuiMsgErrorFetch>(&got);
    ASSERT_NE(err, nullptr) << got.type().name();
    EXPECT_TRUE(Contains(err->err.Message(), "no agent here")) << err->err.Message();
  }
  EXPECT_EQ(*s.agent.dials, 2);
  // The clock ticks after 1 s with the time it fired.
  Msg tick = RunTimed(batch.cmds[2], 1s);
  const auto* t = std::any_cast<tickUpdateTimeMsg>(&tick);
  ASSERT_NE(t, nullptr);
  Cmd next = s.Send(*t);
  EXPECT_EQ(s.m->now, t->now);
  EXPECT_EQ(RunTimed(next, 1s).type(), typeid(tickUpdateTimeMsg)) << "the clock restarts itself";
}

TEST(Screen, EveryAnswerOrFailureSchedulesOneFetch) {
  Screen s;
  // An answer and a failure each start a 1 s timer for the next fetch.
  for (Msg answer : {Msg(tuiMsgMetrics{FakeMetrics(), Clock::now()}), Msg(tuiMsgErrorFetch{Error::New("boom")})}) {
    Cmd timer = s.Send(answer);
    ASSERT_TRUE(timer);
    Msg fired = RunTimed(timer, 1s);
    ASSERT_NE(std::any_cast<tickFetchMsg>(&fired), nullptr);
    // The tick starts the fetch at once.
    const int before = *s.agent.dials;
    Cmd fetch = s.Send(fired);
    ASSERT_TRUE(fetch);
    Msg failed = fetch();
    EXPECT_EQ(*s.agent.dials, before + 1);
    ASSERT_NE(std::any_cast<tuiMsgErrorFetch>(&failed), nullptr);
  }
  EXPECT_EQ(s.m->msg, "boom");
  // The information answer starts nothing; a later metrics answer clears the
  // error.
  EXPECT_FALSE(s.Send(tuiMsgInfo{Info{"1.2.3"}, Clock::now()}));
  EXPECT_EQ(s.m->version, "1.2.3");
  s.Send(tuiMsgMetrics{FakeMetrics(), Clock::now()});
  EXPECT_EQ(s.m->msg, "");
}

TEST(Screen, QuitKeys) {
  for (const char* k : {"q", "esc", "ctrl+c"}) {
    Screen s;
    s.Key("h");  // also from the help view
    Cmd c = s.Key(k);
    ASSERT_TRUE(c) << k;
    const Msg got = c();
    EXPECT_NE(std::any_cast<QuitMsg>(&got), nullptr) << k;
  }
  Screen s;
  Cmd c = s.Key("Q");
  EXPECT_TRUE(!c || c().type() != typeid(QuitMsg));
}

TEST(Screen, SelectionsCycle) {
  Screen s;
  s.Send(WindowSizeMsg{100, 30});
  s.Send(tuiMsgMetrics{FakeMetrics(), Clock::now()});
  const std::vector<Bucket> buckets = {Bucket::k5m, Bucket::k15m, Bucket::kMean, Bucket::k1m};
  for (size_t i = 0; i < buckets.size(); i++) {
    s.Key(i % 2 == 0 ? "b" : "B");
    EXPECT_EQ(s.m->bucket, buckets[i]);
  }
  const std::vector<Percentile> percentiles = {Percentile::k95, Percentile::k75, Percentile::k50, Percentile::k999,
                                               Percentile::k99};
  for (size_t i = 0; i < percentiles.size(); i++) {
    s.Key(i % 2 == 0 ? "p" : "P");
    EXPECT_EQ(s.m->percentile, percentiles[i]);
  }
  // The footer shows the current ones in bold, and only those.
  s.Key("b");
  const std::string footer = viewFooter(*s.m);
  for (std::string_view name : {"1m", "5m", "15m", "mean", "99.9", "99", "95", "75", "50"}) {
    const bool current = name == "5m" || name == "99";
    EXPECT_EQ(Contains(footer, SGR("#FFF", "#fc0000", true) + std::string(name) + "\x1b"), current) << name;
  }
  EXPECT_TRUE(Contains(StripANSI(footer), "(B)ucket: 1m/5m/15m/mean   (P)ercentile: 99.9/99/95/75/50"));
}

TEST(Screen, TabMovesTheFocusAndKeysReachBoth) {
  Screen s;
  s.Send(WindowSizeMsg{80, 24});
  s.Send(tuiMsgMetrics{FakeMetrics(), Clock::now()});
  ASSERT_TRUE(s.m->componentTable.Focused());
  // The table has the focus: "j" moves its cursor, the details follow.
  s.Key("j");
  EXPECT_EQ(s.m->componentTable.Cursor(), 1);
  EXPECT_TRUE(Contains(StripANSI(s.m->View()), "Type: memory"));
  s.Key("k");
  EXPECT_EQ(s.m->componentTable.Cursor(), 0);

  s.Key("tab");
  EXPECT_FALSE(s.m->componentTable.Focused());
  EXPECT_EQ(s.m->tableStyle.Selected.GetBackground(), "#3b3434");
  // Now "j" scrolls the details (the HTTP sink's are longer than the pane)
  // and leaves the cursor.
  ASSERT_GT(s.m->vp->TotalLines(), s.m->vp->Height());
  s.Key("j");
  s.Key("j");
  EXPECT_EQ(s.m->componentTable.Cursor(), 0);
  EXPECT_EQ(s.m->vp->YOffset(), 2);
  // "b" changes the bucket and pages the details up.
  s.Key("b");
  EXPECT_EQ(s.m->bucket, Bucket::k5m);
  EXPECT_EQ(s.m->vp->YOffset(), 0);

  s.Key("tab");
  EXPECT_TRUE(s.m->componentTable.Focused());
  EXPECT_EQ(s.m->tableStyle.Selected.GetBackground(), "#6b0606");
}

TEST(Screen, HelpTakesAndGivesBackTheFocus) {
  Screen s;
  s.Send(WindowSizeMsg{80, 40});
  s.Send(tuiMsgMetrics{FakeMetrics(), Clock::now()});
  s.Key("H");
  EXPECT_TRUE(s.m->showHelp);
  EXPECT_FALSE(s.m->componentTable.Focused());
  auto help = s.Screenshot();
  EXPECT_EQ(help.size(), 40u);
  const std::string all = StripANSI(s.m->View());
  EXPECT_FALSE(Contains(all, "Details"));
  EXPECT_TRUE(Contains(all, "\xe2\x96\x92"));  // the logo's shade
  EXPECT_TRUE(Contains(help.front(), "Quorvane Collector"));
  EXPECT_TRUE(Contains(help.back(), "(B)ucket"));
  // Keys scroll the help while it is shown; the cursor stays.
  s.Key("j");
  EXPECT_EQ(s.m->componentTable.Cursor(), 0);
  s.Key("h");
  EXPECT_FALSE(s.m->showHelp);
  EXPECT_TRUE(s.m->componentTable.Focused());
  EXPECT_EQ(s.m->vp->YOffset(), 0);
}

TEST(Screen, WindowSizeSetsColumnsAndTableHeight) {
  const struct {
    int w, h;
    int entities;
    int overview;
    int tableHeight;
  } cases[] = {
      {100, 30, 3, 36, 5},  // min(10, 3 + 2)
      {80, 24, 10, 16, 7},  // min(7, 12)
      {80, 10, 10, 16, 3},  // at least 3
      {40, 24, 2, 0, 4},    // narrower than 65: no room for Overview, no failure
      {5, 5, 2, 0, 3},      // narrower than 11: the rule has no room either
  };
  for (const auto& c : cases) {
    Screen s;
    Metrics m;
    m.Sinks["s"] = SinkWrapper{SinkLoopback{}};
    for (int i = 0; i < c.entities - 2; i++) m.Sources["s"]["src" + std::to_string(i)] = SourceWrapper{SourceCMD{}};
    s.Send(tuiMsgMetrics{m, Clock::now()});
    s.Send(WindowSizeMsg{c.w, c.h});
    EXPECT_EQ(s.m->componentTable.Columns().at(2).Width, c.overview) << c.w;
    EXPECT_EQ(s.m->componentTable.Height(), c.tableHeight) << c.w << "x" << c.h;
    EXPECT_FALSE(s.m->View().empty());
  }
}

TEST(Screen, LayoutBeforeAnyAnswer) {
  Screen s;
  s.Send(WindowSizeMsg{80, 24});
  auto lines = s.Screenshot();
  ASSERT_EQ(lines.size(), 24u);
  EXPECT_TRUE(lines[0].starts_with(" Quorvane Collector: 0 sources and 0 sinks")) << lines[0];
  EXPECT_EQ(s.m->componentTable.Height(), 3);
  EXPECT_FALSE(Contains(StripANSI(s.m->View()), "No info for index"));
}

TEST(Screen, LayoutWithData) {
  Screen s;
  s.Send(WindowSizeMsg{80, 24});
  s.Send(tuiMsgInfo{Info{"1.2.3"}, Clock::now()});
  Metrics one;
  one.Sinks["main"] = FakeMetrics().Sinks["main"];
  one.Queues["main"] = FakeMetrics().Queues["main"];
  one.Sources = FakeMetrics().Sources;
  s.Send(tuiMsgMetrics{one, Clock::now()});
  auto lines = s.Screenshot();
  ASSERT_EQ(lines.size(), 24u);
  // Header: title, version, status without plurals, the clock at the edge.
  EXPECT_TRUE(lines[0].starts_with(" Quorvane Collector (version 1.2.3): 1 source and 1 sink")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(viewNow(s.m->now))) << lines[0];
  EXPECT_EQ(DisplayWidth(lines[0]), 80);
  // The table between blank lines, behind the focused border.
  EXPECT_EQ(lines[1].substr(0, lines[1].find_last_not_of(' ') + 1), "│");
  EXPECT_TRUE(Contains(lines[2], "Component") && Contains(lines[2], "Type") && Contains(lines[2], "Overview"));
  EXPECT_TRUE(Contains(lines[4], "main") && Contains(lines[4], "hec sink") && Contains(lines[4], "sent: 4.9 kB/s"))
      << lines[4];
  EXPECT_TRUE(Contains(lines[5], "  queue") && Contains(lines[5], "memory queue") && Contains(lines[5], "used: 25%"))
      << lines[5];
  EXPECT_TRUE(Contains(lines[6], "    app") && Contains(lines[6], "file source") &&
              Contains(lines[6], "read: 180.0 B/h"))
      << lines[6];
  // The details rule spans the window; the selected sink's details follow.
  const auto rule = std::find_if(lines.begin(), lines.end(), [](const auto& l) { return Contains(l, "── Details "); });
  ASSERT_NE(rule, lines.end());
  EXPECT_EQ(DisplayWidth(*rule), 81);  // the rule, w wide, after the border
  const std::string all = StripANSI(s.m->View());
  EXPECT_TRUE(Contains(all, "Sink: main")) << all;
  EXPECT_TRUE(Contains(all, "Workers")) << all;
  // Footer.
  EXPECT_TRUE(Contains(lines.back(), "(B)ucket: 1m/5m/15m/mean   (P)ercentile: 99.9/99/95/75/50"));
  EXPECT_TRUE(lines.back().ends_with("Tab: ↓/↑ ")) << lines.back();

  // A fetch error takes a footer line of its own, the pane gives it up, and
  // the picture stays.
  const int paneHeight = s.m->vp->Height();
  s.Send(tuiMsgErrorFetch{Error::New("could not send request: connection refused")});
  lines = s.Screenshot();
  ASSERT_EQ(lines.size(), 24u);
  EXPECT_TRUE(Contains(lines[22], " Error: could not send request: connection refused")) << lines[22];
  EXPECT_TRUE(Contains(lines[23], "(B)ucket")) << lines[23];
  EXPECT_EQ(s.m->vp->Height(), paneHeight - 1);
  EXPECT_TRUE(Contains(lines[4], "main"));
}

// Names, the version and errors come from the answer: their control bytes
// are shown escaped, in the table, the details pane, the header and the
// footer, so that only the screen's own styling reaches the terminal.
TEST(Screen, TextsOfTheAnswerAreShownEscaped) {
  Screen s;
  s.Send(WindowSizeMsg{120, 30});
  s.Send(tuiMsgInfo{Info{"1.0\x1b[5m"}, Clock::now()});
  Metrics m = FakeMetrics();
  m.Sinks["OK\x1b[30;40mHIDDEN"] = m.Sinks["main"];
  m.Sources["OK\x1b[30;40mHIDDEN"]["s\x1b[7m\x07"] = m.Sources["main"]["app"];
  s.Send(tuiMsgMetrics{m, Clock::now()});
  s.Send(tuiMsgErrorFetch{Error::New("bad \x1b]52;c;eA\x07 answer")});
  const std::string view = s.m->View();
  for (std::string_view raw : {"\x1b[30;40m", "\x1b[5m", "\x1b[7m", "\x07", "\x1b]"}) {
    EXPECT_FALSE(Contains(view, raw)) << StripANSI(view);
  }
  const std::string shown = StripANSI(view);
  EXPECT_TRUE(Contains(shown, R"( Quorvane Collector (version 1.0\x1b[5m): )")) << shown;
  EXPECT_TRUE(Contains(shown, R"(OK\x1b[30;40mHIDDEN)")) << shown;
  EXPECT_TRUE(Contains(shown, R"(    s\x1b[7m\a)")) << shown;
  EXPECT_TRUE(Contains(shown, R"(Sink: OK\x1b[30;40mHIDDEN)")) << shown;  // the first line is selected
  EXPECT_TRUE(Contains(shown, R"( Error: bad \x1b]52;c;eA\a answer)")) << shown;
}

// In a window narrower than the title or the key line, the header and the
// footer are cut to the window rather than wrapped: the screen keeps its
// height, with the error and the keys as its last lines.
TEST(Screen, NarrowWindowsCutTheTitleAndTheKeysInsteadOfWrappingThem) {
  Metrics many;
  for (int i = 0; i < 11; i++) many.Sinks[fmt::format("sink-{:02d}", i)] = FakeMetrics().Sinks["main"];
  const std::string error = "could not send request: connection refused";
  const struct {
    int w, h;
    bool error;
  } cases[] = {{70, 20, true}, {60, 20, false}, {60, 20, true}, {43, 40, false},
               {43, 40, true}, {20, 20, true},  {8, 20, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}x{}{}", c.w, c.h, c.error ? " with an error" : ""));
    Screen s;
    s.Send(WindowSizeMsg{c.w, c.h});
    s.Send(tuiMsgInfo{Info{"1.2.3"}, Clock::now()});
    s.Send(tuiMsgMetrics{many, Clock::now()});
    if (c.error) s.Send(tuiMsgErrorFetch{Error::New(error)});
    const auto lines = s.Screenshot();
    ASSERT_EQ(lines.size(), static_cast<size_t>(c.h)) << StripANSI(s.m->View());
    EXPECT_EQ(DisplayWidth(lines[0]), c.w) << lines[0];
    // The title, cut first, then the clock.
    EXPECT_TRUE(lines[0].starts_with(" Quorv")) << lines[0];
    EXPECT_EQ(Contains(lines[0], viewNow(s.m->now)), c.w > DisplayWidth(viewNow(s.m->now)) + 1) << lines[0];
    const auto footer = Lines(StripANSI(viewFooter(*s.m)));
    ASSERT_EQ(footer.size(), c.error ? 2u : 1u);
    for (const std::string& line : footer) EXPECT_LE(DisplayWidth(line), c.w) << line;
    EXPECT_EQ(lines.back(), footer.back());
    EXPECT_TRUE(lines.back().starts_with(std::string(" (B)ucket: ").substr(0, static_cast<size_t>(c.w) - 1)))
        << lines.back();
    if (c.error) {
      EXPECT_EQ(lines[lines.size() - 2], footer[0]);
      EXPECT_TRUE(footer[0].starts_with(std::string(" Error: ").substr(0, static_cast<size_t>(c.w) - 1)))
          << footer[0];
    }
  }
}

TEST(Screen, LongErrorIsCutToTheWindowAndTheKeyLinesStayWhole) {
  const std::string error = "could not send request: " + std::string(276, 'x');
  ASSERT_EQ(error.size(), 300u);
  const std::string selections = "(B)ucket: 1m/5m/15m/mean   (P)ercentile: 99.9/99/95/75/50";
  const struct {
    int w;
    bool cut;
  } cases[] = {{80, true}, {100, true}, {200, true}, {400, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.w);
    Screen s;
    s.Send(WindowSizeMsg{c.w, 30});
    s.Send(tuiMsgMetrics{FakeMetrics(), Clock::now()});
    s.Send(tuiMsgErrorFetch{Error::New(error)});
    const auto footer = Lines(StripANSI(viewFooter(*s.m)));
    ASSERT_EQ(footer.size(), 2u);
    for (const std::string& line : footer) EXPECT_LE(DisplayWidth(line), c.w) << line;
    // The error on the first line, cut to the window with an ellipsis.
    EXPECT_TRUE(footer[0].starts_with(" Error: could not send request: xxx")) << footer[0];
    if (c.cut) {
      EXPECT_EQ(DisplayWidth(footer[0]), c.w);
      EXPECT_TRUE(footer[0].ends_with("x…")) << footer[0];
    } else {
      EXPECT_TRUE(Contains(footer[0], " Error: " + error + " ")) << footer[0];
      EXPECT_FALSE(Contains(footer[0], "…")) << footer[0];
    }
    EXPECT_FALSE(Contains(footer[0], "Tab:")) << footer[0];
    // The keys below it, whole.
    EXPECT_TRUE(Contains(footer[1], selections)) << footer[1];
    EXPECT_TRUE(footer[1].ends_with("Tab: ↓/↑ ")) << footer[1];
    // On the screen, the footer is its last two lines.
    const auto lines = s.Screenshot();
    ASSERT_EQ(lines.size(), 30u);
    EXPECT_EQ(lines[28], footer[0]);
    EXPECT_EQ(lines[29], footer[1]);
  }
}

TEST(Screen, CursorPastTheLastLineAfterSinksDisappear) {
  Screen s;
  s.Send(WindowSizeMsg{80, 24});
  s.Send(tuiMsgMetrics{FakeMetrics(), Clock::now()});
  for (int i = 0; i < 4; i++) s.Key("down");
  ASSERT_EQ(s.m->componentTable.Cursor(), 4);
  s.Send(tuiMsgMetrics{Metrics{}, Clock::now()});
  EXPECT_EQ(s.m->componentTable.Cursor(), 4);
  EXPECT_TRUE(Contains(StripANSI(s.m->View()), "No info for index: 4"));
  EXPECT_EQ(s.m->numSinks, 0);
}

TEST(Table, BodyScrollsToKeepTheCursorInView) {
  std::vector<Row> rows;
  for (int i = 0; i < 10; i++) rows.push_back({"row" + std::to_string(i)});
  Table t({{"Name", 8}}, rows, TableStyles{.Header = Style().Border(kNormalBorder, false, false, true, false)}, true);
  t.SetHeight(5);  // the title and its rule take 2 lines
  EXPECT_EQ(t.BodyHeight(), 3);
  for (int i = 0; i < 5; i++) t.Update(KeyMsg{"down"});
  EXPECT_EQ(t.Cursor(), 5);
  auto lines = Lines(StripANSI(t.View()));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(lines[2].starts_with("row3") && lines[4].starts_with("row5")) << t.View();
  // Not past either end; no keys without the focus.
  for (int i = 0; i < 20; i++) t.Update(KeyMsg{"j"});
  EXPECT_EQ(t.Cursor(), 9);
  t.Blur();
  t.Update(KeyMsg{"k"});
  EXPECT_EQ(t.Cursor(), 9);
}

TEST(Table, CellsAreCutToTheirColumn) {
  const struct {
    std::string text;
    int width;
    std::string want;
  } cases[] = {
      {"abcdefghij", 5, "abcd…"},
      {"abcde", 5, "abcde"},
      {"\xe6\xbc\xa2\xe5\xad\x97\xe6\xbc\xa2", 5, "\xe6\xbc\xa2\xe5\xad\x97…"},  // wide characters
      {"abc", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Truncate(c.text, c.width, "…"), c.want) << c.text;
}

TEST(Viewport, KeysScrollWithinTheContent) {
  Viewport vp(10, 4);
  std::string content;
  for (int i = 0; i < 10; i++) content += (i ? "\n" : "") + std::to_string(i);
  vp.SetContent(content);
  const struct {
    const char* key;
    int offset;
  } steps[] = {{"pgdown", 4}, {" ", 6}, {"f", 6}, {"u", 4}, {"ctrl+d", 6}, {"b", 2}, {"k", 1},
               {"up", 0},     {"up", 0}, {"j", 1}, {"d", 3}, {"ctrl+u", 1}, {"pgup", 0}, {"left", 0}};
  for (const auto& st : steps) {
    vp.Update(KeyMsg{st.key});
    EXPECT_EQ(vp.YOffset(), st.offset) << st.key;
  }
  vp.LineDown(6);
  EXPECT_EQ(Lines(vp.View()), (std::vector<std::string>{"6         ", "7         ", "8         ", "9         "}));
  // Shorter content moves an offset past its end to show its end.
  vp.SetContent("a\nb");
  EXPECT_EQ(vp.YOffset(), 0);
  EXPECT_EQ(Lines(vp.View()).size(), 4u);
}

TEST(Viewport, FitLineKeepsEscapesAndCountsCells) {
  EXPECT_EQ(FitLine("\x1b[1mab\x1b[0m", 4), "\x1b[1mab\x1b[0m  ");
  EXPECT_EQ(FitLine("\x1b[1mabcdef", 3), "\x1b[1mabc\x1b[0m");
  EXPECT_EQ(FitLine("\xe6\xbc\xa2\xe5\xad\x97", 3), "\xe6\xbc\xa2\x1b[0m ");
}

}  // namespace
}  // namespace pivra::tui
