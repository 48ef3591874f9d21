#include "rt/alloc.h"

#include <malloc.h>

namespace pivra::rt {

void TuneAllocator() {
  // Fixed values also turn off glibc's own adjustment of both thresholds.
  // 32 MiB is the largest threshold glibc takes: a tailer reads each batch
  // into one array of up to the maximum batch size (16 MiB by default), and
  // below the threshold that array is reused from the heap instead of being
  // mapped and faulted in afresh for every batch.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

}  // namespace pivra::rt
