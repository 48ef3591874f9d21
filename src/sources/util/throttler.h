// A hook around every pass of the file scanner. The one implementation never
// throttles.
//
// Thread-safety: used by one task.
#pragma once

#include <memory>

namespace pivra::sourceutil {

class Throttler {
 public:
  virtual ~Throttler() = default;
  virtual void Begin() = 0;
  virtual void End() = 0;
  virtual bool ShouldThrottle() = 0;
};

class noThrottler final : public Throttler {
 public:
  void Begin() override {}
  void End() override {}
  bool ShouldThrottle() override { return false; }
};

inline std::unique_ptr<Throttler> NewNoThrottler() { return std::make_unique<noThrottler>(); }

}  // namespace pivra::sourceutil
