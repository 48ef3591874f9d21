// Fixture /proc files and a getconf stand-in for the telemetry collector
// tests.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "support/tempdir.h"
#include "telemetry/host_stats.h"

namespace pivra::testing {

// A /proc/self/stat line of a process called `name` with the given CPU
// times and resident pages, laid out as the kernel writes it.
inline std::string StatLine(const std::string& name, uint64_t utime, uint64_t stime, uint64_t rss) {
  return "4242 (" + name + ") S 1 4242 4242 0 -1 4194560 1200 0 3 0 " + std::to_string(utime) + " " +
         std::to_string(stime) + " 0 0 20 0 5 0 9876543 123456789 " + std::to_string(rss) +
         " 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
}

// A directory holding "uptime", "stat" and a "getconf" script, at first
// those of a process 1000 s after boot with 100 ticks of CPU time and 10
// resident pages, and a clock-tick rate of 100.
class FakeProc {
 public:
  FakeProc() : dir_("pivra-collect") {
    paths_.procUptime = dir_.str() + "/uptime";
    paths_.procSelfStat = dir_.str() + "/stat";
    paths_.getconf = dir_.str() + "/getconf";
    SetGetconf("echo 100");
    SetUptime("1000.0 1.0\n");
    SetStat(100, 0, 10);
  }

  const telemetry::HostPaths& Paths() const { return paths_; }
  std::string Dir() const { return dir_.str(); }

  void SetUptime(const std::string& text) const { Write(paths_.procUptime, text); }
  void SetStat(const std::string& text) const { Write(paths_.procSelfStat, text); }
  void SetStat(uint64_t utime, uint64_t stime, uint64_t rss) const {
    SetStat(StatLine("pivra (agent) x", utime, stime, rss));
  }
  // The script's body after "#!/bin/sh".
  void SetGetconf(const std::string& body) const {
    Write(paths_.getconf, "#!/bin/sh\n" + body + "\n");
    ::chmod(paths_.getconf.c_str(), 0755);
  }

 private:
  static void Write(const std::string& path, const std::string& text) {
    // Replaced by rename, as a running script must not be rewritten in place.
    const std::string tmp = path + ".new";
    std::ofstream(tmp, std::ios::binary | std::ios::trunc) << text;
    std::rename(tmp.c_str(), path.c_str());
  }

  TempDir dir_;
  telemetry::HostPaths paths_;
};

}  // namespace pivra::testing
