// Import of the files an older form of the disk queue left in the queue's
// storage directory: one file per stored batch, named "<time>_<sequence>"
// (".gz" when gzip-compressed), holding one JSON object
// {"batches":[{"events":[{"Line":...}],"fields":{"kvps":[{"key","value"}]}}]}
// with keys matched regardless of case.
//
// Files are imported oldest first (by time, then sequence, as numbers), each
// deleted only after all of its batches are stored in the new queue. A file
// that cannot be read, decoded or deleted is logged and left where it is,
// and the import goes on with the next one.
//
// After each batch it stores, once the queue has it on disk, the import
// records in "import.progress" how far into the file it has got (by batch
// and event, for the file's text as its length and CRC-32 tell it), so a
// stop or a reload in the middle leaves the next start to read the file
// again from its start, skip what was stored and go on; a crash between a
// batch and its record stores that one batch again. A file whose text
// changed since is imported from its start.
//
// An older batch can be larger than the new file's whole data section. Its
// events are independent of each other, so it is stored as several batches
// the size of the queue's own; an event that no record could ever hold is
// left out with a warn line.
//
// A file is read as it decompresses, never whole: once to check it (nothing
// is stored from a file that does not decode), then to store its batches
// event by event. Whatever the file holds, the import keeps at most about
// two records' worth of events and fields at a time (the new file's data
// section each, a batch too large being cut as it is read, a line or fields
// beyond a record kept only as their length), plus the read buffers.
// Decompressed text beyond 1 GiB is refused.
//
// Thread-safety: MigrateOldDiskQueue runs on the queue's import thread; the
// rest are plain functions.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "domain/event.h"
#include "interfaces/interfaces.h"
#include "pivralog/logger.h"
#include "rt/context.h"
#include "x/error.h"

namespace pivra::diskqueue {

// The two numbers of an older file's name.
std::expected<std::pair<int64_t, uint32_t>, Error> parseFileName(std::string_view name);

// What the queue taking the import stores, in encoded bytes.
struct ImportLimits {
  int64_t maxRecord = 0;  // the largest record its file takes; 0: 1 GiB
  int64_t maxBatch = 0;   // the batches one larger than that is cut into
};

// Hands every batch of every older file in dir, oldest file first, to
// handler, cut to `limits`; batchDone follows the last piece of each older
// batch that had events, with the events left out of it. An error of the
// handler ends the export with "error from handler: %w"; a file that fails
// otherwise is logged and skipped; a stop ends it with "cancelled".
Error ExportData(const std::string& dir, const ImportLimits& limits,
                 const std::function<Error(domain::EventBatchPtr)>& handler,
                 const std::function<void(int64_t droppedCount, int64_t droppedBytes)>& batchDone = {},
                 std::stop_token stop = {});

// Publishes every older batch through producer, one at a time, waiting for
// each to be stored (its callback) before the next; logs the outcome. Once
// ctx ends, the batch handed over is still waited for until queueEnded
// (when set): the queue stores nothing after that.
void MigrateOldDiskQueue(const rt::Context& ctx, const std::string& dir, interfaces::Producer& producer,
                         const pivralog::Logger& logger, const ImportLimits& limits,
                         std::stop_token queueEnded = {});

}  // namespace pivra::diskqueue
