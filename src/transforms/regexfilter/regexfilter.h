// The regex filter transform ("regex_filter"): keeps or drops the events of a
// batch by a regular expression on their line or on one visible field.
//
// The mode "include" keeps the events that match, "exclude" the others. An
// event without the configured field never matches. A match may lie anywhere
// in the text unless the pattern anchors itself; text that is not valid
// UTF-8 is matched as x::PartialMatch does (invalid bytes read as U+FFFD).
//
// What comes out: the batch itself when every event stays; otherwise the
// kept events as a view (WithEventSubset), copied into one buffer
// (CompactBatch) when they hold less than half of the line bytes, so a
// small remainder does not pin a large batch.
//
// Thread-safety: a built transform keeps no state between batches and may
// run on any number of tasks at once.
#pragma once

#include <expected>
#include <memory>

#include "domain/config/records.h"
#include "interfaces/interfaces.h"
#include "pivralog/logger.h"
#include "x/error.h"

namespace pivra::regexfilter {

// Fails with "missing pattern, it must be a valid regular expression",
// "invalid regular expression %q: %w" or "invalid or missing mode: %q, it
// should be either 'include' or 'exclude'", checked in that order.
std::expected<std::shared_ptr<interfaces::Transform>, Error> NewTransform(const config::TransformRegexFilter& record,
                                                                         const pivralog::Logger& logger);

}  // namespace pivra::regexfilter
