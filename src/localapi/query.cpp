/*
 * Sets up the query command and runs its two sub-commands against a running agent. AddQueryCmd
 * ties the options to the flags in a QueryCmd; after parsing, RunQueryCmd checks the connection
 * flags and hands on to InternalLogsShow or MetricsShow. The first joins its filter flags, then
 * prints records from the client's stream until it ends, while an OutputWatch on a second thread
 * cancels the context if the output's reader leaves. The second fetches one body and prints it
 * through IndentJSON. Both write with Print, which flushes each time.
 */
#include "localapi/query.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <thread>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "localapi/client.h"
#include "localapi/fd_stream.h"
#include "pivralog/console.h"
#include "pivralog/setup.h"
#include "x/cli_help.h"
#include "x/duration.h"
#include "x/gofmt.h"
#include "x/json.h"
#include "x/syserr.h"

namespace pivra::localapi {

namespace {

// The JSON reader's complaint about text, or no error.
Error CheckJSON(std::string_view text) {
  try {
    [[maybe_unused]] const nlohmann::json j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Error::New(e.what());
  }
  return {};
}

Error OutputError(int errnum) { return Errorf("could not write output: {}", ErrnoText(errnum)); }

// Hands a and b to out's file at once; the reason when it refuses them.
Error Print(std::FILE* out, std::string_view a, std::string_view b = {}) {
  for (const std::string_view s : {a, b}) {
    if (!s.empty() && std::fwrite(s.data(), 1, s.size(), out) != s.size()) return OutputError(errno);
  }
  // fwrite() may only fill the buffer, so a full disk or a closed pipe often shows first in the
  // flush.
  if (std::fflush(out) != 0) return OutputError(errno);
  return {};
}

// Calls `gone` once the reader of fd has left (a pipe whose reading end
// closed, a terminal hung up): a follower with nothing to print would not
// learn it from a write. Other files never report that.
class OutputWatch {
 public:
  OutputWatch(int fd, rt::CancelFunc gone)
      : thread_([this, fd, gone = std::move(gone)] {
          // With no events asked for, poll() still reports a hang-up or an error, so the wait ends
          // on just those or on stop_, whose error code skips the body.
          if (fd >= 0 && !detail::WaitReady(fd, 0, stop_, std::nullopt)) {
            // Set before the cancel, so whoever sees the stream end because of it finds Gone()
            // true.
            gone_ = true;
            gone();
          }
        }) {}
  // The signal has to come first: the thread may be in a wait with no deadline, and join() would
  // then never return.
  ~OutputWatch() {
    stop_.Signal();
    thread_.join();
  }
  OutputWatch(const OutputWatch&) = delete;
  OutputWatch& operator=(const OutputWatch&) = delete;

  bool Gone() const { return gone_; }

 private:
  detail::StopSignal stop_;
  std::atomic<bool> gone_{false};
  // Declared last, as the thread starts in the constructor and uses stop_ and gone_, which must
  // exist by then.
  std::thread thread_;
};

Error InternalLogsShow(const QueryFlags& f, std::FILE* out) {
  auto client = GetClientFromCommand(f.connect, f.cfg);
  if (!client) return client.error();

  std::vector<std::string> filters;
  if (!f.filter.empty()) {
    if (Error err = CheckJSON(f.filter)) return Wrap(err, "could not parse '--filter' value");
    filters.push_back(f.filter);
  }
  if (!f.logLevel.empty()) {
    // The server's filter reader judges the level name.
    std::string level;
    x::JSONWriter(level).BeginArray().String("level").String(f.logLevel).EndArray();
    filters.push_back(std::move(level));
  }
  std::optional<std::chrono::nanoseconds> poll;
  if (!f.poll.empty()) {
    auto d = x::ParseDuration(f.poll);
    if (!d) return Errorf("invalid argument {} for \"--poll\" flag: {}", x::Quote(f.poll), d.error().Message());
    // So "0s" leaves poll empty, as if the flag were missing, while "-1s" is passed on for the
    // client to judge.
    if (d->count() != 0) poll = *d;
  }

  // A closed output ends the stream, and the command, at once.
  auto [ctx, cancel] = rt::WithCancel(rt::Context::Background());
  const OutputWatch watch(::fileno(out), cancel);
  auto stream = client->LogsStream(ctx, poll, AndFilterJSON(filters));
  // Comes before the stream's own error, which after the cancel could tell of the cancel and not
  // of the output.
  if (watch.Gone()) return OutputError(EPIPE);
  if (!stream) return stream.error();
  std::optional<pivralog::ConsoleOptions> console;
  if (f.logPretty) {
    pivralog::MakePretty();
    console = pivralog::ConsoleOptionsFor(::fileno(out));
  }
  while (auto record = (*stream)->Next()) {
    const Error err = console ? Print(out, pivralog::FormatConsoleLine(*record, *console)) : Print(out, *record, "\n");
    if (err) return err;
  }
  if (watch.Gone()) return OutputError(EPIPE);
  // An answer cut short is no success, whatever arrived of it.
  return (*stream)->Err();
}

Error MetricsShow(const QueryFlags& f, std::FILE* out) {
  auto client = GetClientFromCommand(f.connect, f.cfg);
  if (!client) return client.error();
  auto body = client->Metrics(rt::Context::Background());
  if (!body) return body.error();
  auto indented = IndentJSON(*body);
  if (!indented) return indented.error();
  return Print(out, *indented, "\n");
}

}  // namespace

// Walks the text once and copies each token, instead of printing the parsed value, which could
// change numbers or the order of members. For example {"a":[1,{}]} opens two levels, puts 1 and {}
// on lines of their own four blanks in, and closes at two and at none.
std::expected<std::string, Error> IndentJSON(std::string_view json) {
  if (Error err = CheckJSON(json)) return std::unexpected(err);
  // Valid JSON from here on: only the layout changes.
  std::string out;
  int depth = 0;
  auto newline = [&] {
    out += '\n';
    out.append(static_cast<size_t>(depth) * 2, ' ');
  };
  auto nextNonSpace = [&](size_t i) {
    while (i < json.size() && (json[i] == ' ' || json[i] == '\t' || json[i] == '\n' || json[i] == '\r')) i++;
    return i;
  };
  for (size_t i = 0; i < json.size(); i++) {
    const char c = json[i];
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        break;
      case '"': {
        // A backslash takes the next character with it, so an escaped quote does not end the
        // string: "a\"b" is copied whole. The check at the top guarantees the closing quote, on
        // which i is left.
        const size_t start = i++;
        while (json[i] != '"') i += json[i] == '\\' ? 2 : 1;
        out.append(json.substr(start, i - start + 1));
        break;
      }
      case '{':
      case '[': {
        out += c;
        const size_t next = nextNonSpace(i + 1);
        if (json[next] == (c == '{' ? '}' : ']')) {  // empty: stays "{}" or "[]"
          out += json[next];
          // Moves past the closing bracket, so that its case does not lower a depth that was never
          // raised.
          i = next;
        } else {
          depth++;
          newline();
        }
        break;
      }
      case '}':
      case ']':
        depth--;
        newline();
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The options are bound to cmd.flags by reference, so cmd must stay in place until the command
// line is parsed.
void AddQueryCmd(CLI::App& root, QueryCmd& cmd) {
  QueryFlags& f = cmd.flags;
  cmd.query = root.add_subcommand("query", "Query information from a running Quorvane Collector instance.");
  cmd.query->add_option("--cfg", f.cfg, "config file");
  cmd.query->add_option("--connect", f.connect, "connect string: unix:PATH or tcp:HOST:PORT");
  cmd.query->require_subcommand(0, 1);
  cmd.internallogs = cmd.query->add_subcommand("internallogs", "Fetches the internal log of the Quorvane Collector.");
  cmd.metrics = cmd.query->add_subcommand("metrics", "Fetches the metrics of the Quorvane Collector.");
  auto formatter = std::make_shared<x::InheritedFlagsFormatter>();
  for (CLI::App* sub : {cmd.internallogs, cmd.metrics}) {
    // --cfg and --connect also after the sub-command's name, and in its help.
    sub->fallthrough();
    sub->formatter(formatter);
  }
  cmd.internallogs->add_flag("--log-pretty", f.logPretty, "print logs to console in a pretty-printed format");
  cmd.internallogs->add_option("--log-level", f.logLevel, "set a minimum log level to display");
  // Zero is "not given" (InternalLogsShow), so it follows like no --poll.
  cmd.internallogs->add_option("--poll", f.poll,
                                "follow the log at this interval (500ms, 2s); not given or 0: every second; "
                                "negative or under 1ms: read once");
  cmd.internallogs->add_option("--filter", f.filter,
                               "only the lines this JSON expression wants, e.g. '[\"level\",\"warn\"]' or "
                               "'[\"and\",[\"level\",\"info\"],[\"fieldRegex\",\"message\",\"^Could\"]]' "
                               "(also: \"or\", \"not\")");
}

Error RunQueryCmd(const QueryCmd& cmd, std::FILE* out) {
  if (Error err = CheckConnectFlags(cmd.flags.cfg, cmd.flags.connect)) return err;
  if (cmd.internallogs->parsed()) return InternalLogsShow(cmd.flags, out);
  return MetricsShow(cmd.flags, out);
}

}  // namespace pivra::localapi
