// Joining of multi-part syslog messages (Cisco ISE): a long message arrives
// as several datagrams, each with the usual header, a message id, the number
// of parts, the part's index and a piece of the text.
//
// The Combiner sits between the receive workers of a UDP source and the
// pipeline's receiver. It recognises parts with a regular expression (named
// groups header, id, total, index, msg), keeps incomplete messages in a
// bounded buffer keyed by id, emits one joined event once every part has
// arrived, and passes on, with an "@collect.error" field, what it cannot
// join. Incomplete messages are given up (their parts emitted with an error)
// once windowSize newer messages were opened after them, or when the stored
// parts exceed bufferSize bytes. There is no timer.
//
// Slots are kept sparse: an announced part count allocates nothing, so a
// hostile total cannot make the buffer large.
//
// Thread-safety: Receive may be called from every worker at once; one call
// runs at a time (including its hand-off upstream).
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/event.h"
#include "domain/fields.h"
#include "interfaces/interfaces.h"
#include "pivralog/logger.h"
#include "x/error.h"

namespace re2 {
class RE2;
}

namespace pivra::joining {

// The expression used when none is configured.
inline constexpr std::string_view kDefaultExpression =
    R"(^(?P<header><\d+>\S+ [0-3 ][0-9] \d{1,2}:\d{1,2}:\d{1,2} \S+ \S+) (?P<id>\d+) (?P<total>\d+) (?P<index>\d+) (?P<msg>.+))";

inline constexpr std::string_view kErrNotConforming =
    "joining/cisco-ise: The event did not conform to the expected format.";
inline constexpr std::string_view kErrTooLarge = "joining/cisco-ise: Event is too large.";
inline constexpr std::string_view kErrIndexOutOfRange = "joining/cisco-ise: Index out of range.";
inline constexpr std::string_view kErrMissingData = "joining/cisco-ise: Missing data to join event.";

struct sliceIndex {
  size_t offset = 0;
  size_t length = 0;
  std::string_view in(std::string_view s) const { return s.substr(offset, length); }
};

struct partMatch {
  std::string_view bytes;
  sliceIndex header, id, msg;
  int64_t total = 0;
  int64_t index = 0;
};

class compiledRegexp {
 public:
  compiledRegexp(std::shared_ptr<re2::RE2> expr, int header, int id, int total, int index, int msg)
      : expr_(std::move(expr)), header_(header), id_(id), total_(total), index_(index), msg_(msg) {}
  // The parts of `bytes`; none when it is not a part.
  std::optional<partMatch> Find(std::string_view bytes) const;

 private:
  std::shared_ptr<re2::RE2> expr_;
  int header_, id_, total_, index_, msg_;  // group numbers; header_ -1 when absent
};

// Compiles `text` (Latin-1, so any byte is a character) and finds its groups.
std::expected<compiledRegexp, Error> compileRegexp(const std::string& text);

class Combiner {
 public:
  // A BatchReceiver: joins what it can and hands the result upstream.
  bool Receive(const rt::Context& ctx, domain::EventBatchPtr batch, domain::AckFunc ack);

  // Incomplete messages buffered now (for tests).
  size_t Pending() const;

 private:
  friend std::expected<std::shared_ptr<Combiner>, Error> NewCombiner(int64_t, uint64_t, int64_t,
                                                                   const std::optional<std::string>&,
                                                                   interfaces::BatchReceiver, pivralog::Logger,
                                                                   domain::UpstreamLimits);
  struct slot {
    std::string raw;  // the part as it arrived
    sliceIndex msg;
  };
  struct bufferItem {
    uint64_t counter = 0;
    std::string id;
    std::string header;
    bool headerSet = false;
    int64_t slotCount = 0;
    std::map<int64_t, slot> slots;  // filled slots only
    domain::FieldsPtr fields;
  };
  struct output {
    std::string line;
    domain::FieldsPtr fields;
  };

  Combiner(compiledRegexp re, int64_t bufferSize, uint64_t windowSize, int64_t eventLimit,
           interfaces::BatchReceiver upstream, pivralog::Logger logger, domain::UpstreamLimits limits)
      : re_(std::move(re)), bufferSize_(bufferSize), windowSize_(windowSize), eventLimit_(eventLimit),
        upstream_(std::move(upstream)), logger_(std::move(logger)), limits_(limits) {}

  void process(const partMatch& m, const domain::FieldsPtr& fields, std::vector<output>& out);
  void cleanup(std::vector<output>& out);
  void finalize(const bufferItem& item, std::vector<output>& out) const;
  void discard(const bufferItem& item, std::string_view reason, std::vector<output>& out) const;
  void remove(std::deque<bufferItem>::iterator it);
  static domain::FieldsPtr joiningFields(const bufferItem& item, std::string_view reason,
                                         const domain::FieldsPtr& base);

  const compiledRegexp re_;
  const int64_t bufferSize_;
  const uint64_t windowSize_;
  const int64_t eventLimit_;
  const interfaces::BatchReceiver upstream_;
  const pivralog::Logger logger_;
  const domain::UpstreamLimits limits_;

  mutable std::mutex mu_;
  std::deque<bufferItem> items_;  // oldest first
  uint64_t counter_ = 0;
  int64_t bytesUsed_ = 0;
};

// (bufferSize, windowSize, eventLimit, expression or the default, upstream,
// logger, the pipeline's limits, to which joined batches are cut and split).
std::expected<std::shared_ptr<Combiner>, Error> NewCombiner(int64_t bufferSize, uint64_t windowSize,
                                                          int64_t eventLimit,
                                                          const std::optional<std::string>& expression,
                                                          interfaces::BatchReceiver upstream,
                                                          pivralog::Logger logger, domain::UpstreamLimits limits);

}  // namespace pivra::joining
