/*
 * Turns a mapping's items into a key-sorted table and tracks which keys a record reader consumes.
 * UnmarshalMap builds the table, Apply marks the entries it finds, and Finalize reports the rest.
 * Because sorting loses the document order, each entry keeps its item's position and reports are
 * sorted by it.
 */
#include "domain/config/map_state.h"

#include <algorithm>

namespace pivra::config {

namespace {
const YAMLValue kAbsent{};

// std::sort is not stable, so the position breaks ties and puts the first occurrence in front.
bool ByKeyThenPosition(const KeyTable::Entry& a, const KeyTable::Entry& b) {
  int c = a.key.compare(b.key);
  return c != 0 ? c < 0 : a.position < b.position;
}
bool ByPosition(const KeyTable::Entry* a, const KeyTable::Entry* b) { return a->position < b->position; }

template <class Entries>
auto* FindIn(Entries& entries, std::string_view key) {
  auto it = std::lower_bound(entries.begin(), entries.end(), key,
                             [](const KeyTable::Entry& e, std::string_view k) { return e.key < k; });
  // lower_bound may stop at a larger key: looking up "b" among "a" and "c" lands on "c".
  return it != entries.end() && it->key == key ? &*it : nullptr;
}

}  // namespace

KeyTable::Entry* KeyTable::Find(std::string_view key) { return FindIn(entries_, key); }
const KeyTable::Entry* KeyTable::Find(std::string_view key) const { return FindIn(entries_, key); }

std::vector<const KeyTable::Entry*> KeyTable::Unread() const {
  std::vector<const Entry*> out;
  for (const Entry& e : entries_) {
    if (!e.seen) out.push_back(&e);
  }
  std::sort(out.begin(), out.end(), ByPosition);
  return out;
}

std::pair<KeyTable, Problems> mapFromMapSlice(const std::vector<MappingItem>& items, const Path& path) {
  KeyTable table;
  Problems problems;
  table.entries_.reserve(items.size());
  for (size_t i = 0; i < items.size(); i++) {
    if (items[i].key.kind() != YAMLValue::Kind::String) continue;
    table.entries_.push_back({items[i].key.Str(), &items[i].value, static_cast<uint32_t>(i), false});
  }
  auto& entries = table.entries_;
  std::sort(entries.begin(), entries.end(), ByKeyThenPosition);
  // Equal keys are now adjacent, the first occurrence leading; the others are
  // duplicates, reported in document order and then dropped.
  std::vector<const KeyTable::Entry*> repeated;
  for (size_t i = 1; i < entries.size(); i++) {
    if (entries[i].key == entries[i - 1].key) repeated.push_back(&entries[i]);
  }
  if (!repeated.empty()) {
    // Keys b, a, b, a sort with a first, yet the repeated b at position 2 is reported before the a
    // at 3. The reports must precede std::unique, which overwrites entries these pointers refer
    // to.
    std::sort(repeated.begin(), repeated.end(), ByPosition);
    for (const KeyTable::Entry* e : repeated) problems.Add(path.Extend(e->key), "duplicate field");
    auto last = std::unique(entries.begin(), entries.end(),
                            [](const KeyTable::Entry& a, const KeyTable::Entry& b) { return a.key == b.key; });
    entries.erase(last, entries.end());
  }
  return {std::move(table), std::move(problems)};
}

UnmarshalMapState UnmarshalMap(const std::vector<MappingItem>& items, const Path& path) {
  auto [values, problems] = mapFromMapSlice(items, path);
  return UnmarshalMapState(std::move(values), path, std::move(problems));
}

void UnmarshalMapState::Apply(KeyUnmarshaller& key) {
  KeyTable::Entry* e = values_.Find(key.Key());
  const YAMLValue& value = e ? *e->value : kAbsent;
  problems_.Concat(key.Unmarshal(value, e != nullptr, path_.Extend(key.Key())));
  // Marked even when the reader returned problems, so a bad value is not reported as an invalid
  // field as well.
  if (e) e->seen = true;
}

Problems UnmarshalMapState::Finalize() {
  for (const KeyTable::Entry* e : values_.Unread()) problems_.Add(path_.Extend(e->key), "invalid field");
  // Moves the list out, leaving the state without its problems.
  return std::move(problems_);
}

}  // namespace pivra::config
