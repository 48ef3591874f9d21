/*
 * Enrolls this host into remote management and puts the resulting configuration and access token
 * in place. RunEnrollCmd drives it in a fixed order: decode the blob, generate a configuration and
 * run it through the agent's own parser, request a token, stage both files, stop the service,
 * rename the files, set owners and modes, start the service. Each step uses results of earlier
 * ones, so the order matters. Files below the data directory are reached through open directory
 * descriptors instead of repeated path look-ups. Failures of these steps are printed by Fail,
 * which gives exit code 1.
 */
#include "agent/commands_enroll.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "agent/output.h"
#include "domain/config/invalid_config.h"
#include "domain/config/parse.h"
#include "domain/config/yaml/emit.h"
#include "domain/config/yaml/reader.h"
#include "fleet/fleetapi/client.h"
#include "httpclient/options.h"
#include "machineid/machineid.h"
#include "pivralog/setup.h"
#include "rt/context.h"
#include "systemservice/systemservice.h"
#include "x/duration.h"
#include "x/gofmt.h"
#include "x/json.h"
#include "x/syserr.h"
#include "x/unique_fd.h"

namespace pivra::agent::enroll {

namespace {

using config::MappingItem;
using config::YAMLValue;

constexpr std::string_view kFleetDir = "fleet";
constexpr std::string_view kTokenFile = "token.json";

// Prints a failure on standard error and gives the exit code 1.
template <class... Args>
CmdResult Fail(fmt::format_string<Args...> f, Args&&... args) {
  std::fputs(fmt::format(f, std::forward<Args>(args)...).c_str(), stderr);
  std::fflush(stderr);
  // The error stays empty because the text is already out; a filled one is for the caller to
  // report.
  return {1, {}};
}

MappingItem Item(std::string key, YAMLValue value) { return {YAMLValue::String(std::move(key)), std::move(value)}; }

// Opens `name` under dirfd, never through a symlink. Non-blocking, so that a
// FIFO planted there cannot hold the command.
x::UniqueFd OpenNoFollow(int dirfd, std::string_view name, int flags) {
  // The copy gives openat the terminating null that a string_view need not have. O_NOFOLLOW guards
  // the last path component alone, so `name` should be a single component.
  return x::UniqueFd(::openat(dirfd, std::string(name).c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
}

// An absolute `name` would replace `dir` altogether, as the path operator does, so pass relative
// names.
std::string Join(const std::string& dir, std::string_view name) {
  return (std::filesystem::path(dir) / name).string();
}

// The file a configuration path names: the target of a symlink the
// administrator put there, so the link stays and the file it names changes.
std::string ConfigTarget(const std::string& path) {
  struct stat st {};
  // A path that does not exist yet, or is no symlink, is returned as given.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  std::error_code ec;
  auto target = std::filesystem::canonical(path, ec);
  // A link whose target cannot be resolved, a dangling one for instance, also gives back the path
  // itself.
  return ec ? path : target.string();
}

// Check `ok` before using `id`: a failed look-up leaves 0 there, which is root's id.
struct Entity {
  unsigned id = 0;
  std::string name;
  bool ok = false;
};

// A user ("user", getpwnam) or group ("group", getgrnam) of the system's
// database; a failed look-up is logged.
template <class Record, class Id>
Entity lookUpEntity(std::string_view kind, std::string_view name, Record* (*lookUp)(const char*),
                    Id Record::*id) {
  std::string n(name);
  // A name that is not found may leave errno untouched, so it is cleared first. Afterwards a value
  // other than 0 means the look-up itself failed, and 0 means the name is unknown.
  errno = 0;
  const Record* r = lookUp(n.c_str());
  if (r == nullptr) {
    Error err = errno != 0 ? Error::New(ErrnoText(errno)) : Errorf("{}: unknown {} {}", kind, kind, n);
    pivralog::L().Error().Err(err).Msgf("Could not find {} {}", kind, x::Quote(n));
    return {};
  }
  // Id and name are copied out, as the record lies in static storage that the next look-up may
  // overwrite.
  return {r->*id, n, true};
}

Entity newUserEntity(std::string_view name) { return lookUpEntity("user", name, &::getpwnam, &passwd::pw_uid); }
Entity newGroupEntity(std::string_view name) { return lookUpEntity("group", name, &::getgrnam, &group::gr_gid); }

// A path opened for setting its owner and mode, or why it could not be.
struct Opened {
  x::UniqueFd fd;
  // The errno of the failed open, 0 when `fd` is valid. It is saved at once because later calls
  // may change errno.
  int err = 0;
};

// Unlike OpenNoFollow this goes through symlinks, so it suits only paths the administrator chose.
Opened OpenFollowing(const std::string& path, int flags) {
  Opened o{x::UniqueFd(::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK)), 0};
  if (!o.fd.valid()) o.err = errno;
  return o;
}

// A parent that did not open hands its error down. If the data directory is missing, the entries
// below it, the token two levels down included, report the same ENOENT.
Opened OpenUnder(const Opened& dir, std::string_view name, int flags) {
  if (!dir.fd.valid()) return {x::UniqueFd(), dir.err};
  Opened o{OpenNoFollow(dir.fd.get(), name, flags), 0};
  if (!o.fd.valid()) o.err = errno;
  return o;
}

// Owner and mode of an opened file; both are tried, each failure is logged.
bool setOwnerAndPermissions(const Opened& file, const std::string& path, mode_t mode, const Entity& user,
                            const Entity& group) {
  // Starts out as failed with the open's error, so a file that never opened takes the same logging
  // path as a failed fchown.
  int rc = -1;
  int err = file.err;
  if (file.fd.valid()) {
    // A call interrupted by a signal is repeated and not counted as a failure.
    do {
      rc = ::fchown(file.fd.get(), user.id, group.id);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) err = errno;
  }
  bool ok = true;
  if (rc != 0) {
    pivralog::L().Error().Err(NewPathError("chown", path, err)).Msgf(
        "Could not change owner of {} to {}:{} [{}:{}]", path, user.name, group.name, user.id, group.id);
    ok = false;
  }
  // Tried even after a failed change of owner. For a file that did not open, `err` still holds the
  // open's error; otherwise the errno of fchmod replaces whatever fchown left there.
  if (!file.fd.valid() || ::fchmod(file.fd.get(), mode) != 0) {
    if (file.fd.valid()) err = errno;
    pivralog::L().Error().Err(NewPathError("chmod", path, err)).Msgf("Could not change permissions of {} to {:o}",
                                                                     path, static_cast<unsigned>(mode));
    return false;
  }
  // False here means that the mode was set but the owner was not.
  return ok;
}

}  // namespace

// Splits at the first '=', so "a=b=c" gives the name "a" and the value "b=c", and "a=" gives an
// empty value that is kept. One item without '=' refuses the whole list. Duplicates stay, in the
// order given.
std::expected<std::vector<Label>, Error> parseLabels(const std::vector<std::string>& items) {
  std::vector<Label> out;
  for (const auto& item : items) {
    const size_t eq = item.find('=');
    if (eq == std::string::npos) return std::unexpected(Error::New("invalid label format"));
    out.push_back({item.substr(0, eq), item.substr(eq + 1)});
  }
  return out;
}

// Takes one flat object whose values are texts; another type at the top or in a value is an error
// that names the type found. Parser exceptions end here and become an Error.
std::expected<std::vector<Label>, Error> parseLabelsJSON(std::string_view text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(Error::New(e.what()));
  }
  if (!j.is_object()) return std::unexpected(Errorf("cannot decode JSON {} into an object of texts", j.type_name()));
  std::vector<Label> out;
  for (const auto& [name, value] : j.items()) {
    if (!value.is_string()) {
      return std::unexpected(
          Errorf("cannot decode JSON {} into the text of label {}", value.type_name(), x::Quote(name)));
    }
    // Labels with an empty value are dropped, unlike in parseLabels: {"a":"1","b":""} gives the
    // label "a" alone.
    if (auto v = value.get<std::string>(); !v.empty()) out.push_back({name, std::move(v)});
  }
  return out;
}

// Builds a tree of values and leaves the text to EmitYAML, so flag and label texts are not pasted
// into YAML by hand. Settings that are unset are left out instead of being written empty. The mode
// is written unchecked; RunEnrollCmd has compared it with the two valid names before.
std::pair<std::string, Error> generateConfig(const EnrollFlags& f, const std::string& url,
                                             const std::vector<Label>& labels) {
  std::vector<MappingItem> fleet;
  fleet.push_back(Item("url", YAMLValue::String(url)));
  fleet.push_back(Item("mode", YAMLValue::String(f.mode)));
  if (!f.proxy.empty()) fleet.push_back(Item("proxy", YAMLValue::String(f.proxy)));
  // At most one TLS setting; the first that is set wins.
  if (f.noCheckCertificate) {
    fleet.push_back(Item("tls", YAMLValue::Map({Item("insecure", YAMLValue::Bool(true))})));
  } else if (!f.caCert.empty()) {
    fleet.push_back(Item("tls", YAMLValue::Map({Item("caCert", YAMLValue::String(f.caCert))})));
  } else if (!f.caFile.empty()) {
    fleet.push_back(Item("tls", YAMLValue::Map({Item("caFile", YAMLValue::String(f.caFile))})));
  }
  // Each label becomes a mapping with `name` and `value` in a list, which keeps the order and
  // allows a name to occur twice.
  if (!labels.empty()) {
    std::vector<YAMLValue> list;
    for (const auto& l : labels) {
      list.push_back(YAMLValue::Map({Item("name", YAMLValue::String(l.name)), Item("value", YAMLValue::String(l.value))}));
    }
    fleet.push_back(Item("labels", YAMLValue::List(std::move(list))));
  }
  std::vector<MappingItem> top;
  top.push_back(Item("dataDirectory", YAMLValue::String(f.data)));
  top.push_back(Item("fleetManagement", YAMLValue::Map(std::move(fleet))));
  std::vector<MappingItem> flags;
  if (f.allowInsecureHTTP) flags.push_back(Item("allowInsecureHTTP", YAMLValue::Bool(true)));
  if (f.allowRemoteCMD) flags.push_back(Item("allowRemoteCMD", YAMLValue::Bool(true)));
  if (!flags.empty()) top.push_back(Item("flags", YAMLValue::Map(std::move(flags))));
  return config::EmitYAML(YAMLValue::Map(std::move(top)));
}

// Gives the key and value pairs as a list, so mergeLocalConfig can carry over items whose keys it
// does not know.
std::expected<std::vector<MappingItem>, Error> yamlUnmarshalToSlice(std::string_view text) {
  auto [value, err] = config::ParseYAMLMapping(text);
  if (err) return std::unexpected(err);
  return value.Items();
}

namespace {

// The existing configuration file's items, for the merge of mode localConfig.
std::expected<std::vector<MappingItem>, Error> readLocalConfig(const std::string& path) {
  // The read is bounded by the YAML reader's own default limit on text size.
  auto text = ReadFile(path, config::YAMLLimits{}.max_text_bytes);
  if (!text) return std::unexpected(text.error());
  auto items = yamlUnmarshalToSlice(*text);
  if (!items) {
    return std::unexpected(WrapWithMessage(items.error(), fmt::format("could not parse yaml of existing config file {}: {}",
                                                                      x::Quote(path), items.error().Message())));
  }
  return items;
}

}  // namespace

// Puts the generated items first, then the existing ones except the three keys that enrollment
// owns. Those are replaced whole, not merged: an existing file with `dataDirectory`, `flags` and
// `sources`, and a generated text with `dataDirectory` and `fleetManagement`, give the new
// `dataDirectory`, `fleetManagement` and the old `sources`. The old `flags` are gone although
// nothing replaces them.
std::pair<std::string, Error> mergeLocalConfig(const std::vector<MappingItem>& existing, std::string_view generated) {
  auto items = yamlUnmarshalToSlice(generated);
  if (!items) {
    return {"", WrapWithMessage(items.error(),
                                fmt::format("could not parse yaml of the changes to apply: {}", items.error().Message()))};
  }
  std::vector<MappingItem> out = std::move(*items);
  for (const auto& item : existing) {
    // Str is read only from a text key; a key of another kind cannot be one of the three and is
    // kept.
    if (item.key.kind() == YAMLValue::Kind::String) {
      const std::string& k = item.key.Str();
      if (k == "dataDirectory" || k == "flags" || k == "fleetManagement") continue;
    }
    out.push_back(item);
  }
  return config::EmitYAML(YAMLValue::Map(std::move(out)));
}

// Returns false before touching anything if the service's user or group is unknown. Otherwise the
// files are opened before the first change, so no path is looked up again once owners and modes
// begin to change.
bool EnsurePermissions(const std::string& cfgPath, const std::string& dataDirectory) {
  const Entity user = newUserEntity(kServiceUser);
  if (!user.ok) return false;
  const Entity group = newGroupEntity(kServiceGroup);
  if (!group.ok) return false;
  const Entity root{0, "root", true};

  // The configuration file and the data directory are the administrator's
  // own paths and are followed; what lies under the directory is not.
  const Opened cfg = OpenFollowing(cfgPath, O_RDONLY);
  const Opened data = OpenFollowing(dataDirectory, O_RDONLY | O_DIRECTORY);
  const Opened id = OpenUnder(data, machineid::kFileName, O_RDONLY);
  const Opened fleet = OpenUnder(data, kFleetDir, O_RDONLY | O_DIRECTORY);
  const Opened token = OpenUnder(fleet, kTokenFile, O_RDONLY);
  const std::string fleetPath = Join(dataDirectory, kFleetDir);

  // `&=` and not `&&`: the remaining files are still handled after one has failed, and the result
  // is true only if each succeeded.
  bool ok = true;
  // Owned by root with the service's group, so under 0640 the service can read its configuration
  // but not write it.
  ok &= setOwnerAndPermissions(cfg, cfgPath, 0640, root, group);
  ok &= setOwnerAndPermissions(data, dataDirectory, 0700, user, group);
  ok &= setOwnerAndPermissions(id, Join(dataDirectory, machineid::kFileName), 0600, user, group);
  ok &= setOwnerAndPermissions(fleet, fleetPath, 0700, user, group);
  ok &= setOwnerAndPermissions(token, Join(fleetPath, kTokenFile), 0600, user, group);
  return ok;
}

// As with the other commands, the parser keeps references into `cmd.flags`, which must stay in
// place until parsing is done.
void AddEnrollCmd(CLI::App& root, EnrollCmd& cmd) {
  EnrollFlags& f = cmd.flags;
  cmd.enroll = root.add_subcommand("enroll", "Enrolls the Tessary Quorvane Collector into remote management from Quorvane.");
  cmd.enroll->footer(
      "Enrolls the Tessary Quorvane Collector into remote management from Quorvane.\n\n"
      "The command registers the instance in fleet management and overwrites the config file.\n\n"
      "Enroll blob can be provided as a command line argument or via the environment variable ENROLL_BLOB.");
  // A flag given twice takes its last value.
  cmd.enroll->option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  // The policy set above reaches only options added after it, so it has to come first.
  // capture_default_str takes the field's value at this moment for the help text, so defaults
  // belong in EnrollFlags and not in later code.
  cmd.enroll->add_option("--cfg", f.cfg, "Config file")->capture_default_str();
  cmd.enroll->add_option("--data", f.data, "Data directory")->capture_default_str();
  cmd.enroll->add_option("--proxy", f.proxy, "Proxy to use for fleet management");
  cmd.enroll->add_option("--mode", f.mode, "Mode of enrollment, can be \"full\" or \"localConfig\"")
      ->capture_default_str();
  cmd.enroll->add_flag("--allow-insecure-http", f.allowInsecureHTTP, "Enable use of http:// addresses");
  cmd.enroll->add_flag("--allow-remote-cmd", f.allowRemoteCMD, "Enable use cmd source from remote configuration");
  cmd.enroll->add_flag("--no-check-certificate", f.noCheckCertificate, "Skip TLS certificate validation");
  cmd.enroll->add_option("--ca-file", f.caFile, "Use CA root certificate from file");
  cmd.enroll->add_option("--ca-cert", f.caCert, "Use CA root certificate from argument");
  // Kept as text here; RunEnrollCmd parses it and reports a bad duration.
  cmd.enroll->add_option("--timeout", f.timeout, "Timeout of the command")->capture_default_str();
  cmd.enroll->add_option("--ephemeral-timeout", f.ephemeralTimeout,
                         "If the collector fails to communicate with fleet management in the specified duration in "
                         "hours it will be un-enrolled and disappear from the fleet overview")
      ->capture_default_str();
  CLI::Option* json = cmd.enroll->add_option(
      "--labels-json", f.labelsJSON,
      "Labels used in fleet management in the format of {\"name1\":\"value1\",\"name2\":\"value2\"}");
  // The delimiter makes "a=1,b=2" two labels, so a value given this way cannot contain a comma.
  // TakeAll overrides the last-value policy for this option, and without extra arguments it takes
  // one word per use, which leaves a blob that follows it to the positional words.
  CLI::Option* label =
      cmd.enroll
          ->add_option("--label", f.labels,
                       "Labels used in fleet management in the format of --label name1=value1 --label name2=value2")
          ->delimiter(',')
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
          ->allow_extra_args(false);
  // Giving both forms is a parser error, so the labels come from one of them.
  label->excludes(json);
  cmd.enroll->add_flag("--no-permissions", f.noPermissions, "Don't change data directory permissions.");
  cmd.enroll->add_flag("--no-service", f.noService, "Disable stopping and starting of system service");
  // The blob is the one positional word.
  cmd.enroll->allow_extras();
}

// Wrong usage, too many words or a bad timeout, goes back as an error for the caller to report;
// later failures are printed through Fail. Nothing on disk is changed until the generated
// configuration has passed the parser and, in mode localConfig, the merge has worked.
CmdResult RunEnrollCmd(const EnrollCmd& cmd, const std::vector<std::string>& args) {
  const EnrollFlags& f = cmd.flags;
  if (args.size() > 1) return {0, Errorf("accepts at most 1 arg(s), received {}", args.size())};
  auto timeout = x::ParseDuration(f.timeout);
  if (!timeout) {
    return {0, Errorf("invalid argument {} for \"--timeout\" flag: {}", x::Quote(f.timeout), timeout.error().Message())};
  }

  pivralog::SetStderrLevel(pivralog::Level::Info);
  pivralog::MakePretty();
  pivralog::SetupLogger();

  // Past this check the mode is one of the two known names, which generateConfig and the merge
  // below rely on.
  if (f.mode == "localConfig") {
    if (f.allowRemoteCMD) return Fail("Flag --allow-remote-cmd is invalid when --mode is {}", f.mode);
  } else if (f.mode != "full") {
    return Fail("Invalid mode: {}\n", f.mode);
  }

  rt::Context ctx = rt::Context::Background();
  rt::CancelFunc cancel;
  // One deadline covers the enrollment request and the service calls together, so time spent on
  // the request is missing from the stop and the start. A timeout of 0 sets no deadline and leaves
  // `cancel` empty.
  if (timeout->count() != 0) std::tie(ctx, cancel) = rt::WithTimeout(ctx, *timeout);
  // Cancels on each return path. It refers to `cancel`, so it has to be declared after it, and it
  // tests for the empty function of a zero timeout.
  struct CancelAtEnd {
    rt::CancelFunc& f;
    ~CancelAtEnd() {
      if (f) f();
    }
  } cancelAtEnd{cancel};

  std::string blobText;
  // The argument wins over the variable, even when it is empty: an empty word leads to the help
  // text below and not to ENROLL_BLOB.
  if (args.size() == 1) {
    blobText = args[0];
  } else if (const char* env = std::getenv("ENROLL_BLOB"); env != nullptr) {
    blobText = env;
  }
  if (blobText.empty()) {
    // Named from the program down, as `enroll --help` names it.
    Print(cmd.enroll->help(cmd.enroll->get_parent() != nullptr ? cmd.enroll->get_parent()->get_name() : ""));
    return {0, {}};
  }

  auto blob = fleetapi::DecodeEnrollBlob(blobText);
  if (!blob) return Fail("Invalid install blob provided: {}\n", blob.error().Message());

  std::vector<Label> labels;
  if (!f.labels.empty()) {
    auto parsed = parseLabels(f.labels);
    if (!parsed) return Fail("Invalid labels provided: {}\n", parsed.error().Message());
    labels = std::move(*parsed);
  }
  if (!f.labelsJSON.empty()) {
    auto parsed = parseLabelsJSON(f.labelsJSON);
    if (!parsed) return Fail("Invalid labels provided: {}\n", parsed.error().Message());
    labels = std::move(*parsed);
  }

  auto [generated, genErr] = generateConfig(f, blob->URL, labels);
  if (genErr) return Fail("Could not generate config file: {}\n", genErr.Message());

  // The generated text has no sources, hence AllowNoPipelines. Parsing it here catches bad values,
  // such as a refused address, before the server is contacted or a directory is created.
  auto parseCtx = config::NewConfigContext(
      {.AllowInsecureHTTP = f.allowInsecureHTTP, .AllowRemoteCMD = f.allowRemoteCMD, .AllowNoPipelines = true});
  auto [parsed, parseErr] = parseCtx.Init(generated);
  if (parseErr) {
    if (auto* inv = parseErr.As<config::ErrInvalidConfig>()) {
      const config::Problem* p = inv->problems().Find({"fleetManagement", "url"});
      // Compares with the exact wording of the parser's problem. If that wording changes, this
      // advice silently gives way to the general message below.
      if (p != nullptr && p->message == "must begin with https://") {
        return Fail(
            "The Quorvane cluster you're trying to enroll with is using an insecure http:// address.\n"
            "We recommend upgrading to HTTPS.\n\n"
            "Should you want to proceed anyway, you must add the flag '--allow-insecure-http' to the command line.\n");
      }
    }
    return Fail("Could not parse generated config: {}\n", parseErr.Message());
  }
  const config::StaticConfig& sc = parsed.config.staticConfig;

  // Both managed modes carry the same connection settings.
  std::string url;
  // These point into `parsed`, which lives until the function returns. `tls` staying null also
  // tells that neither managed mode was found.
  const config::Proxy* proxy = nullptr;
  const config::TLS* tls = nullptr;
  bool compress = true;
  // Generic because the two modes are separate record types that share these field names.
  auto take = [&](const auto& r) {
    url = r.url;
    proxy = &r.proxy;
    tls = &r.tls;
    compress = r.metricsCompression;
  };
  if (auto* full = sc.fleetManagement.If<config::FleetManagementFull>()) take(*full);
  if (auto* local = sc.fleetManagement.If<config::FleetManagementLocalConfig>()) take(*local);
  if (tls == nullptr) return Fail("Could not parse generated config: {}\n", "no fleet management settings");
  pivralog::Logger logger = pivralog::L();
  std::vector<xhttp::HTTPClientOption> options = {
      xhttp::WithTLSHandshakeTimeout(std::chrono::seconds(60)),
      xhttp::WithConfigTLS(*tls, logger),
      xhttp::WithConfigProxy(url, proxy->String(), logger),
      xhttp::WithAllowInsecureHTTP(sc.flags.allowInsecureHTTP, logger),
  };
  auto client = fleetapi::Client::NewClient(url, compress, options);
  if (!client) return Fail("Could not create API client: {}\n", client.error().Message());

  // Everything that can fail is done before the unit is stopped, so that a
  // failure leaves the running agent and its files as they were: the merge
  // with a local file, the enrollment, and both files, written in full and
  // synced under temporary names. Once the unit has stopped they are only
  // renamed into place.
  std::string text = generated;
  // In mode full the generated text replaces the file entirely. In mode localConfig the existing
  // file is the base, so one that cannot be read ends the command here.
  if (f.mode == "localConfig") {
    auto items = readLocalConfig(f.cfg);
    if (!items) return Fail("Could not modify the contents of the local config file: {}\n", items.error().Message());
    auto [merged, mergeErr] = mergeLocalConfig(*items, generated);
    if (mergeErr) return Fail("Could not modify the contents of the local config file: {}\n", mergeErr.Message());
    text = std::move(merged);
  }

  std::error_code ec;
  // Normalised by text alone, without resolving symlinks: "/var/lib/../lib/x/" becomes
  // "/var/lib/x/", and the step below removes the last slash. A plain "/" is left as it is.
  std::string dataDir = std::filesystem::absolute(f.data, ec).lexically_normal().string();
  if (ec) return Fail("Could not convert data directory to absolute path: {}\n", ec.message());
  if (dataDir.size() > 1 && dataDir.back() == '/') dataDir.pop_back();

  if (Error err = MkdirAll(dataDir, 0700)) return Fail("Could not create machine ID: {}\n", err.Message());
  // The machine id and the fleet directory are handled relative to this descriptor, so they stay
  // in the same directory even if the path is changed meanwhile.
  x::UniqueFd dataFd(::open(dataDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dataFd.valid()) return Fail("Could not create machine ID: {}\n", NewPathError("open", dataDir, errno).Message());
  auto [machineID, idErr] = machineid::GetOrCreateAt(dataFd.get(), dataDir);
  if (idErr) return Fail("Could not create machine ID: {}\n", idErr.Message());

  const std::string fleetPath = Join(dataDir, kFleetDir);
  // An existing entry is fine, as when a host is enrolled again. Whether it is a real directory is
  // settled by the open that follows.
  if (::mkdirat(dataFd.get(), std::string(kFleetDir).c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail("Could not create fleet management state directory: {}\n",
                NewPathError("mkdir", fleetPath, errno).Message());
  }
  x::UniqueFd fleetFd = OpenNoFollow(dataFd.get(), kFleetDir, O_RDONLY | O_DIRECTORY);
  if (!fleetFd.valid()) {
    // Linux answers ENOTDIR when O_DIRECTORY and O_NOFOLLOW meet a symlink, so the message reports
    // ELOOP, the usual error for a link that is not followed. A regular file in this place is
    // reported the same way.
    return Fail("Could not create fleet management state directory: {}\n",
                NewPathError("open", fleetPath, errno == ENOTDIR ? ELOOP : errno).Message());
  }

  // A timeout of 0 is passed on as no value at all, not as zero hours.
  std::optional<int64_t> ephemeral;
  if (f.ephemeralTimeout != 0) ephemeral = f.ephemeralTimeout;
  // Needs the machine id from above, and the token file below needs its answer, so it stands
  // between the two.
  auto token = (*client)->Enroll(ctx, blob->EnrollToken, blob->Header, machineID, ephemeral);
  if (!token) return Fail("Could not enroll: {}\n", token.error().Message());

  std::string tokenJSON;
  x::JSONWriter(tokenJSON).BeginObject().Key("accessToken").String(*token).EndObject();
  // Staged in the directory of its final name, since a rename cannot cross file systems. The file
  // holds a credential, so it gets 0600 whatever an older one had.
  auto tokenFile = StagedFile::Create(fleetFd.get(), std::string(kTokenFile), tokenJSON, 0600,
                                      /*keepOwnerAndMode=*/false, Join(fleetPath, kTokenFile));
  if (!tokenFile) return Fail("Could not write token file: {}\n", tokenFile.error().Message());

  const std::string cfgTarget = ConfigTarget(f.cfg);
  const std::filesystem::path cfgDir = std::filesystem::path(cfgTarget).parent_path();
  // A bare file name such as "config.yaml" has no parent path, so the current directory is opened
  // for it.
  x::UniqueFd cfgDirFd(::open(cfgDir.empty() ? "." : cfgDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!cfgDirFd.valid()) {
    return Fail("Could not write config file: {}\n",
                NewPathError("open", cfgDir.empty() ? "." : cfgDir.string(), errno).Message());
  }
  // Uses the resolved target, so the rename replaces the file behind a link and not the link.
  auto cfgFile = StagedFile::Create(cfgDirFd.get(), std::filesystem::path(cfgTarget).filename().string(), text, 0640,
                                    /*keepOwnerAndMode=*/true, cfgTarget);
  if (!cfgFile) return Fail("Could not write config file: {}\n", cfgFile.error().Message());

  const std::string unit(kServiceName);
  if (!f.noService) {
    if (Error err = systemservice::StopService(ctx, unit)) return Fail("Could not stop service: {}\n", err.Message());
  }
  // Renames hardly fail; if one does, the agent is started again on what is
  // in place.
  auto failStopped = [&](std::string_view what, const Error& err) {
    // The outcome of this start is dropped, so that the message printed is the failure that led
    // here.
    if (!f.noService) (void)systemservice::StartService(ctx, unit);
    return Fail("{}: {}\n", what, err.Message());
  };
  // The token goes first: if its rename fails, the old configuration is still in place when the
  // service starts again.
  if (Error err = tokenFile->Commit()) return failStopped("Could not write token file", err);
  if (Error err = cfgFile->Commit()) return failStopped("Could not write config file", err);

  // Has to follow the renames, as it works on the files now in place, and precede the start, so
  // that the service finds owners and modes already set.
  if (!f.noPermissions && !EnsurePermissions(f.cfg, dataDir)) {
    return Fail("Enrollment was successful, but file and directory permissions may not have been set correctly.");
  }

  Print(fmt::format(
      "The Quorvane Collector was enrolled successfully and is now managed by {}.\n\n"
      "The local configuration file was written to {} and the data directory is located at {}.\n",
      blob->URL, f.cfg, dataDir));

  // With --no-service the unit was not stopped either, so the new files take effect once the user
  // restarts it.
  if (f.noService) {
    Print(fmt::format("\nYou should now restart the service by running the command:\n\n    sudo systemctl restart {}\n",
                      unit));
    return {0, {}};
  }
  if (Error err = systemservice::StartService(ctx, unit)) return Fail("Could not start service: {}\n", err.Message());
  // A failure here is only a notice: the service already runs with the new files, and the command
  // still ends with 0.
  if (Error err = systemservice::AutoStartService(ctx, unit)) {
    std::fputs(fmt::format("Could not set service to start automatically: {}\n", err.Message()).c_str(), stderr);
    std::fflush(stderr);
  }
  Print("\nThe service was restarted.\n");
  return {0, {}};
}

}  // namespace pivra::agent::enroll
