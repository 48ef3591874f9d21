// Joining of multi-part syslog messages: datagrams (one per input line, a
// few per batch) through a combiner with small, input-chosen bounds and the
// default expression or, now and then, one given by the input. Besides the
// sanitizers, the target checks the combiner's bounds: what it hands on fits
// the pipeline's event size, and it never keeps more incomplete messages
// than its window allows.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "domain/event.h"
#include "domain/fields.h"
#include "fuzz/fuzz_support.h"
#include "pivralog/logger.h"
#include "rt/context.h"
#include "sources/syslog/joining/combiner.h"

using pivra::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pivra;
  FuzzedDataProvider in(data, size);
  const int64_t bufferSize = in.ConsumeIntegralInRange<int64_t>(1, 4096);
  const uint64_t windowSize = in.ConsumeIntegralInRange<uint64_t>(1, 8);
  const int64_t eventLimit = in.ConsumeIntegralInRange<int64_t>(1, 64);
  const domain::UpstreamLimits limits{in.ConsumeIntegralInRange<int64_t>(1, 8192),
                                      in.ConsumeIntegralInRange<int64_t>(1, 2048)};
  std::optional<std::string> expression;
  if (in.ConsumeIntegralInRange<int>(0, 7) == 0) expression = in.ConsumeRandomLengthString(200);

  auto combiner = joining::NewCombiner(
      bufferSize, windowSize, eventLimit, expression,
      [&](const rt::Context&, domain::EventBatchPtr b, domain::AckFunc ack) {
        Check(b != nullptr);  // empty when nothing is handed on
        for (int64_t i = 0; i < b->Count(); ++i) {
          Check(static_cast<int64_t>(b->Event(i).line.size()) <= limits.MaxEventSize);
        }
        if (ack) ack();
        return true;
      },
      pivralog::Logger(), limits);
  if (!combiner) return 0;

  const domain::FieldsPtr fields = domain::NewFieldsBuilder().Add("@collect.remote", "10.0.0.1:514").Result();
  const rt::Context ctx;
  while (in.remaining_bytes() > 0) {
    domain::MultiEventBatchBuilder batch;
    const int n = in.ConsumeIntegralInRange<int>(1, 4);
    for (int i = 0; i < n && in.remaining_bytes() > 0; ++i) {
      // A receive worker never hands on more than the event size.
      std::string line = in.ConsumeRandomLengthString(static_cast<size_t>(limits.MaxEventSize));
      batch.AppendLine(line, fields);
    }
    if (batch.Count() == 0) break;
    (void)(*combiner)->Receive(ctx, batch.Result(), nullptr);
    Check((*combiner)->Pending() <= windowSize + 1);
  }
  return 0;
}
