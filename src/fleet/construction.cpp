/*
 * Assembles fleet management from a configuration record and runs it beside a local configuration
 * loader. Both public constructors go through newManaged, which builds the HTTP options and the
 * client; newManagement then adds labels, enrollment and the stored token. With a local
 * configuration, Run starts three tasks in one group: the management loop, the loader, and a
 * waiter that turns the first rejected text into an error. Outcomes of applied texts pass through
 * a wrapper around apply, which reports them to management and wakes the waiter.
 */
#include "fleet/construction.h"

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "fleet/metrics_adapter.h"
#include "rt/task_group.h"
#include "rt/tasks.h"

namespace pivra::fleet {

std::vector<xhttp::HTTPClientOption> prepareHTTPClientOptions(const std::string& url, const config::Proxy& proxy,
                                                              const std::vector<xhttp::HTTPClientOption>& options,
                                                              const config::TLS& tls, const pivralog::Logger& logger) {
  // Keeps an unset value apart from an explicit false: WithTLS receives nullopt for the first and
  // false for the second.
  std::optional<bool> insecure;
  if (tls.insecure.IsDefined()) insecure = tls.insecure.OrZero();
  std::vector<xhttp::HTTPClientOption> out;
  out.push_back(xhttp::WithTLS(insecure, tls.caCert, tls.caFile, logger));
  out.push_back(xhttp::WithConfigProxy(url, proxy.String(), logger));
  out.insert(out.end(), options.begin(), options.end());
  return out;
}

std::expected<std::unique_ptr<Management>, Error> newManagement(std::shared_ptr<fleetapi::Client> client,
                                                                const std::string& dataDirectory,
                                                                const std::vector<config::Label>& labels,
                                                                const std::string& mode, bool allowRemoteCMD,
                                                                const config::Optional<config::AutoEnrollment>& ae,
                                                                std::vector<xhttp::HTTPClientOption> options,
                                                                pivralog::Logger logger) {
  std::map<std::string, std::string> labelMap;
  // A repeated name keeps its last value: a=1 followed by a=2 leaves a=2.
  for (const auto& l : labels) labelMap[l.name] = l.value;

  ManagementSettings s;
  s.fleetDirectory = (std::filesystem::path(dataDirectory) / "fleet").string();
  s.client = std::move(client);
  s.mode = mode;
  s.systemMetricsCollectorConfig = {mode, dataDirectory, std::move(labelMap), allowRemoteCMD};
  s.httpClientOptions = std::move(options);
  s.logger = std::move(logger);

  // Decoded before the token file is read, so a malformed enrollment token fails the construction
  // even when an access token is already stored.
  if (ae.IsDefined()) {
    auto blob = fleetapi::DecodeEnrollBlob(ae.OrZero().enrollmentToken);
    if (!blob) {
      return std::unexpected(WrapWithMessage(
          blob.error(), fmt::format("could not decode enrollmentToken: {}", blob.error().Message())));
    }
    // The blob's URL is not used: the configured url is the service.
    AutoEnrollmentOptions o;
    o.token = blob->EnrollToken;
    o.header = blob->Header;
    const auto& hours = ae.OrZero().ephemeralTimeoutHours;
    // When the record leaves the hours unset, the default of AutoEnrollmentOptions stays.
    if (hours.IsDefined()) o.ephemeralTimeoutHours = hours.OrZero();
    s.autoEnrollmentOptions = std::move(o);
  }

  // A stored token is taken even when enrollment is configured. If reading fails for whatever
  // reason, enrollment options are enough to go on without a token; with neither, the read error
  // is returned.
  auto token = fleetapi::ReadTokenFile(fleetapi::TokenFilePath(s.fleetDirectory));
  if (token) {
    s.accessToken = std::move(*token);
  } else if (!s.autoEnrollmentOptions) {
    return std::unexpected(token.error());
  }
  return std::make_unique<Management>(std::move(s));
}

namespace {

template <class Record>
std::expected<std::unique_ptr<Management>, Error> newManaged(const std::string& dataDirectory, bool allowRemoteCMD,
                                                             const std::vector<xhttp::HTTPClientOption>& options,
                                                             const Record& r, const std::string& mode,
                                                             pivralog::Logger logger) {
  // Passed to the client as an lvalue and moved into the settings only afterwards, so both work
  // with the same options.
  auto opts = prepareHTTPClientOptions(r.url, r.proxy, options, r.tls, logger);
  auto client = fleetapi::Client::NewClient(r.url, r.metricsCompression, opts);
  if (!client) return std::unexpected(client.error());
  return newManagement(std::shared_ptr<fleetapi::Client>(std::move(*client)), dataDirectory, r.labels, mode,
                       allowRemoteCMD, r.autoEnrollment, std::move(opts), std::move(logger));
}

// The first rejected text of the local file; later ones are dropped, so the
// configuration loop that hands them over never waits.
class FirstFailure {
 public:
  void Put(const std::string& text) {
    std::lock_guard lk(mu_);
    if (text_) return;
    text_ = text;
    cv_.notify_all();
  }
  std::optional<std::string> Wait(const rt::Context& ctx) {
    std::unique_lock lk(mu_);
    rt::WaitPoint wp("first rejected local configuration");
    // The predicate is tested before blocking, so a text put before the wait began is not missed.
    // A stop request also ends the wait; if no text is there by then, the caller gets nullopt.
    cv_.wait(lk, ctx.StopToken(), [&] { return text_.has_value(); });
    if (!text_) return std::nullopt;
    return text_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<std::string> text_;
};

}  // namespace

std::expected<std::unique_ptr<Management>, Error> NewManagementFull(
    const std::string& dataDirectory, bool allowRemoteCMD, const std::vector<xhttp::HTTPClientOption>& options,
    const config::FleetManagementFull& record, pivralog::Logger logger) {
  return newManaged(dataDirectory, allowRemoteCMD, options, record, "full", std::move(logger));
}

std::expected<std::unique_ptr<ManagementWithLocalConfig>, Error> NewManagementLocalConfig(
    const std::string& dataDirectory, ConfigStringRunnable& loader, bool allowRemoteCMD,
    const std::vector<xhttp::HTTPClientOption>& options, const config::FleetManagementLocalConfig& record,
    pivralog::Logger logger) {
  auto m = newManaged(dataDirectory, allowRemoteCMD, options, record, "localConfig", std::move(logger));
  if (!m) return std::unexpected(m.error());
  return std::make_unique<ManagementWithLocalConfig>(std::move(*m), loader);
}

Error ManagementWithLocalConfig::Run(const rt::Context& ctx, const ApplyFunc& apply) {
  // Shared ownership, because the result callbacks are handed to the configuration loop and run on
  // its task, not in this frame.
  auto failure = std::make_shared<FirstFailure>();
  Management* m = management_.get();
  // apply is captured by reference, and the loader task refers to wrapped, so the tasks must have
  // ended before this function returns. The loader's own result function is left unnamed and is
  // not called.
  ApplyFunc wrapped = [&apply, m, failure](const rt::Context& c, const std::string& text, ResultFunc) {
    apply(c, text, [m, failure, c](const std::string& applied, const std::string& errorText) {
      // Management hears of each outcome, success included; only an error text goes on to the
      // waiter.
      m->configResult(c, applied, errorText);
      if (!errorText.empty()) failure->Put(errorText);
    });
  };
  rt::TaskGroup group(ctx);
  group.Go("fleet loop", [m](rt::Context c) {
    // The management loop gets an apply function that does nothing, so a text it passes on has no
    // effect here: the local loader alone supplies configuration.
    return m->Run(c, [](const rt::Context&, const std::string&, ResultFunc) {});
  });
  group.Go("local config waiter", [failure](rt::Context c) -> Error {
    // A rejected text becomes this task's error, while a context that ends first gives an empty
    // one, which means success.
    if (auto text = failure->Wait(c)) return Error::New(*text);
    return {};
  });
  group.Go("local config loader", [this, &wrapped](rt::Context c) { return localConfigLoader_.Run(c, wrapped); });
  return group.Wait();
}

// Takes the client, token function and error function from the management, so these metrics report
// under the same access token source as the management itself.
std::unique_ptr<Metrics> NewOlderMetrics(const Management& management) {
  return std::make_unique<Metrics>(std::make_shared<ClientMetricsSender>(management.Client()),
                                   management.MetricsAccessTokenFunc(), management.ErrorsFunc(),
                                   management.ReportMetrics(), management.Logger());
}

}  // namespace pivra::fleet
