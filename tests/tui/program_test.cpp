// The terminal layer and the message loop on a real pseudo-terminal: keys as
// a terminal sends them, resizes, the drawing read back from ncurses, the
// alternate screen left at the end, commands, batches, timers and signals.
#include "tui/program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rt/signals.h"
#include "tui/terminal.h"

namespace pivra::tui {
namespace {

// Before any thread: the hub must see the stop signals blocked everywhere.
const bool signalsBlocked = (rt::BlockSignals(), true);

// Opened once, on the first call, and shared by later calls, so both signal cases listen through
// the same hub.
rt::SignalHub& Hub() {
  static auto hub = rt::SignalHub::Open();
  return **hub;
}

// A pseudo-terminal whose output side is drained (and kept) on a thread of
// its own, so drawing never blocks.
class Pty {
 public:
  Pty(int cols = 80, int rows = 24) {
    // The environment belongs to the whole process: a test that puts another TERM in place changes
    // it for later code too, until the next Pty sets it back here.
    setenv("TERM", "xterm-256color", 1);
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(master_, 0);
    grantpt(master_);
    unlockpt(master_);
    slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(slave_, 0);
    SetSize(cols, rows);
    drain_ = std::thread([this] {
      char buf[4096];
      while (!stop_) {
        pollfd p{master_, POLLIN, 0};
        // The 20 ms timeout bounds how long the loop takes to notice `stop_`. A plain blocking
        // read could wait forever on a silent terminal, and the join in the destructor with it.
        if (poll(&p, 1, 20) <= 0) continue;
        const ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0) continue;
        std::lock_guard lk(mu_);
        out_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  // The thread polls and reads `master_` until it is joined, so the descriptors may be closed only
  // after that.
  ~Pty() {
    stop_ = true;
    drain_.join();
    close(slave_);
    close(master_);
  }
  void SetSize(int cols, int rows) {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    // The kernel keeps one size for the pair, so setting it on the master is what a reader of the
    // slave gets.
    ioctl(master_, TIOCSWINSZ, &ws);
  }
  // Bytes written to the master arrive as input on the slave. A failed assertion here returns from
  // Type only; the calling test goes on.
  void Type(std::string_view bytes) { ASSERT_EQ(write(master_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  std::string Output() {
    std::lock_guard lk(mu_);
    return out_;
  }
  int Slave() const { return slave_; }
  // Whether the output shows `needle` within a few seconds.
  bool WaitOutput(std::string_view needle) {
    for (int i = 0; i < 300; i++) {
      if (Output().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  int master_ = -1, slave_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string out_;
  std::thread drain_;
};

// A message type of the tests' own; `n` tells which command it came from.
struct Ping {
  int n;
};

// Records what reaches it; "q" quits, "x" starts a command yielding a Ping.
class RecordingModel : public Model {
 public:
  Cmd Init() override { return init; }
  Cmd Update(const Msg& msg) override {
    // Held while `onPing` runs as well, so a callback must not call Seen or WaitFor: the mutex is
    // not recursive.
    std::lock_guard lk(mu);
    if (const auto* k = std::any_cast<KeyMsg>(&msg)) {
      // Recorded before the key is acted on, which is why "key:q" still shows up as the last entry
      // of a run it ends.
      seen.push_back("key:" + k->key);
      if (k->key == "q") return Quit();
      if (k->key == "x") return [] { return Msg(Ping{7}); };
    } else if (const auto* w = std::any_cast<WindowSizeMsg>(&msg)) {
      seen.push_back("size:" + std::to_string(w->width) + "x" + std::to_string(w->height));
    } else if (const auto* p = std::any_cast<Ping>(&msg)) {
      seen.push_back("ping:" + std::to_string(p->n));
      if (onPing) return onPing(p->n);
    }
    return {};
  }
  std::string View() override { return "hello"; }

  std::vector<std::string> Seen() {
    std::lock_guard lk(mu);
    return seen;
  }
  bool WaitFor(const std::string& entry) {
    // About 5 s in all, 500 tries 10 ms apart. The lock is dropped before each sleep so that
    // Update can add entries meanwhile.
    for (int i = 0; i < 500; i++) {
      {
        std::lock_guard lk(mu);
        if (std::find(seen.begin(), seen.end(), entry) != seen.end()) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Set `init` and `onPing` before Run starts; Init reads `init` without the lock.
  Cmd init;
  std::function<Cmd(int)> onPing;
  std::mutex mu;
  std::vector<std::string> seen;
};

TEST(Program, KeysArriveByNameAndTheTerminalIsRestored) {
  Pty pty;
  RecordingModel model;
  Program p(model, {.inFd = pty.Slave(), .outFd = pty.Slave()});
  // The future of std::async waits in its destructor for Run to return. Declared last, it is
  // destroyed first, while the program, model and terminal that Run uses still exist.
  auto done = std::async(std::launch::async, [&] { return p.Run(); });
  ASSERT_TRUE(model.WaitFor("size:80x24"));
  // As an xterm sends them in keypad mode; ctrl+c arrives as a key (raw
  // mode), a lone escape after the escape delay.
  pty.Type("a\x1bOA\x1bOB\x1b[5~\x1b[6~\t \x03");
  // The last byte of the burst, so once it is seen the keys before it have been recorded too.
  ASSERT_TRUE(model.WaitFor("key:ctrl+c"));
  pty.Type("\xc3\xa9");
  ASSERT_TRUE(model.WaitFor("key:\xc3\xa9"));
  pty.Type("\x1b");
  // Awaited before "q" is typed: an escape with a byte close behind it could be read as the start
  // of a sequence.
  ASSERT_TRUE(model.WaitFor("key:esc"));
  pty.Type("q");
  ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(done.get());
  const std::vector<std::string> want = {"size:80x24", "key:a",      "key:up",     "key:down",
                                         "key:pgup",   "key:pgdown", "key:tab",    "key: ",
                                         "key:ctrl+c", "key:\xc3\xa9", "key:esc",  "key:q"};
  EXPECT_EQ(model.Seen(), want);
  // Run has returned, but the drain thread may still be behind, so wait for the leaving sequence
  // before copying the output.
  ASSERT_TRUE(pty.WaitOutput("\x1b[?1049l"));
  const std::string out = pty.Output();
  const size_t enter = out.find("\x1b[?1049h"), leave = out.rfind("\x1b[?1049l");
  // Checked before the comparison because npos is the largest size_t and would pass for a position
  // after `enter`.
  ASSERT_NE(enter, std::string::npos) << "alternate screen not entered";
  ASSERT_NE(leave, std::string::npos) << "alternate screen not left";
  EXPECT_LT(enter, leave);
  EXPECT_NE(out.find("hello"), std::string::npos);
}

TEST(Program, CommandsBatchesAndTimersFeedMessagesBack) {
  Pty pty;
  RecordingModel model;
  model.init = Batch({[] { return Msg(Ping{1}); }, Cmd{}, [] { return Msg(Ping{2}); }});
  model.onPing = [](int n) -> Cmd {
    // Ping 1 starts a timer, its Ping 3 quits 20 ms later, and Ping 2 has to arrive within that
    // time to be recorded.
    if (n == 1) return Tick(std::chrono::milliseconds(20), [](rt::Time) { return Msg(Ping{3}); });
    if (n == 3) return Quit();
    return {};
  };
  Program p(model, {.inFd = pty.Slave(), .outFd = pty.Slave()});
  EXPECT_FALSE(p.Run());
  const auto seen = model.Seen();
  // Looked up one by one, so the test does not depend on the order in which the batch's commands
  // finish.
  for (const char* want : {"ping:1", "ping:2", "ping:3"}) {
    EXPECT_NE(std::find(seen.begin(), seen.end(), want), seen.end()) << want;
  }
}

TEST(Program, BatchLeavesOutEmptyCommands) {
  EXPECT_FALSE(Batch({}));
  EXPECT_FALSE(Batch({Cmd{}, Cmd{}}));
  // A single command comes back as it is, not wrapped.
  Cmd one = Batch({Cmd{}, [] { return Msg(Ping{5}); }});
  ASSERT_TRUE(one);
  // This any_cast throws on another type, so a command wrapped in a BatchMsg would fail here.
  EXPECT_EQ(std::any_cast<Ping>(one()).n, 5);
  Cmd two = Batch({[] { return Msg(Ping{1}); }, [] { return Msg(Ping{2}); }});
  EXPECT_EQ(std::any_cast<BatchMsg>(two()).cmds.size(), 2u);
}

TEST(Program, QuitEndsWhileATimerStillWaits) {
  Pty pty;
  RecordingModel model;
  // A timer far in the future must not hold the end up.
  model.init = Batch({Tick(std::chrono::hours(1), [](rt::Time) { return Msg(Ping{9}); }),
                      [] { return Msg(Ping{1}); }});
  model.onPing = [](int) { return Quit(); };
  Program p(model, {.inFd = pty.Slave(), .outFd = pty.Slave()});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(p.Run());
  // Generous for a slow machine, yet far below the hour the timer would take.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(Program, ResizeSendsTheNewSize) {
  Pty pty;
  RecordingModel model;
  Program p(model, {.inFd = pty.Slave(), .outFd = pty.Slave()});
  auto done = std::async(std::launch::async, [&] { return p.Run(); });
  ASSERT_TRUE(model.WaitFor("size:80x24"));
  pty.SetSize(100, 30);
  // The pseudo-terminal was opened with O_NOCTTY and is not the controlling terminal, so the
  // kernel does not signal this process on a resize. The new size is set first, ready to be read
  // when the signal arrives.
  kill(getpid(), SIGWINCH);
  EXPECT_TRUE(model.WaitFor("size:100x30"));
  p.Quit();
  EXPECT_FALSE(done.get());
}

TEST(Program, SignalsEndTheProgram) {
  const struct {
    int sig;
    std::string want;
  } cases[] = {{SIGINT, "program was interrupted"}, {SIGTERM, ""}};
  for (const auto& c : cases) {
    Pty pty;
    RecordingModel model;
    Program p(model, {.inFd = pty.Slave(), .outFd = pty.Slave(), .signals = &Hub()});
    auto done = std::async(std::launch::async, [&] { return p.Run(); });
    ASSERT_TRUE(model.WaitFor("size:80x24"));
    // With the signal blocked in every thread, its default action does not end the test process;
    // it stays pending for the hub.
    kill(getpid(), c.sig);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready) << c.sig;
    Error err = done.get();
    EXPECT_EQ(err ? err.Message() : "", c.want);
    EXPECT_EQ(err.Is(ErrInterrupted), c.sig == SIGINT);
    EXPECT_TRUE(pty.WaitOutput("\x1b[?1049l")) << "terminal not restored";
  }
}

TEST(Program, RefusesWhatIsNoUsableTerminal) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  RecordingModel model;
  // Both ends of a pipe are valid descriptors but no terminals.
  Program p(model, {.inFd = fds[0], .outFd = fds[1]});
  EXPECT_EQ(p.Run().Message(), "could not open terminal: input is not a terminal");
  close(fds[0]);
  close(fds[1]);

  Pty pty;
  // Has to follow the Pty, whose constructor sets TERM itself.
  setenv("TERM", "no-such-terminal", 1);
  Program unknown(model, {.inFd = pty.Slave(), .outFd = pty.Slave()});
  EXPECT_EQ(unknown.Run().Message(), "could not open terminal: unknown terminal type \"no-such-terminal\"");
  // Both programs share this model, so neither failure let even a size message through.
  EXPECT_TRUE(model.Seen().empty());
}

TEST(Terminal, DrawsStyledAndWideTextCutAtTheEdge) {
  Pty pty(20, 5);
  auto t = Terminal::Open(pty.Slave(), pty.Slave());
  ASSERT_TRUE(t.has_value()) << t.error().Message();
  Terminal& term = **t;
  term.Render(
      "\x1b[1;38;5;196mhi\x1b[0m \xe6\xbc\xa2\xe5\xad\x97x\n"   // bold red, then two wide characters
      "\x1b[38;2;0;0;255m0123456789012345678901234\x1b[0m\n"   // true colour, too long
      "\x1b[48;5;237mstripe\x1b[0m");
  // 3 cells for "hi ", 4 for the two wide characters and 1 for "x" make 8; 12 blanks fill the row
  // of 20.
  EXPECT_EQ(term.LineText(0), "hi \xe6\xbc\xa2\xe5\xad\x97x            ");
  EXPECT_EQ(term.LineText(1), "01234567890123456789");
  EXPECT_EQ(term.LineText(2).substr(0, 6), "stripe");
  const CellAttrs hi = term.CellAt(0, 0);
  EXPECT_TRUE(hi.bold);
  EXPECT_EQ(hi.fg, 196);
  // Column 2 is the space after the reset: no bold, and -1 for the default colour.
  const CellAttrs plain = term.CellAt(0, 2);
  EXPECT_FALSE(plain.bold);
  EXPECT_EQ(plain.fg, -1);
  // The colour cube starts at 16 and counts 36 per red, 6 per green and 1 per blue step, each 0 to
  // 5: 16 + 5 = 21.
  EXPECT_EQ(term.CellAt(1, 0).fg, 21);  // #0000ff in the palette
  EXPECT_EQ(term.CellAt(2, 0).bg, 237);

  // A shorter drawing clears what the longer one left.
  term.Render("one");
  EXPECT_EQ(term.LineText(0), "one                 ");
  EXPECT_EQ(term.LineText(1), std::string(20, ' '));
  EXPECT_EQ(term.LineText(2), std::string(20, ' '));
  term.Close();
  EXPECT_TRUE(pty.WaitOutput("\x1b[?1049l"));
}

TEST(Terminal, NamesKeys) {
  // Control codes count letters from 1, so 3 is c and 21 is u. By that rule 9 and 13 would be
  // ctrl+i and ctrl+m, but they carry the names of their own keys.
  const struct {
    char32_t c;
    std::string name;
  } cases[] = {{'q', "q"}, {'Q', "Q"}, {' ', " "}, {3, "ctrl+c"}, {21, "ctrl+u"}, {4, "ctrl+d"},
               {9, "tab"}, {27, "esc"}, {13, "enter"}, {127, "backspace"}, {0x2193, "\xe2\x86\x93"}};
  for (const auto& c : cases) EXPECT_EQ(KeyName(c.c), c.name) << static_cast<int>(c.c);
}

}  // namespace
}  // namespace pivra::tui
