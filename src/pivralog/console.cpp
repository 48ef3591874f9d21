/*
 * Turns a JSON log line into one line of text for a terminal. FormatConsoleLine parses the line,
 * writes time, level, caller and message in that order, then sorts and appends the remaining keys.
 * The helpers above it turn single values into text and add the colour codes. Nothing is kept
 * between calls; what varies comes in through ConsoleOptions, which the two option builders fill
 * from the environment and the file descriptor.
 */
#include "pivralog/console.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "pivralog/fields.h"
#include "pivralog/json_value.h"
#include "x/gofmt.h"

namespace pivra::pivralog {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kDarkGray = "90", kBold = "1", kCyan = "36", kRed = "31";

void Colorize(std::string& out, std::string_view s, std::string_view code, bool color) {
  if (!color) {
    out.append(s);
    return;
  }
  out.append("\x1b[").append(code).append("m").append(s).append("\x1b[0m");
}

std::string_view LevelColor(Level l) {
  switch (l) {
    case Level::Trace: return "35";
    case Level::Debug: return "33";
    case Level::Info: return "32";
    case Level::Warn: return "31";
    // Error, Fatal and Panic share bold red. FormatConsoleLine deals with Level::None before it
    // asks for a colour.
    default: return "1;31";
  }
}

// Strings are printed bare unless they would be ambiguous on the line.
bool NeedsQuote(std::string_view s) {
  // The bytes of a multi-byte UTF-8 character are all above 0x7e, so any non-ASCII text is quoted.
  // An empty string is not: its key is followed by a bare "=".
  return std::any_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c > 0x7e || c == ' ' || c == '\\' || c == '"';
  });
}

std::string ValueText(const Json& v) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    return NeedsQuote(s) ? x::Quote(s) : s;
  }
  std::string out;
  // Numbers, booleans, null, arrays and objects go out as JSON text, without the quoting test.
  detail::AppendJSONValue(out, v);
  return out;
}

// Unix milliseconds as local "3:04PM".
std::string KitchenTime(int64_t ms) {
  using namespace std::chrono;
  // floor rounds towards the past, so times before 1970 land in the right second: -1 ms is second
  // -1, where plain division would give 0.
  const time_t secs = floor<seconds>(sys_time<milliseconds>(milliseconds(ms))).time_since_epoch().count();
  tm t{};
  localtime_r(&secs, &t);
  // Hours 0 and 12 both show as 12: 00:05 becomes 12:05AM and 15:04 becomes 3:04PM.
  const int h = t.tm_hour % 12 == 0 ? 12 : t.tm_hour % 12;
  return fmt::format("{}:{:02}{}", h, t.tm_min, t.tm_hour < 12 ? "AM" : "PM");
}

std::string TimeText(const Json* t) {
  if (!t) return "<nil>";
  if (t->is_number_integer()) return KitchenTime(t->get<int64_t>());
  if (t->is_number_float()) return KitchenTime(static_cast<int64_t>(t->get<double>()));
  // A time that is not a number, such as preformatted text, is shown as it stands, quoted if need
  // be.
  return ValueText(*t);
}

Level LevelOfName(std::string_view name) {
  for (Level l : {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error, Level::Fatal, Level::Panic}) {
    if (LevelName(l) == name) return l;
  }
  return Level::None;
}

}  // namespace

ConsoleOptions DefaultConsoleOptions() {
  ConsoleOptions o;
  const char* nc = std::getenv("NO_COLOR");
  o.color = nc == nullptr || *nc == '\0';
  o.hiddenKeys.assign(std::begin(kFixedFieldKeys), std::end(kFixedFieldKeys));
  return o;
}

ConsoleOptions ConsoleOptionsFor(int fd) {
  ConsoleOptions o = DefaultConsoleOptions();
  // A terminal cannot turn colour back on once NO_COLOR has turned it off. isatty also returns 0
  // for a bad descriptor, which gives plain text.
  o.color = o.color && ::isatty(fd) == 1;
  return o;
}

std::string_view LevelCode(Level level) {
  switch (level) {
    case Level::Trace: return "TRC";
    case Level::Debug: return "DBG";
    case Level::Info: return "INF";
    case Level::Warn: return "WRN";
    case Level::Error: return "ERR";
    case Level::Fatal: return "FTL";
    case Level::Panic: return "PNC";
    default: return "???";
  }
}

std::string FormatConsoleLine(std::string_view line, const ConsoleOptions& opts) {
  const Json j = Json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return x::EscapeControls(line, "\n\t");
  auto find = [&](const char* key) -> const Json* {
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
  };

  std::string out;
  std::string part;
  // Puts one space between parts and clears the buffer for the next. An empty part, such as an
  // empty message, adds no stray space.
  auto writePart = [&] {
    if (part.empty()) return;
    if (!out.empty()) out.push_back(' ');
    out.append(part);
    part.clear();
  };

  Colorize(part, TimeText(find("time")), kDarkGray, opts.color);
  writePart();

  const Json* lv = find("level");
  const Level level = lv && lv->is_string() ? LevelOfName(lv->get_ref<const std::string&>()) : Level::None;
  if (level == Level::None) {
    part = "???";
  } else {
    Colorize(part, LevelCode(level), LevelColor(level), opts.color);
  }
  writePart();

  if (const Json* c = find("caller")) {
    Colorize(part, ValueText(*c), kBold, opts.color);
    // Appended to the same part as the caller, so that the two are coloured apart but written
    // together.
    Colorize(part, " >", kCyan, opts.color);
    writePart();
  }

  if (const Json* m = find("message")) {
    // Messages may carry what a file or a peer wrote: only their own line
    // breaks and tabs reach the terminal as such.
    part = m->is_string() ? x::EscapeControls(m->get_ref<const std::string&>(), "\n\t") : ValueText(*m);
    writePart();
  }

  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) {
    if (k == "time" || k == "level" || k == "caller" || k == "message") continue;
    // Hiding affects only these trailing keys; time, level, caller and message are already written
    // by now.
    if (std::find(opts.hiddenKeys.begin(), opts.hiddenKeys.end(), k) != opts.hiddenKeys.end()) continue;
    keys.push_back(k);
  }
  std::sort(keys.begin(), keys.end(), [](std::string_view a, std::string_view b) {
    // When just one of the two is "error" it goes first; otherwise byte order decides. So b,
    // error, a becomes error, a, b.
    if ((a == "error") != (b == "error")) return a == "error";
    return a < b;
  });
  for (const std::string& k : keys) {
    const std::string value = ValueText(j.at(k));
    if (!out.empty()) out.push_back(' ');
    if (k == "error") {
      Colorize(out, fmt::format("{}=", k), kRed, opts.color);
      Colorize(out, value, kRed, opts.color);
    } else {
      // Only the key is coloured here, while an error has its value in red as well.
      Colorize(out, fmt::format("{}=", k), kCyan, opts.color);
      out.append(value);
    }
  }
  out.push_back('\n');
  return out;
}

}  // namespace pivra::pivralog
