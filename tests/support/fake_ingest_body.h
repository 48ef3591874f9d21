// Body decoding of the fake ingest receiver: decompression and the two JSON
// formats, strict enough that a sender's fault shows up as a refusal. Kept
// apart from the server so zlib and the JSON parser stay out of its file.
//
// Thread-safety: pure functions.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_ingest.h"

namespace pivra::testing::fake_ingest_internal {

// "gzip" bodies are gzip streams; "deflate" ones raw DEFLATE, without the
// zlib wrapper that the name suggests elsewhere.
enum class Wrapper { kGzip, kNone };

// Decompresses a whole body; the error is the reason in words.
std::expected<std::string, std::string> Inflate(std::string_view in, Wrapper wrapper);

// Append the events of a structured or HEC body; the reason when the body is
// not what the path expects, "" when it is.
std::string ParseStructured(std::string_view body, std::vector<ReceivedEvent>& events);
std::string ParseHec(std::string_view body, std::vector<ReceivedEvent>& events);

// What a HEC endpoint answers (400) for a body with an object without
// "event" or with a blank one (empty, or white space alone): its JSON answer,
// which names the first such object, and that object's index; nullopt when
// every object has an "event" that is not blank.
struct HecInvalidEvent {
  std::string answer;
  size_t number = 0;
};
std::optional<HecInvalidEvent> HecRefusal(std::string_view body);

}  // namespace pivra::testing::fake_ingest_internal
