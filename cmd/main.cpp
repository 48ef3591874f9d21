// Program entry of pivra-vez-iravorodi.
#include <cstdio>
#include <cstring>
#include <string>

#include "rt/alloc.h"
#include "rt/limits.h"
#include "version/version.h"

int main(int argc, char** argv) {
  pivra::rt::TuneAllocator();
  pivra::rt::RaiseOpenFileLimit();
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--") == 0) break;
    if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-version") == 0) {
      std::fputs(pivra::version::VersionText().c_str(), stdout);
      return 0;
    }
  }
  if (argc >= 2 && std::strcmp(argv[1], "version") == 0) {
    std::fputs(pivra::version::VersionText().c_str(), stdout);
    return 0;
  }
  std::fputs("Running the agent and its other commands is not available in this build yet; "
             "only --version and version are.\n",
             stderr);
  return 1;
}
