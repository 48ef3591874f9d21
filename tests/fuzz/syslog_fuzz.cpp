// Syslog stream framing: the bytes of one TCP connection, arriving in reads
// of any size, cut into messages by the scanner (newline or other trailer,
// octet counting, strict or not) and batched under the pipeline's limits,
// the way a connection's reader does it. Besides the sanitizers, the target
// checks what the reader relies on: a step never claims more bytes than it
// was given, an event is a view into them no longer than the maximum event
// size, a buffer of the minimum size always lets a step make progress, and
// what is left when the peer ends is at most one message.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "domain/event.h"
#include "domain/fields.h"
#include "fuzz/fuzz_support.h"
#include "sources/syslog/framed_batch.h"
#include "sources/syslog/handler.h"
#include "sources/syslog/scanner.h"

using pivra::fuzz::Check;

using pivra::syslog::FrameBatcher;
using pivra::syslog::Scanner;
using pivra::syslog::ScanResult;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const int64_t maxEventSize = in.ConsumeIntegralInRange<int64_t>(1, 300);
  const char trailer = in.ConsumeBool() ? '\n' : static_cast<char>(in.ConsumeIntegral<uint8_t>());
  const bool strict = in.ConsumeBool();
  const bool octets = in.ConsumeBool();
  const pivra::domain::UpstreamLimits limits{in.ConsumeIntegralInRange<int64_t>(1, 4096), maxEventSize};
  const pivra::domain::FieldsPtr fields =
      pivra::domain::NewFieldsBuilder().Add("@syslog.address", "192.0.2.1:514").Result();

  Scanner scanner(maxEventSize, trailer, strict, octets);
  std::vector<char> buf(static_cast<size_t>(pivra::syslog::MinBufferSize(maxEventSize)));
  size_t filled = 0;
  while (in.remaining_bytes() > 0) {
    // One read: up to the room left in the buffer.
    const size_t want = in.ConsumeIntegralInRange<size_t>(1, buf.size() - filled);
    const std::vector<uint8_t> chunk = in.ConsumeBytes<uint8_t>(want);
    if (chunk.empty()) break;
    std::memcpy(buf.data() + filled, chunk.data(), chunk.size());
    filled += chunk.size();

    size_t off = 0;
    for (;;) {
      std::optional<FrameBatcher> batch;
      for (;;) {
        const Scanner::State saved = scanner.Save();
        const std::string_view rest(buf.data() + off, filled - off);
        const ScanResult r = scanner.Scan(rest);
        if (r.err) return 0;  // the connection is dropped
        Check(r.consumed >= 0 && static_cast<size_t>(r.consumed) <= rest.size());
        if (!r.hasEvent && r.consumed == 0) break;
        if (r.hasEvent) {
          Check(r.event.data() >= rest.data() && r.event.data() + r.event.size() <= rest.data() + rest.size());
          Check(static_cast<int64_t>(r.event.size()) <= maxEventSize);
          if (!batch) batch.emplace(limits, fields, 4);
          if (batch->Append(r.event) == FrameBatcher::Added::Refused) {
            Check(batch->Count() > 0);  // an empty batch takes every event
            scanner.Restore(saved);
            break;
          }
        }
        off += static_cast<size_t>(r.consumed);
      }
      if (!batch || batch->Count() == 0) break;
      const pivra::domain::EventBatchPtr result = std::move(*batch).Result(pivra::domain::Time{});
      Check(result->ByteSize() <= limits.MaxBatchSize || result->Count() == 1);
      for (int64_t i = 0; i < result->Count(); ++i) (void)result->Event(i).line.size();
    }
    // A full buffer with nothing consumed would stall the connection.
    Check(off > 0 || filled < buf.size());
    std::memmove(buf.data(), buf.data() + off, filled - off);
    filled -= off;
  }
  // The peer ends in good order: what is left is at most one message.
  const std::string_view rest(buf.data(), filled);
  const ScanResult last = scanner.Final(rest);
  if (last.hasEvent) {
    Check(last.event.data() == rest.data() && static_cast<int64_t>(last.event.size()) <= maxEventSize);
  }
  return 0;
}
