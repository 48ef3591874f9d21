// Line-ending detectors: where the first complete line of a byte run ends.
//
// A detector answers {end, delimiter length}: end counts the bytes up to and
// including the first complete line ending, the delimiter length is the size
// of that ending. {0, 0} means no complete line yet. A lone CR ends a line,
// but a CR that ends the bytes is no line ending yet: its LF may be on the
// way, and a CR LF split across two reads is one line ending. A reader that
// takes such a CR as the end of a line all the same (its line stopped
// growing) must drop an LF that follows it.
//
// Thread-safety: the detectors are pure; a detector built by a function here
// may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>

namespace pivra::sourceutil {

// {end, delimiter length}.
using LineEnd = std::pair<uint32_t, uint32_t>;
using DetectLineEndingFunc = std::function<LineEnd(std::string_view)>;

// LF, CR LF or a lone CR followed by another byte, in one pass over the
// bytes.
LineEnd AutoDetectLineEndings(std::string_view bytes);

enum class ByteOrder { LittleEndian, BigEndian, Native };

// The same over 16-bit units in `order` (an odd last byte is ignored);
// delimiter lengths are 2 or 4 bytes.
DetectLineEndingFunc AutoDetectLineEndingsUTF16(ByteOrder order);

// Ends an event at the end of the first line (as `inner` splits them) that
// `matches` accepts; the lines before it stay inside the event with their
// endings. `matches` sees the line with its ending.
DetectLineEndingFunc RegexMultiLineEndings(DetectLineEndingFunc inner,
                                           std::function<bool(std::string_view)> matches);

}  // namespace pivra::sourceutil
