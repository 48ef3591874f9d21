// ErrInvalidConfig: the error of a rejected configuration. Its text is always
// "invalid configuration"; the problems (errors and warnings, in order) ride
// along and are reached through the error's type, also when wrapped:
//
//   if (auto* e = err.As<config::ErrInvalidConfig>()) Show(e->problems());
//
// Thread-safety: immutable once made.
#pragma once

#include "domain/config/problem.h"
#include "x/error.h"

namespace pivra::config {

class ErrInvalidConfig : public ErrorNode {
 public:
  explicit ErrInvalidConfig(Problems problems);

  // An Error carrying these problems.
  static Error New(Problems problems);

  const Problems& problems() const { return problems_; }

 private:
  Problems problems_;
};

}  // namespace pivra::config
