// Ends the command sources' process groups when the agent ends, however it
// ends: a stop, a crash or SIGKILL.
//
// A parent-death signal in each child (see process.h) reaches only that
// child, and whatever it forked stays. So a small process of ours, the
// reaper, holds one end of a pipe (a pair of packet sockets) whose other
// end only the agent holds (close-on-exec). When the agent ends, the kernel
// closes that end: the reaper reads the end of the stream, kills every
// process group it was told of, and ends itself.
//
// The reaper is this program started again (/proc/self/exe) with the
// command line "pivra-reaper" alone and its end of the pipe on descriptor 3:
// it holds none of the agent's memory, and a pattern that matches the
// agent's command line misses it. A constructor that runs before anything
// else of the program recognises that start and runs the reaper instead;
// every program that starts children through process.h has it. Its
// standard descriptors read and write /dev/null (it never holds its
// caller's pipe), it leads a process group of its own (a signal to the
// agent's group, a terminal's ^C say, does not end it first) and blocks
// every signal it can. It is the agent's child, so the agent can kill one
// that does not read and reap one that ended; a reaper stopped when the
// agent dies is continued by the kernel (its group is orphaned then, with
// a stopped member) and does its work.
//
// Every child tells the reaper its process id (its group's number) after it
// has made its group and before it runs the program, so no process of a
// group can exist that the reaper does not know of; the agent tells the
// number again, negated, once it has killed the group and reaped its leader.
// A group number the reaper kills at the agent's end is therefore one whose
// leader the agent never reaped (its zombie keeps the number reserved until
// the agent is gone) or one just reaped as the agent died: process ids are
// handed out in increasing order, so the number is not taken again in that
// moment.
//
// Telling never waits for the reaper: a reaper that is stopped or slow
// leaves its pipe full, and what does not fit waits in the agent's memory,
// in order, until it reads again (a child then does not tell it itself:
// the agent tells it once the child has started). A start and the end of
// the same group that both wait cancel out. The reaper answers each read
// with the count of records it has read so far, so the agent knows how
// long the oldest record has waited unread, in the pipe or in its memory.
// One that has waited a second (from the reaper's first answer, which it
// gives once it runs: a new one has 10 seconds to start, and would only
// start again if replaced sooner), or that memory reaching its bound, has
// the reaper killed (SIGKILL ends a stopped one too) and replaced, told of
// every group that lives, those whose records waited included: an agent
// killed with SIGKILL leaves no group that lived longer than that second
// (ten, for a reaper stopped before it ran), however its reaper was stopped. The agent watches its end of the pipe: a
// reaper that ended is replaced at once and told of the groups that live.
// Each kind of replacement is logged at warn at most every 10 seconds with
// their count; a reaper that could not be started is tried again every
// second, the failures logged at error in the same way, and an info line
// says when one runs again. What was not logged yet is logged when the
// keeper ends.
//
// Thread-safety: every function and method may be called from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "pivralog/logger.h"
#include "rt/clock.h"
#include "x/unique_fd.h"

namespace pivra::cmds {

// The reaper's command line, whole.
inline constexpr const char* kReaperName = "pivra-reaper";
// The task of the thread that keeps a reaper running.
inline constexpr const char* kKeeperTask = "commands' reaper keeper";

// What one child gets to tell the reaper of its group at once: a
// descriptor of the pipe (close-on-exec; the caller closes it once the
// child has started), none when the child must not tell it itself (records
// wait, or no reaper could be started); and which reaper it was for.
struct ReaperTicket {
  x::UniqueFd fd;
  uint64_t generation = 0;
};

// Keeps one reaper running for the groups it is told of, replacing it as
// above. The process has one (the functions below); tests make their own.
class ReaperKeeper {
 public:
  // Timers come from `clock`, which must outlive the keeper; lines go to
  // `logger`, or to the process logger of the moment without one. The
  // reaper is `program` started again, this program by default.
  explicit ReaperKeeper(rt::Clock& clock, std::optional<pivralog::Logger> logger = std::nullopt,
                        std::string program = "/proc/self/exe");
  // Ends the reaper (End).
  ~ReaperKeeper();
  ReaperKeeper(const ReaperKeeper&) = delete;
  ReaperKeeper& operator=(const ReaperKeeper&) = delete;

  // The ticket for the next child, starting the reaper on first use.
  ReaperTicket Pipe();
  // The group `pgid` lives (`told`: its leader has told the reaper of
  // `ticket` itself) or is over.
  void GroupStarted(pid_t pgid, const ReaperTicket& ticket, bool told);
  void GroupEnded(pid_t pgid);
  // Ends the reaper: it kills the groups still known to it (none after a
  // clean stop) and ends; one that is stopped is killed when no group
  // lives. Nothing is started again afterwards.
  void End();
  // The reaper's process id; -1 when none runs.
  pid_t Pid() const;
  // The reaper has said it runs (it reads).
  bool Runs() const;

  struct state;

 private:
  std::unique_ptr<state> s_;
};

// The process's keeper, on the wall clock and the process logger.
ReaperTicket ReaperPipe();
void GroupStarted(pid_t pgid, const ReaperTicket& ticket, bool told);
void GroupEnded(pid_t pgid);
void EndReaper();
// For tests: the process's reaper; -1 when none runs.
pid_t ReaperPid();

}  // namespace pivra::cmds
