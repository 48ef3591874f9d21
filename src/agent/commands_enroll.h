// The `enroll` command: turns an installed agent into one managed by the
// fleet-management service.
//
//   enroll [--cfg FILE] [--data DIR] [--mode full|localConfig] ... [BLOB]
//
// From the enrollment blob (the argument, or ENROLL_BLOB) it writes a
// configuration file whose fleetManagement section points at the service,
// registers the machine and stores the access token under the data
// directory, sets owners and modes, and stops the agent's systemd unit
// before the files change and restarts and enables it afterwards.
//
// Files under the data directory (".machine-id", "fleet", "fleet/token.json")
// are opened relative to the directory's descriptor and never through a
// symlink, and their owners and modes are set by descriptor: the service user
// owns that directory, and the command runs with more rights. The
// configuration file and the data directory, which the administrator names,
// are followed. The configuration file is replaced atomically, keeping its
// owner and mode, so a failed write leaves the old one whole.
//
// RunEnrollCmd ends with an exit code: 1 after a failure (its message on
// standard error), 0 after success or when it printed the help text.
// Errors of the command line (too many arguments, a bad flag value) come back
// as the result's error, for the parser's usage report.
//
// Thread-safety: command-line code, main thread only.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "agent/commands_config.h"
#include "domain/config/yaml/value.h"
#include "x/error.h"

namespace CLI {
class App;
}

namespace pivra::agent::enroll {

inline constexpr std::string_view kServiceName = "pivra-vez-iravorodi.service";
inline constexpr std::string_view kServiceUser = "pivra-vez-iravorodi";
inline constexpr std::string_view kServiceGroup = "pivra-vez-iravorodi";

struct EnrollFlags {
  std::string cfg = "/etc/pivra-vez-iravorodi/config.yaml";
  std::string data = "/var/lib/pivra-vez-iravorodi";
  std::string proxy;
  std::string mode = "full";
  bool allowInsecureHTTP = false;
  bool allowRemoteCMD = false;
  bool noCheckCertificate = false;
  std::string caFile;
  std::string caCert;
  std::string timeout = "1m0s";
  int64_t ephemeralTimeout = 0;
  std::string labelsJSON;
  std::vector<std::string> labels;
  bool noPermissions = false;
  bool noService = false;
};

struct EnrollCmd {
  CLI::App* enroll = nullptr;
  EnrollFlags flags;
};
// Adds `enroll` to root; after parsing, RunEnrollCmd runs it with the
// command's positional words.
void AddEnrollCmd(CLI::App& root, EnrollCmd& cmd);
CmdResult RunEnrollCmd(const EnrollCmd& cmd, const std::vector<std::string>& args);

struct Label {
  std::string name;
  std::string value;
  friend bool operator==(const Label&, const Label&) = default;
};

// "name=value" items, split at the first "="; "invalid label format" for an
// item without one.
std::expected<std::vector<Label>, Error> parseLabels(const std::vector<std::string>& items);
// A JSON object of texts; members with an empty value are dropped.
std::expected<std::vector<Label>, Error> parseLabelsJSON(std::string_view text);

// The generated configuration text of the flags (the parts of the blob and
// the labels already decoded).
std::pair<std::string, Error> generateConfig(const EnrollFlags& flags, const std::string& url,
                                             const std::vector<Label>& labels);

// The top-level items of a YAML text, in order; the reader's error as it is.
std::expected<std::vector<config::MappingItem>, Error> yamlUnmarshalToSlice(std::string_view text);
// The generated items, then the existing file's items other than
// dataDirectory, flags and fleetManagement, written as YAML.
std::pair<std::string, Error> mergeLocalConfig(const std::vector<config::MappingItem>& existing,
                                               std::string_view generated);

// Sets the owners and modes of the configuration file, the data directory
// and the state under it; false when any of them failed (each failure is
// logged).
bool EnsurePermissions(const std::string& cfgPath, const std::string& dataDirectory);

}  // namespace pivra::agent::enroll
