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
  if (std::string why = Unreadable(path); !why.empty()) {
    problems.Info(key, fmt::format("could not read {}: {}", x::Quote(path), why));
  }
}

// An empty value names no file; the reader judges it.
void Name(std::vector<NamedFile>& files, Path key, const std::string& path, const std::string& keyFile = "") {
  if (!path.empty()) files.push_back({std::move(key), path, keyFile});
}

// A list written as one text reads as a list of one: its key alone then.
void NameAll(std::vector<NamedFile>& files, const Path& key, const std::vector<std::string>& paths) {
  for (size_t i = 0; i < paths.size(); i++) Name(files, paths.size() == 1 ? key : key.Extend(i), paths[i]);
}

void NameDatabaseFiles(std::vector<NamedFile>& files, const Path& at, const SourceDatabaseAuthentication& auth) {
  NameAll(files, at.Extend("caFile"), auth.caFile);
  auto [cert, certSet] = auth.clientCertFile.Unwrap();
  auto [key, keySet] = auth.clientKeyFile.Unwrap();
  if (certSet) Name(files, at.Extend("clientCertFile"), cert, keySet ? key : "");
  if (keySet) Name(files, at.Extend("clientKeyFile"), key);
}

void NameSourceFiles(std::vector<NamedFile>& files, const Path& at, const Source& source) {
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, SourceSyslogTLS>) {
          Name(files, at.Extend("certificateFile"), s.certificateFile, s.keyFile);
          Name(files, at.Extend("keyFile"), s.keyFile);
          if (const auto* ca = s.clientAuthentication.template If<SourceSyslogTLSClientAuthenticationCA>()) {
            Name(files, at.Extend("clientAuthentication").Extend("caFile"), ca->caFile);
          }
        } else if constexpr (requires { s.sourceDatabaseAuthentication; }) {
          NameDatabaseFiles(files, at, s.sourceDatabaseAuthentication);
        }
      },
      source.member);
}

void NameSinkFiles(std::vector<NamedFile>& files, const Path& at, const Sink& sink) {
  std::visit(
      [&](const auto& s) {
        if constexpr (requires { s.httpSink; }) {
          NameAll(files, at.Extend("tls").Extend("caFile"), s.httpSink.tls.caFile);
        }
      },
      sink.member);
}

std::vector<NamedFile> FleetFiles(const FleetManagement& fleet) {
  std::vector<NamedFile> files;
  std::visit(
      [&](const auto& m) {
        if constexpr (requires { m.tls; }) {
          NameAll(files, Path{"fleetManagement", "tls", "caFile"}, m.tls.caFile);
        }
      },
      fleet.member);
  return files;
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

std::vector<NamedFile> NamedFiles(const PipelineConfig& config) {
  std::vector<NamedFile> files;
  for (const auto& [name, source] : config.sources) NameSourceFiles(files, Path{"sources", name}, source);
  for (const auto& [name, sink] : config.sinks) NameSinkFiles(files, Path{"sinks", name}, sink);
  return files;
}

Problems CheckReadableFiles(const Config& config, bool pipelines) {
  Problems problems;
  if (pipelines) {
    for (const NamedFile& f : NamedFiles(config.pipelineConfig)) CheckFile(problems, f.key, f.path);
  }
  for (const NamedFile& f : FleetFiles(config.staticConfig.fleetManagement)) CheckFile(problems, f.key, f.path);
  return problems;
}

}  // namespace pivra::config
