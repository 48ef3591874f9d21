// The message loop of the terminal UI: a Program calls its model's Init
// once, then Update for every message and View after every update, draws
// the view on the terminal (terminal.h) and runs the commands Init and
// Update return, each on a thread of its own, feeding their results back as
// messages. Keys arrive as KeyMsg, named as the keys ("q", "esc", "tab",
// "ctrl+c", "up", "pgdown", " ", ...); window sizes as WindowSizeMsg, the
// first right at start.
//
//   MyModel m;
//   Program p(m, {.signals = hub});
//   Error err = p.Run();   // blocks until a quit; the terminal is restored
//
// Ends: a QuitMsg (the Quit command) ends Run with no error; with a signal
// hub, SIGTERM acts the same and SIGINT ends Run with ErrInterrupted. The
// terminal is restored on every way out of Run (and at exit()). Commands
// still running are then cancelled through CommandContext() and joined:
// nothing the program started outlives Run.
//
// Thread-safety: Run belongs to one thread, which alone calls the model.
// Send and Quit may be called from any thread. Commands run on their own
// threads and must touch only what they capture.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rt/context.h"
#include "tui/msg.h"
#include "x/error.h"

namespace pivra::rt {
class SignalHub;
}

namespace pivra::tui {

// A key, by name.
struct KeyMsg {
  std::string key;
};
// The terminal's size in cells.
struct WindowSizeMsg {
  int width = 0, height = 0;
};
// Ends the program.
struct QuitMsg {};
// Commands to run side by side (see Batch).
struct BatchMsg {
  std::vector<Cmd> cmds;
};

// The model of a program. The program owns no model: it calls the one it is
// given, on the thread of Run.
class Model {
 public:
  virtual ~Model() = default;
  virtual Cmd Init() = 0;
  virtual Cmd Update(const Msg& msg) = 0;
  virtual std::string View() = 0;
};

// "program was interrupted": a SIGINT ended the program.
extern const Error ErrInterrupted;

// The command that ends the program.
Cmd Quit();
// The commands without the empty ones, as one: none gives the empty
// command, one is returned unchanged, more yield a BatchMsg that the program
// runs side by side.
Cmd Batch(std::vector<Cmd> cmds);
// A command that waits d on CommandContext()'s clock and yields fn of the
// time it fired; nothing when the program ends first.
Cmd Tick(rt::Duration d, std::function<Msg(rt::Time)> fn);


struct ProgramOptions {
  // The terminal: its input and output descriptors.
  int inFd = 0;
  int outFd = 1;
  // When set, SIGINT and SIGTERM are taken from it while the program runs.
  rt::SignalHub* signals = nullptr;
};

class Program {
 public:
  Program(Model& model, ProgramOptions opts = {});
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Takes over the terminal and runs the loop until the program ends: no
  // error after a quit, ErrInterrupted after a SIGINT, the terminal's error
  // when it cannot be taken over.
  Error Run();

  // Hands a message to the loop.
  void Send(Msg msg);
  // Ends the loop as a QuitMsg would.
  void Quit();

 private:
  struct State;
  Model& model_;
  ProgramOptions opts_;
  std::unique_ptr<State> s_;
};

}  // namespace pivra::tui
