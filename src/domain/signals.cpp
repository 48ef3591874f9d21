/*
 * Defines the two end signals and a test that accepts either one, wrapped or bare.
 */
#include "domain/signals.h"

namespace pivra::domain {

const Error signalSourceCompleted = Error::New("signal: source is completed");
const Error signalWrongHandle = Error::New("signal: wrong handle");

bool IsSignal(const Error& err) { return err.Is(signalSourceCompleted) || err.Is(signalWrongHandle); }

}  // namespace pivra::domain
