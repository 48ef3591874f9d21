// Standard output of the commands that print (version, help, the tables of
// `config`, ...): each text is written and flushed at once, and the first
// write that fails is kept, so that the command ends with exit code 1 and
// the reason ("could not write output: no space left on device") instead
// of exit code 0 with its output lost.
//
// Thread-safety: Print may be called from any thread; OutputError once the
// command is over.
#pragma once

#include <string_view>

#include "x/error.h"

namespace pivra::agent {

// Writes `text` to standard output and flushes it.
void Print(std::string_view text);

// "could not write output: ..." of the first write that failed, or of the
// final flush of standard output; none when all went out.
Error OutputError();

}  // namespace pivra::agent
