#include "domain/config/start_checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "x/gofmt.h"
#include "x/syserr.h"

namespace pivra::config {

namespace {

// Why `path` cannot be read; "" when it can. Opened without blocking, so a
// FIFO in its place does not hold the command up, and never read.
std::string Unreadable(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return ErrnoText(errno);
  struct stat st {};
  std::string why;
  if (::fstat(fd, &st) != 0) {
    why = ErrnoText(errno);
  } else if (S_ISDIR(st.st_mode)) {
    why = ErrnoText(EISDIR);
  }
  ::close(fd);
  return why;
}

void CheckFile(Problems& problems, const Path& key, const std::string& path) {
  if (path.empty()) return;  // an empty value names no file; the reader judges it
  if (std::string why = Unreadable(path); !why.empty()) {
    problems.Info(key, fmt::format("could not read {}: {}", x::Quote(path), why));
  }
}

// A list written as one text reads as a list of one: its key alone then.
void CheckFiles(Problems& problems, const Path& key, const std::vector<std::string>& paths) {
  for (size_t i = 0; i < paths.size(); i++) CheckFile(problems, paths.size() == 1 ? key : key.Extend(i), paths[i]);
}

void CheckDatabaseFiles(Problems& problems, const Path& at, const SourceDatabaseAuthentication& auth) {
  CheckFiles(problems, at.Extend("caFile"), auth.caFile);
  if (auto [p, set] = auth.clientCertFile.Unwrap(); set) CheckFile(problems, at.Extend("clientCertFile"), p);
  if (auto [p, set] = auth.clientKeyFile.Unwrap(); set) CheckFile(problems, at.Extend("clientKeyFile"), p);
}

void CheckSourceFiles(Problems& problems, const Path& at, const Source& source) {
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, SourceSyslogTLS>) {
          CheckFile(problems, at.Extend("certificateFile"), s.certificateFile);
          CheckFile(problems, at.Extend("keyFile"), s.keyFile);
          if (const auto* ca = s.clientAuthentication.template If<SourceSyslogTLSClientAuthenticationCA>()) {
            CheckFile(problems, at.Extend("clientAuthentication").Extend("caFile"), ca->caFile);
          }
        } else if constexpr (requires { s.sourceDatabaseAuthentication; }) {
          CheckDatabaseFiles(problems, at, s.sourceDatabaseAuthentication);
        }
      },
      source.member);
}

void CheckSinkFiles(Problems& problems, const Path& at, const Sink& sink) {
  std::visit(
      [&](const auto& s) {
        if constexpr (requires { s.httpSink; }) {
          CheckFiles(problems, at.Extend("tls").Extend("caFile"), s.httpSink.tls.caFile);
        }
      },
      sink.member);
}

void CheckFleetFiles(Problems& problems, const FleetManagement& fleet) {
  std::visit(
      [&](const auto& m) {
        if constexpr (requires { m.tls; }) {
          CheckFiles(problems, Path{"fleetManagement", "tls", "caFile"}, m.tls.caFile);
        }
      },
      fleet.member);
}

}  // namespace

Problems CheckListenerClashes(const PipelineConfig& config) {
  Problems problems;
  // transport, bind address, port -> the first source bound there
  std::map<std::tuple<std::string, std::string, int64_t>, std::string> taken;
  for (const auto& [name, source] : config.sources) {
    std::tuple<std::string, std::string, int64_t> at;
    if (const auto* s = source.If<SourceSyslog>()) {
      at = {s->mode.String(), s->bind.OrZero(), s->port};
    } else if (const auto* s = source.If<SourceSyslogTLS>()) {
      at = {"tcp", s->bind.OrZero(), s->port};
    } else {
      continue;
    }
    auto [first, fresh] = taken.emplace(at, name);
    if (fresh) continue;
    const auto& [transport, bind, port] = at;
    problems.Addf(Path{"sources", name, "port"}, "{} port {} on {} is already bound by source {}", transport, port,
                  bind.empty() ? "every address" : x::Quote(bind), x::Quote(first->second));
  }
  return problems;
}

Problems CheckReadableFiles(const Config& config, bool pipelines) {
  Problems problems;
  if (pipelines) {
    for (const auto& [name, source] : config.pipelineConfig.sources) {
      CheckSourceFiles(problems, Path{"sources", name}, source);
    }
    for (const auto& [name, sink] : config.pipelineConfig.sinks) CheckSinkFiles(problems, Path{"sinks", name}, sink);
  }
  CheckFleetFiles(problems, config.staticConfig.fleetManagement);
  return problems;
}

}  // namespace pivra::config
