// Allocator settings for a process that moves batches of megabytes.
//
// Batches are built in arena chunks of up to 1 MiB, or read by a tailer
// into one array of up to the maximum batch size (those arrays have a cache
// of their own, see filesource/chunk_cache.h), and freed by another thread
// once delivered. With glibc's defaults the heap top of each arena is handed
// back to the kernel as soon as a batch or two are freed, and the next batch
// faults every page in again: at a few GB/s that costs most of the CPU.
// TuneAllocator lets each arena keep up to 64 MiB of free top before it
// trims, and maps blocks of 4 MiB and more on their own, so that they go
// back to the kernel when freed instead of staying in whichever arena had
// them last.
//
// It also holds the process to two arenas, the main one and one more. By
// default glibc gives nearly every thread that allocates an arena of its
// own (up to eight per core), and each keeps its own high-water mark of
// freed memory: over hours of reloads, rotations and refused deliveries,
// the agent's fifty-odd threads reached one peak after another and the
// resident size kept growing, while the memory in use stayed flat. With
// two, freed memory is what the next batch is built in.
//
// Even so, the free top an arena may keep (the 64 MiB above) lets the
// resident size follow the highest peak of the process's life: a burst
// after a refused delivery leaves its pages in place until a later one
// reuses them. TrimAllocator hands every free page back once a minute, so
// what stays resident is what the last minute needed.
//
// Thread-safety: call TuneAllocator once, at start-up, before the other
// threads start. TrimAllocator runs as a task of its own.
#pragma once

#include "rt/context.h"

namespace pivra::rt {

void TuneAllocator();

// Hands the allocator's free pages back to the kernel once a minute; returns
// when ctx ends.
void TrimAllocator(const Context& ctx);

}  // namespace pivra::rt
