// The dashboard's texts: labels, overviews, value formats and the details of
// every kind of component, with a fixed clock.
#include "tui/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tui/style.h"

namespace pivra::tui {
namespace {

using namespace std::chrono_literals;

// Every "ago" expectation below counts from this instant, never from the real clock, so the
// expected strings stay the same on each run.
const Clock::time_point kNow{std::chrono::milliseconds(1700000000000)};

// Turns a distance from kNow into milliseconds since the epoch, the form the records hold.
// MsBefore(45s) is 1700000000000 - 45000 = 1699999955000; a negative distance gives an instant in
// the future.
std::int64_t MsBefore(std::chrono::milliseconds d) { return (kNow - d).time_since_epoch() / 1ms; }

// The text without escape sequences and without blanks at line ends.
std::string Plain(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b') {
      // A colour sequence runs from ESC to the next 'm'. The index is left on that 'm' and the
      // loop's increment steps past it. A sequence with no 'm' drops the rest of the text.
      i = text.find('m', i);
      if (i == std::string_view::npos) break;
      continue;
    }
    // Blanks are trimmed from the output built so far, not from the input, so blanks that stood
    // before a reset sequence at the line end go too. Newlines themselves are kept, even at the
    // very end.
    if (text[i] == '\n') {
      while (!out.empty() && out.back() == ' ') out.pop_back();
    }
    out += text[i];
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Plain, with the blanks that align values collapsed to one.
std::string Squeezed(std::string_view text) {
  const std::string plain = Plain(text);
  std::string out;
  for (std::size_t i = 0; i < plain.size(); ++i) {
    out += plain[i];
    // Only a colon with at least two blanks after it is alignment; "99%: 3.0 kB" has one and
    // passes through unchanged. The index jumps to just before the next non-blank character. There
    // is always one to find, because Plain has already cut the blanks at the end of the text.
    if (plain.compare(i, 3, ":  ") == 0) {
      out += ' ';
      i = plain.find_first_not_of(' ', i + 1) - 1;
    }
  }
  return out;
}

// The count defaults to 1 because a meter that has counted nothing prints "none" whatever its
// rate. Only the one-minute rate is set, so tests that use this helper have to ask for Bucket::k1m
// to see the figure.
Meter Rate(double perSecond, std::int64_t count = 1) {
  Meter m;
  m.Count = count;
  m.Rate1m = perSecond;
  return m;
}

// Leaves the other percentiles at their defaults, so callers have to format with Percentile::k99.
Histogram At99(double v) {
  Histogram h;
  h.P99 = v;
  return h;
}

TEST(Selections, NamesAndNext) {
  std::vector<std::string_view> buckets;
  Bucket b = Bucket::k1m;
  // One step more than there are buckets, so that the last entry shows the cycle returning to its
  // start.
  for (int i = 0; i < 5; ++i, b = Next(b)) buckets.push_back(String(b));
  EXPECT_EQ(buckets, (std::vector<std::string_view>{"1m", "5m", "15m", "mean", "1m"}));
  // A value outside the enumeration gives an empty label, both just past the last bucket and below
  // the first.
  EXPECT_EQ(String(static_cast<Bucket>(4)), "");
  EXPECT_EQ(String(static_cast<Bucket>(-1)), "");

  std::vector<std::string_view> percentiles;
  Percentile p = Percentile::k99;
  // The percentiles step downwards from 99 to 50, then go to 99.9 and back to 99.
  for (int i = 0; i < 6; ++i, p = Next(p)) percentiles.push_back(String(p));
  EXPECT_EQ(percentiles, (std::vector<std::string_view>{"99", "95", "75", "50", "99.9", "99"}));
  EXPECT_EQ(String(static_cast<Percentile>(5)), "");
}

TEST(Formats, Meter) {
  // Each window has a rate of its own, so reading the wrong field shows up as a wrong number. The
  // count is not zero, otherwise every row built on this meter would print "none".
  Meter windows;
  windows.Count = 9;
  windows.Rate1m = 1;
  windows.Rate5m = 5;
  windows.Rate15m = 15;
  windows.RateMean = 100;
  // Two scalings meet here. Slow rates move to a longer period: 0.2 per second is 12.0 per minute,
  // and 0.05 per second is 180.0 per hour. Fast ones are divided by 1024, but only above 2048:
  // 2048 stays as it is, 2049 becomes 2.0 k, and 5000 / 1024 gives 4.9 k. Without a unit the
  // prefix takes the place of the "1", as in "2.9 k/s". An unknown bucket gives "<nil>" even for a
  // meter that has counted.
  const struct {
    Meter meter;
    std::string_view unit;
    Bucket bucket;
    std::string_view want;
  } cases[] = {
      {Rate(5, 0), "B", Bucket::k1m, "none"},         {Rate(0, 5), "B", Bucket::k1m, "0.0 B/h"},
      {Rate(5000), "B", Bucket::k1m, "4.9 kB/s"},     {Rate(0.05), "B", Bucket::k1m, "180.0 B/h"},
      {Rate(1.5), "", Bucket::k1m, "90.0 1/m"},       {Rate(3000), "", Bucket::k1m, "2.9 k/s"},
      {Rate(2048), "B", Bucket::k1m, "2048.0 B/s"},   {Rate(2049), "B", Bucket::k1m, "2.0 kB/s"},
      {Rate(2500000), "B", Bucket::k1m, "2.4 MB/s"},  {Rate(3000000000), "B", Bucket::k1m, "2.8 GB/s"},
      {Rate(0.2), "", Bucket::k1m, "12.0 1/m"},       {Rate(2), "", Bucket::k1m, "2.0 1/s"},
      {windows, "", Bucket::k1m, "60.0 1/m"},         {windows, "", Bucket::k5m, "5.0 1/s"},
      {windows, "", Bucket::k15m, "15.0 1/s"},        {windows, "", Bucket::kMean, "100.0 1/s"},
      {windows, "", static_cast<Bucket>(7), "<nil>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatMeter(c.meter, c.unit, c.bucket), c.want) << c.meter.Rate1m << " " << String(c.bucket);
  }
}

TEST(Formats, HistogramsAndTimers) {
  // Distinct figures per percentile show that label and value are picked together. For a
  // percentile outside the enumeration the label is empty and the value 0.0. The blank before the
  // unit is printed even when the unit is empty, hence the trailing blanks in the table.
  Histogram all;
  all.Median = 1;
  all.P75 = 2;
  all.P95 = 3;
  all.P99 = 4;
  all.P999 = 5;
  const struct {
    Histogram h;
    std::string_view unit;
    Percentile p;
    std::string_view want;
  } histograms[] = {
      {Histogram{}, "B", Percentile::k99, "99%: 0.0 B"},
      {At99(1536), "B", Percentile::k99, "99%: 1536.0 B"},  // k only above 2048
      {At99(3072), "B", Percentile::k99, "99%: 3.0 kB"},
      {At99(5), "", Percentile::k99, "99%: 5.0 "},
      {all, "", Percentile::k999, "99.9%: 5.0 "},
      {all, "", Percentile::k95, "95%: 3.0 "},
      {all, "", Percentile::k75, "75%: 2.0 "},
      {all, "", Percentile::k50, "50%: 1.0 "},
      {all, "", static_cast<Percentile>(9), "%: 0.0 "},
  };
  for (const auto& c : histograms) EXPECT_EQ(formatHistogram(c.h, c.unit, c.p), c.want);

  // The input is in milliseconds. The limits are inclusive: 2000 still prints as ms and 7200000 as
  // 120.0 min, while one millisecond more turns the latter into 2.0 h.
  const struct {
    double ms;
    std::string_view want;
  } durations[] = {
      {350, "99%: 350.0 ms"},   {2000, "99%: 2000.0 ms"},    {2500, "99%: 2.5 s"},    {90000, "99%: 90.0 s"},
      {180000, "99%: 3.0 min"}, {7200000, "99%: 120.0 min"}, {7200001, "99%: 2.0 h"},
  };
  for (const auto& c : durations) EXPECT_EQ(formatDurationHistogram(At99(c.ms), Percentile::k99), c.want);

  // Infinities and NaN are included because converting a double that does not fit into an integer
  // is undefined behaviour in C++; the formatter has to deal with them first.
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double ns;
    std::string_view unit;
    std::string_view want;
  } timers[] = {
      {1234567890, "ms", "99%: 1234 ms"},
      {1234567890, "s", "99%: 1.23 s"},
      {999999.9, "ms", "99%: 0 ms"},
      {0, "s", "99%: 0.00 s"},
      // Out of range figures are clamped before they become integers.
      {1e300, "ms", "99%: 9223372036854 ms"},
      {inf, "ms", "99%: 9223372036854 ms"},
      {-inf, "s", "99%: -9223372036.85 s"},
      {std::nan(""), "ms", "99%: 0 ms"},
  };
  for (const auto& c : timers) {
    Timer t;
    t.P99 = c.ns;
    EXPECT_EQ(formatTimer(t, c.unit, Percentile::k99), c.want) << c.ns;
  }
}

TEST(Formats, TimeAgo) {
  // Zero means that the event has not happened. Precision falls with age: seconds below an hour,
  // whole minutes above it, and whole hours for a day or more, so 25h30m loses its minutes while
  // 3h10m20s loses only its seconds. Instants in the future come out negative and keep their
  // seconds. In the last row the instant is held at 9223372036 s since the epoch, and 1700000000 -
  // 9223372036 = -7523372036 s, which is -2089825h33m56s.
  const struct {
    std::int64_t ms;
    std::string_view want;
  } cases[] = {
      {0, "never"},
      {MsBefore(45s), "45s"},
      {MsBefore(90s), "1m30s"},
      {MsBefore(5min + 3s), "5m3s"},
      {MsBefore(1h), "1h0m0s"},
      {MsBefore(1h + 1500ms), "1h0m0s"},  // above 1 h: whole minutes
      {MsBefore(3h + 10min + 20s), "3h10m0s"},
      {MsBefore(2h + 17min), "2h17m0s"},
      {MsBefore(25h + 30min), "25h0m0s"},
      {MsBefore(26h), "26h0m0s"},
      {MsBefore(1500ms), "1s"},
      {MsBefore(0ms), "0s"},
      {MsBefore(-5s), "-5s"},
      {MsBefore(-1500ms), "-1s"},  // cut toward zero
      {MsBefore(-2h), "-2h0m0s"},
      // Instants beyond what a duration can hold saturate.
      {std::numeric_limits<std::int64_t>::min(), "2562047h0m0s"},
      {std::numeric_limits<std::int64_t>::max(), "-2089825h33m56s"},
  };
  // The raw milliseconds are printed on failure, since several rows differ only slightly in their
  // text.
  for (const auto& c : cases) EXPECT_EQ(timeAgo(kNow, c.ms), c.want) << c.ms;
}

TEST(Overview, LabelsAndOneLiners) {
  // An HTTP sink is labelled with the Type stored in its record, as several sink types share that
  // record; a loopback sink has a fixed label. An empty wrapper gives empty texts for both
  // functions.
  SinkHTTP http;
  http.Type = "tessary";
  http.SentBytes = Rate(5000);
  SinkLoopback loopback;
  loopback.SentBytes = Rate(5000);
  EXPECT_EQ(sinkType(SinkWrapper{http}), "tessary");
  EXPECT_EQ(sinkType(SinkWrapper{loopback}), "loopback");
  EXPECT_EQ(sinkType(SinkWrapper{}), "");
  EXPECT_EQ(singleLineSinkDetails(SinkWrapper{http}, Bucket::k1m), "sent: 4.9 kB/s");
  EXPECT_EQ(singleLineSinkDetails(SinkWrapper{loopback}, Bucket::k1m), "sent: 4.9 kB/s");
  EXPECT_EQ(singleLineSinkDetails(SinkWrapper{}, Bucket::k1m), "");

  // Builds a disk queue from size and used bytes, in that order. The percentage is rounded to a
  // whole number: 2 of 3 bytes is 66.7 %, shown as 67%.
  auto disk = [](std::int64_t size, std::int64_t used) {
    QueueDisk q;
    q.SizeBytes.Value = size;
    q.UsedBytes.Value = used;
    return QueueWrapper{q};
  };
  QueueMemory memory;
  memory.SizeBytes.Value = 100;
  memory.UsedBytes.Value = 42;
  // A queue without storage has a label but no overview, whereas an empty wrapper has no label and
  // still reports 0 % used.
  const struct {
    QueueWrapper q;
    std::string_view label, overview;
  } queues[] = {
      {disk(1073741824, 536870912), "disk", "used: 50%"},
      {disk(3, 2), "disk", "used: 67%"},
      {disk(0, 10), "disk", "used: 0%"},  // size 0: 0 % full
      {disk(0, 0), "disk", "used: 0%"},
      {QueueWrapper{memory}, "memory", "used: 42%"},
      {QueueWrapper{QueueNop{}}, "direct", ""},
      {QueueWrapper{}, "", "used: 0%"},
  };
  for (const auto& c : queues) {
    EXPECT_EQ(queueType(c.q), c.label);
    EXPECT_EQ(singleLineQueueDetails(c.q), c.overview) << c.label;
  }

  // Gives any source record the same rate of 5000 bytes per second. The internal source carries it
  // as well, so its empty overview shows that the figure is left out on purpose and not merely
  // missing.
  auto source = [](auto record) {
    record.PublishedBytes = Rate(5000);
    return SourceWrapper{record};
  };
  const struct {
    SourceWrapper s;
    std::string_view label, overview;
  } sources[] = {
      {source(SourceCMD{}), "cmd", "read: 4.9 kB/s"},
      {source(SourceFile{}), "file", "read: 4.9 kB/s"},
      {source(SourceInternal{}), "internal", ""},
      {source(SourceJournald{}), "journald", "read: 4.9 kB/s"},
      {source(SourceUnifiedLog{}), "unifiedlog", "read: 4.9 kB/s"},
      {source(SourceWinEventLog{}), "wineventlog", "read: 4.9 kB/s"},
      {source(SourceMSSQL{}), "mssql", "read: 4.9 kB/s"},
      {source(SourceMySQL{}), "mysql", "read: 4.9 kB/s"},
      {source(SourceOracle{}), "oracle", "read: 4.9 kB/s"},
      {source(SourcePostgres{}), "postgres", "read: 4.9 kB/s"},
      {source(SourceSyslog{}), "syslog", "read: 4.9 kB/s"},
      {source(SourceSyslogTLS{}), "syslog_tls", "read: 4.9 kB/s"},
      {SourceWrapper{}, "", ""},
  };
  for (const auto& c : sources) {
    EXPECT_EQ(sourceType(c.s), c.label);
    EXPECT_EQ(singleLineSourceDetails(c.s, Bucket::k1m), c.overview) << c.label;
  }
}

TEST(AlignedPairs, ValuesInOneColumnWithStripes) {
  // Short keys and values are padded to minimum widths, which the numbers here show as 21 and 15:
  // 21 + 2 for ": " + 15 = 38 cells per line. Values start at byte 23 of the visible line: 19 + 2
  // + 2 for the first key, 1 + 2 + 20 for the second. The padding after a key counts bytes, so the
  // two-byte key gets 19 blanks; the fill at the right counts cells and brings its line to 38 as
  // well.
  AlignedStringPairs pairs;
  pairs.Add("A key of 19 bytes..", "ten bytes!");
  pairs.Add("k", "v");
  pairs.Add("\xc3\xa9", "w");  // two bytes, one cell
  const std::string printed = pairs.Print();
  // Lines alternate, beginning with a striped one. The reset comes before the newline, so the
  // background does not run into the next line.
  const std::string stripe = "\x1b[48;5;237m";
  const std::string reset = "\x1b[0m";
  EXPECT_EQ(printed, stripe + "A key of 19 bytes..: " + std::string(2, ' ') + "ten bytes!" + std::string(5, ' ') +
                         reset + "\n" + "k: " + std::string(20, ' ') + "v" + std::string(14, ' ') + "\n" + stripe +
                         "\xc3\xa9: " + std::string(19, ' ') + "w" + std::string(15, ' ') + reset);
  // Escape sequences take no cells. Only the first line is measured here.
  EXPECT_EQ(DisplayWidth(printed.substr(0, printed.find('\n'))), 38);

  // Both texts exceed the minimum widths, so the columns grow to 25 and 17. The value of "b" then
  // starts at 25 + 2 = 27, that is 1 + 2 + 24.
  AlignedStringPairs wide;
  wide.Add("a key that is 25 bytes...", "a value of 17 b..");
  wide.Add("b", "c");
  EXPECT_EQ(Plain(wide.Print()), "a key that is 25 bytes...: a value of 17 b..\nb: " + std::string(24, ' ') + "c");
  // The width of a text with several lines is that of its widest line, not the sum: 25 + 2 + 17 =
  // 44.
  EXPECT_EQ(DisplayWidth(wide.Print()), 25 + 2 + 17);

  EXPECT_EQ(AlignedStringPairs{}.Print(), "");
}

TEST(QueueBar, FillAndColours) {
  // Each block character is three bytes in UTF-8, which is why the loop below compares and
  // advances by three.
  const std::string full = "\xe2\x96\x88", shade = "\xe2\x96\x91";
  // The default bar is 32 cells: 27 for blocks and 5 for the percentage, which is padded on the
  // left. Half of 27 is 13.5, rounded to 14 full blocks and 13 shades. With 1/54 the bar has 27 /
  // 54 = 0.5 cells, rounded to one, and 1.85 % prints as 2%. NaN draws an empty bar.
  const struct {
    double fraction;
    std::string_view want;
  } cases[] = {
      {0.5, "X14 S13  50%"},      {0, "S27   0%"},           {1, "X27 100%"}, {2, "X27 100%"},  // clamped
      {-1, "S27   0%"},                                                                         // clamped
      {std::nan(""), "S27   0%"}, {1.0 / 54, "X1 S26   2%"},  // 0.5 cells: halves away from zero
  };
  for (const auto& c : cases) {
    const std::string bar = drawQueueBar(c.fraction);
    EXPECT_EQ(DisplayWidth(bar), 32) << c.fraction;
    // Written as runs: X for full blocks, S for shades.
    std::string runs;
    std::string plain = Plain(bar);
    std::size_t i = 0;
    // The loop ends at the first character that is neither block nor shade, which is the padding
    // in front of the percentage.
    while (i < plain.size() && (plain.compare(i, 3, full) == 0 || plain.compare(i, 3, shade) == 0)) {
      const bool isFull = plain.compare(i, 3, full) == 0;
      int n = 0;
      while (i < plain.size() && plain.compare(i, 3, isFull ? full : shade) == 0) {
        i += 3;
        ++n;
      }
      runs += (runs.empty() ? "" : " ") + std::string(isFull ? "X" : "S") + std::to_string(n);
    }
    // The rest is appended with its own leading blanks, so "X14 S13  50%" has two blanks before
    // the number and "X27 100%" just one.
    runs += std::string(plain.substr(i));
    EXPECT_EQ(runs, c.want) << c.fraction;
  }

  // Green at the start, red only at the end of a full bar; shades in grey.
  const std::string green = "\x1b[38;5;46m", red = "\x1b[38;5;196m", grey = "\x1b[38;5;59m";
  EXPECT_TRUE(drawQueueBar(1).starts_with(green + full));
  const std::string whole = drawQueueBar(1);
  EXPECT_TRUE(whole.ends_with(full + "\x1b[0m 100%"));
  // Finds the last foreground colour in the bar, which has to be the one of its final cell.
  EXPECT_EQ(whole.substr(whole.rfind("\x1b[38;5;"), red.size()), red);
  // The colour belongs to a cell's position in the whole bar, not in the filled part: a half full
  // bar stops long before red.
  EXPECT_EQ(drawQueueBar(0.5).find(red), std::string::npos);
  EXPECT_NE(drawQueueBar(0.5).find(grey + shade), std::string::npos);
  // A bar of one cell takes the colour half way.
  EXPECT_EQ(drawQueueBar(1, 6), SGR(fmt::format("{}", PaletteIndex("#808000")), "", false) + full + "\x1b[0m 100%");
  // No bar draws nothing; too narrow a bar keeps only its percentage.
  EXPECT_EQ(drawQueueBar(0.5, 0), "");
  // The percentage alone needs five cells, so it exceeds the requested width of three instead of
  // being cut.
  EXPECT_EQ(drawQueueBar(0.5, 3), "  50%");
}

TEST(Details, Sinks) {
  // Fields left unset show how absent data reads: a meter gives "none", a timestamp "never ago".
  // TimeToSend is in nanoseconds and printed in seconds, while IngestLatency is already in
  // milliseconds.
  SinkHTTP h;
  h.Type = "hec";
  h.LatestAttempt.Value = MsBefore(5s);
  h.Workers.Value = 3;
  h.SentBytes = Rate(5000);
  h.SuccessfulRequests = Rate(1.5, 2);
  h.RequestSize = At99(3072);
  h.TimeToSend.P99 = 1234567890;
  h.IngestLatency = At99(350);
  EXPECT_EQ(Squeezed(viewSink("out", SinkWrapper{h}, Bucket::k1m, Percentile::k99, kNow)),
            "Sink: out\n"
            "Type: hec\n"
            "\n"
            "Last req. sent: 5s ago\n"
            "Last req. acked: never ago\n"
            "Workers: 3\n"
            "Sent bytes: 4.9 kB/s\n"
            "Successful requests: 90.0 1/m\n"
            "HTTP client errors: none\n"
            "HTTP server errors: none\n"
            "Bad requests: none\n"
            "Network errors: none\n"
            "Too large requests: none\n"
            "Request size: 99%: 3.0 kB\n"
            "Time to send: 99%: 1.23 s\n"
            "Ingest latency: 99%: 350.0 ms");
  // The values stand in one column.
  const std::string plain = Plain(viewSink("out", SinkWrapper{h}, Bucket::k1m, Percentile::k99, kNow));
  // Squeezed hides the alignment, so it is checked on the plain text: "Workers:" is 8 cells and 15
  // blanks follow, "Successful requests:" is 20 and 3 follow. Both values start at cell 23.
  EXPECT_NE(plain.find("\nWorkers:" + std::string(15, ' ') + "3\n"), std::string::npos) << plain;
  EXPECT_NE(plain.find("\nSuccessful requests:   90.0 1/m\n"), std::string::npos) << plain;

  SinkLoopback lb;
  EXPECT_EQ(Squeezed(viewSink("lb", SinkWrapper{lb}, Bucket::k1m, Percentile::k99, kNow)),
            "Sink: lb\nType: loopback\n\nSent bytes: none");
  // An empty wrapper ends after its header. The blank behind "Type:" is trimmed by Plain.
  EXPECT_EQ(Plain(viewSink("x", SinkWrapper{}, Bucket::k1m, Percentile::k99, kNow)), "Sink: x\nType:\n");
}

TEST(Details, Queues) {
  // Stands in for the real bar and prints the fraction it is given, so these tests check what
  // viewQueue passes on and do not depend on colours or width.
  auto bar = [](double f) { return fmt::format("[bar {:.2f}]", f); };
  QueueDisk d;
  d.SizeBytes.Value = 1073741824;
  d.UsedBytes.Value = 536870912;
  d.PublishedBytes = Rate(5000);
  EXPECT_EQ(Squeezed(viewQueue(QueueWrapper{d}, Bucket::k1m, bar)),
            "Queue\nType: disk\n\nUsed: [bar 0.50]\n\nSize: 1024 MB\nPublished: 4.9 kB/s\nDropped: none");
  // Sizes change unit later than one might expect: 1073741824 bytes print as 1024 MB above, and
  // 4294967296 bytes as 4 GB.
  const struct {
    std::int64_t size;
    std::string_view want;
  } sizes[] = {{512, "Size: 512 B"}, {4294967296, "Size: 4 GB"}, {0, "Size: 0 B"}};
  for (const auto& c : sizes) {
    QueueMemory m;
    m.SizeBytes.Value = c.size;
    m.UsedBytes.Value = 7;
    const std::string text = Squeezed(viewQueue(QueueWrapper{m}, Bucket::k1m, bar));
    EXPECT_NE(text.find(c.want), std::string::npos) << text;
    // With 7 bytes used and a size of 0, the fraction has to be 0 and not the result of a division
    // by zero.
    if (c.size == 0) {
      EXPECT_NE(text.find("Used: [bar 0.00]"), std::string::npos) << text;
    }
  }
  // A direct queue has no fill level; its bar is drawn at a fixed 0.50 and no values follow.
  EXPECT_EQ(Plain(viewQueue(QueueWrapper{QueueNop{}}, Bucket::k1m, bar)),
            "Queue\nType: direct\n\nUsed: [bar 0.50]\n\n");
  // A null bar function is accepted: the "Used:" line stays and nothing is drawn after it.
  EXPECT_EQ(Plain(viewQueue(QueueWrapper{}, Bucket::k1m, nullptr)), "Queue\nType:\n\nUsed:\n\n");
}

TEST(Details, Sources) {
  // The internal source has a type but no values, so its text ends with the empty line after the
  // header. An empty wrapper lacks even that line.
  const struct {
    SourceWrapper s;
    std::string_view want;
  } cases[] = {
      {SourceWrapper{SourceInternal{}}, "Source: s\nType: internal\n\n"},
      {SourceWrapper{}, "Source: s\nType:\n"},
      {SourceWrapper{SourceCMD{}}, "Source: s\nType: cmd\n\nData in: none\nEvents in: none"},
      {SourceWrapper{SourceJournald{}}, "Source: s\nType: journald\n\nData in: none\nEvents in: none"},
      {SourceWrapper{SourceUnifiedLog{}}, "Source: s\nType: unifiedlog\n\nData in: none\nEvents in: none"},
      {SourceWrapper{SourceWinEventLog{}}, "Source: s\nType: wineventlog\n\nData in: none\nEvents in: none"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Squeezed(viewSource("s", c.s, Bucket::k1m, Percentile::k99, kNow)), c.want);
  }

  // The number of watched files is read from a counter and the number of directories from a gauge,
  // hence Count beside Value. The scan duration is a timer shown in whole milliseconds, and 0.05
  // new files per second become 180.0 per hour.
  SourceFile f;
  f.PublishedBytes = Rate(5000);
  f.PublishedEvents = Rate(3000);
  f.ActiveFiles.Value = 4;
  f.NumberOfDirectories.Value = 2;
  f.NumberOfFiles.Count = 12;
  f.ScanDuration.P99 = 1234567890;
  f.NewFiles = Rate(0.05);
  EXPECT_EQ(Squeezed(viewSource("app", SourceWrapper{f}, Bucket::k1m, Percentile::k99, kNow)),
            "Source: app\nType: file\n\n"
            "Data in: 4.9 kB/s\nEvents in: 2.9 k/s\nActive files: 4\nWatched directories: 2\nWatched files: 12\n"
            "Scan duration: 99%: 1234 ms\nNew files: 180.0 1/h\nFiles moved: none\nFiles removed: none\n"
            "Files size changes: none");

  SourceSyslog udp;
  // This flag, not the sizes themselves, decides whether the row for datagram sizes is printed.
  udp.Datagrams = true;
  udp.DatagramSizes = At99(3072);
  EXPECT_EQ(Squeezed(viewSource("udp", SourceWrapper{udp}, Bucket::k1m, Percentile::k99, kNow)),
            "Source: udp\nType: syslog\n\nData in: none\nEvents in: none\nCurrent connections: 0\n"
            "New connections: none\nTruncated events: none\nEvent sizes: 99%: 0.0 B\nDatagram sizes: 99%: 3.0 kB");
  // Over TCP there are no datagrams to size.
  SourceSyslog tcp;
  EXPECT_EQ(Squeezed(viewSource("tcp", SourceWrapper{tcp}, Bucket::k1m, Percentile::k99, kNow)),
            "Source: tcp\nType: syslog\n\nData in: none\nEvents in: none\nCurrent connections: 0\n"
            "New connections: none\nTruncated events: none\nEvent sizes: 99%: 0.0 B");
  SourceSyslogTLS tls;
  tls.ActiveConnections.Count = 3;
  // The count of 7 does not appear in the text; it only keeps the meter from reading "none".
  tls.NewConnections = Rate(2, 7);
  EXPECT_EQ(Squeezed(viewSource("tls", SourceWrapper{tls}, Bucket::k1m, Percentile::k99, kNow)),
            "Source: tls\nType: syslog_tls\n\nData in: none\nEvents in: none\nCurrent connections: 3\n"
            "New connections: 2.0 1/s\nTruncated events: none\nEvent sizes: 99%: 0.0 B");

  SourceMySQL db;
  db.LatestPollTimestamp.Value = MsBefore(90s);
  db.QueryExecutionTime.P99 = 1234567890;
  db.RowsPerExecution = At99(5);
  EXPECT_EQ(Squeezed(viewSource("db", SourceWrapper{db}, Bucket::k1m, Percentile::k99, kNow)),
            "Source: db\nType: mysql\n\nData in: none\nEvents in: none\nLatest poll: 1m30s ago\n"
            "Latest event: never ago\nQuery execution time: 99%: 1234 ms\nResult extraction time: 99%: 0 ms\n"
            "Rows per execution: 99%: 5.0");
  // The longest key (22 bytes) widens the key column.
  const std::string plain = Plain(viewSource("db", SourceWrapper{db}, Bucket::k1m, Percentile::k99, kNow));
  // "Result extraction time" is 22 bytes, one more than the minimum key width, so values start at
  // 22 + 2 = 24: "Latest poll:" is 12 cells and 12 blanks follow.
  EXPECT_NE(plain.find("\nLatest poll:" + std::string(12, ' ') + "1m30s ago\n"), std::string::npos) << plain;
}

TEST(Details, SelectedEntity) {
  Metrics m;
  QueueMemory q;
  q.SizeBytes.Value = 4;
  q.UsedBytes.Value = 1;
  m.Sinks["a"] = SinkWrapper{SinkLoopback{}};
  m.Queues["a"] = QueueWrapper{q};
  m.Sources["a"]["src"] = SourceWrapper{SourceInternal{}};
  std::vector<tableEntity> entities = getEntities(m);
  // getEntities yields the sink, its queue and its source at indexes 0 to 2. The default entity
  // added at index 3 belongs to no kind of component and reads "N/A".
  entities.push_back(tableEntity{});
  // Here the bar also receives the sink's name, so the text shows that the queue's entity passes
  // on the sink it belongs to. One of 4 bytes used gives 0.25.
  auto bar = [](const SinkName& sink, double f) { return fmt::format("[{} {:.2f}]", sink, f); };

  auto details = [&](int cursor) {
    return Squeezed(viewDetails(entities, cursor, bar, Bucket::k1m, Percentile::k99, kNow));
  };
  EXPECT_EQ(details(0), "Sink: a\nType: loopback\n\nSent bytes: none");
  EXPECT_TRUE(details(1).starts_with("Queue\nType: memory\n\nUsed: [a 0.25]\n")) << details(1);
  EXPECT_EQ(details(2), "Source: src\nType: internal\n\n");
  EXPECT_EQ(details(3), "N/A");
  // With four entities, 4 is the first index past the end. Such a cursor, or a negative one, gives
  // a message instead of reading outside the list.
  EXPECT_EQ(details(4), "No info for index: 4");
  EXPECT_EQ(details(-1), "No info for index: -1");
  // Nothing to show yet (no agent reached): no index to complain of.
  EXPECT_EQ(Squeezed(viewDetails({}, 0, nullptr, Bucket::k1m, Percentile::k99, kNow)), "");
  // Without a bar for the queue, nothing is drawn.
  EXPECT_TRUE(Squeezed(viewDetails(entities, 1, nullptr, Bucket::k1m, Percentile::k99, kNow))
                  .starts_with("Queue\nType: memory\n\nUsed:\n"));
}

}  // namespace
}  // namespace pivra::tui
