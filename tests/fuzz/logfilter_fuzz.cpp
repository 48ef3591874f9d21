// The log filter language: a filter text, then log lines asked of it. The
// first line of the input is the filter, every later line a log line.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pivralog/filter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t end = input.find('\n');
  const std::string_view text = input.substr(0, end);
  auto filter = pivra::pivralog::FilterFromJSON(text);
  if (!filter || end == std::string_view::npos) return 0;
  input.remove_prefix(end + 1);
  while (!input.empty()) {
    const size_t eol = input.find('\n');
    (void)(*filter)(input.substr(0, eol == std::string_view::npos ? input.size() : eol + 1));
    if (eol == std::string_view::npos) break;
    input.remove_prefix(eol + 1);
  }
  return 0;
}
