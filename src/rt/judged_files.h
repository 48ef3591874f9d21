// The certificate, key and CA files a configuration names, as the reload
// that set it up read and judged them. A set-up that loads such a file
// takes these bytes rather than reading the file again, so what the check
// judged is what runs: a file rewritten after the check (a renewal under
// way while the old pipelines end) waits for the next reload.
//
// Thread-safety: the contents are immutable once in a context.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <string>

#include "rt/context.h"
#include "x/error.h"

namespace pivra::rt {

// Path to content, of the files judged sound.
using JudgedFiles = std::map<std::string, std::string>;

extern const ContextKey<const JudgedFiles> kJudgedFilesKey;

// The content of `path` as judged for ctx's set-up; a file not judged is
// read now (ReadFile with `maxBytes`).
std::expected<std::string, Error> ReadJudgedFile(const Context& ctx, const std::string& path, size_t maxBytes);

}  // namespace pivra::rt
