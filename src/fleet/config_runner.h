// The configuration-text runner: the source of new pipeline configuration
// texts that the configuration loop applies (the local file loader, or the
// fleet-management control loop).
//
// Thread-safety: Run belongs to one task; the apply function may be called
// only from it, the result function runs on the configuration loop's task.
#pragma once

#include <functional>
#include <string>

#include "rt/context.h"
#include "x/error.h"

namespace pivra::fleet {

// The outcome of one text: the text when it parsed and validated (also when
// applying it then failed), else ""; and the error text, "" on success.
// Called once per text; must not block.
using ResultFunc = std::function<void(const std::string& configString, const std::string& errorText)>;

// Hands a text to the configuration loop; the outcome comes later through
// onResult (may be empty). The text is dropped without a result when ctx
// ends first.
using ApplyFunc = std::function<void(const rt::Context& ctx, const std::string& configString, ResultFunc onResult)>;

class ConfigStringRunnable {
 public:
  virtual ~ConfigStringRunnable() = default;
  // Calls apply for every new text. Ends without error when ctx ends.
  virtual Error Run(const rt::Context& ctx, const ApplyFunc& apply) = 0;
};

}  // namespace pivra::fleet
