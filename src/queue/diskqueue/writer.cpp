/*
 * Packs pending gatherings into storage records and returns the finished ones, oldest first. Add
 * queues at the back; Write moves done forward from the front of pending_, forming one run per
 * outer turn, while the inner loop retries that run until it is stored, dropped, or halted by a
 * full file or an error. A final Commit covers the records, and only after it do gatherings leave
 * pending_.
 */
#include "queue/diskqueue/writer.h"

#include <span>
#include <utility>

namespace pivra::diskqueue {

writer::writer(Storage& storage, int64_t maxBatchSize, bool overwrite, Hooks hooks, pivralog::Logger logger)
    : storage_(storage),
      maxBatchSize_(maxBatchSize),
      overwrite_(overwrite),
      hooks_(std::move(hooks)),
      log_(std::move(logger)) {}

void writer::Add(gathering g) {
  pendingSize_ += g.originalSize;
  pending_.push_back(std::move(g));
}

std::expected<std::vector<gathering>, Error> writer::Write(bool& full) {
  size_t done = 0;  // pending_[0, done) are stored or dropped
  bool stopped = false;
  while (done < pending_.size() && !stopped) {
    size_t end = done + 1;
    int64_t sum = pending_[done].originalSize;
    // The first gathering is taken whatever its size; others join while the sum stays within the
    // limit. With a limit of 100 and sizes 60, 30 and 20, the run is the first two (90), since 110
    // is too much.
    while (end < pending_.size() && sum + pending_[end].originalSize <= maxBatchSize_) {
      sum += pending_[end].originalSize;
      end++;
    }
    for (;;) {
      std::span<const uint8_t> record = pending_[done].buf;
      // A lone gathering is written straight from its own buffer, without a copy.
      if (end - done > 1) {
        concat_.clear();
        for (size_t i = done; i < end; i++) concat_.insert(concat_.end(), pending_[i].buf.begin(), pending_[i].buf.end());
        record = concat_;
        log_.Trace()
            .Uint("len(selected)", end - done)
            .Uint("len(buf)", concat_.size())
            .Msg("Selected batches for writing concatenated.");
      }
      auto counter = storage_.WriteData(record);
      if (counter) {
        if (!record.empty()) log_.Debug().Uint("bytes", record.size()).Uint("counter", *counter).Msg("Stored bytes to disk");
        done = end;
        break;
      }
      const Error err = counter.error();
      if (err == ErrFull && overwrite_) {
        const Discarded d = storage_.DiscardOldest();
        // Nothing was freed and no record is left to discard, so another retry would meet the same
        // full file.
        if (d.dataLength == 0 && storage_.Count() == 0) {
          return std::unexpected(WrapWithMessage(err, fmt::format("could not commit data to disk: {}", err)));
        }
        if (d.dataLength != 0) {
          log_.Info()
              .Uint("discardedBytes", d.dataLength)
              .Uint("counter", d.counter)
              .Msg("Disk queue is full and configured to delete oldest data. Discarding batch to make room for "
                   "incoming data.");
          if (hooks_.discardedOldest) hooks_.discardedOldest(d.counter, d.dataLength);
          if (hooks_.dropped) hooks_.dropped(d.dataLength);
        }
        // The room counts only once the discard is on disk.
        if (Error cerr = storage_.Commit()) {
          return std::unexpected(WrapWithMessage(cerr, fmt::format("could not discard oldest data: {}", cerr)));
        }
        continue;
      }
      if (err == ErrFull) {
        log_.Warn().Msg("Disk queue is full and configured to pause.");
        stopped = true;
        break;
      }
      if (err == ErrLargeWrite) {
        if (end - done > 1) {
          // Only the first gathering of the run is split off; once it is dealt with, the outer
          // loop groups the rest anew.
          end = done + 1;  // one record per gathering
          continue;
        }
        log_.Error()
            .Uint("bytes", record.size())
            .Msg("Batch is larger than the disk queue's data section and was dropped.");
        if (hooks_.dropped) hooks_.dropped(static_cast<int64_t>(record.size()));
        // A dropped gathering counts as done, so it is returned with the stored ones and cannot
        // block those behind it.
        done = end;
        break;
      }
      return std::unexpected(WrapWithMessage(err, fmt::format("could not commit data to disk: {}", err)));
    }
  }

  std::vector<gathering> stored;
  if (done > 0) {
    if (Error err = storage_.Commit()) {
      return std::unexpected(WrapWithMessage(err, fmt::format("could not sync data to disk: {}", err)));
    }
    stored.reserve(done);
    for (size_t i = 0; i < done; i++) {
      pendingSize_ -= pending_.front().originalSize;
      stored.push_back(std::move(pending_.front()));
      pending_.pop_front();
    }
  }
  // Set only on this path; error returns leave the caller's value as it was.
  full = !pending_.empty();
  // A concatenation far above the usual size is not kept for the next pass.
  if (concat_.capacity() > static_cast<size_t>(2 * maxBatchSize_)) std::vector<uint8_t>().swap(concat_);
  return stored;
}

}  // namespace pivra::diskqueue
