/*
 * Gives pipelines their identity and keeps the table of running ones. Type, name and identifier
 * form the key, under which Pipelines holds one shared entry at a time.
 */
#include "controller/pipeline.h"

#include <fmt/format.h>

namespace pivra::controller {

std::string PipelineKey::String() const {
  if (SourceIdentifier.empty()) return fmt::format("{}:{}", SourceType, SourceName);
  return fmt::format("{}:{}/{}", SourceType, SourceName, SourceIdentifier);
}

PipelineKey NewPipelineKey(const Pipeline& p) { return {p.sourceType, p.sourceName, p.sourceIdentifier}; }

// The factor 31 makes position count: part hashes 1, 2, 3 give (1*31+2)*31+3 = 1026, but 3, 2, 1
// give 2946. Overflow wraps, as size_t is unsigned.
size_t PipelineKeyHash::operator()(const PipelineKey& k) const noexcept {
  std::hash<std::string> h;
  size_t x = h(k.SourceType);
  x = x * 31 + h(k.SourceName);
  return x * 31 + h(k.SourceIdentifier);
}

std::shared_ptr<ActivePipeline> Pipelines::Create(const Pipeline& p, bool* replaced) {
  PipelineKey key = NewPipelineKey(p);
  auto entry = std::make_shared<ActivePipeline>(key, p);
  // The entry has its own copy of the key, so the key can be moved here. A replaced entry lives on
  // while others share it.
  auto [it, inserted] = m_.insert_or_assign(std::move(key), entry);
  if (replaced != nullptr) *replaced = !inserted;
  return entry;
}

std::shared_ptr<ActivePipeline> Pipelines::Get(const PipelineKey& key) const {
  auto it = m_.find(key);
  return it == m_.end() ? nullptr : it->second;
}

void Pipelines::Remove(const PipelineKey& key) { m_.erase(key); }

// Takes the name before the type, while Pipeline stores the type first; both are strings, so a
// swap would still compile. The undelivered account stays null until the builder sets it.
Pipeline CreatePipeline(std::shared_ptr<interfaces::Transform> transform, std::shared_ptr<interfaces::Queue> queue,
                        std::string sourceName, std::string sourceType, std::shared_ptr<interfaces::LogSource> source,
                        std::string sourceIdentifier) {
  return Pipeline{std::move(sourceType), std::move(sourceName), std::move(sourceIdentifier),
                  std::move(source),     std::move(transform),  std::move(queue)};
}

}  // namespace pivra::controller
