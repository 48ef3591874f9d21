// The process-wide table from a source type key to the function that sets up
// one configured source for a pipeline generation.
//
// A set-up function builds what its source needs, starts it through the
// pipeline builder and the controller (as the pipeline submitter), and
// returns no error once the source runs (or waits to be restarted); an error
// aborts the generation's set-up. Everything it starts ends with the
// generation's context. Every row checks the record's concrete type before
// its specific function sees it. Source types whose implementation is not
// part of this build have a row that refuses them with a clear error.
//
// Thread-safety: the table is built on first use and only read afterwards;
// lookups from any thread. Set-up functions run on the pipeline set-up's
// task, one at a time.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "controller/pipeline.h"
#include "domain/config/records.h"
#include "domain/event.h"
#include "domain/fields.h"
#include "domain/optional/type_name.h"
#include "pivralog/logger.h"
#include "rt/context.h"
#include "rt/task_group.h"
#include "x/error.h"

namespace pivra::loopback {
class Manager;
}

namespace pivra::controller {

class PipelineController;

// (generation context with the source's metrics prefix, generation task
// group, controller, loopback manager, source record, source name, builder
// bound to the source, base fields, the sink queue's limits, logger with
// sourceName and sourceType).
using sourceFactoryFunc = std::function<Error(
    const rt::Context&, rt::TaskGroup&, PipelineController&, const std::shared_ptr<loopback::Manager>&,
    const config::Source&, const std::string&, std::shared_ptr<const PipelineBuilder>, domain::FieldsPtr,
    domain::UpstreamLimits, pivralog::Logger)>;

// The same, written against one concrete record type R.
template <class R>
using specificSourceFactoryFunc = std::function<Error(
    const rt::Context&, rt::TaskGroup&, PipelineController&, const std::shared_ptr<loopback::Manager>&, R,
    const std::string&, std::shared_ptr<const PipelineBuilder>, domain::FieldsPtr, domain::UpstreamLimits,
    pivralog::Logger)>;

// Calls `specific` with a copy of the record when the record is exactly an
// R, returning its error unchanged; otherwise calls nothing and returns
// "invalid type %T, expected type %T".
template <class R>
sourceFactoryFunc sourceFactoryTypeAssert(specificSourceFactoryFunc<R> specific) {
  return [specific = std::move(specific)](const rt::Context& ctx, rt::TaskGroup& group, PipelineController& controller,
                                          const std::shared_ptr<loopback::Manager>& loopbackManager,
                                          const config::Source& source, const std::string& sourceName,
                                          std::shared_ptr<const PipelineBuilder> builder, domain::FieldsPtr fields,
                                          domain::UpstreamLimits limits, pivralog::Logger logger) -> Error {
    const R* record = source.If<R>();
    if (record == nullptr) {
      return Errorf("invalid type {}, expected type {}", source.MemberTypeName(), optional::TypeName<R>());
    }
    return specific(ctx, group, controller, loopbackManager, *record, sourceName, std::move(builder),
                    std::move(fields), limits, std::move(logger));
  };
}

// The row of source type `type`; an empty function when there is none.
sourceFactoryFunc lookupSourceFactory(std::string_view type);

}  // namespace pivra::controller
