/*
 * Turns a syslog record into handler settings and runs a RequestHandler on the listener that the
 * getter supplies. Run builds the handler on its own stack, lends it the getter as a raw pointer,
 * and itself reports an error only when GetListener fails.
 */
#include "sources/syslog/sources.h"

#include <utility>

namespace pivra::syslog {

Config streamConfig(const config::Optional<std::string>& trailer, const config::Optional<int64_t>& receiveBufferSize,
                    int64_t maxEventSize, bool strict, bool supportsOctetCounting) {
  Config cfg;
  // An empty string has no first byte to take, so it counts as unset.
  cfg.Trailer = trailer.IsDefined() && !trailer.OrZero().empty() ? trailer.OrZero()[0] : '\n';
  // With a maximum event size of 1000, an unset buffer size gives 16000.
  cfg.BufferSize = receiveBufferSize.IsDefined() ? receiveBufferSize.OrZero() : 16 * maxEventSize;
  cfg.MaxEventSize = maxEventSize;
  cfg.Strict = strict;
  cfg.SupportsOctetCounting = supportsOctetCounting;
  return cfg;
}

// cfg_ is built from the limits parameter, because members are initialised in declaration order
// and limits_ comes after cfg_.
TCPSyslogSource::TCPSyslogSource(std::shared_ptr<ListenerGetter> getter, domain::FieldsPtr fields,
                                 domain::UpstreamLimits limits, const config::SourceSyslog& record,
                                 pivralog::Logger logger)
    : getter_(std::move(getter)),
      fields_(std::move(fields)),
      cfg_(streamConfig(record.nonTransparentFramingTrailer, record.receiveBufferSize, limits.MaxEventSize,
                        record.strict, record.supportsOctetCounting)),
      limits_(limits),
      logger_(std::move(logger)) {}

Error TCPSyslogSource::Run(const rt::Context& ctx, const interfaces::BatchReceiverFactory& newReceiver) {
  interfaces::BatchReceiver receiver = newReceiver();
  auto listener = getter_->GetListener();
  if (!listener) return listener.error();
  // The address must be read before the descriptor is moved into the handler below.
  auto fields =
      domain::Extend(fields_).Add("@collect.socket", getSocketField(LocalAddress(listener->get()), "tcp")).Result();
  RequestHandler handler(cfg_, std::move(fields), limits_, logger_);
  handler.SetStallTimeout(stallTimeout_);
  handler.Run(ctx, std::move(*listener), std::move(receiver), NewTCPMetrics(ctx), nullptr, getter_.get());
  return {};
}

std::shared_ptr<TCPSyslogSource> NewTCPSyslogSource(std::shared_ptr<ListenerGetter> getter, domain::FieldsPtr fields,
                                                    domain::UpstreamLimits limits, const config::SourceSyslog& record,
                                                    pivralog::Logger logger) {
  return std::make_shared<TCPSyslogSource>(std::move(getter), std::move(fields), limits, record, std::move(logger));
}

}  // namespace pivra::syslog
