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
// Every child writes its process id (its group's number) into the pipe
// after it has made its group and before it runs the program, so no
// process of a group can exist that the reaper does not know of. The agent
// writes the number again, negated, once it has killed the group and reaped
// its leader. A group number the reaper kills at the agent's end is
// therefore one whose leader the agent never reaped (its zombie keeps the
// number reserved until the agent is gone) or one just reaped as the agent
// died: process ids are handed out in increasing order, so the number is
// not taken again in that moment.
//
// The reaper is no child of the agent (it is started through a second
// fork, so nothing has to reap it and the agent's own children are only
// its commands), leads a process group of its own (a signal to the agent's
// group, a terminal's ^C say, does not end it first), blocks every signal
// it can and holds no descriptor but its pipe. A reaper that died is
// replaced at the next start of a child and told of the groups that live.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <sys/types.h>

#include "x/unique_fd.h"

namespace pivra::cmds {

// Starts the reaper unless it runs. The agent calls it first thing, before
// any thread: the reaper is a copy of the process at the moment it is
// started (it never executes another program), and a copy made later would
// keep the pages that the agent changes from then on.
void StartReaper();

// A descriptor of the pipe's writing end for one child to write its group
// into (close-on-exec; the caller closes it once the child has started),
// starting or replacing the reaper as needed; none when it cannot be
// started (the children then have only their parent-death signal).
x::UniqueFd ReaperPipe();

// The group `pgid` lives (its leader has told the reaper) or is over.
void GroupStarted(pid_t pgid);
void GroupEnded(pid_t pgid);

}  // namespace pivra::cmds
