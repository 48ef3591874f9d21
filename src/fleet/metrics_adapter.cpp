/*
 * Sends one batch of metric records and holds the caller until the batch is accepted, refused with
 * 400 or given up on cancellation. Send makes its first attempt before the loop, and RetryWait
 * turns the number of retries so far into the next pause. While a batch is being retried, the
 * calling loop sends nothing else.
 */
#include "fleet/metrics_adapter.h"

#include <algorithm>

#include "httpclient/status.h"
#include "x/gofmt.h"

namespace pivra::fleet {

namespace {

std::shared_ptr<rt::Clock> WallClockPtr() {
  // The wall clock lives for the whole process: an owner-less handle.
  return std::shared_ptr<rt::Clock>(std::shared_ptr<rt::Clock>(), &rt::WallClock());
}

}  // namespace

MetricsAdapter::MetricsAdapter(std::shared_ptr<fleetapi::Client> client, std::function<std::string()> getAccessToken,
                               pivralog::Logger logger, std::shared_ptr<rt::Clock> clock)
    : client_(std::move(client)),
      getAccessToken_(std::move(getAccessToken)),
      logger_(std::move(logger)),
      clock_(clock ? std::move(clock) : WallClockPtr()) {}

rt::Duration MetricsAdapter::RetryWait(int n) {
  constexpr rt::Duration kMax = std::chrono::seconds(60);
  // n = 5 gives 32 s; n = 6 would give 64 s, so the cap takes over there and also keeps the shift
  // small.
  if (n >= 6) return kMax;
  return std::min<rt::Duration>(std::chrono::seconds(int64_t{1} << n), kMax);
}

Error MetricsAdapter::Send(const rt::Context& ctx, const std::vector<std::string_view>& records) {
  const rt::Context waitCtx = rt::WithClock(ctx, clock_);
  Error err = client_->Metrics3(ctx, getAccessToken_(), records);
  for (int retry = 0; err; ++retry) {
    if (xhttp::IsStatus(err, 400)) {
      logger_.Error().Err(err).Msg("Received a bad request error when sending metrics. The metrics are discarded.");
      return {};
    }
    // Checked before the warning, so a request cut short by cancellation is not logged as a retry.
    if (ctx.Done()) return {};
    const rt::Duration wait = RetryWait(retry);
    logger_.Warn().Err(err).Msgf("Could not send metrics, waiting {} and retrying.", x::FormatDuration(wait));
    if (rt::SleepFor(waitCtx, wait)) return {};  // cancelled while waiting
    err = client_->Metrics3(ctx, getAccessToken_(), records);
  }
  logger_.Debug().Msgf("Sent {} metrics.", records.size());
  return {};
}

}  // namespace pivra::fleet
