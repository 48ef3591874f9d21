// The process-wide ingest byte counter: the bytes delivered to the ingest
// service since telemetry last read it.
//
// Thread-safety: any thread; each call is one atomic operation.
#pragma once

#include <cstdint>

namespace pivra::metrics {

void AddIngestCounter(uint64_t bytes);
// The bytes counted since the last call; the counter restarts at 0.
uint64_t GetAndResetIngestCounter();

}  // namespace pivra::metrics
