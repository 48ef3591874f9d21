// Reading one mapping: its key table and the state of the record reader that
// consumes it key by key.
//
// mapFromMapSlice turns a mapping's items into a table from key text to
// value: an item whose key is not text is skipped silently; a text key met
// again gives "duplicate field" at the mapping's path extended by the key
// (the first value stays), in the order of the repeated items.
//
// UnmarshalMapState lives for one reading of one mapping (a union and its
// variant share it). Unmarshal applies key unmarshallers in the record's
// declared order; Finalize reports every key nobody consumed as "invalid
// field", in document order, and hands back all problems. The table refers
// into the mapping's items, which must outlive the state.
//
// Thread-safety: one state per reading; not shared.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/config/keys.h"
#include "domain/config/path.h"
#include "domain/config/problem.h"
#include "domain/config/yaml/value.h"

namespace pivra::config {

class KeyTable {
 public:
  struct Entry {
    std::string_view key;
    const YAMLValue* value;
    uint32_t position;  // the item's place in the mapping
    bool seen;
  };

  // The entry of `key`, or nullptr when the mapping has no such text key.
  Entry* Find(std::string_view key);
  const Entry* Find(std::string_view key) const;
  // The entries not marked as seen, in document order.
  std::vector<const Entry*> Unread() const;
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }

 private:
  friend std::pair<KeyTable, Problems> mapFromMapSlice(const std::vector<MappingItem>&, const Path&);
  std::vector<Entry> entries_;  // sorted by key, so look-ups stay logarithmic for large mappings
};

std::pair<KeyTable, Problems> mapFromMapSlice(const std::vector<MappingItem>& items, const Path& path);

class UnmarshalMapState {
 public:
  UnmarshalMapState(KeyTable values, Path path, Problems problems)
      : values_(std::move(values)), path_(std::move(path)), problems_(std::move(problems)) {}

  // Applies the key unmarshallers in order: looks each key up (absent keys
  // read as null), calls it with the path extended by the key, appends its
  // problems and marks the key as read.
  template <class... Keys>
  void Unmarshal(Keys&&... keys) {
    (Apply(keys), ...);
  }
  void Apply(KeyUnmarshaller& key);

  // Appends "invalid field" for every key never read, in document order, and
  // returns all problems. Called once, at the end of a reading.
  Problems Finalize();

  const Path& path() const { return path_; }

 private:
  KeyTable values_;
  Path path_;
  Problems problems_;
};

UnmarshalMapState UnmarshalMap(const std::vector<MappingItem>& items, const Path& path);

}  // namespace pivra::config
