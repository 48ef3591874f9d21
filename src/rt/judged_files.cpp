/*
 * Looks paths up in the context's map and reads the disk only on a miss.
 */
#include "rt/judged_files.h"

#include "x/syserr.h"

namespace pivra::rt {

const ContextKey<const JudgedFiles> kJudgedFilesKey{"judged files"};

std::expected<std::string, Error> ReadJudgedFile(const Context& ctx, const std::string& path, size_t maxBytes) {
  if (const std::shared_ptr<const JudgedFiles> judged = ctx.Value(kJudgedFilesKey)) {
    // Paths match as exact strings, and maxBytes is not applied to a hit.
    if (auto it = judged->find(path); it != judged->end()) return it->second;
  }
  return ReadFile(path, maxBytes);
}

}  // namespace pivra::rt
