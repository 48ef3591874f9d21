// The agent's structured logger.
//
// One JSON object per line: "level", the logger's context fields (the fixed
// upper-case fields first on the process logger), the event's fields, "time"
// (Unix ms), "caller" (file:line), "message". A Logger is a cheap copyable
// value; With() derives one with more context fields, encoded once. An Event
// is built on the calling thread in a reused per-thread buffer and written
// with one call to the logger's output.
//
//   pivralog::L().Info().Str("sinkName", name).Err(err).Msg("Could not send");
//   auto log = pivralog::L().With().Str("sourceName", n).Logger();
//
// An Event refers to its Logger without owning it: finish it (Msg/Send) in
// the same expression, or at least while the Logger is alive.
//
// Thread-safety: Loggers may be used from any thread; an Event belongs to the
// thread that made it. The process logger (L()) is replaced only during
// start-up (SetupLogger, CaptureStartupLog) or by tests; replaced loggers are
// kept until the process ends, so a line being written through one stays
// valid.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <iterator>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "pivralog/level.h"
#include "rt/context.h"
#include "x/error.h"

namespace pivra::pivralog {

// A level-aware output: receives each finished line (JSON object and "\n").
// Called from any logging thread at once; implementations synchronise.
class LevelWriter {
 public:
  virtual ~LevelWriter() = default;
  // Level::None for a line without a level.
  virtual void WriteLevel(Level level, std::string_view line) = 0;
};

namespace detail {
struct LoggerCore;
struct EventBuffer;
}  // namespace detail

class Logger;

// One log line under construction. Every method is a no-op on a disabled
// event (level below the logger's minimum, or a disabled logger).
class Event {
 public:
  Event(Event&&) noexcept;
  Event& operator=(Event&&) = delete;
  Event(const Event&) = delete;
  ~Event();  // an event never finished with Msg/Send is dropped

  bool Enabled() const { return buf_ != nullptr; }

  Event& Str(std::string_view key, std::string_view value);
  Event& Bytes(std::string_view key, std::span<const uint8_t> value);  // as a JSON string
  Event& Int(std::string_view key, int64_t value);
  Event& Uint(std::string_view key, uint64_t value);
  Event& Float(std::string_view key, double value);
  Event& Bool(std::string_view key, bool value);
  // Go's short duration form ("1.5s").
  Event& Dur(std::string_view key, std::chrono::nanoseconds value);
  // The error's text under "error"; nothing for no error.
  Event& Err(const pivra::Error& err);
  // A value that is already JSON text, written as it is.
  Event& RawJSON(std::string_view key, std::string_view json);

  // Finishes the line with a message ("" writes no "message" key). After a
  // Fatal() event the process exits with code 1, after Panic() it aborts,
  // even when the line itself was below the logger's minimum.
  void Msg(std::string_view message);
  template <class... Args>
  void Msgf(fmt::format_string<Args...> f, Args&&... args) {
    if (!buf_) return Msg({});
    fmt::memory_buffer b;
    fmt::format_to(std::back_inserter(b), f, std::forward<Args>(args)...);
    Msg(std::string_view(b.data(), b.size()));
  }
  void Send() { Msg({}); }

 private:
  friend class Logger;
  enum class Stop : uint8_t { None, Exit, Abort };
  Event(const detail::LoggerCore* core, Level level, std::source_location loc, Stop stop);
  void Key(std::string_view key);

  const detail::LoggerCore* core_ = nullptr;
  detail::EventBuffer* buf_ = nullptr;
  Level level_ = Level::None;
  Stop stop_ = Stop::None;
  std::source_location loc_;
};

// Builds a Logger with more context fields.
class LoggerContext {
 public:
  LoggerContext& Str(std::string_view key, std::string_view value);
  LoggerContext& Int(std::string_view key, int64_t value);
  LoggerContext& Uint(std::string_view key, uint64_t value);
  LoggerContext& Bool(std::string_view key, bool value);
  LoggerContext& Err(const pivra::Error& err);
  LoggerContext& RawJSON(std::string_view key, std::string_view json);
  pivra::pivralog::Logger Logger() const;

 private:
  friend class pivra::pivralog::Logger;
  explicit LoggerContext(const std::shared_ptr<const detail::LoggerCore>& core);
  void Key(std::string_view key);
  std::shared_ptr<detail::LoggerCore> core_;
};

class Logger {
 public:
  // A disabled logger: writes nothing.
  Logger();
  // A logger writing to `out` at `minLevel` and above, with no hooks.
  Logger(std::shared_ptr<LevelWriter> out, Level minLevel);

  Event Trace(std::source_location loc = std::source_location::current()) const;
  Event Debug(std::source_location loc = std::source_location::current()) const;
  Event Info(std::source_location loc = std::source_location::current()) const;
  Event Warn(std::source_location loc = std::source_location::current()) const;
  Event Error(std::source_location loc = std::source_location::current()) const;
  // Fatal exits the process with code 1 after the line; Panic aborts.
  Event Fatal(std::source_location loc = std::source_location::current()) const;
  Event Panic(std::source_location loc = std::source_location::current()) const;
  // A line at a level chosen at run time; Level::None gives a line without
  // "level". Fatal and panic lines written this way do not stop the process.
  Event WithLevel(Level level, std::source_location loc = std::source_location::current()) const;

  LoggerContext With() const;
  // The same logger with another minimum level.
  Logger WithMinLevel(Level level) const;
  // The same logger with the "time" and "caller" hooks.
  Logger WithTimestampAndCaller() const;
  // The same logger with the "time" hook only.
  Logger WithTimestamp() const;
  Level MinLevel() const;

 private:
  friend class LoggerContext;
  explicit Logger(std::shared_ptr<const detail::LoggerCore> core) : core_(std::move(core)) {}
  Event Make(Level level, std::source_location loc, Event::Stop stop) const;
  std::shared_ptr<const detail::LoggerCore> core_;
};

// The process logger. Until the start-up replaces it, it writes to standard
// error through the standard-error threshold, with "time" and "caller".
const Logger& L();
// Replaces the process logger (start-up and tests).
void SetProcessLogger(Logger logger);

// The source of "time": Unix milliseconds. nullptr restores the system clock.
// Tests install a fixed function; set it before lines are logged.
using TimeSource = int64_t (*)();
void SetTimeSource(TimeSource source);

// The logger carried by a context, or a disabled logger when it carries none.
Logger FromContext(const rt::Context& ctx);
rt::Context WithLogger(const rt::Context& ctx, Logger logger);

}  // namespace pivra::pivralog
