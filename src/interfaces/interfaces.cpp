#include "interfaces/interfaces.h"

#include "rt/oneshot.h"

namespace pivra::interfaces {

Error ActorLogSource::Run(const rt::Context& ctx, LogSourceNotifier& notifier) {
  rt::OneShot<Error> result;
  Start(ctx, notifier, [result](Error err) { result.Set(std::move(err)); });
  // Not ctx: an actor reports its end even after a cancellation, and the
  // notifier must outlive it.
  return *result.Get(rt::Context::Background());
}

}  // namespace pivra::interfaces
