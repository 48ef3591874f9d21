// Per-stream and per-pipeline records shared by sources, the scheduler, the
// controller and the checkpoint writer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

namespace pivra::domain {

// Scratch state of one stream, shared by every transform of its pipeline's
// chain. Each transform keeps its state under a key of its own (the address
// of a private static). Used only on the task that submits the stream.
class TransformPipelineState {
 public:
  // The value under `key`; on first use made by make() and stored.
  template <class T, class Make>
  T& GetOrCreate(const void* key, Make&& make) {
    auto it = values_.find(key);
    if (it == values_.end()) {
      std::shared_ptr<T> v = std::forward<Make>(make)();
      it = values_.emplace(key, std::move(v)).first;
    }
    return *static_cast<T*>(it->second.get());
  }
  size_t Len() const { return values_.size(); }

 private:
  std::unordered_map<const void*, std::shared_ptr<void>> values_;
};

inline std::unique_ptr<TransformPipelineState> NewTransformPipelineState() {
  return std::make_unique<TransformPipelineState>();
}

// What a source published, as plain numbers.
struct PipelinePublished {
  uint64_t Bytes = 0;
  uint64_t Events = 0;
  uint64_t Batches = 0;

  // Field-wise difference.
  PipelinePublished Sub(const PipelinePublished& o) const {
    return {Bytes - o.Bytes, Events - o.Events, Batches - o.Batches};
  }
  PipelinePublished& operator+=(const PipelinePublished& o) {
    Bytes += o.Bytes;
    Events += o.Events;
    Batches += o.Batches;
    return *this;
  }
  friend bool operator==(const PipelinePublished&, const PipelinePublished&) = default;
};

// The counters of one running pipeline: raised by the source's task, read
// and reset by the controller's loop.
struct ActivePipelinePublished {
  std::atomic<uint64_t> Bytes{0};
  std::atomic<uint64_t> Events{0};
  std::atomic<uint64_t> Batches{0};

  void Add(uint64_t bytes, uint64_t events) {
    Bytes.fetch_add(bytes, std::memory_order_relaxed);
    Events.fetch_add(events, std::memory_order_relaxed);
    Batches.fetch_add(1, std::memory_order_relaxed);
  }
  PipelinePublished Load() const {
    return {Bytes.load(std::memory_order_relaxed), Events.load(std::memory_order_relaxed),
            Batches.load(std::memory_order_relaxed)};
  }
  // Swaps each counter to 0 and returns what it held.
  PipelinePublished Reset() {
    return {Bytes.exchange(0, std::memory_order_relaxed), Events.exchange(0, std::memory_order_relaxed),
            Batches.exchange(0, std::memory_order_relaxed)};
  }
};

// Whose read position a checkpoint is.
struct CheckpointKey {
  std::string SourceType;        // "file", "journald", "postgres", ...
  std::string SourceName;        // the configured source name
  std::string SourceIdentifier;  // which stream: a file ID, a journal directory, ""

  friend bool operator==(const CheckpointKey&, const CheckpointKey&) = default;
};

// A read position. File and database sources set Offset, the journal source
// Cursor; Bookmark and Timestamp exist only in the stored form.
struct Position {
  int64_t Offset = 0;
  std::string Cursor;
  std::string Bookmark;
  int64_t Timestamp = 0;

  bool IsZero() const { return Offset == 0 && Cursor.empty() && Bookmark.empty() && Timestamp == 0; }
  friend bool operator==(const Position&, const Position&) = default;
};

}  // namespace pivra::domain

template <>
struct std::hash<pivra::domain::CheckpointKey> {
  size_t operator()(const pivra::domain::CheckpointKey& k) const noexcept {
    std::hash<std::string> h;
    size_t x = h(k.SourceType);
    x = x * 31 + h(k.SourceName);
    return x * 31 + h(k.SourceIdentifier);
  }
};
