#include "agent/commands_export_debug.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <deque>
#include <functional>
#include <string_view>

#include "agent/commands_config.h"
#include "agent/config_loop.h"
#include "domain/config/invalid_config.h"
#include "domain/config/parse.h"
#include "httpclient/url.h"
#include "localapi/client.h"
#include "pivralog/ring.h"
#include "pivralog/setup.h"
#include "telemetry/agent_info.h"
#include "version/version.h"
#include "x/json.h"
#include "x/syserr.h"

namespace pivra::agent {
namespace {

constexpr std::string_view kOS = "linux";
constexpr std::string_view kArch = "amd64";
// What an entry unpacks as: a regular file, read and written by its owner only.
constexpr zip_uint32_t kEntryMode = S_IFREG | 0600;

Error ZipError(std::string_view what, zip_error_t* ze) {
  return Errorf("{}: {}", what, zip_error_strerror(ze));
}

Error ArchiveError(std::string_view what, zip_t* za) { return ZipError(what, zip_get_error(za)); }

// The parse report of a configuration file, written as JSON.
std::string ConfigParseJSON(const std::string& text) {
  auto ctx = config::NewConfigContext({.AllowInsecureHTTP = true, .AllowRemoteCMD = true, .AllowNoPipelines = true});
  auto [parsed, err] = ctx.Init(text);
  std::string out;
  x::JSONWriter w(out);
  w.BeginObject();
  if (err) {
    if (auto* inv = err.As<config::ErrInvalidConfig>()) w.Key("problems").String(inv->problems().String());
    w.Key("error").String(err.Message());
    w.Key("configFlags").BeginObject().Key("allowRemoteCMD").Bool(false).Key("allowInsecureHTTP").Bool(false);
    w.EndObject().EndObject();
    return out;
  }
  const config::StaticConfig& sc = parsed.config.staticConfig;
  if (!parsed.warnings.empty()) w.Key("informational").String(parsed.warnings.String());
  w.Key("configFlags").BeginObject();
  w.Key("allowRemoteCMD").Bool(sc.flags.allowRemoteCMD).Key("allowInsecureHTTP").Bool(sc.flags.allowInsecureHTTP);
  w.EndObject();
  if (!sc.dataDirectory.OrZero().empty()) w.Key("dataDirectory").String(sc.dataDirectory.OrZero());
  if (!sc.experimental.empty()) {
    w.Key("experimental").BeginObject();
    for (const auto& [name, on] : sc.experimental) w.Key(name).Bool(on);
    w.EndObject();
  }
  const config::FleetManagement& fm = sc.fleetManagement;
  const std::string mode = fm.FleetManagementMode().String();
  if (!mode.empty()) w.Key("fleetManagementMode").String(mode);
  std::string url;
  bool autoEnrollment = false;
  if (auto* m = fm.If<config::FleetManagementFull>()) {
    url = m->url;
    autoEnrollment = m->autoEnrollment.IsDefined();
  } else if (auto* m = fm.If<config::FleetManagementLocalConfig>()) {
    url = m->url;
    autoEnrollment = m->autoEnrollment.IsDefined();
  } else if (auto* m = fm.If<config::FleetManagementLegacy>()) {
    url = m->url;
  }
  if (!url.empty()) {
    // Only the redacted form leaves the file; a text that does not parse
    // as a URL cannot be redacted and is left out.
    if (auto parsedURL = xhttp::URL::Parse(url)) w.Key("fleetManagementURL").String(parsedURL->Redacted());
  }
  if (autoEnrollment) w.Key("fleetManagementAutoEnrollment").Bool(true);
  w.EndObject();
  return out;
}

// A ZIP archive built in memory: every entry Deflate-compressed, dated
// `made` (the time of the export: what it shows was gathered then), and a
// regular file of mode 0600 like the archive itself (unzip gives an entry the
// mode it carries, whatever the umask).
class ZipArchive {
 public:
  explicit ZipArchive(std::time_t made);
  ~ZipArchive();
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  // Adds one entry after the others; failures are logged, not returned.
  void Add(std::string_view name, std::string bytes);
  // Finishes the archive and returns its bytes; nothing may be added after.
  std::expected<std::string, Error> Close();

 private:
  const std::time_t made_;
  zip_source_t* buffer_ = nullptr;
  zip_t* archive_ = nullptr;
  Error openErr_;
  std::deque<std::string> data_;  // entry bytes, read only when closing
};

ZipArchive::ZipArchive(std::time_t made) : made_(made) {
  zip_error_t ze;
  zip_error_init(&ze);
  buffer_ = zip_source_buffer_create(nullptr, 0, 0, &ze);
  if (buffer_ != nullptr) {
    // The buffer outlives the archive's closing, which writes into it.
    zip_source_keep(buffer_);
    archive_ = zip_open_from_source(buffer_, ZIP_TRUNCATE, &ze);
  }
  if (archive_ == nullptr) openErr_ = ZipError("could not create zip archive", &ze);
  zip_error_fini(&ze);
}

ZipArchive::~ZipArchive() {
  if (archive_ != nullptr) zip_discard(archive_);
  if (buffer_ != nullptr) zip_source_free(buffer_);
}

void ZipArchive::Add(std::string_view name, std::string bytes) {
  const pivralog::Logger& log = pivralog::L();
  const std::string entry(name);
  if (archive_ == nullptr) {
    log.Error().Err(openErr_).Str("name", entry).Msg("Could not create file in zip");
    return;
  }
  // libzip reads the bytes only when the archive is closed.
  const std::string& kept = data_.emplace_back(std::move(bytes));
  zip_source_t* src = zip_source_buffer(archive_, kept.data(), kept.size(), 0);
  zip_int64_t index = -1;
  if (src != nullptr) {
    index = zip_file_add(archive_, entry.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (index < 0) zip_source_free(src);
  }
  if (index < 0) {
    log.Error()
        .Err(ArchiveError("could not add file", archive_))
        .Str("name", entry)
        .Msg("Could not create file in zip");
    return;
  }
  log.Trace().Str("name", entry).Msg("Created file in zip");
  const auto i = static_cast<zip_uint64_t>(index);
  if (zip_set_file_compression(archive_, i, ZIP_CM_DEFLATE, 0) != 0 ||
      zip_file_set_mtime(archive_, i, made_, 0) != 0 ||
      zip_file_set_external_attributes(archive_, i, 0, ZIP_OPSYS_UNIX, kEntryMode << 16) != 0) {
    log.Error()
        .Err(ArchiveError("could not set file attributes", archive_))
        .Str("name", entry)
        .Msg("Could not write file in zip");
    zip_delete(archive_, i);
    return;
  }
  log.Debug().Str("name", entry).Uint("len", kept.size()).Msg("Wrote file in zip");
}

std::expected<std::string, Error> ZipArchive::Close() {
  if (archive_ == nullptr) return std::unexpected(openErr_);
  zip_t* za = std::exchange(archive_, nullptr);
  if (zip_close(za) != 0) {
    Error err = ArchiveError("could not close zip archive", za);
    zip_discard(za);
    return std::unexpected(err);
  }
  auto fail = [this](std::string_view what) {
    return std::unexpected(ZipError(what, zip_source_error(buffer_)));
  };
  if (zip_source_open(buffer_) != 0) return fail("could not read zip archive");
  std::string out;
  char chunk[65536];
  for (;;) {
    zip_int64_t n = zip_source_read(buffer_, chunk, sizeof chunk);
    if (n < 0) {
      zip_source_close(buffer_);
      return fail("could not read zip archive");
    }
    if (n == 0) break;
    out.append(chunk, static_cast<size_t>(n));
  }
  zip_source_close(buffer_);
  return out;
}

// "tool.json": this program's version and the --cfg value.
std::string GetExportDebugToolInfo(const std::string& cfgPath) {
  std::string out;
  x::JSONWriter(out).BeginObject().Key("version").String(version::ShownVersion()).Key("config_file").String(cfgPath)
      .EndObject();
  return out;
}

// "host.json": OS, architecture, system description (read once) and host
// name.
std::string GetHostInfo() {
  std::string out;
  x::JSONWriter(out).BeginObject().Key("os").String(kOS).Key("arch").String(kArch)
      .Key("system").String(telemetry::System()).Key("hostname").String(telemetry::Hostname()).EndObject();
  return out;
}

// Runs the getter; adds its bytes as an entry, or returns its error.
Error GetDataAndWrite(ZipArchive& archive, std::string_view name,
                      const std::function<std::expected<std::string, Error>()>& getter) {
  auto data = getter();
  if (!data) return data.error();
  archive.Add(name, std::move(*data));
  return {};
}

Error ExportDebug(const ExportDebugFlags& f) {
  const std::string& output = f.output;
  if (Error err = SetupCommandLogger(f.logPretty, f.logLevel)) return err;
  const pivralog::Logger& log = pivralog::L();

  auto client = localapi::GetClientFromCommand(f.connect, f.cfg);
  if (!client) return client.error();
  const rt::Context ctx = rt::Context::Background();

  ZipArchive archive(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
  Error err = GetDataAndWrite(archive, "info.json", [&] { return client->Info(ctx); });
  if (err) return Wrap(err, "could not connect to Quorvane Collector");
  struct Entry {
    std::string_view name;
    std::string_view failure;
    std::function<std::expected<std::string, Error>()> getter;
  };
  const Entry entries[] = {
      {"debug.log", "Could not retrieve debug logs", [&] { return GetExportDebugLogs(ctx, *client); }},
      {"metrics.json", "Could not retrieve metrics", [&] { return client->Metrics(ctx); }},
      {"tool.json", "Could not get debug tool info",
       [&]() -> std::expected<std::string, Error> { return GetExportDebugToolInfo(f.cfg); }},
      {"config-parse.json", "Could not get debug tool info", [&] { return GetExportDebugConfig(f.cfg); }},
      {"host.json", "Could not get host info",
       []() -> std::expected<std::string, Error> { return GetHostInfo(); }},
  };
  for (const Entry& e : entries) {
    if (Error gerr = GetDataAndWrite(archive, e.name, e.getter)) log.Error().Err(gerr).Msg(e.failure);
  }

  auto bytes = archive.Close();
  if (!bytes) return bytes.error();
  if (Error werr = WriteArchiveFile(output, *bytes)) return werr;
  std::fprintf(stderr, "Exported debug file as %s\n", output.c_str());
  std::fflush(stderr);
  return {};
}

}  // namespace

Error WriteArchiveFile(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return NewPathError("open", path, errno);
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return NewPathError("write", path, e);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return NewPathError("close", path, errno);
  return {};
}

std::expected<std::string, Error> GetExportDebugConfig(const std::string& cfgPath) {
  auto text = ReadConfigFile(cfgPath);
  if (!text) return std::unexpected(text.error());
  return ConfigParseJSON(*text);
}

std::expected<std::string, Error> GetExportDebugLogs(const rt::Context& ctx, const localapi::Client& client) {
  // A record takes its length and one byte more in the ring. A pass brings
  // more than the ring holds only when the agent logs while it is read:
  // the newest that fit are kept, as the ring keeps them. One that brings
  // twice as much is not a pass that will end.
  constexpr size_t kRing = pivralog::Ring::kSize;
  constexpr size_t kMaxPass = 2 * kRing;
  auto stream = client.LogsStream(ctx, std::chrono::nanoseconds(0), std::nullopt);
  if (!stream) return std::unexpected(stream.error());
  std::deque<std::string> kept;
  size_t keptBytes = 0, passBytes = 0, dropped = 0;
  while (auto record = (*stream)->Next()) {
    const size_t n = record->size() + 1;
    passBytes += n;
    if (passBytes > kMaxPass) {
      return std::unexpected(Errorf("could not read logs: more than {} bytes in one pass", kMaxPass));
    }
    keptBytes += n;
    kept.push_back(std::move(*record));
    for (; keptBytes > kRing; dropped++) {
      keptBytes -= kept.front().size() + 1;
      kept.pop_front();
    }
  }
  if (Error err = (*stream)->Err()) return std::unexpected(err);
  if (dropped > 0) {
    pivralog::L().Warn().Uint("records", dropped).Msg("Left out the oldest debug log records, which the ring no longer holds");
  }
  std::string out;
  out.reserve(keptBytes);
  for (const std::string& r : kept) out += r;
  return out;
}

void AddExportDebugCmd(CLI::App& root, ExportDebugCmd& cmd) {
  CLI::App* app = root.add_subcommand("export-debug", "Export a debug file for troubleshooting.");
  cmd.exportDebug = app;
  ExportDebugFlags& f = cmd.flags;
  app->add_option("--cfg", f.cfg, "config file")->required();
  app->add_option("--connect", f.connect, "connect string");
  app->add_flag("--log-pretty", f.logPretty, "print logs to console in a pretty-printed format");
  app->add_option("--log-level", f.logLevel, "specify loglevel to enable debug logging to stderr");
  app->add_option("--output", f.output, "specify the output file name")->capture_default_str();
  // Positional words reach the caller, which refuses them as unknown
  // commands.
  app->allow_extras();
}

Error RunExportDebugCmd(const ExportDebugCmd& cmd) { return ExportDebug(cmd.flags); }

}  // namespace pivra::agent
