// Allocator settings for a process that moves batches of megabytes.
//
// Batches are built in arena chunks of up to 1 MiB, or read by a tailer
// into one array of up to the maximum batch size, and freed by another
// thread once delivered. With glibc's defaults the heap top of each arena is
// handed back to the kernel as soon as a batch or two are freed, and the
// next batch faults every page in again: at a few GB/s that costs most of
// the CPU. TuneAllocator keeps them on the heap and lets each arena keep
// up to 64 MiB (four batches of the default maximum size) of free top before
// it trims.
//
// Thread-safety: call once, at start-up, before the other threads start.
#pragma once

namespace pivra::rt {

void TuneAllocator();

}  // namespace pivra::rt
