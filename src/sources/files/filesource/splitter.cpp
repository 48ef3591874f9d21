#include "sources/files/filesource/splitter.h"

#include <algorithm>
#include <utility>

namespace pivra::filesource {
namespace {

constexpr std::string_view kSkippingLine = "skipping-cut-line";
constexpr std::string_view kSkippingEvent = "skipping-cut-event";
constexpr std::string_view kCRPending = "cr-pending";

bool hasWord(std::string_view text, std::string_view word) {
  for (size_t at = 0; at <= text.size();) {
    const size_t end = std::min(text.find(' ', at), text.size());
    if (text.substr(at, end - at) == word) return true;
    at = end + 1;
  }
  return false;
}

}  // namespace

std::string Held::Cursor() const {
  std::string out;
  auto add = [&out](bool on, std::string_view word) {
    if (!on) return;
    if (!out.empty()) out += ' ';
    out += word;
  };
  add(skippingLine, kSkippingLine);
  add(skippingEvent, kSkippingEvent);
  add(crPending, kCRPending);
  return out;
}

Held Held::FromCursor(std::string_view cursor, bool multiLine) {
  return {.skippingLine = hasWord(cursor, kSkippingLine),
          .skippingEvent = multiLine && hasWord(cursor, kSkippingEvent),
          .crPending = hasWord(cursor, kCRPending)};
}

Splitter::Splitter(fileEncoding encoding, const Config& config)
    : utf16_(UTF16(encoding)), littleEndian_(DecodeLittleEndian(encoding)) {
  const bool le = littleEndian_;
  eventEnd_ = utf16_ ? sourceutil::AutoDetectLineEndingsUTF16(LineByteOrder(encoding))
                     : sourceutil::DetectLineEndingFunc(sourceutil::AutoDetectLineEndings);
  lineEnd_ = eventEnd_;
  if (config.DetectNewLineEndingFuncCreator) {
    std::function<std::string(std::string_view)> toUTF8;
    if (utf16_) toUTF8 = [le](std::string_view raw) { return DecodeUTF16(raw, le); };
    eventEnd_ = config.DetectNewLineEndingFuncCreator(eventEnd_, std::move(toUTF8));
  }
  sourceutil::MultiLineContinuationFunc cont = config.MultiLineContinuationFunc;
  if (cont && utf16_) {
    // Patterns are written against text, not raw UTF-16 bytes.
    cont = [inner = std::move(cont), le](std::string_view line) { return inner(DecodeUTF16(line, le)); };
  }
  scanner_ = sourceutil::LineScanner{std::move(cont), eventEnd_, config.Limits.MaxEventSize};
}

bool Splitter::isUnit(std::string_view unit, unsigned value) const {
  if (unit.size() == 1) return static_cast<unsigned char>(unit[0]) == value;
  const auto b0 = static_cast<unsigned char>(unit[0]), b1 = static_cast<unsigned char>(unit[1]);
  return static_cast<unsigned>(littleEndian_ ? (b1 << 8 | b0) : (b0 << 8 | b1)) == value;
}

bool Splitter::EndsWithCR(std::string_view b) const {
  const size_t u = Unit();
  if (b.size() < u || b.size() % u != 0) return false;
  return isUnit(b.substr(b.size() - u), 0x0D);
}

bool Splitter::StartsWithLF(std::string_view b) const {
  return b.size() >= Unit() && isUnit(b.substr(0, Unit()), 0x0A);
}

size_t Splitter::WholeLinesEnd(std::string_view b) const {
  if (!lineEnd_) return 0;
  size_t end = 0;
  while (end < b.size()) {
    const auto [n, delim] = lineEnd_(b.substr(end));
    if (n == 0) break;
    end += n;
  }
  return end;
}

std::optional<Splitter::Event> Splitter::FirstEvent(std::string_view chunk) const {
  auto [end, delim] = eventEnd_(chunk);
  if (end == 0) return std::nullopt;
  Event ev{end, delim, false};
  for (;;) {
    auto [e, d] = eventEnd_(chunk.substr(ev.end));
    if (e == 0) break;
    if (!scanner_.IsContinuation(chunk.substr(ev.end, e))) {
      ev.nextBegins = true;
      break;
    }
    ev.end += e;
    ev.delim = d;
  }
  return ev;
}

}  // namespace pivra::filesource
