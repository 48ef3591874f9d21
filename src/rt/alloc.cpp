#include "rt/alloc.h"

#include <malloc.h>

#include <chrono>

namespace pivra::rt {

void TuneAllocator() {
  // Fixed values also turn off glibc's own adjustment of both thresholds,
  // which would otherwise raise the mapping threshold to the largest block
  // ever freed and keep every later one of that size in the arenas.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_ARENA_MAX, 2);
}

void TrimAllocator(const Context& ctx) {
  while (!SleepFor(ctx, std::chrono::minutes(1))) malloc_trim(0);
}

}  // namespace pivra::rt
