// The YAML writer: one YAMLValue tree to a block-style YAML 1.1 document that
// ParseYAML reads back to the same values and kinds.
//
// Mappings keep their item order (repeated and non-text keys included);
// collections are written in block style, empty ones as {} and []. A text is
// written plain only when no YAML 1.1 reader could take it for anything else:
// texts that read as null, booleans in any letter case, numbers of any form,
// timestamps, texts with leading or trailing spaces, an indicator character in
// front, ": " or " #" inside, or any character outside printable ASCII are
// double-quoted with escapes. A multi-line text of printable characters (a PEM
// certificate) is written as a literal block whose chomping indicator keeps
// its trailing line breaks exactly. Floats are written in their shortest
// exact form with a dot, so they read back as floats.
//
// Errors: a text that is not valid UTF-8 (YAML cannot carry it), and nesting
// deeper than kMaxEmitDepth levels.
//
// Thread-safety: reentrant; calls share nothing.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "domain/config/yaml/value.h"
#include "x/error.h"

namespace pivra::config {

// Deepest nesting of lists and mappings written; block indentation grows with
// depth, so a deeper tree would make the text grow with its square.
inline constexpr size_t kMaxEmitDepth = 1000;

// The document text, ending with a line break.
std::pair<std::string, Error> EmitYAML(const YAMLValue& value);

}  // namespace pivra::config
