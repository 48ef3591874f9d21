// The dashboard's data model: what it fetches from a running agent's status
// API, the typed records the nested /metrics document decodes into (one per
// sink, queue and source, chosen by the component's type key), and the
// ordered list of entities the component table and the details pane show.
//
// What the screen may rely on:
// - the records below are plain values; a missing member reads as zero;
// - a wrapper's `Kind()` tells which record it holds (`kNone` when empty);
// - fetchInfo/fetchMetrics return commands (msg.h) that yield exactly one of
//   tuiMsgInfo / tuiMsgMetrics / tuiMsgErrorFetch;
// - getEntities lists every sink (in byte order), then its queue, then its
//   sources (in byte order).
//
// Thread-safety: the fetch commands may run on any thread, several at once;
// each decodes into records of its own. Everything else is pure.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tui/msg.h"
#include "x/error.h"

namespace pivra::localapi {
class Client;
}

namespace pivra::tui {

// Metric records: the value objects of /metrics the dashboard shows.
struct Meter {
  double Rate15m = 0;   // "15m.rate", per second
  double Rate5m = 0;    // "5m.rate"
  double Rate1m = 0;    // "1m.rate"
  double RateMean = 0;  // "mean.rate"
  std::int64_t Count = 0;
};
struct Counter {
  std::int64_t Count = 0;
};
struct Gauge {
  std::int64_t Value = 0;
};
// Figures in the metric's own unit (timers: nanoseconds).
struct Histogram {
  double Median = 0;  // "median"
  double P75 = 0;     // "75%"
  double P95 = 0;     // "95%"
  double P99 = 0;     // "99%"
  double P999 = 0;    // "99.9%"
};
struct Timer : Histogram {};

// Common parts.
struct CommonSource {
  Meter PublishedBytes;
  Meter PublishedEvents;
};
struct CommonQueue {
  Gauge SizeBytes;  // capacity
  Gauge UsedBytes;
  Meter PublishedBytes;
  Meter PublishedEvents;
  Meter DroppedBytes;
};
struct CommonSink {
  Meter SentBytes;
};
struct CommonDatabase : CommonSource {
  Gauge LatestEventTimestamp;  // ms since the Unix epoch, 0 = never
  Gauge LatestPollTimestamp;
  Timer QueryExecutionTime;
  Timer ResultExtractionTime;
  Histogram RowsPerExecution;
};

// Sources.
struct SourceCMD : CommonSource {};
struct SourceFile : CommonSource {
  Gauge ActiveFiles;  // manager.active_files
  // scanner.*
  Meter FileMoved;
  Meter FileRemoved;
  Meter NewFiles;
  Meter SizeChanged;
  Gauge NumberOfDirectories;
  Counter NumberOfFiles;
  Timer ScanDuration;
};
struct SourceInternal : CommonSource {};
struct SourceJournald : CommonSource {};
struct SourceUnifiedLog : CommonSource {};
struct SourceWinEventLog : CommonSource {};
struct SourceMSSQL : CommonDatabase {};
struct SourceMySQL : CommonDatabase {};
struct SourceOracle : CommonDatabase {};
struct SourcePostgres : CommonDatabase {};
// What both syslog sources register (a UDP one only TruncatedEvents).
struct CommonSyslog : CommonSource {
  Counter ActiveConnections;
  Meter NewConnections;
  Histogram EventSizes;  // bytes
  Meter TruncatedEvents;
};
struct SourceSyslog : CommonSyslog {
  Histogram DatagramSizes;  // bytes, UDP only
  bool Datagrams = false;   // the source registers DatagramSizes: it reads UDP
};
struct SourceSyslogTLS : CommonSyslog {};

// Queues.
struct QueueDisk : CommonQueue {};
struct QueueMemory : CommonQueue {};
struct QueueNop : CommonQueue {};

// Sinks.
struct SinkHTTP : CommonSink {
  std::string Type;  // the type key: "hec", "pivra", "tessary" or "quorvane"
  Meter BadRequests;
  Meter HTTPClientErrors;
  Meter HTTPServerErrors;
  Meter NetworkErrors;
  Meter RequestsTooLarge;
  Meter SuccessfulRequests;
  Gauge LatestAttempt;            // ms since the Unix epoch, 0 = never
  Gauge LatestSuccessfulRequest;  // ms since the Unix epoch, 0 = never
  Gauge Workers;
  Histogram RequestSize;    // bytes
  Histogram IngestLatency;  // milliseconds
  Timer TimeToSend;
};
struct SinkLoopback : CommonSink {};

// Wrappers: empty or one record of their table, by value. The kinds follow
// the order of the variant's alternatives.
enum class SourceKind {
  kNone,
  kCMD,
  kFile,
  kInternal,
  kJournald,
  kUnifiedLog,
  kWinEventLog,
  kMSSQL,
  kMySQL,
  kOracle,
  kPostgres,
  kSyslog,
  kSyslogTLS,
};
struct SourceWrapper {
  std::variant<std::monostate, SourceCMD, SourceFile, SourceInternal, SourceJournald, SourceUnifiedLog,
               SourceWinEventLog, SourceMSSQL, SourceMySQL, SourceOracle, SourcePostgres, SourceSyslog, SourceSyslogTLS>
      Source;
  SourceKind Kind() const { return static_cast<SourceKind>(Source.index()); }
  // Fills the wrapper from one component's JSON object (see model.cpp).
  Error UnmarshalJSON(std::string_view bytes);
};

enum class QueueKind { kNone, kDisk, kMemory, kNop };
struct QueueWrapper {
  std::variant<std::monostate, QueueDisk, QueueMemory, QueueNop> Queue;
  QueueKind Kind() const { return static_cast<QueueKind>(Queue.index()); }
  Error UnmarshalJSON(std::string_view bytes);
};

enum class SinkKind { kNone, kHTTP, kLoopback };
struct SinkWrapper {
  std::variant<std::monostate, SinkHTTP, SinkLoopback> Sink;
  SinkKind Kind() const { return static_cast<SinkKind>(Sink.index()); }
  Error UnmarshalJSON(std::string_view bytes);
};

using SinkName = std::string;
using SourceName = std::string;

// The decoded /metrics document: the sources/, queues/ and sinks/ trees.
struct Metrics {
  std::map<SinkName, std::map<SourceName, SourceWrapper>> Sources;
  std::map<SinkName, QueueWrapper> Queues;
  std::map<SinkName, SinkWrapper> Sinks;
};

// The decoded /info document.
struct Info {
  std::string Version;
};

// One line of the component table. `Name` is shown as it stands, so its
// control bytes come escaped (the answer's name may hold any); `Sink` is the
// answer's own key. `Obj` is empty only for a default-made entity.
struct tableEntity {
  std::string Name;
  SinkName Sink;
  std::variant<std::monostate, SinkWrapper, QueueWrapper, SourceWrapper> Obj;
};

using Clock = std::chrono::system_clock;

// Messages of the fetches.
struct tuiMsgInfo {
  Info info;
  Clock::time_point time;
};
struct tuiMsgMetrics {
  Metrics metrics;
  Clock::time_point time;
};
struct tuiMsgErrorFetch {
  Error err;
};

// Decoders of the two bodies; any JSON error, or a member of the wrong kind
// anywhere in a used value object, fails the whole document.
std::expected<Info, Error> decodeInfo(std::string_view body);
std::expected<Metrics, Error> decodeMetrics(std::string_view body);

// Commands that ask the agent (the client is copied; it is safe for
// concurrent use) and yield tuiMsgInfo/tuiMsgMetrics or tuiMsgErrorFetch.
Cmd fetchInfo(const localapi::Client& client);
Cmd fetchMetrics(const localapi::Client& client);

// The table's lines, rebuilt from one decoded document.
std::vector<tableEntity> getEntities(const Metrics& m);

// (number of sinks, number of sources).
std::pair<int, int> countSinksAndSources(const Metrics& m);

}  // namespace pivra::tui
