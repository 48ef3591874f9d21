/*
 * Counts bytes in one atomic; swapping it for 0 puts each addition into exactly one reading.
 */
#include "metrics/ingest.h"

#include <atomic>

namespace pivra::metrics {

namespace {
std::atomic<uint64_t> ingestBytes{0};
}

void AddIngestCounter(uint64_t bytes) { ingestBytes.fetch_add(bytes, std::memory_order_relaxed); }

uint64_t GetAndResetIngestCounter() { return ingestBytes.exchange(0, std::memory_order_relaxed); }

}  // namespace pivra::metrics
