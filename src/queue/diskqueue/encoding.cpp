/*
 * Converts event batches to length-prefixed groups of bytes and back, and works out the encoded
 * size without writing anything. Sizing and encoding split a batch into the same runs, a run
 * ending where the field pointer changes, so the two must change together. The encoder writes
 * zeros for a group's length and count and patches them once the run is done. Decoding takes one
 * group and hands back the bytes after it, which lets CountEvents step through a record.
 */
#include "queue/diskqueue/encoding.h"

#include <array>
#include <string>
#include <string_view>

#include "domain/views.h"
#include "queue/diskqueue/bigendian.h"
#include "queue/diskqueue/file.h"

namespace pivra::diskqueue {

// Returned when a group's length or field items do not parse; ErrUnexpectedEnd means the group ran
// out inside its event count or lines.
const Error ErrInvalidEncoding = Error::New("invalid encoding");
const Error ErrUnexpectedEnd = Error::New("unexpected end");

namespace {

void appendU32(std::vector<uint8_t>& buf, uint32_t v) {
  std::array<uint8_t, 4> b{};
  putU32(b.data(), v);
  buf.insert(buf.end(), b.begin(), b.end());
}

void appendBytes(std::vector<uint8_t>& buf, std::string_view s) {
  appendU32(buf, static_cast<uint32_t>(s.size()));
  buf.insert(buf.end(), s.begin(), s.end());
}

// Each pair costs 9 bytes besides its text: one tag and two 4-byte lengths. A key of 4 bytes with
// a value of 3 takes 16.
int64_t fieldsSize(const domain::Fields* chain) {
  int64_t n = 0;
  auto add = [&n](std::string_view k, std::string_view v) {
    n += 9 + static_cast<int64_t>(k.size() + v.size());
    return true;
  };
  domain::All(chain, add);
  domain::Internal(chain, add);
  return n;
}

// Reads from a window, failing once it runs out.
class reader {
 public:
  explicit reader(std::span<const uint8_t> b) : b_(b) {}
  size_t left() const { return b_.size(); }
  bool u32(uint32_t& v) {
    if (b_.size() < 4) return false;
    v = getU32(b_.data());
    b_ = b_.subspan(4);
    return true;
  }
  // The view points into the window's memory, so it lives only as long as the input. On failure
  // neither the window nor out changes.
  bool bytes(uint32_t n, std::string_view& out) {
    if (b_.size() < n) return false;
    out = std::string_view(reinterpret_cast<const char*>(b_.data()), n);
    b_ = b_.subspan(n);
    return true;
  }
  std::span<const uint8_t> rest() const { return b_; }
  void skip(size_t n) { b_ = b_.subspan(n); }

 private:
  std::span<const uint8_t> b_;
};

}  // namespace

int64_t CalculateEncodedSize(const domain::EventBatch& batch) {
  int64_t n = 0;
  for (int64_t i = 0; i < batch.Count();) {
    const domain::Event first = batch.Event(i);
    // Group length, fields, then end tag and count. With 16 bytes of fields and lines of 2 and 3
    // bytes, the total is 4 + 16 + 5 + 6 + 7 = 38.
    n += 4 + fieldsSize(first.fields) + 5;
    for (; i < batch.Count(); i++) {
      const domain::Event e = batch.Event(i);
      if (e.fields != first.fields) break;
      n += 4 + static_cast<int64_t>(e.line.size());
    }
  }
  return n;
}

int64_t CalculateEncodedEventSize(const domain::Event& e) {
  return 4 + fieldsSize(e.fields) + 5 + 4 + static_cast<int64_t>(e.line.size());
}

void EncodeBatch(std::vector<uint8_t>& buf, const domain::EventBatch& batch) {
  for (int64_t i = 0; i < batch.Count();) {
    const domain::Fields* fields = batch.Event(i).fields;
    // Kept as an offset because appending may reallocate buf and leave a pointer dangling.
    const size_t lengthAt = buf.size();
    appendU32(buf, 0);
    auto item = [&buf](uint8_t tag) {
      return [&buf, tag](std::string_view k, std::string_view v) {
        buf.push_back(tag);
        appendBytes(buf, k);
        appendBytes(buf, v);
        return true;
      };
    };
    domain::All(fields, item(kTagVisible));
    domain::Internal(fields, item(kTagInternal));
    buf.push_back(kTagEndOfFields);
    const size_t countAt = buf.size();
    appendU32(buf, 0);
    uint32_t count = 0;
    for (; i < batch.Count(); i++) {
      const domain::Event e = batch.Event(i);
      if (e.fields != fields) break;
      appendBytes(buf, e.line);
      count++;
    }
    putU32(&buf[countAt], count);
    // The length leaves out its own 4 bytes: a group of 38 bytes records 34.
    putU32(&buf[lengthAt], static_cast<uint32_t>(buf.size() - lengthAt - 4));
  }
}

DecodeResult DecodeBatch(std::span<const uint8_t> data) {
  if (data.empty()) return {nullptr, {}, ErrEOF};
  reader r(data);
  uint32_t length = 0;
  if (!r.u32(length) || r.left() < length) return {nullptr, {}, ErrInvalidEncoding};
  // Confines parsing to this group, so a wrong inner length cannot run into the next one.
  reader g(r.rest().first(length));
  const std::span<const uint8_t> rest = r.rest().subspan(length);

  domain::FieldsBuilder fb;
  while (g.left() > 0 && (g.rest()[0] == kTagVisible || g.rest()[0] == kTagInternal)) {
    // Parses ahead on a copy. If the item is cut short, g still stands at its tag, and the end-tag
    // check below rejects the group.
    reader item(g.rest().subspan(1));
    uint32_t kl = 0, vl = 0;
    std::string_view k, v;
    if (!item.u32(kl) || !item.bytes(kl, k) || !item.u32(vl) || !item.bytes(vl, v)) break;
    if (g.rest()[0] == kTagVisible) {
      fb.Add(std::string(k), std::string(v));
    } else {
      fb.AddInternal(std::string(k), std::string(v));
    }
    g.skip(g.left() - item.left());
  }
  if (g.left() == 0 || g.rest()[0] != kTagEndOfFields) return {nullptr, rest, ErrInvalidEncoding};
  g.skip(1);
  uint32_t count = 0;
  if (!g.u32(count)) return {nullptr, rest, ErrUnexpectedEnd};

  // A node with no fields is still a node: the decoded events share it, as
  // the stored ones shared theirs.
  const domain::FieldsPtr fields = fb.Result();
  const domain::MultiEventBatchBuilderOption opts[] = {domain::MultiEventBatchBuilderWithoutCollectedAt};
  domain::MultiEventBatchBuilder builder(opts);
  for (uint32_t i = 0; i < count; i++) {
    uint32_t n = 0;
    std::string_view line;
    // rest is already past this group, so the caller still learns where the next one starts.
    if (!g.u32(n) || !g.bytes(n, line)) return {nullptr, rest, ErrUnexpectedEnd};
    builder.AppendLine(line, fields);
  }
  return {builder.Result(), rest, {}};
}

std::optional<int64_t> CountEvents(std::span<const uint8_t> record) {
  int64_t n = 0;
  // A decoded group takes at least 9 bytes, so the loop ends; an empty record counts as 0, not as
  // a failure.
  while (!record.empty()) {
    DecodeResult r = DecodeBatch(record);
    if (r.err) return std::nullopt;
    n += r.batch->Count();
    record = r.rest;
  }
  return n;
}

}  // namespace pivra::diskqueue
