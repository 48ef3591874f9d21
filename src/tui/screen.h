// The dashboard screen: a header bar (title, agent version, numbers of
// sources and sinks, clock), the component table (every sink, its queue and
// its sources), the details of the selected line in a scrolling pane, and a
// footer bar (last fetch error, rate window, percentile, focus hint); "h"
// swaps table and pane for the help view with the banner.
//
// Refresh: Init starts the metrics fetch, the information fetch and the
// 1 s clock. Every metrics answer or fetch failure starts one 1 s timer
// whose tick starts the next metrics fetch; a failed information fetch
// starts one too, so at most two metrics fetches are ever in flight. The
// clock restarts itself on every tick.
//
// Keys: "b"/"B" next rate window, "p"/"P" next percentile, "h"/"H" help,
// "tab" moves the focus between table and details pane, "q", "esc" and
// "ctrl+c" quit. Every message is also passed on, to the scrolling pane
// (only while the table lacks the focus) and to the table, so "b" in the
// focused pane also pages it up.
//
// Thread-safety: the message loop alone calls a tuiModel; the commands it
// returns touch only the client and their own results.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "localapi/client.h"
#include "tui/format.h"
#include "tui/model.h"
#include "tui/program.h"
#include "tui/table.h"
#include "tui/viewport.h"

namespace pivra::tui {

// Time for the next metrics fetch.
struct tickFetchMsg {};
// The clock timer fired at `now`.
struct tickUpdateTimeMsg {
  Clock::time_point now;
};

// The fill bar of one queue.
struct ProgressBar {
  int Width = 32;
  std::string View(double fraction) const { return drawQueueBar(fraction, Width); }
};

class tuiModel : public Model {
 public:
  explicit tuiModel(localapi::Client client);

  Cmd Init() override;
  Cmd Update(const Msg& msg) override;
  std::string View() override;

  localapi::Client client;
  // Texts of the answers, as shown: their control bytes escaped, so that
  // only the screen's own styling reaches the terminal.
  std::string msg;  // the last fetch error
  std::map<SinkName, ProgressBar> queueProgress;
  std::vector<tableEntity> entities;
  int numSources = 0, numSinks = 0;
  std::string version;  // as shown, escaped as msg is
  int w = 80, h = 24;
  Clock::time_point now;
  // The details pane and the help view; shared by every copy of the model.
  std::shared_ptr<Viewport> vp;
  TableStyles tableStyle;
  Table componentTable;
  bool showHelp = false;
  Bucket bucket = Bucket::k1m;
  Percentile percentile = Percentile::k99;

 private:
  Cmd Step(const Msg& msg);
};

std::unique_ptr<tuiModel> NewTUIModel(const localapi::Client& client);

// Commands that wait 1 s and yield tickFetchMsg / tickUpdateTimeMsg.
Cmd tickFetchCmd();
Cmd tickUpdateTime();

// The table's columns for a window w cells wide (Overview w - 64, at
// least 0) and a new table.
std::vector<Column> getTableColumns(int w);
Table newTableModel(const TableStyles& styles);

// Rebuilds the table's lines from m.entities and sizes it.
void updateTableRows(tuiModel& m);
// Adds a bar for every queue that has none.
void updateProgressModels(const std::map<SinkName, QueueWrapper>& queues, std::map<SinkName, ProgressBar>& bars);

std::string viewHeader(const tuiModel& m);
std::string viewHeaderStatus(const tuiModel& m);
std::string viewFooter(const tuiModel& m);
std::string viewBucketSelection(const tuiModel& m);
std::string viewPercentileSelection(const tuiModel& m);
std::string viewHelpMode(tuiModel& m);
// "s" unless n is 1.
std::string plurals(int n);
// "Mon 15:04:05 " in local time.
std::string viewNow(Clock::time_point now);

}  // namespace pivra::tui
