// The static fields transform ("static_fields"): puts a fixed set of visible
// fields in front of every event's chain, so they shadow the event's own
// fields of the same key.
//
// Environment references in the values ("$NAME", "${NAME}"; keys stay as
// written) are expanded once, when the transform is built, with the look-up
// of config::ExpandEnv; the pairs then live in one node that every batch
// shares. Each batch costs one new node per run of events sharing a chain.
//
// Thread-safety: a built transform is immutable and may run on any number
// of tasks at once.
#pragma once

#include <expected>
#include <memory>

#include "domain/config/records.h"
#include "interfaces/interfaces.h"
#include "pivralog/logger.h"
#include "x/error.h"

namespace pivra::staticfields {

// Never fails; the logger is not used.
std::expected<std::shared_ptr<interfaces::Transform>, Error> NewTransform(const config::TransformStaticFields& record,
                                                                         const pivralog::Logger& logger);

}  // namespace pivra::staticfields
