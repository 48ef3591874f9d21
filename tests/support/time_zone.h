// A fixture for tests that format local times: SetTZ switches the process's
// time zone, and the zone of before the test comes back when it ends.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

namespace pivra::testing {

class TimeZoneTest : public ::testing::Test {
 protected:
  void SetTZ(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_ = getenv("TZ") ? std::optional<std::string>(getenv("TZ")) : std::nullopt;
};

}  // namespace pivra::testing
