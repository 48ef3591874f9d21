// The process-wide tables from a sink or transform type key to the function
// that builds one.
//
// The pipeline set-up never names a concrete sink or transform: it looks a
// record's type key up here and calls what it finds. The concrete components
// register their rows while the program starts, before any configuration is
// read; afterwards the tables are only read. Tests register fakes and remove
// them again. A transform row checks the record's member type before its
// constructor sees it (transformFactoryTypeAssert).
//
// Thread-safety: every function may be called from any thread (one lock per
// table); a looked-up function is a copy, so it stays callable whatever
// happens to the table afterwards.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "domain/config/records.h"
#include "domain/optional/type_name.h"
#include "interfaces/interfaces.h"
#include "pivralog/logger.h"
#include "rt/context.h"
#include "x/error.h"

namespace pivra::diagnostics {
class Diagnostics;
}
namespace pivra::loopback {
class Manager;
}

namespace pivra::controller {

// What a sink constructor gets besides its record.
struct SinkFactoryOptions {
  // The sink's own handle for reporting delivery problems.
  std::shared_ptr<diagnostics::Diagnostics> diagnostics;
  pivralog::Logger logger;
  // The generation's loopback rings, for the loopback sink.
  std::shared_ptr<loopback::Manager> loopback;
};

using SinkManagerResult = std::expected<std::shared_ptr<interfaces::LogSinkManager>, Error>;
using TransformResult = std::expected<std::shared_ptr<interfaces::Transform>, Error>;

// Builds the manager of one configured sink: (context, sink name, record,
// options). The context carries the sink's metrics registry.
using SinkFactoryFunc =
    std::function<SinkManagerResult(const rt::Context&, const std::string&, const config::Sink&,
                                    const SinkFactoryOptions&)>;
// Builds one transform of a source's chain.
using TransformFactoryFunc = std::function<TransformResult(const config::Transform&, const pivralog::Logger&)>;

// A transform constructor written against one record type R.
template <class R>
using specificTransformFactoryFunc = std::function<TransformResult(const R&, const pivralog::Logger&)>;

// The row for R's constructor: calls `specific` when the record is exactly an
// R and returns its results; otherwise builds nothing and returns "invalid
// type %T, expected type %T" (the record's member, then R).
template <class R>
TransformFactoryFunc transformFactoryTypeAssert(specificTransformFactoryFunc<R> specific) {
  return [specific = std::move(specific)](const config::Transform& transform,
                                          const pivralog::Logger& logger) -> TransformResult {
    const R* record = transform.If<R>();
    if (record == nullptr) {
      return std::unexpected(
          Errorf("invalid type {}, expected type {}", transform.MemberTypeName(), optional::TypeName<R>()));
    }
    return specific(*record, logger);
  };
}

// Adds or replaces the row of `type`.
void RegisterSinkFactory(std::string type, SinkFactoryFunc factory);
void RegisterTransformFactory(std::string type, TransformFactoryFunc factory);

// Removes the row of `type`, if any.
void UnregisterSinkFactory(std::string_view type);
void UnregisterTransformFactory(std::string_view type);

// The row of `type`; an empty function when there is none.
SinkFactoryFunc LookupSinkFactory(std::string_view type);
TransformFactoryFunc LookupTransformFactory(std::string_view type);

}  // namespace pivra::controller
