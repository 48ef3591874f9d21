// The dashboard's message-loop vocabulary, shared by the toolkit, the screen
// and the fetches.
//
// What the other parts may rely on: a message is any value (`Msg`, empty when
// a command has nothing to say) and a command is a function without
// arguments that the loop runs on a task of its own and whose result is fed
// back as a message. An empty `Cmd` means "no command".
#pragma once

#include <any>
#include <functional>

#include "rt/context.h"

namespace pivra::tui {

using Msg = std::any;
using Cmd = std::function<Msg()>;

// The context of the command running on this thread: cancelled when its
// program ends. Background outside a program's commands.
const rt::Context& CommandContext();
// Sets CommandContext() for the calling thread while it lives (for running
// commands outside a program, as tests do).
class CommandContextScope {
 public:
  explicit CommandContextScope(const rt::Context& ctx);
  ~CommandContextScope();
  CommandContextScope(const CommandContextScope&) = delete;
  CommandContextScope& operator=(const CommandContextScope&) = delete;

 private:
  const rt::Context* previous_;
};

}  // namespace pivra::tui
