/*
 * Sorts the lines of each batch into parts and non-parts and gathers what results in one list,
 * which goes upstream once the whole batch has been looked at. For a part, Receive calls process,
 * which opens or fills the item with that id, and then cleanup, which gives up the oldest items
 * while a bound is exceeded. finalize and discard only append output; remove has to follow them,
 * since it erases the item they read and takes its bytes off the count. All of this runs under the
 * one lock that Receive holds.
 */
#include "sources/syslog/joining/combiner.h"

#include <re2/re2.h>

#include <charconv>
#include <utility>

#include "sources/syslog/batching.h"
#include "x/gofmt.h"

namespace pivra::joining {

namespace {

// The whole text must be a number that fits: "12" gives 12, while "12a", an empty text or a value
// beyond int64 gives none.
std::optional<int64_t> parseInt(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::expected<int, Error> findCaptureGroup(const re2::RE2& re, const std::string& name) {
  const auto& groups = re.NamedCapturingGroups();
  auto it = groups.find(name);
  if (it == groups.end()) return std::unexpected(Errorf("no capture group named {}", x::Quote(name)));
  return it->second;
}

}  // namespace

std::expected<compiledRegexp, Error> compileRegexp(const std::string& text) {
  RE2::Options opts;
  opts.set_encoding(RE2::Options::EncodingLatin1);
  opts.set_log_errors(false);
  auto re = std::make_shared<re2::RE2>(text, opts);
  if (!re->ok()) return std::unexpected(Error::New(re->error()));
  // The header group is optional and leaves -1 here; the four below are required, and the first
  // one missing is the error returned.
  int header = -1;
  if (auto h = findCaptureGroup(*re, "header")) header = *h;
  int groups[4];
  const char* names[4] = {"id", "total", "index", "msg"};
  for (int i = 0; i < 4; i++) {
    auto g = findCaptureGroup(*re, names[i]);
    if (!g) return std::unexpected(g.error());
    groups[i] = *g;
  }
  return compiledRegexp(std::move(re), header, groups[0], groups[1], groups[2], groups[3]);
}

std::optional<partMatch> compiledRegexp::Find(std::string_view bytes) const {
  // One more than the groups, because entry 0 is the whole match; sub can then be indexed by group
  // number.
  const int n = expr_->NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> sub(static_cast<size_t>(n));
  if (!expr_->Match(re2::StringPiece(bytes.data(), bytes.size()), 0, bytes.size(), RE2::UNANCHORED, sub.data(), n)) {
    return std::nullopt;
  }
  // A required group that took no part in the match makes no part.
  for (int g : {id_, total_, index_, msg_}) {
    if (sub[static_cast<size_t>(g)].data() == nullptr) return std::nullopt;
  }
  // Offsets are relative to the start of the line, not pointers, so they stay valid for the copy
  // of the line that a slot keeps.
  auto range = [&](int g) -> sliceIndex {
    const re2::StringPiece& p = sub[static_cast<size_t>(g)];
    if (p.data() == nullptr) return {};
    return {static_cast<size_t>(p.data() - bytes.data()), p.size()};
  };
  partMatch m{.bytes = bytes};
  if (header_ >= 0) m.header = range(header_);
  m.id = range(id_);
  m.msg = range(msg_);
  auto total = parseInt(std::string_view(sub[static_cast<size_t>(total_)].data(), sub[static_cast<size_t>(total_)].size()));
  auto index = parseInt(std::string_view(sub[static_cast<size_t>(index_)].data(), sub[static_cast<size_t>(index_)].size()));
  if (!total || !index) return std::nullopt;
  m.total = *total;
  m.index = *index;
  return m;
}

std::expected<std::shared_ptr<Combiner>, Error> NewCombiner(int64_t bufferSize, uint64_t windowSize,
                                                          int64_t eventLimit,
                                                          const std::optional<std::string>& expression,
                                                          interfaces::BatchReceiver upstream,
                                                          pivralog::Logger logger, domain::UpstreamLimits limits) {
  auto re = compileRegexp(expression ? *expression : std::string(kDefaultExpression));
  if (!re) return std::unexpected(re.error());
  return std::shared_ptr<Combiner>(
      new Combiner(std::move(*re), bufferSize, windowSize, eventLimit, std::move(upstream), std::move(logger), limits));
}

size_t Combiner::Pending() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

domain::FieldsPtr Combiner::joiningFields(const bufferItem& item, std::string_view reason,
                                          const domain::FieldsPtr& base) {
  auto b = domain::Extend(base);
  b.Add("@collect.joining.cisco-ise.id", item.id);
  b.Add("@collect.joining.cisco-ise.total", std::to_string(item.slotCount));
  if (!reason.empty()) b.Add("@collect.error", std::string(reason));
  return b.Result();
}

void Combiner::finalize(const bufferItem& item, std::vector<output>& out) const {
  std::string line;
  if (!item.header.empty()) {
    line = item.header;
    line += ' ';
  }
  // The map is ordered by index, so arrival order does not matter: " b" as part 1 arriving before
  // "a" as part 0 still gives "a b".
  for (const auto& [index, s] : item.slots) line += s.msg.in(s.raw);
  out.push_back({std::move(line), joiningFields(item, {}, item.fields)});
}

// Emits each stored part as the whole line it arrived as, not just its text. Parts with an empty
// text are skipped, and the marked fields are built once, for the first part emitted.
void Combiner::discard(const bufferItem& item, std::string_view reason, std::vector<output>& out) const {
  domain::FieldsPtr fields;
  for (const auto& [index, s] : item.slots) {
    if (s.msg.length == 0) continue;
    if (!fields) fields = joiningFields(item, reason, item.fields);
    out.push_back({s.raw, fields});
  }
}

void Combiner::remove(std::deque<bufferItem>::iterator it) {
  for (const auto& [index, s] : it->slots) bytesUsed_ -= static_cast<int64_t>(s.raw.size());
  items_.erase(it);
}

void Combiner::process(const partMatch& m, const domain::FieldsPtr& fields, std::vector<output>& out) {
  // The limit is compared with the announced number of parts, not with bytes, and zero or less
  // turns it off. Checking it first means that such a part opens no item.
  if (eventLimit_ > 0 && m.total > eventLimit_) {
    out.push_back({std::string(m.bytes), domain::Extend(fields).Add("@collect.error", std::string(kErrTooLarge)).Result()});
    return;
  }
  const std::string_view id = m.id.in(m.bytes);
  auto it = items_.begin();
  for (; it != items_.end(); ++it) {
    if (it->id == id) break;
  }
  if (it == items_.end()) {
    bufferItem item;
    // Numbers the messages in the order they were opened; cleanup measures an item's age by it.
    item.counter = counter_++;
    item.id = std::string(id);
    // A total of zero or less leaves no valid index, so the check below refuses the part and
    // removes the new item in the same call.
    item.slotCount = m.total > 0 ? m.total : 0;
    items_.push_back(std::move(item));
    it = std::prev(items_.end());
  }
  // Indexes count from zero: a total of 3 admits 0 to 2. The total is that of the part which
  // opened the item; a different one in a later part is not looked at.
  if (m.index < 0 || m.index >= it->slotCount) {
    // The message cannot complete any more: what it holds goes on with the
    // reason, and so does the refused part.
    discard(*it, kErrIndexOutOfRange, out);
    out.push_back({std::string(m.bytes), joiningFields(*it, kErrIndexOutOfRange, fields)});
    remove(it);
    return;
  }
  if (it->slots.contains(m.index)) return;  // a repeated part: the first copy stays
  slot& s = it->slots[m.index];
  s.raw = std::string(m.bytes);
  s.msg = m.msg;
  bytesUsed_ += static_cast<int64_t>(s.raw.size());
  // The first part to arrive supplies header and fields provisionally; part 0 replaces them
  // whenever it comes.
  if (m.index == 0 || !it->headerSet) {
    it->header = std::string(m.header.in(s.raw));
    it->headerSet = true;
    it->fields = fields;
  }
  // Stored indexes are distinct and within range, so reaching the count means that no part is
  // missing.
  if (static_cast<int64_t>(it->slots.size()) == it->slotCount) {
    finalize(*it, out);
    remove(it);
  }
}

void Combiner::cleanup(std::vector<output>& out) {
  while (!items_.empty()) {
    const bufferItem& oldest = items_.front();
    // counter_ is the number the next message will get. With a window of 2, item 0 stays while
    // counter_ is 2 and goes at 3, once messages 1 and 2 were opened. A window of 0 turns this
    // bound off.
    const bool pastWindow = windowSize_ != 0 && counter_ > oldest.counter + windowSize_;
    const bool overSize = bufferSize_ > 0 && bytesUsed_ > bufferSize_;
    if (!pastWindow && !overSize) return;
    logger_.Debug()
        .Str("id", oldest.id)
        .Msg("Discarding event due to buffer full or the event has exceeded the maximum wait time.");
    discard(oldest, kErrMissingData, out);
    remove(items_.begin());
  }
}

bool Combiner::Receive(const rt::Context& ctx, domain::EventBatchPtr batch, domain::AckFunc /*ack*/) {
  std::lock_guard lock(mu_);
  std::vector<output> out;
  // Lines that share their fields share the fields that mark them.
  domain::FieldsPtr notConformingOf, notConforming;
  for (int64_t i = 0; i < batch->Count(); i++) {
    const domain::Event e = batch->Event(i);
    const domain::FieldsPtr fields = domain::Hold(e.fields);
    if (auto m = re_.Find(e.line)) {
      process(*m, fields, out);
      // Runs after each part, not once per batch, so the stored bytes exceed the bound by one part
      // at most before old items make room.
      cleanup(out);
    } else {
      if (!notConforming || fields != notConformingOf) {
        notConformingOf = fields;
        notConforming = domain::Extend(fields).Add("@collect.error", std::string(kErrNotConforming)).Result();
      }
      out.push_back({std::string(e.line), notConforming});
    }
  }
  // The outputs own copies of their lines, so the batch can be released before the hand-off, which
  // may block.
  batch.reset();

  bool taken = true;
  auto emit = [&](domain::EventBatchPtr b) {
    // After the first refusal the remaining batches are not offered, and Receive returns false.
    if (taken) taken = upstream_(ctx, std::move(b), nullptr);
  };
  syslog::SplittingBatchBuilder builder(limits_, emit);
  for (const output& o : out) builder.Append(o.line, o.fields);
  // If every line was merely buffered there is nothing to build, yet an empty batch goes upstream
  // so that the result is still the receiver's own answer.
  if (builder.Count() == 0) {
    domain::MultiEventBatchBuilder empty;
    emit(empty.Result());
  }
  builder.Flush();
  return taken;
}

}  // namespace pivra::joining
