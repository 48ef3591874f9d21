/*
 * Runs the dashboard's message loop: one thread owns the model and the terminal, and everything
 * else reaches it as messages. Commands run on worker threads of their own and post their results
 * to a locked inbox; a byte in a non-blocking pipe wakes the loop out of poll, which also watches
 * the terminal's input. Each round takes the whole inbox, feeds the model, redraws if it was
 * updated and joins finished workers. Run's exit cancels the shared context and nothing here
 * renews it, so one Program serves one Run.
 */
#include "tui/program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <cstring>
#include <thread>
#include <tuple>

#include "rt/signals.h"
#include "tui/terminal.h"

namespace pivra::tui {

const Error ErrInterrupted = Error::New("program was interrupted");

namespace {

// A SIGINT from the signal hub.
struct InterruptMsg {};

// The wake-up pipe of the running program, written by the SIGWINCH handler.
std::atomic<int> gWakeFd{-1};
std::atomic<bool> gWinch{false};
// A lock inside these atomics could deadlock if the signal struck its holder.
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "used from a signal handler");

// The flag is set before the byte is written, so a loop woken by the byte finds it; errno is
// restored for the code the signal interrupted.
void OnWinch(int) {
  const int saved = errno;
  gWinch = true;
  const int fd = gWakeFd.load();
  if (fd >= 0) {
    const char b = 'w';
    [[maybe_unused]] auto n = write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace


Cmd Quit() {
  return [] { return Msg(QuitMsg{}); };
}

Cmd Batch(std::vector<Cmd> cmds) {
  std::erase_if(cmds, [](const Cmd& c) { return !c; });
  if (cmds.empty()) return {};
  if (cmds.size() == 1) return std::move(cmds.front());
  return [cmds = std::move(cmds)] { return Msg(BatchMsg{cmds}); };
}

Cmd Tick(rt::Duration d, std::function<Msg(rt::Time)> fn) {
  return [d, fn = std::move(fn)]() -> Msg {
    // Read inside the command, since the context belongs to the thread that runs it. If SleepFor
    // reports an error, the message is empty and Start posts nothing.
    const rt::Context& ctx = CommandContext();
    if (rt::SleepFor(ctx, d)) return {};
    return fn(ctx.GetClock().Now());
  };
}

struct Program::State {
  std::mutex mu;
  std::deque<Msg> inbox;  // guarded by mu
  int wakeRead = -1, wakeWrite = -1;

  rt::Context ctx;
  rt::CancelFunc cancel;

  // Commands running or finished and not yet joined.
  struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  // A list, because each running thread holds a reference to its Worker, which must not move as
  // others are added or erased.
  std::list<Worker> workers;  // loop thread only

  void Wake() {
    const char b = 'm';
    // A full pipe drops the byte, but it is readable already, so the loop wakes anyway.
    [[maybe_unused]] auto n = write(wakeWrite, &b, 1);
  }
  void Post(Msg msg) {
    {
      std::lock_guard lk(mu);
      inbox.push_back(std::move(msg));
    }
    // Comes after the push, so a loop that drains this byte finds the message in the inbox.
    Wake();
  }
  void Start(Cmd cmd) {
    if (!cmd) return;
    Worker& w = workers.emplace_back();
    w.thread = std::thread([this, &w, cmd = std::move(cmd)] {
      // Resizes are the loop's: a command's blocking calls are never
      // interrupted by one.
      sigset_t winch;
      sigemptyset(&winch);
      sigaddset(&winch, SIGWINCH);
      pthread_sigmask(SIG_BLOCK, &winch, nullptr);
      CommandContextScope scope(ctx);
      Msg msg;
      // An exception leaving a thread's function would end the process.
      try {
        msg = cmd();
      } catch (...) {
        // A failing command says nothing.
      }
      if (msg.has_value()) Post(std::move(msg));
      // This is the last use of `w`; the wake lets the loop reap this worker even when it posted
      // nothing.
      w.done = true;
      Wake();
    });
  }
  void Reap() {
    for (auto it = workers.begin(); it != workers.end();) {
      if (it->done) {
        it->thread.join();
        it = workers.erase(it);
      } else {
        ++it;
      }
    }
  }
  void JoinAll() {
    // Cancelled before joining, or a command waiting on the context could hold up the join.
    cancel();
    for (auto& w : workers) w.thread.join();
    workers.clear();
  }
};

Program::Program(Model& model, ProgramOptions opts) : model_(model), opts_(opts), s_(std::make_unique<State>()) {
  int fds[2];
  // Non-blocking, so the drain loop in Run ends at an empty pipe and the signal handler never
  // stalls on a full one.
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    s_->wakeRead = fds[0];
    s_->wakeWrite = fds[1];
  }
  std::tie(s_->ctx, s_->cancel) = rt::WithCancel(rt::Context::Background());
}

Program::~Program() {
  s_->JoinAll();
  if (s_->wakeRead >= 0) close(s_->wakeRead);
  if (s_->wakeWrite >= 0) close(s_->wakeWrite);
}

void Program::Send(Msg msg) { s_->Post(std::move(msg)); }
void Program::Quit() { Send(QuitMsg{}); }

Error Program::Run() {
  if (s_->wakeRead < 0) return Error::New("could not open terminal: no wake-up pipe");
  // The stop signals are ours while the program runs.
  std::optional<rt::SignalSubscription> sub;
  std::thread signalWaiter;
  if (opts_.signals != nullptr) {
    sub.emplace(opts_.signals->Subscribe({SIGINT, SIGTERM}));
    signalWaiter = std::thread([this, &sub] {
      while (auto sig = sub->Wait(s_->ctx)) {
        if (*sig == SIGINT) Send(InterruptMsg{});
        else Send(QuitMsg{});
      }
    });
  }
  struct SignalWaiterJoin {
    State& s;
    std::thread& t;
    ~SignalWaiterJoin() {
      // Runs before `sub` is destroyed, as it was declared later, so the waiter never outlives its
      // subscription.
      s.cancel();
      if (t.joinable()) t.join();
    }
  } signalJoin{*s_, signalWaiter};

  // Our own SIGWINCH handler, installed before the terminal opens so
  // ncurses leaves it alone; it only wakes the loop.
  struct sigaction sa {}, previous {};
  sa.sa_handler = OnWinch;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  gWinch = false;
  gWakeFd = s_->wakeWrite;
  sigaction(SIGWINCH, &sa, &previous);
  struct WinchRestore {
    struct sigaction previous;
    ~WinchRestore() {
      sigaction(SIGWINCH, &previous, nullptr);
      gWakeFd = -1;
    }
  } winchRestore{previous};

  auto term = Terminal::Open(opts_.inFd, opts_.outFd);
  if (!term) return term.error();
  // On every way out the terminal is restored first, then the commands still
  // running are cancelled and joined: nothing of the program outlives Run.
  struct Finish {
    State& s;
    Terminal& t;
    ~Finish() {
      t.Close();
      s.JoinAll();
    }
  } finish{*s_, **term};

  Error result;
  try {
    s_->Start(model_.Init());
    s_->Post(WindowSizeMsg{(*term)->Width(), (*term)->Height()});
    (*term)->Render(model_.View());
    bool done = false;
    while (!done) {
      std::deque<Msg> msgs;
      {
        std::lock_guard lk(s_->mu);
        msgs.swap(s_->inbox);
      }
      bool changed = false;
      for (auto& msg : msgs) {
        if (msg.type() == typeid(QuitMsg)) {
          done = true;
          break;
        }
        if (msg.type() == typeid(InterruptMsg)) {
          result = ErrInterrupted;
          done = true;
          break;
        }
        if (auto* batch = std::any_cast<BatchMsg>(&msg)) {
          for (auto& c : batch->cmds) s_->Start(std::move(c));
          continue;
        }
        s_->Start(model_.Update(msg));
        changed = true;
        // View after every update: it may size what the next update reads.
        if (&msg != &msgs.back()) model_.View();
      }
      if (done) break;
      if (changed) (*term)->Render(model_.View());
      s_->Reap();

      pollfd fds[2] = {{(*term)->InputFd(), POLLIN, 0}, {s_->wakeRead, POLLIN, 0}};
      {
        std::lock_guard lk(s_->mu);
        if (!s_->inbox.empty()) continue;
      }
      if (poll(fds, 2, -1) < 0) {
        // SA_RESTART does not cover poll, so a resize can end up here; its pipe byte makes the
        // next poll return at once.
        if (errno == EINTR) continue;
        return Errorf("could not read the terminal: {}", std::strerror(errno));
      }
      if ((fds[1].revents & POLLIN) != 0) {
        char buf[256];
        while (read(s_->wakeRead, buf, sizeof buf) > 0) {
        }
      }
      // Checked after the drain: a resize arriving later leaves a new byte, so it is not lost.
      if (gWinch.exchange(false)) {
        const TermEvent ev = (*term)->Resize();
        s_->Post(WindowSizeMsg{ev.width, ev.height});
      }
      if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        // Input still buffered at a hang-up is read first; only a hang-up or error without data
        // ends the program.
        if ((fds[0].revents & POLLIN) == 0) return Error::New("could not read the terminal: input closed");
        for (const auto& ev : (*term)->ReadInput()) {
          if (ev.key.empty()) {
            s_->Post(WindowSizeMsg{ev.width, ev.height});
          } else {
            s_->Post(KeyMsg{ev.key});
          }
        }
      }
    }
  } catch (const std::exception& e) {
    return Errorf("program failed: {}", e.what());
  }
  return result;
}

}  // namespace pivra::tui
