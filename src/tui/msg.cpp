/*
 * Keeps one context pointer per thread; nested scopes each restore the pointer they found, and a
 * thread without a scope reads a shared background context.
 */
#include "tui/msg.h"

namespace pivra::tui {

namespace {

thread_local const rt::Context* tCommandContext = nullptr;

}  // namespace

const rt::Context& CommandContext() {
  static const rt::Context background;
  return tCommandContext != nullptr ? *tCommandContext : background;
}

CommandContextScope::CommandContextScope(const rt::Context& ctx) : previous_(tCommandContext) {
  tCommandContext = &ctx;
}
CommandContextScope::~CommandContextScope() { tCommandContext = previous_; }

}  // namespace pivra::tui
