// The tailer actor behind FileSource: one per tailed file, living on a strand
// of a shared executor. Every input (requests, size and path updates, Close,
// timer fires, the end of the context, acknowledgements) is posted to the
// strand, whose work alone touches the tailer's state; no thread is pinned
// while the tailer waits. Its open file takes a slot of the tailers' share
// of descriptors (descriptors.h): it waits in line for one, and while
// others wait it closes its file once it has read it (or had its turn) and
// opens it again at its position once asked to read on. It is made of
// four pieces it joins: its place in that line, a DescriptorTurn; the
// file's handle, its not being found, its first bytes and where a run
// begins in it, a FileLife (file_life.h); the reader over that handle, the
// bytes it carries over and the size of its chunks, a ChunkReader
// (chunk_reader.h); and the rules that split each chunk into events, and
// what they hold back between chunks, a Splitter (splitter.h).
//
// Thread-safety: the FileSource methods may be called from any thread; they
// and the acknowledgement callbacks only record and post, never wait.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sources/files/filesource/filesource.h"

namespace pivra::filesource {

// A tailer of `path` (content identity `id`) whose reported size is `size`;
// `copy`: the file is a copy that took the identity over.
std::shared_ptr<FileSource> newTailer(const Config& config, std::string id, std::string path, int64_t size,
                                      sourceutil::FileOpener opener, bool copy);

// The process-wide count of files held open by tailers (for log lines).
int32_t addOpenFiles(int32_t delta);

}  // namespace pivra::filesource
