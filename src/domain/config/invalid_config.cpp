/*
 * Moves the problem list into a const, shared error node, which New hands out as an Error.
 */
#include "domain/config/invalid_config.h"

#include <memory>

namespace pivra::config {

ErrInvalidConfig::ErrInvalidConfig(Problems problems)
    : ErrorNode("invalid configuration"), problems_(std::move(problems)) {}

Error ErrInvalidConfig::New(Problems problems) {
  return Error(std::make_shared<const ErrInvalidConfig>(std::move(problems)));
}

}  // namespace pivra::config
