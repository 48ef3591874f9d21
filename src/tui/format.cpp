/*
 * Renders the metrics of sinks, queues and sources as terminal text, from one-line summaries to
 * full detail panels. viewDetails picks the selected entity and passes it to viewSink, viewQueue
 * or viewSource, which collect labels and values in an AlignedStringPairs and join the printed
 * table below a heading. The figures come from the format functions, which first scale a number
 * and then choose its unit. The current time is handed in as now, so no code here reads a clock.
 */
#include "tui/format.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "tui/style.h"

namespace pivra::tui {

namespace {

// Indexed by the enum's integer value, so the order must follow Bucket; Next steps through the
// same order.
constexpr std::array<std::string_view, kNumBuckets> kBucketNames{"1m", "5m", "15m", "mean"};
constexpr std::array<std::string_view, kNumPercentiles> kPercentileNames{"99.9", "99", "95", "75", "50"};

// names[i], or "" outside the list.
template <std::size_t N>
std::string_view SafeIndex(const std::array<std::string_view, N>& names, int i) {
  return i >= 0 && static_cast<std::size_t>(i) < N ? names[static_cast<std::size_t>(i)] : std::string_view{};
}

// A float cut toward zero into the int64 range; NaN reads as 0.
std::int64_t ClampToInt64(double v) {
  if (std::isnan(v)) return 0;
  // 2^63 is exact as a double while the largest int64 is not, hence >= for the upper bound. -2^63
  // is itself a valid int64, hence the strict < for the lower one. Casting a value outside these
  // bounds would be undefined behaviour.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (v >= kTwo63) return std::numeric_limits<std::int64_t>::max();
  if (v < -kTwo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// Also serves timers, through formatTimer. A value outside the enum reads as 0.
double Figure(const Histogram& h, Percentile p) {
  switch (p) {
    case Percentile::k999:
      return h.P999;
    case Percentile::k99:
      return h.P99;
    case Percentile::k95:
      return h.P95;
    case Percentile::k75:
      return h.P75;
    case Percentile::k50:
      return h.Median;
  }
  return 0;
}

// The fill fraction of a queue: used / size, 0 when the size is 0.
double Fill(const CommonQueue& q) {
  if (q.SizeBytes.Value == 0) return 0;
  return static_cast<double>(q.UsedBytes.Value) / static_cast<double>(q.SizeBytes.Value);
}

// Gives the held queue as its shared base, or null when there is none. The pointer leads into q
// and must not outlive it. std::get throws on a mismatch, so Kind() has to name the alternative
// actually held.
const CommonQueue* Common(const QueueWrapper& q) {
  switch (q.Kind()) {
    case QueueKind::kDisk:
      return &std::get<QueueDisk>(q.Queue);
    case QueueKind::kMemory:
      return &std::get<QueueMemory>(q.Queue);
    case QueueKind::kNop:
      return &std::get<QueueNop>(q.Queue);
    case QueueKind::kNone:
      break;
  }
  return nullptr;
}

const CommonSource* Common(const SourceWrapper& s) {
  return std::visit(
      [](const auto& r) -> const CommonSource* {
        // Settled at compile time for each alternative, since &r would not convert to the base
        // pointer for a type without that base. As with queues, the result points into s.
        if constexpr (std::is_base_of_v<CommonSource, std::decay_t<decltype(r)>>) {
          return &r;
        } else {
          return nullptr;
        }
      },
      s.Source);
}

// Runs of cells of one colour, for a compact bar.
void AppendCell(std::string& out, int& lastColour, int colour, std::string_view cell) {
  if (colour != lastColour) {
    // A negative lastColour means no run is open yet, so there is nothing to reset. The caller
    // starts at -1 and closes the last run itself.
    if (lastColour >= 0) out += kSGRReset;
    out += SGR(fmt::format("{}", colour), "", false);
    lastColour = colour;
  }
  out += cell;
}

std::string Blend(double t) {
  // From #00FF00 to #FF0000, linear in sRGB.
  t = std::clamp(t, 0.0, 1.0);
  // For t = 0.25, r is 63.75 rounded to 64 and g is 191.25 rounded to 191, which gives "#40BF00".
  const int r = static_cast<int>(std::lround(255 * t));
  const int g = static_cast<int>(std::lround(255 * (1 - t)));
  return fmt::format("#{:02X}{:02X}00", r, g);
}

void AddCommonSource(AlignedStringPairs& pairs, const CommonSource& s, Bucket b) {
  pairs.Add("Data in", formatMeter(s.PublishedBytes, "B", b));
  pairs.Add("Events in", formatMeter(s.PublishedEvents, "", b));
}

std::string Ago(Clock::time_point now, std::int64_t ms) { return fmt::format("{} ago", timeAgo(now, ms)); }

}  // namespace

std::string_view String(Bucket b) { return SafeIndex(kBucketNames, static_cast<int>(b)); }
// Unsigned, so no value overflows on the way.
Bucket Next(Bucket b) { return static_cast<Bucket>((static_cast<unsigned>(b) + 1U) % kNumBuckets); }
std::string_view String(Percentile p) { return SafeIndex(kPercentileNames, static_cast<int>(p)); }
// After the last entry, "50", the remainder leads back to the first, "99.9".
Percentile Next(Percentile p) { return static_cast<Percentile>((static_cast<unsigned>(p) + 1U) % kNumPercentiles); }

std::string sinkType(const SinkWrapper& s) {
  switch (s.Kind()) {
    case SinkKind::kHTTP:
      // An HTTP sink carries its type name in its own record; the other names are fixed here.
      return std::get<SinkHTTP>(s.Sink).Type;
    case SinkKind::kLoopback:
      return "loopback";
    case SinkKind::kNone:
      break;
  }
  return "";
}

std::string queueType(const QueueWrapper& q) {
  switch (q.Kind()) {
    case QueueKind::kNop:
      return "direct";
    case QueueKind::kDisk:
      return "disk";
    case QueueKind::kMemory:
      return "memory";
    case QueueKind::kNone:
      break;
  }
  return "";
}

std::string sourceType(const SourceWrapper& s) {
  switch (s.Kind()) {
    case SourceKind::kCMD:
      return "cmd";
    case SourceKind::kFile:
      return "file";
    case SourceKind::kInternal:
      return "internal";
    case SourceKind::kJournald:
      return "journald";
    case SourceKind::kUnifiedLog:
      return "unifiedlog";
    case SourceKind::kWinEventLog:
      return "wineventlog";
    case SourceKind::kMSSQL:
      return "mssql";
    case SourceKind::kMySQL:
      return "mysql";
    case SourceKind::kOracle:
      return "oracle";
    case SourceKind::kPostgres:
      return "postgres";
    case SourceKind::kSyslog:
      return "syslog";
    case SourceKind::kSyslogTLS:
      return "syslog_tls";
    case SourceKind::kNone:
      break;
  }
  return "";
}

std::string singleLineSinkDetails(const SinkWrapper& s, Bucket b) {
  return std::visit(
      [&](const auto& r) -> std::string {
        if constexpr (std::is_base_of_v<CommonSink, std::decay_t<decltype(r)>>) {
          return fmt::format("sent: {}", formatMeter(r.SentBytes, "B", b));
        } else {
          return "";
        }
      },
      s.Sink);
}

std::string singleLineQueueDetails(const QueueWrapper& q) {
  // Tested by kind because Common() would return a record for this queue too. A wrapper without
  // any queue passes on and reads "used: 0%".
  if (q.Kind() == QueueKind::kNop) return "";
  const CommonQueue* c = Common(q);
  return fmt::format("used: {:1.0f}%", c == nullptr ? 0.0 : 100 * Fill(*c));
}

std::string singleLineSourceDetails(const SourceWrapper& s, Bucket b) {
  if (s.Kind() == SourceKind::kInternal) return "";
  const CommonSource* c = Common(s);
  if (c == nullptr) return "";
  return fmt::format("read: {}", formatMeter(c->PublishedBytes, "B", b));
}

// Moves to a larger prefix only above two of its units, so small amounts keep their digits: 2048
// stays 2048, 3072 becomes 3 k. Steps are powers of 1024, also for plain counts. Negative values
// and NaN pass through unscaled.
Scaled scaleValue(double v) {
  if (v > 2147483648.0) return {v / 1073741824.0, "G"};
  if (v > 2097152.0) return {v / 1048576.0, "M"};
  if (v > 2048.0) return {v / 1024.0, "k"};
  return {v, ""};
}

// Stretches the period for slow rates so that one decimal still tells something: 0.05 per second
// becomes 180 per hour, 0.5 becomes 30 per minute. A rate that already has a prefix is large and
// stays per second.
std::pair<double, std::string_view> scaleValueByTime(double perSecond, std::string_view prefix) {
  if (!prefix.empty()) return {perSecond, "s"};
  if (perSecond < 0.2) return {perSecond * 3600, "h"};
  if (perSecond < 2) return {perSecond * 60, "m"};
  return {perSecond, "s"};
}

// Takes milliseconds and, like scaleValue, changes unit only above two of the next: 2000 stays in
// ms, 3000 becomes 3 s, and 120000 is still 120 s.
std::pair<double, std::string_view> scaleDuration(double ms) {
  if (ms > 7200000) return {ms / 3600000, "h"};
  if (ms > 120000) return {ms / 60000, "min"};
  if (ms > 2000) return {ms / 1000, "s"};
  return {ms, "ms"};
}

std::string formatMeter(const Meter& m, std::string_view unit, Bucket b) {
  // Tells a meter that has counted nothing from one whose rate has fallen to 0, which still prints
  // a rate.
  if (m.Count == 0) return "none";
  double rate = 0;
  switch (b) {
    case Bucket::k1m:
      rate = m.Rate1m;
      break;
    case Bucket::k5m:
      rate = m.Rate5m;
      break;
    case Bucket::k15m:
      rate = m.Rate15m;
      break;
    case Bucket::kMean:
      rate = m.RateMean;
      break;
    default:
      return "<nil>";
  }
  const Scaled s = scaleValue(rate);
  // Keeps something in front of the slash: a plain count at 0.5 per second prints "30.0 1/m"
  // rather than "30.0 /m". With a prefix the unit may stay empty, as in "3.0 k/s", and bytes at
  // 5242880 per second give "5.0 MB/s".
  if (s.prefix.empty() && unit.empty()) unit = "1";
  const auto [v, per] = scaleValueByTime(s.value, s.prefix);
  return fmt::format("{:.1f} {}{}/{}", v, s.prefix, unit, per);
}

std::string formatHistogram(const Histogram& h, std::string_view unit, Percentile p) {
  const Scaled s = scaleValue(Figure(h, p));
  // A 99th percentile of 4096 with the unit "B" gives "99%: 4.0 kB".
  return fmt::format("{}%: {:.1f} {}{}", String(p), s.value, s.prefix, unit);
}

std::string formatDurationHistogram(const Histogram& h, Percentile p) {
  const auto [v, unit] = scaleDuration(Figure(h, p));
  return fmt::format("{}%: {:.1f} {}", String(p), v, unit);
}

std::string formatTimer(const Timer& t, std::string_view unit, Percentile p) {
  // The figure is in nanoseconds. For 1234567890 the unit "ms" prints "1234 ms", cut rather than
  // rounded, and any other unit prints "1.23 s".
  const std::int64_t ns = ClampToInt64(Figure(t, p));
  if (unit == "ms") return fmt::format("{}%: {} ms", String(p), ns / 1000000);
  // Whole seconds and the remainder are converted apart, so a large count is not rounded to a
  // double before it is divided.
  const double seconds = static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
  return fmt::format("{}%: {:.2f} s", String(p), seconds);
}

std::string timeAgo(Clock::time_point now, std::int64_t ms) {
  // ms counts from the clock's epoch, and 0 stands for something that has not happened.
  if (ms == 0) return "never";
  using std::chrono::nanoseconds;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // now - (epoch + ms), saturated to the range of a duration in ns.
  const std::int64_t nowNs = std::chrono::duration_cast<nanoseconds>(now.time_since_epoch()).count();
  std::int64_t thenNs = 0;
  if (__builtin_mul_overflow(ms, std::int64_t{1000000}, &thenNs)) thenNs = ms > 0 ? kMax : kMin;
  std::int64_t d = 0;
  // The subtraction can overflow only when the two times differ in sign, so the sign of thenNs
  // tells the side: a time far ahead gives the lowest value, one far back the highest.
  if (__builtin_sub_overflow(nowNs, thenNs, &d)) d = thenNs > 0 ? kMin : kMax;

  constexpr std::int64_t kSecond = 1000000000, kMinute = 60 * kSecond, kHour = 60 * kMinute;
  std::int64_t unit = kSecond;
  // The older the time, the coarser the text: 25h10m5s prints as "25h0m0s" and 1h30m20s as
  // "1h30m0s". Times ahead of now make d negative, pass neither test and keep their seconds.
  if (d > 24 * kHour) {
    unit = kHour;
  } else if (d > kHour) {
    unit = kMinute;
  }
  d -= d % unit;  // toward zero

  const bool negative = d < 0;
  // Whole seconds now, so the magnitude is safe to negate.
  std::int64_t secs = (negative ? -d : d) / kSecond;
  const std::int64_t h = secs / 3600, m = secs % 3600 / 60, s = secs % 60;
  std::string out = negative ? "-" : "";
  // Leading zero units are left out but the lower ones stay, so two hours read "2h0m0s" and 75
  // seconds "1m15s".
  if (h > 0) {
    out += fmt::format("{}h{}m{}s", h, m, s);
  } else if (m > 0) {
    out += fmt::format("{}m{}s", m, s);
  } else {
    out += fmt::format("{}s", s);
  }
  return out;
}

std::string AlignedStringPairs::Print() const {
  // Minimum widths, which keep the columns steady while values change; a longer key or value
  // widens the whole table. Lengths are counted in bytes, taking one column per byte.
  std::size_t keyWidth = 21, valueWidth = 15;
  for (const auto& p : pairs_) {
    keyWidth = std::max(keyWidth, p.key.size());
    valueWidth = std::max(valueWidth, p.value.size());
  }
  const Style stripe = Style{}.Background("237");
  const Style plain;
  // The extra 2 is for the ": " after the key, so the minimum table is 21 + 15 + 2 = 38 columns
  // wide.
  const int width = static_cast<int>(keyWidth + valueWidth + 2);
  std::string out;
  for (std::size_t i = 0; i < pairs_.size(); ++i) {
    const auto& p = pairs_[i];
    // The padding follows the colon, so keys align left and values start in one column. keyWidth
    // is at least each key's size, so the subtraction cannot wrap.
    const std::string line = p.key + ": " + std::string(keyWidth - p.key.size(), ' ') + p.value;
    if (i > 0) out += '\n';
    out += (i % 2 == 0 ? stripe : plain).Width(width).Render(line);
  }
  return out;
}

std::string drawQueueBar(double fraction, int width) {
  if (width <= 0) return "";
  // NaN compares false with both bounds, so clamp would let it through to the integer cast below.
  if (std::isnan(fraction)) fraction = 0;
  fraction = std::clamp(fraction, 0.0, 1.0);
  const std::string percent = fmt::format(" {:3.0f}%", fraction * 100);
  // The percentage takes five columns, and the bar gets the rest. At width 20 and fraction 0.5 the
  // bar has 15 cells, of which round(7.5) = 8 are filled and 7 are empty.
  const int barWidth = std::max(width - DisplayWidth(percent), 0);
  const int filled = std::clamp(static_cast<int>(std::round(fraction * barWidth)), 0, barWidth);
  std::string out;
  int lastColour = -1;
  for (int p = 0; p < filled; ++p) {
    // The colour follows the cell's place in the whole bar, so a half-full bar stops midway
    // between green and red. A bar of one cell would divide by zero and takes the middle colour.
    const double t = barWidth == 1 ? 0.5 : static_cast<double>(p) / (barWidth - 1);
    AppendCell(out, lastColour, PaletteIndex(Blend(t)), "█");
  }
  for (int p = filled; p < barWidth; ++p) AppendCell(out, lastColour, PaletteIndex("#606060"), "░");
  // Ends the last run so the percentage is not coloured; without any cell there is no run to end.
  if (lastColour >= 0) out += kSGRReset;
  return out + percent;
}

std::string viewSink(const std::string& name, const SinkWrapper& s, Bucket b, Percentile p, Clock::time_point now) {
  const std::string head = fmt::format("Sink: {}\nType: {}\n", name, sinkType(s));
  AlignedStringPairs pairs;
  switch (s.Kind()) {
    case SinkKind::kNone:
      // Without a sink there are no figures, so the heading stands alone.
      return JoinVertical(kLeft, {head});
    case SinkKind::kLoopback:  // viewSinkLoopback
      pairs.Add("Sent bytes", formatMeter(std::get<SinkLoopback>(s.Sink).SentBytes, "B", b));
      break;
    case SinkKind::kHTTP: {  // viewSinkHTTP
      const auto& h = std::get<SinkHTTP>(s.Sink);
      pairs.Add("Last req. sent", Ago(now, h.LatestAttempt.Value));
      pairs.Add("Last req. acked", Ago(now, h.LatestSuccessfulRequest.Value));
      pairs.Add("Workers", fmt::format("{}", h.Workers.Value));
      pairs.Add("Sent bytes", formatMeter(h.SentBytes, "B", b));
      pairs.Add("Successful requests", formatMeter(h.SuccessfulRequests, "", b));
      pairs.Add("HTTP client errors", formatMeter(h.HTTPClientErrors, "", b));
      pairs.Add("HTTP server errors", formatMeter(h.HTTPServerErrors, "", b));
      pairs.Add("Bad requests", formatMeter(h.BadRequests, "", b));
      pairs.Add("Network errors", formatMeter(h.NetworkErrors, "", b));
      pairs.Add("Too large requests", formatMeter(h.RequestsTooLarge, "", b));
      pairs.Add("Request size", formatHistogram(h.RequestSize, "B", p));
      // This timer holds nanoseconds while the latency histogram below holds milliseconds, hence
      // the different formatters.
      pairs.Add("Time to send", formatTimer(h.TimeToSend, "s", p));
      pairs.Add("Ingest latency", formatDurationHistogram(h.IngestLatency, p));
      break;
    }
  }
  return JoinVertical(kLeft, {head, pairs.Print()});
}

std::string viewQueue(const QueueWrapper& q, Bucket b, const std::function<std::string(double)>& bar) {
  double fraction = 0;
  AlignedStringPairs pairs;
  if (q.Kind() == QueueKind::kNop) {
    // This kind shows a fixed half-full bar instead of a measured fill, and its table stays empty.
    fraction = 0.5;
  } else if (const CommonQueue* c = Common(q)) {
    fraction = Fill(*c);
    // queueCommonDetails
    const Scaled size = scaleValue(static_cast<double>(c->SizeBytes.Value));
    // Because scaleValue changes prefix only above two units, a queue of 1073741824 bytes reads
    // "1024 MB".
    pairs.Add("Size", fmt::format("{:.0f} {}B", size.value, size.prefix));
    pairs.Add("Published", formatMeter(c->PublishedBytes, "B", b));
    pairs.Add("Dropped", formatMeter(c->DroppedBytes, "B", b));
  }
  // Calling an empty std::function would throw, so without a bar the text after "Used: " stays
  // blank.
  return JoinVertical(kLeft, {"Queue", fmt::format("Type: {}\n", queueType(q)),
                              fmt::format("Used: {}\n", bar ? bar(fraction) : std::string()), pairs.Print()});
}

std::string viewSource(const std::string& name, const SourceWrapper& s, Bucket b, Percentile p, Clock::time_point now) {
  std::vector<std::string> blocks{fmt::format("Source: {}", name), fmt::format("Type: {}", sourceType(s)), ""};
  AlignedStringPairs pairs;
  std::visit(
      [&](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        // This test comes first, so an internal source gets no table whatever its base is. An
        // alternative that fails both tests adds nothing below its name and type.
        if constexpr (std::is_same_v<R, SourceInternal>) {
          blocks.emplace_back("");
          return;
        } else if constexpr (std::is_base_of_v<CommonSource, R>) {
          AddCommonSource(pairs, r, b);  // commonSourceDetails
          if constexpr (std::is_same_v<R, SourceFile>) {
            pairs.Add("Active files", fmt::format("{}", r.ActiveFiles.Value));
            pairs.Add("Watched directories", fmt::format("{}", r.NumberOfDirectories.Value));
            pairs.Add("Watched files", fmt::format("{}", r.NumberOfFiles.Count));
            pairs.Add("Scan duration", formatTimer(r.ScanDuration, "ms", p));
            pairs.Add("New files", formatMeter(r.NewFiles, "", b));
            pairs.Add("Files moved", formatMeter(r.FileMoved, "", b));
            pairs.Add("Files removed", formatMeter(r.FileRemoved, "", b));
            pairs.Add("Files size changes", formatMeter(r.SizeChanged, "", b));
          } else if constexpr (std::is_base_of_v<CommonSyslog, R>) {
            pairs.Add("Current connections", fmt::format("{}", r.ActiveConnections.Count));
            pairs.Add("New connections", formatMeter(r.NewConnections, "", b));
            pairs.Add("Truncated events", formatMeter(r.TruncatedEvents, "", b));
            pairs.Add("Event sizes", formatHistogram(r.EventSizes, "B", p));
            // Checked at compile time because the datagram members are read from SourceSyslog
            // alone; at run time they appear only when r.Datagrams is set.
            if constexpr (std::is_same_v<R, SourceSyslog>) {
              if (r.Datagrams) pairs.Add("Datagram sizes", formatHistogram(r.DatagramSizes, "B", p));
            }
          } else if constexpr (std::is_base_of_v<CommonDatabase, R>) {  // viewSourceDatabase
            pairs.Add("Latest poll", Ago(now, r.LatestPollTimestamp.Value));
            pairs.Add("Latest event", Ago(now, r.LatestEventTimestamp.Value));
            pairs.Add("Query execution time", formatTimer(r.QueryExecutionTime, "ms", p));
            pairs.Add("Result extraction time", formatTimer(r.ResultExtractionTime, "ms", p));
            pairs.Add("Rows per execution", formatHistogram(r.RowsPerExecution, "", p));
          }
          blocks.push_back(pairs.Print());
        }
      },
      s.Source);
  return JoinVertical(kLeft, blocks);
}

std::string viewDetails(const std::vector<tableEntity>& entities, int cursor, const QueueBarFunc& bar, Bucket b,
                        Percentile p, Clock::time_point now) {
  // Nothing listed and nothing selected (no agent reached yet, or one with no
  // components): there is nothing to tell.
  if (entities.empty() && cursor == 0) return "";
  // The sign is tested before the cast, which would turn a negative cursor into a huge index. An
  // empty list with a cursor other than 0 also ends here.
  if (cursor < 0 || static_cast<std::size_t>(cursor) >= entities.size()) {
    return fmt::format("No info for index: {}", cursor);
  }
  const tableEntity& e = entities[static_cast<std::size_t>(cursor)];
  return std::visit(
      [&](const auto& obj) -> std::string {
        using O = std::decay_t<decltype(obj)>;
        if constexpr (std::is_same_v<O, SinkWrapper>) {
          return viewSink(e.Name, obj, b, p, now);
        } else if constexpr (std::is_same_v<O, QueueWrapper>) {
          // Binds the entity's sink, since viewQueue passes on just the fraction. The lambda
          // itself is never an empty function, so bar has to be tested inside it.
          return viewQueue(obj, b, [&](double f) { return bar ? bar(e.Sink, f) : std::string(); });
        } else if constexpr (std::is_same_v<O, SourceWrapper>) {
          return viewSource(e.Name, obj, b, p, now);
        } else {
          return "N/A";
        }
      },
      e.Obj);
}

}  // namespace pivra::tui
