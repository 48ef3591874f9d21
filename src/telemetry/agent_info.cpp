#include "telemetry/agent_info.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>

#include "machineid/machineid.h"
#include "metrics/ingest.h"
#include "version/version.h"
#include "x/syserr.h"

namespace pivra::telemetry {

namespace {

constexpr std::string_view kOS = "linux";
constexpr std::string_view kArch = "amd64";
constexpr const char* kOSReleasePath = "/etc/os-release";
// Far more than any real os-release file holds.
constexpr size_t kMaxOSReleaseSize = 64 * 1024;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// A shell variable name.
bool IsKey(std::string_view k) {
  if (k.empty() || (k[0] >= '0' && k[0] <= '9')) return false;
  for (char c : k) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// The value of one assignment: unquoted as it stands; in single quotes
// literally; in double quotes with \" \\ \` \$ taken as the escaped
// character and any other backslash kept. A value that is quoted must be
// quoted whole (nothing but blanks after the closing quote); false when it
// is not, or when its quote is not closed.
bool ParseValue(std::string_view raw, std::string& out) {
  out.clear();
  if (raw.empty() || (raw[0] != '"' && raw[0] != '\'')) {
    out.assign(raw);
    return true;
  }
  const char quote = raw[0];
  size_t i = 1;
  for (; i < raw.size() && raw[i] != quote; i++) {
    char c = raw[i];
    if (quote == '"' && c == '\\' && i + 1 < raw.size()) {
      const char next = raw[i + 1];
      if (next == '"' || next == '\\' || next == '`' || next == '$') {
        c = next;
        i++;
      }
    }
    out.push_back(c);
  }
  if (i >= raw.size()) return false;
  return Trim(raw.substr(i + 1)).empty();
}

std::string ReadSystemDescription() {
  auto text = ReadFile(kOSReleasePath, kMaxOSReleaseSize);
  return SystemDescription(text ? &*text : nullptr);
}

rt::Time StartTime() {
  static const rt::Time t = std::chrono::time_point_cast<rt::Duration>(std::chrono::system_clock::now());
  return t;
}

// The start time is taken when the program loads; the system description
// is read on first use (a function-local static, safe from any thread).
[[maybe_unused]] const bool kStartTimeFixed = (StartTime(), true);

}  // namespace

std::string Hostname() { return pivra::Hostname(); }

const std::string& System() {
  static const std::string description = ReadSystemDescription();
  return description;
}

std::string Version() { return std::string(version::ShownVersion()); }

std::string UserAgent() { return version::UserAgent(); }

std::string MachineID() { return machineid::Get(); }

rt::Time ProcessStartTime() { return StartTime(); }

std::map<std::string, std::string> ParseOSRelease(std::string_view text) {
  std::map<std::string, std::string> out;
  std::string value;
  while (!text.empty()) {
    const size_t eol = text.find('\n');
    const std::string_view line = Trim(text.substr(0, eol));
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    if (line.empty() || line[0] == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq);
    if (!IsKey(key) || !ParseValue(line.substr(eq + 1), value)) continue;
    out[std::string(key)] = value;
  }
  return out;
}

std::string SystemDescription(const std::string* osRelease) {
  if (osRelease != nullptr) {
    const auto values = ParseOSRelease(*osRelease);
    const auto name = values.find("NAME");
    const auto ver = values.find("VERSION");
    if (name != values.end() && ver != values.end() && !name->second.empty() && !ver->second.empty()) {
      return fmt::format("{} {} ({})", name->second, ver->second, kArch);
    }
  }
  return fmt::format("{} ({})", kOS, kArch);
}

std::string DefaultMetricsProvider::Hostname() const { return telemetry::Hostname(); }

uint64_t DefaultMetricsProvider::IngestCounter() const { return metrics::GetAndResetIngestCounter(); }

rt::Time DefaultMetricsProvider::LastActivity() const { return rt::WallClock().Now(); }

std::string DefaultMetricsProvider::MachineID() const { return telemetry::MachineID(); }

std::string DefaultMetricsProvider::Status() const { return "Running"; }

std::string DefaultMetricsProvider::System() const { return telemetry::System(); }

std::string DefaultMetricsProvider::Version() const { return telemetry::Version(); }

std::string DefaultMetricsProvider::UserAgent() const { return telemetry::UserAgent(); }

}  // namespace pivra::telemetry
