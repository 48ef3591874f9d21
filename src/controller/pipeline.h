// Pipelines: one running unit of a source, joined to its transform chain and
// to the queue of the sink it names.
//
// A Pipeline is the plain description the controller starts; a
// PipelineBuilder, bound to one configured source, makes one per source
// object (one per file of a file source, one per run of any other source).
// The controller keeps its running pipelines in Pipelines, each as an
// ActivePipeline with the counters that ProduceHandle::Submit raises.
//
// Thread-safety: Pipeline, PipelineKey and builders are values, safe to copy
// and read from any thread. Pipelines belongs to the controller's loop. The
// counters of an ActivePipeline are atomic: a source's task raises them, the
// loop reads and resets them.
#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "domain/pipeline_state.h"
#include "interfaces/interfaces.h"
#include "rt/context.h"
#include "x/error.h"

namespace pivra::controller {

struct Pipeline {
  std::string sourceType;
  std::string sourceName;
  // Tells apart several pipelines of one configured source (one per file);
  // empty for sources with one pipeline.
  std::string sourceIdentifier;
  std::shared_ptr<interfaces::LogSource> source;
  std::shared_ptr<interfaces::Transform> transform;  // may be null
  std::shared_ptr<interfaces::Queue> queue;
  // What the source read and the queue has not yet acknowledged; may be
  // null (nobody asks).
  std::shared_ptr<domain::UndeliveredEvents> undelivered;

  Error Run(const rt::Context& ctx, interfaces::LogSourceNotifier& notifier) const {
    return source->Run(ctx, notifier);
  }
};

struct PipelineKey {
  std::string SourceType;
  std::string SourceName;
  std::string SourceIdentifier;

  // "type:name/identifier", or "type:name" without an identifier.
  std::string String() const;
  friend bool operator==(const PipelineKey&, const PipelineKey&) = default;
  friend auto operator<=>(const PipelineKey&, const PipelineKey&) = default;
};

PipelineKey NewPipelineKey(const Pipeline& p);

struct PipelineKeyHash {
  size_t operator()(const PipelineKey& k) const noexcept;
};

// A started pipeline as the controller's loop keeps it.
class ActivePipeline {
 public:
  ActivePipeline(PipelineKey key, Pipeline spec)
      : key_(std::move(key)), published_(std::make_shared<domain::ActivePipelinePublished>()), spec_(std::move(spec)) {}

  const PipelineKey& Key() const { return key_; }
  // Shared with the scheduler, whose Submit raises it.
  const std::shared_ptr<domain::ActivePipelinePublished>& Published() const { return published_; }
  const Pipeline& Spec() const { return spec_; }
  // Swaps each counter to 0 and returns what it held.
  domain::PipelinePublished PublishedReset() { return published_->Reset(); }

 private:
  PipelineKey key_;
  std::shared_ptr<domain::ActivePipelinePublished> published_;
  Pipeline spec_;
};

// The running pipelines by key.
class Pipelines {
 public:
  // A new entry with zero counters under the pipeline's key; it replaces any
  // entry under that key, and `replaced` says whether one was there.
  std::shared_ptr<ActivePipeline> Create(const Pipeline& p, bool* replaced = nullptr);
  // The entry under `key`, or null.
  std::shared_ptr<ActivePipeline> Get(const PipelineKey& key) const;
  void Remove(const PipelineKey& key);
  // Calls fn(ActivePipeline&) for every entry, in no particular order.
  template <class Fn>
  void ForEach(Fn&& fn) const {
    for (const auto& [k, v] : m_) fn(*v);
  }
  size_t Len() const { return m_.size(); }

 private:
  std::unordered_map<PipelineKey, std::shared_ptr<ActivePipeline>, PipelineKeyHash> m_;
};

// Makes the pipelines of one configured source.
class PipelineBuilder {
 public:
  virtual ~PipelineBuilder() = default;
  virtual Pipeline Create(std::shared_ptr<interfaces::LogSource> source, std::string sourceIdentifier) const = 0;
  // The account of what the source's pipelines have not delivered; may be
  // null.
  virtual std::shared_ptr<domain::UndeliveredEvents> Undelivered() const { return nullptr; }
};

// The pipeline of these six values.
Pipeline CreatePipeline(std::shared_ptr<interfaces::Transform> transform, std::shared_ptr<interfaces::Queue> queue,
                        std::string sourceName, std::string sourceType, std::shared_ptr<interfaces::LogSource> source,
                        std::string sourceIdentifier);

// A PipelineBuilder bound to a source's transform chain, queue, name and type.
class pipelineBuilder final : public PipelineBuilder {
 public:
  pipelineBuilder(std::shared_ptr<interfaces::Transform> transform, std::shared_ptr<interfaces::Queue> queue,
                  std::string sourceName, std::string sourceType,
                  std::shared_ptr<domain::UndeliveredEvents> undelivered = nullptr)
      : transform_(std::move(transform)),
        queue_(std::move(queue)),
        sourceName_(std::move(sourceName)),
        sourceType_(std::move(sourceType)),
        undelivered_(std::move(undelivered)) {}

  Pipeline Create(std::shared_ptr<interfaces::LogSource> source, std::string sourceIdentifier) const override {
    Pipeline p =
        CreatePipeline(transform_, queue_, sourceName_, sourceType_, std::move(source), std::move(sourceIdentifier));
    p.undelivered = undelivered_;
    return p;
  }
  std::shared_ptr<domain::UndeliveredEvents> Undelivered() const override { return undelivered_; }

 private:
  std::shared_ptr<interfaces::Transform> transform_;
  std::shared_ptr<interfaces::Queue> queue_;
  std::string sourceName_;
  std::string sourceType_;
  std::shared_ptr<domain::UndeliveredEvents> undelivered_;
};

// Told the error with which a pipeline's source ended (no error, or an
// end-of-source signal, for a normal end), once the controller's loop has
// processed that end. It may run on the controller's loop itself, so it must
// not block: hand the news to a task of your own.
using PipelineDoneFunc = std::move_only_function<void(Error)>;

class PipelineSubmitter {
 public:
  virtual ~PipelineSubmitter() = default;
  // Hands the pipeline over to be started with `ctx` as its source's
  // context. Gives up silently when ctx has ended or the controller's loop
  // has ended; `onDone` (may be empty) is then never called.
  virtual void SubmitPipeline(const rt::Context& ctx, Pipeline pipeline, PipelineDoneFunc onDone) = 0;
};

}  // namespace pivra::controller
