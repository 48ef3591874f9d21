/*
 * Builds log lines as JSON text in buffers reused per thread and hands each finished line to a
 * LevelWriter. A Logger shares a constant core; an Event takes a buffer only if its level passes,
 * the field calls append to it, and Msg closes the line, writes it and returns the buffer. An
 * Event keeps a plain pointer to the core, so a logger holding that core must outlive it. Derived
 * loggers get a changed copy of the core. The process-wide logger is an atomic pointer whose old
 * targets stay alive.
 */
#include "pivralog/logger.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <vector>

#include "x/gofmt.h"
#include "x/json.h"

namespace pivra::pivralog {

namespace detail {

// Loggers hold this as shared and const, so threads can read it without a lock; every change is
// made on a fresh copy before that copy is shared.
struct LoggerCore {
  std::shared_ptr<LevelWriter> out;  // null: disabled
  Level minLevel = Level::Trace;
  std::string context;  // encoded context fields: "k":v,"k2":v2
  bool timestamp = false;
  bool caller = false;
};

// One line in the making. The link is used only while the buffer lies in a free list.
struct EventBuffer {
  std::string data;
  EventBuffer* next = nullptr;
};

// Made by the package set-up: the process logger before start-up replaces it.
Logger DefaultProcessLogger();

}  // namespace detail

namespace {

using detail::EventBuffer;
using detail::LoggerCore;

// Line buffers are reused per thread, so steady logging does not allocate.
// A free list rather than one buffer: a writer may log while a line is
// being finished (nested events take the next buffer).
constexpr size_t kInitialCapacity = 1024;
// A buffer that grew past this is shrunk on return, so one huge line does not hold its memory for
// the life of the thread.
constexpr size_t kMaxKeptCapacity = 64 * 1024;

// A last-in, first-out list that needs no lock, because each thread has its own. A buffer belongs
// either to the list or to one Event.
struct BufferPool {
  EventBuffer* free = nullptr;

  ~BufferPool() {
    while (free) delete std::exchange(free, free->next);
  }
  EventBuffer* Get() {
    if (free) {
      EventBuffer* b = std::exchange(free, free->next);
      // Clearing keeps the capacity, which is what makes reuse free of allocation.
      b->data.clear();
      return b;
    }
    auto* b = new EventBuffer;
    b->data.reserve(kInitialCapacity);
    return b;
  }
  void Put(EventBuffer* b) {
    if (b->data.capacity() > kMaxKeptCapacity) {
      b->data = std::string();
      b->data.reserve(kInitialCapacity);
    }
    b->next = free;
    free = b;
  }
};

thread_local BufferPool tlPool;

int64_t SystemUnixMs() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // Whole milliseconds, the rest cut off: 12 s and 345678901 ns give 12000 + 345 = 12345.
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::atomic<TimeSource> gTimeSource{nullptr};

int64_t NowUnixMs() {
  // A null source means the system clock. Relaxed order is enough because the pointer is the only
  // thing passed between threads.
  TimeSource s = gTimeSource.load(std::memory_order_relaxed);
  return s ? s() : SystemUnixMs();
}

// `{"level":"info"` for each level; `{` for a line without one.
std::string_view LinePrefix(Level l) {
  switch (l) {
    case Level::Trace: return R"({"level":"trace")";
    case Level::Debug: return R"({"level":"debug")";
    case Level::Info: return R"({"level":"info")";
    case Level::Warn: return R"({"level":"warn")";
    case Level::Error: return R"({"level":"error")";
    case Level::Fatal: return R"({"level":"fatal")";
    case Level::Panic: return R"({"level":"panic")";
    default: return "{";
  }
}

const rt::ContextKey<Logger> kLoggerKey{"logger"};

}  // namespace

// ---- Event ----

Event::Event(const LoggerCore* core, Level level, std::source_location loc, Stop stop)
    : core_(core), level_(level), stop_(stop), loc_(loc) {
  // The one place where a line is turned off: with no buffer, the field calls return at once. The
  // stop action is already stored by then, so a Fatal event below the minimum level still ends the
  // process in Msg.
  if (!core || !core->out || level < core->minLevel || level == Level::Disabled) return;
  buf_ = tlPool.Get();
  std::string& s = buf_->data;
  s.append(LinePrefix(level));
  if (!core->context.empty()) {
    // A bare "{" has size 1 and takes no comma; after a level prefix the context needs one, as in
    // {"level":"info","PID":"7".
    if (s.size() > 1) s.push_back(',');
    s.append(core->context);
  }
}

// The source gives up both its buffer and its stop action, so the line is written once and the
// buffer goes back once.
Event::Event(Event&& o) noexcept
    : core_(o.core_), buf_(std::exchange(o.buf_, nullptr)), level_(o.level_),
      stop_(std::exchange(o.stop_, Stop::None)), loc_(o.loc_) {}

// An event destroyed without Msg drops its line and does not stop the process. After Msg the
// pointer is null, so nothing is returned twice.
Event::~Event() {
  if (buf_) tlPool.Put(buf_);
}

namespace {

// Appends `,"key":` and a value of at most `maxValue` bytes written by
// `value` at a raw pointer: one capacity check per field.
template <class F>
void AppendField(std::string& s, std::string_view key, size_t maxValue, F&& value) {
  const size_t old = s.size();
  // Grows the string to the worst case, with 2 bytes for the comma and colon; the callback then
  // returns the length really used and the string is cut to it. The look at the byte before the
  // field needs a non-empty buffer, which the line prefix guarantees.
  s.resize_and_overwrite(old + 2 + x::MaxJSONStringSize(key.size()) + maxValue, [&](char* p, size_t) {
    char* d = p + old;
    if (p[old - 1] != '{') *d++ = ',';
    d = x::WriteJSONString(d, key);
    *d++ = ':';
    d = value(d);
    return static_cast<size_t>(d - p);
  });
}

}  // namespace

// Leaves the line ending in a colon, so the caller must append a value next. It does not check for
// a buffer; callers do that first.
void Event::Key(std::string_view key) {
  AppendField(buf_->data, key, 0, [](char* d) { return d; });
}

Event& Event::Str(std::string_view key, std::string_view value) {
  if (!buf_) return *this;
  if (value.size() > 4096) {  // keep the room reserved for escapes small
    Key(key);
    x::AppendJSONString(buf_->data, value);
    return *this;
  }
  AppendField(buf_->data, key, x::MaxJSONStringSize(value.size()),
              [&](char* d) { return x::WriteJSONString(d, value); });
  return *this;
}

// The bytes go out as a JSON string, not as hex or an array. Str makes the check for a buffer.
Event& Event::Bytes(std::string_view key, std::span<const uint8_t> value) {
  return Str(key, std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
}

Event& Event::Int(std::string_view key, int64_t value) {
  if (!buf_) return *this;
  AppendField(buf_->data, key, x::kMaxJSONNumberSize, [&](char* d) { return x::WriteJSONInt(d, value); });
  return *this;
}

Event& Event::Uint(std::string_view key, uint64_t value) {
  if (!buf_) return *this;
  AppendField(buf_->data, key, x::kMaxJSONNumberSize, [&](char* d) { return x::WriteJSONUint(d, value); });
  return *this;
}

Event& Event::Float(std::string_view key, double value) {
  if (!buf_) return *this;
  AppendField(buf_->data, key, x::kMaxJSONNumberSize, [&](char* d) { return x::WriteJSONFloat(d, value); });
  return *this;
}

Event& Event::Bool(std::string_view key, bool value) {
  if (!buf_) return *this;
  Key(key);
  x::AppendJSONBool(buf_->data, value);
  return *this;
}

Event& Event::Dur(std::string_view key, std::chrono::nanoseconds value) {
  // Str would check too, but only after the duration had been formatted for nothing.
  if (!buf_) return *this;
  return Str(key, x::FormatDuration(value));
}

Event& Event::Err(const pivra::Error& err) {
  if (!buf_ || !err) return *this;
  return Str("error", err.Message());
}

// The text is appended as it is, unchecked, so it must be one complete JSON value or the whole
// line is broken.
Event& Event::RawJSON(std::string_view key, std::string_view json) {
  if (!buf_) return *this;
  Key(key);
  buf_->data.append(json);
  return *this;
}

// Ends the event: time, caller and message come after the fields already added. A second call does
// nothing, since the buffer and the stop action are both taken by the first.
void Event::Msg(std::string_view message) {
  if (buf_) {
    std::string& s = buf_->data;
    if (core_->timestamp) {
      AppendField(s, "time", x::kMaxJSONNumberSize, [](char* d) { return x::WriteJSONInt(d, NowUnixMs()); });
    }
    if (core_->caller) {
      const std::string_view file = loc_.file_name();
      const uint32_t line = loc_.line();
      AppendField(s, "caller", x::MaxJSONStringSize(file.size()) + x::kMaxJSONNumberSize, [&](char* d) {
        d = x::WriteJSONString(d, file);
        d[-1] = ':';  // reopen the string for ":line"
        d = x::WriteJSONUint(d, line);
        *d++ = '"';
        return d;
      });
    }
    if (!message.empty()) Str("message", message);
    s.append("}\n");
    // The writer sees a view into a buffer that the next event reuses, so it must copy what it
    // keeps past this call. The buffer returns to the pool only afterwards, so a writer that logs
    // gets a different one.
    core_->out->WriteLevel(level_, s);
    tlPool.Put(std::exchange(buf_, nullptr));
  }
  // Outside the buffer check on purpose of control flow: the stop happens whether or not a line
  // was written.
  switch (std::exchange(stop_, Stop::None)) {
    case Stop::None: break;
    case Stop::Exit:
      // Like Go's os.Exit: no destructors, which other threads may still need.
      std::fflush(nullptr);
      // _Exit does not flush stdio, hence the fflush before it.
      std::_Exit(1);
    case Stop::Abort: std::abort();
  }
}

// ---- LoggerContext ----

LoggerContext::LoggerContext(const std::shared_ptr<const LoggerCore>& core)
    : core_(core ? std::make_shared<LoggerCore>(*core) : std::make_shared<LoggerCore>()) {}

// The context is a fragment without braces, so an empty string, not a '{', marks the first field.
void LoggerContext::Key(std::string_view key) {
  std::string& s = core_->context;
  if (!s.empty()) s.push_back(',');
  x::AppendJSONString(s, key);
  s.push_back(':');
}

LoggerContext& LoggerContext::Str(std::string_view key, std::string_view value) {
  Key(key);
  x::AppendJSONString(core_->context, value);
  return *this;
}

LoggerContext& LoggerContext::Int(std::string_view key, int64_t value) {
  Key(key);
  x::AppendJSONInt(core_->context, value);
  return *this;
}

LoggerContext& LoggerContext::Uint(std::string_view key, uint64_t value) {
  Key(key);
  x::AppendJSONUint(core_->context, value);
  return *this;
}

LoggerContext& LoggerContext::Bool(std::string_view key, bool value) {
  Key(key);
  x::AppendJSONBool(core_->context, value);
  return *this;
}

LoggerContext& LoggerContext::Err(const pivra::Error& err) {
  if (!err) return *this;
  return Str("error", err.Message());
}

LoggerContext& LoggerContext::RawJSON(std::string_view key, std::string_view json) {
  Key(key);
  core_->context.append(json);
  return *this;
}

Logger LoggerContext::Logger() const {
  // A copy, so adding more fields later does not change loggers already made.
  return pivra::pivralog::Logger(std::make_shared<const LoggerCore>(*core_));
}

// ---- Logger ----

Logger::Logger() = default;

Logger::Logger(std::shared_ptr<LevelWriter> out, Level minLevel) {
  auto c = std::make_shared<LoggerCore>();
  c->out = std::move(out);
  c->minLevel = minLevel;
  core_ = std::move(c);
}

Event Logger::Make(Level level, std::source_location loc, Event::Stop stop) const {
  return Event(core_.get(), level, loc, stop);
}

Event Logger::Trace(std::source_location loc) const { return Make(Level::Trace, loc, Event::Stop::None); }
Event Logger::Debug(std::source_location loc) const { return Make(Level::Debug, loc, Event::Stop::None); }
Event Logger::Info(std::source_location loc) const { return Make(Level::Info, loc, Event::Stop::None); }
Event Logger::Warn(std::source_location loc) const { return Make(Level::Warn, loc, Event::Stop::None); }
Event Logger::Error(std::source_location loc) const { return Make(Level::Error, loc, Event::Stop::None); }
Event Logger::Fatal(std::source_location loc) const { return Make(Level::Fatal, loc, Event::Stop::Exit); }
Event Logger::Panic(std::source_location loc) const { return Make(Level::Panic, loc, Event::Stop::Abort); }
// Only labels the line: Level::Fatal or Level::Panic given here does not end the process, unlike
// Fatal and Panic.
Event Logger::WithLevel(Level level, std::source_location loc) const {
  return Make(level, loc, Event::Stop::None);
}

LoggerContext Logger::With() const { return LoggerContext(core_); }

Logger Logger::WithMinLevel(Level level) const {
  // A logger without a core gets a default one, whose null writer keeps it silent whatever the
  // level.
  auto c = core_ ? std::make_shared<LoggerCore>(*core_) : std::make_shared<LoggerCore>();
  c->minLevel = level;
  return Logger(std::shared_ptr<const LoggerCore>(std::move(c)));
}

Logger Logger::WithTimestampAndCaller() const {
  auto c = core_ ? std::make_shared<LoggerCore>(*core_) : std::make_shared<LoggerCore>();
  c->timestamp = c->caller = true;
  return Logger(std::shared_ptr<const LoggerCore>(std::move(c)));
}

Logger Logger::WithTimestamp() const {
  auto c = core_ ? std::make_shared<LoggerCore>(*core_) : std::make_shared<LoggerCore>();
  c->timestamp = true;
  return Logger(std::shared_ptr<const LoggerCore>(std::move(c)));
}

Level Logger::MinLevel() const { return core_ ? core_->minLevel : Level::Disabled; }

// ---- The process logger ----

namespace {

// Every process logger ever installed, never freed: L() hands out plain
// references (no reference count to bump on every line), and a line may
// still be on its way through a logger that was just replaced.
std::atomic<const Logger*> gProcessLogger{nullptr};
std::mutex gProcessMu;

// The caller must hold gProcessMu, which guards the list. The release store pairs with the acquire
// load in L, so a thread that sees the pointer also sees the finished Logger.
const Logger* InstallLocked(Logger logger) {
  // Owned by nobody on purpose (see above); reachable through the list.
  static auto* all = new std::vector<const Logger*>;
  auto* p = new Logger(std::move(logger));
  all->push_back(p);
  gProcessLogger.store(p, std::memory_order_release);
  return p;
}

}  // namespace

const Logger& L() {
  if (const Logger* p = gProcessLogger.load(std::memory_order_acquire)) [[likely]] return *p;
  // Built before the lock is taken, so gProcessMu is not held while it runs. Threads racing here
  // may each build one; the second look under the lock keeps the first installed and stops a
  // default from replacing a logger set meanwhile.
  Logger def = detail::DefaultProcessLogger();
  std::lock_guard lk(gProcessMu);
  if (const Logger* p = gProcessLogger.load(std::memory_order_acquire)) return *p;
  return *InstallLocked(std::move(def));
}

// References obtained from L earlier stay valid but keep writing through the old logger; only
// later calls of L see the new one.
void SetProcessLogger(Logger logger) {
  std::lock_guard lk(gProcessMu);
  InstallLocked(std::move(logger));
}

void SetTimeSource(TimeSource source) { gTimeSource.store(source, std::memory_order_relaxed); }

Logger FromContext(const rt::Context& ctx) {
  auto l = ctx.Value(kLoggerKey);
  // A context without a logger gives a disabled one, so callers can log without a check.
  return l ? *l : Logger();
}

rt::Context WithLogger(const rt::Context& ctx, Logger logger) {
  return rt::WithValue(ctx, kLoggerKey, std::make_shared<Logger>(std::move(logger)));
}

}  // namespace pivra::pivralog
