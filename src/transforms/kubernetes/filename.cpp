#include "transforms/kubernetes/filename.h"

#include <re2/re2.h>

#include "x/utf8.h"

namespace pivra::kubernetes {
namespace {

const re2::RE2& fileNamePattern() {
  static const re2::RE2 re(R"(^([^_]+)_([^_]+)_(.+)-([A-Fa-f0-9]+)\.log$)");
  return re;
}

bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Letters, digits and "-", starting and ending with a letter or digit.
bool labelShape(std::string_view s) {
  if (s.empty() || !alnum(s.front()) || !alnum(s.back())) return false;
  for (char c : s) {
    if (!alnum(c) && c != '-') return false;
  }
  return true;
}

}  // namespace

std::optional<FileNameParts> validFileName(std::string_view baseName) {
  // Outside text: invalid bytes read as U+FFFD, as x::PartialMatch reads
  // them; the parts are taken from that reading.
  std::string scratch;
  const std::string_view name = x::ReplaceInvalidUTF8(baseName, scratch);
  FileNameParts p;
  if (!re2::RE2::FullMatch(re2::StringPiece(name.data(), name.size()), fileNamePattern(), &p.PodName, &p.Namespace,
                           &p.ContainerName, &p.ContainerID)) {
    return std::nullopt;
  }
  return p;
}

bool IsDNS1123Label(std::string_view s) { return s.size() <= 63 && labelShape(s); }

bool IsDNS1123Subdomain(std::string_view s) {
  if (s.size() > 253) return false;
  // Only the whole name is bounded, not each of its labels.
  for (size_t dot; (dot = s.find('.')) != std::string_view::npos; s.remove_prefix(dot + 1)) {
    if (!labelShape(s.substr(0, dot))) return false;
  }
  return labelShape(s);
}

}  // namespace pivra::kubernetes
