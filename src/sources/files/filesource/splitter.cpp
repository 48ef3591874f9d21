#include "sources/files/filesource/splitter.h"

#include <algorithm>
#include <utility>

#include "domain/event.h"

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

// Bytes of events cut before, skipped: one entry for a run of them.
void drop(std::vector<Splitter::Cut>& cuts, size_t n) {
  if (n == 0) return;
  if (!cuts.empty() && cuts.back().events == 0 && cuts.back().kept == 0) {
    cuts.back().length += static_cast<int64_t>(n);
    return;
  }
  cuts.push_back({0, static_cast<int64_t>(n), 0});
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
    : utf16_(UTF16(encoding)),
      littleEndian_(DecodeLittleEndian(encoding)),
      maxEvent_(config.Limits.MaxEventSize),
      limits_(config.Limits) {
  const bool le = littleEndian_;
  eventEnd_ = utf16_ ? sourceutil::AutoDetectLineEndingsUTF16(LineByteOrder(encoding))
                     : sourceutil::DetectLineEndingFunc(sourceutil::AutoDetectLineEndings);
  lineEnd_ = eventEnd_;
  if (config.DetectNewLineEndingFuncCreator) {
    endsByRule_ = true;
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

std::optional<Splitter::Event> Splitter::firstEvent(std::string_view chunk) const {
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

size_t Splitter::cutTo(size_t length) const {
  return maxEvent_ > 0 ? std::min(length, static_cast<size_t>(maxEvent_)) : length;
}

size_t Splitter::whole(std::string_view b, const Reading& reading) const {
  return b.size() - (reading.streamEnd ? 0 : b.size() % Unit());
}

Splitter::Split Splitter::Next(std::string_view bytes, const std::shared_ptr<char[]>& owner, const Reading& reading,
                               const domain::FieldsPtr& fields) {
  Split out;
  size_t at = 0;
  // A line ended at a CR that ended what was read: an LF next is the rest
  // of its ending, not an empty line.
  if (held.crPending) {
    if (bytes.size() >= Unit()) {
      held.crPending = false;
      if (StartsWithLF(bytes)) at = Unit();
    } else if (reading.streamEnd) {
      held.crPending = false;
    } else {
      return out;
    }
  }
  if (!skipCutLine(bytes, reading, at, out) || !skipCutEvent(bytes, reading, at, out)) {
    out.consumed = at;
    return out;
  }
  const std::string_view rest = bytes.substr(at);
  if (rest.empty()) {
    out.consumed = at;
    return out;
  }
  if (!builder_) builder_ = sourceutil::NewBufferedEventBatchBuilder(scanner_, limits_);
  builder_->Reset(rest, owner);
  const uint32_t scanned = builder_->ScanLines(reading.ended, fields);
  for (const auto& c : builder_->Cuts()) out.cuts.push_back({1, c.length, c.kept});
  auto batch = builder_->Result();
  if (scanned > 0) {
    out.batch = std::move(batch);
    out.scanned = scanned;
    out.consumed = at + scanned;
    return out;
  }
  // Nothing whole in what is left after a skip: it comes again with the
  // bytes after it, and is judged as a whole read then.
  if (at > 0 || reading.damaged || !(reading.full || reading.ended)) {
    out.consumed = at;
    return out;
  }
  cutFront(rest, reading, fields, out);
  return out;
}

Splitter::Split Splitter::SkipCutLine(std::string_view bytes, const Reading& reading) {
  Split out;
  skipCutLine(bytes, reading, out.consumed, out);
  return out;
}

void Splitter::skipped(Split& out, size_t n) {
  if (n == 0) return;
  if (cutUncounted_) {
    out.cuts.push_back({1, static_cast<int64_t>(n), 0});
    cutUncounted_ = false;
    return;
  }
  drop(out.cuts, n);
}

bool Splitter::skipCutLine(std::string_view bytes, const Reading& reading, size_t& at, Split& out) {
  if (!held.skippingLine) return true;
  // The rest of a cut line: skipped up to its ending.
  const std::string_view rest = bytes.substr(at);
  if (auto [end, delim] = eventEnd_(rest); end > 0) {
    skipped(out, end - delim);
    at += end;
    held.skippingLine = false;
    return true;
  }
  size_t n = whole(rest, reading);
  if (!endsByRule_ && EndsWithCR(rest.substr(0, n))) {
    // It ends at the CR that ends what was read (an LF next is the rest of
    // that ending).
    skipped(out, n - Unit());
    at += n;
    held.skippingLine = false;
    held.crPending = true;
    return true;
  }
  // Under an end-of-event rule a line is judged whole: the last one, not
  // ended yet, comes again with the bytes after it (a pause does not end a
  // line being skipped), unless it fills the read or nothing more follows.
  if (endsByRule_ && !(reading.ended && reading.last && reading.readToEnd) && !reading.streamEnd) {
    const size_t lines = WholeLinesEnd(rest);
    if (lines > 0 || !(at == 0 && reading.full)) n = lines;
  }
  skipped(out, n);
  at += n;
  // A compressed stream that ends inside the cut line ends that line.
  if (reading.streamEnd) {
    held.skippingLine = false;
    return true;
  }
  return false;
}

bool Splitter::skipCutEvent(std::string_view bytes, const Reading& reading, size_t& at, Split& out) {
  // The rest of a multi-line event already cut: its continuation lines are
  // skipped up to the line that begins the next event.
  while (held.skippingEvent) {
    const std::string_view rest = bytes.substr(at);
    if (auto [end, delim] = eventEnd_(rest); end > 0) {
      if (!scanner_.IsContinuation(rest.substr(0, end))) {
        held.skippingEvent = false;
        break;
      }
      skipped(out, end);
      at += end;
      continue;
    }
    // A partial line that fills a read, or one that stopped growing, is
    // judged by what there is of it: a continuation is dropped with the
    // rest of it up to its ending, which may be the CR that ends it.
    if (rest.empty() || !((at == 0 && reading.full) || (reading.ended && reading.last))) return false;
    if (!scanner_.IsContinuation(rest)) {
      held.skippingEvent = false;
      break;
    }
    const size_t n = whole(rest, reading);
    skipped(out, n);
    at += n;
    if (EndsWithCR(rest.substr(0, n))) {
      held.crPending = true;
    } else {
      held.skippingLine = !reading.streamEnd;
    }
    return false;
  }
  cutUncounted_ = false;
  return true;
}

void Splitter::cutFront(std::string_view bytes, const Reading& reading, const domain::FieldsPtr& fields,
                        Split& out) {
  out.cutEvent = true;
  // The event keeps `kept` of its `length` bytes; true when it was cut.
  auto emit = [&](size_t length, size_t consumed) {
    out.batch = domain::NewSingleEventBatchClone(bytes.substr(0, cutTo(length)), fields);
    const auto kept = static_cast<int64_t>(out.batch->Event(0).line.size());
    out.consumed = consumed;
    if (static_cast<int64_t>(length) <= kept) return false;
    out.cuts.push_back({1, static_cast<int64_t>(length), kept});
    return true;
  };
  // The event ends with the bytes, in a line that goes on past them: the
  // rest of that line is skipped, unless the CR that ends the bytes ends
  // it, and under a multi-line rule the event's continuation lines too.
  auto goesOn = [&] {
    const bool cr = EndsWithCR(bytes);
    const bool cut = emit(cr ? bytes.size() - Unit() : bytes.size(), bytes.size());
    held.crPending = cr;
    held.skippingLine = !cr;
    held.skippingEvent = MultiLine();
    cutUncounted_ = !cut;
  };

  if (MultiLine()) {
    if (auto first = firstEvent(bytes)) {
      // A read that ends inside a continuation line holds the event's
      // first bytes up to there.
      if (!first->nextBegins && reading.full && first->end < bytes.size() &&
          scanner_.IsContinuation(bytes.substr(first->end))) {
        goesOn();
        return;
      }
      emit(first->end - first->delim, first->end);
      // Unless the next event begins in the read, more lines of this one
      // may follow: they are skipped up to the line that begins one.
      if (!first->nextBegins && reading.full) held.skippingEvent = true;
      return;
    }
  }
  if (auto [end, delim] = eventEnd_(bytes); end > 0) {
    // The line ends inside the read (it only missed the batch budget): cut
    // it there, so the next line stays whole.
    emit(end - delim, end);
    return;
  }
  if (EndsWithCR(bytes)) {
    // Its line ends at that CR (a lone one, or the first half of a CR LF
    // whose LF is dropped when it comes).
    emit(bytes.size() - Unit(), bytes.size());
    held.crPending = true;
    // A multi-line event's continuation lines may follow a read it fills.
    if (MultiLine() && reading.full) held.skippingEvent = true;
    return;
  }
  // A line not ended in the bytes, all of which it takes (the caller reads
  // whole units but where a file is read to its end).
  if (reading.ended && reading.last) {
    // It stopped growing: ended by the wait unless it was cut, when what
    // the writer adds to it is skipped too.
    size_t n = bytes.size();
    const bool cut = n > cutTo(n);
    if (cut && endsByRule_ && !reading.streamEnd && !reading.readToEnd) {
      // Under an end-of-event rule its last line is judged once it ends:
      // what of it the event did not take stays, to be skipped then.
      const size_t kept = std::max(cutTo(n) / Unit() * Unit(), Unit());
      n = std::max(WholeLinesEnd(bytes), kept);
      cutUncounted_ = !emit(n, n);
    } else {
      emit(n, n);
    }
    held.skippingLine = cut && !reading.streamEnd;
    held.skippingEvent = MultiLine() && cut;
    return;
  }
  goesOn();
}

}  // namespace pivra::filesource
