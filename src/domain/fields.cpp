/*
 * Builds and searches chains of shared field nodes. A builder collects fields in a private list,
 * and Result wraps that list in a node in front of the base. The node's constructor adds its own
 * visible bytes and count to the totals cached by the next node, so older nodes are not walked
 * again.
 */
#include "domain/fields.h"

#include <charconv>
#include <chrono>

namespace pivra::domain {

namespace {

const std::shared_ptr<const FieldList>& emptyList() {
  // Never deleted, so nodes can still use it during static destruction.
  static const auto* empty = new std::shared_ptr<const FieldList>(std::make_shared<const FieldList>());
  return *empty;
}

// The bool tells a present empty value from a missing key; the view points into the node, so the
// chain must outlive it.
std::pair<std::string_view, bool> find(const Fields* chain, std::string_view key, bool internal) {
  for (const Fields* n = chain; n != nullptr; n = n->next().get()) {
    for (const fieldKVP& kv : n->kvps()) {
      if (kv.isInternal == internal && kv.key == key) return {kv.value, true};
    }
  }
  return {{}, false};
}

}  // namespace

Fields::Fields(std::shared_ptr<const FieldList> kvps, FieldsPtr next)
    : kvps_(kvps ? std::move(kvps) : emptyList()), next_(std::move(next)) {
  // Reads next_, because the parameter next has already been moved from.
  size_ = Size(next_);
  count_ = Count(next_);
  for (const fieldKVP& kv : *kvps_) {
    if (kv.isInternal) continue;
    size_ += static_cast<int64_t>(kv.key.size() + kv.value.size());
    ++count_;
  }
}

std::pair<std::string_view, bool> Get(const Fields* chain, std::string_view key) {
  return find(chain, key, false);
}

std::pair<std::string_view, bool> GetInternal(const Fields* chain, std::string_view key) {
  return find(chain, key, true);
}

FieldsPtr Hold(const Fields* chain) {
  if (chain == nullptr) return nullptr;
  if (FieldsPtr p = chain->weak_from_this().lock()) return p;
  return FieldsPtr(FieldsPtr(), chain);  // not shared-owned: the caller keeps it alive
}

FieldsBuilder& FieldsBuilder::Base(FieldsPtr base) {
  base_ = std::move(base);
  return *this;
}

void FieldsBuilder::append(bool internal, std::string key, std::string value) {
  // A list handed to a node is never written again: copy it first.
  if (!kvps_) {
    kvps_ = std::make_shared<FieldList>();
  } else if (shared_) {
    kvps_ = std::make_shared<FieldList>(*kvps_);
  }
  shared_ = false;
  kvps_->push_back(fieldKVP{internal, std::move(key), std::move(value)});
}

FieldsBuilder& FieldsBuilder::Add(std::string key, std::string value) {
  append(false, std::move(key), std::move(value));
  return *this;
}

FieldsBuilder& FieldsBuilder::AddInternal(std::string key, std::string value) {
  append(true, std::move(key), std::move(value));
  return *this;
}

FieldsBuilder& FieldsBuilder::AddTimestamp(rt::Time t) {
  return Add("@collect.timestamp", UnixMilliText(t));
}

FieldsPtr FieldsBuilder::Result() {
  if (!kvps_) kvps_ = std::make_shared<FieldList>();
  // The node and builder now share this list, so the next append must copy it. Add a, Result, Add
  // b, Result gives nodes {a} and {a, b}, both on the same base.
  shared_ = true;
  return std::make_shared<Fields>(kvps_, base_);
}

std::string UnixMilliText(rt::Time t) {
  // floor rounds towards the past even before 1970: -1.5 ms becomes -2, where duration_cast would
  // give -1.
  int64_t ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, ms);
  return std::string(buf, r.ptr);
}

}  // namespace pivra::domain
