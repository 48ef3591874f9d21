// The process-wide tables from a sink or transform type key to the function
// that builds one.
//
// The pipeline set-up never names a concrete sink or transform: it looks a
// record's type key up here and calls what it finds. The concrete components
// register their rows while the program starts, before any configuration is
// read; afterwards the tables are only read. Tests register fakes and remove
// them again.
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

#include "domain/config/records.h"
#include "interfaces/interfaces.h"
#include "pivralog/logger.h"
#include "rt/context.h"
#include "x/error.h"

namespace pivra::diagnostics {
class Diagnostics;
}

namespace pivra::controller {

// What a sink constructor gets besides its record.
struct SinkFactoryOptions {
  // The sink's own handle for reporting delivery problems.
  std::shared_ptr<diagnostics::Diagnostics> diagnostics;
  pivralog::Logger logger;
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
