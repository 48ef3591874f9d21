/*
 * Pumps batches from a loopback ring into a single receiver until the ring or the context ends;
 * NewSource obtains the reader that Run then drains and closes.
 */
#include "sources/internalreader/internalreader.h"

#include <utility>

namespace pivra::internalreader {

namespace {

// How the end of the context ends the source: normally when it was
// cancelled.
Error ended(const Error& err) { return err == rt::ErrCanceled || err == loopback::ErrRingEnded ? Error() : err; }

}  // namespace

Error Source::Run(const rt::Context& ctx, const interfaces::BatchReceiverFactory& newReceiver) {
  const interfaces::BatchReceiver receive = newReceiver();
  // Destroyed before `receive`, being declared after it, so the reader is closed while the
  // receiver still exists.
  struct closer {
    loopback::Reader& r;
    ~closer() { r.Close(); }
  } close{*ring_};
  for (;;) {
    auto batch = ring_->Read(ctx);
    // The error comes from the read, not from ctx, because the ring can end while ctx is still
    // live.
    if (!batch) return ended(batch.error());
    // Refused only once ctx has ended; the receiver released the batch.
    if (!receive(ctx, std::move(*batch), nullptr)) return ended(ctx.Err());
  }
}

std::expected<std::shared_ptr<Source>, Error> NewSource(const std::shared_ptr<loopback::Manager>& manager,
                                                        domain::UpstreamLimits limits,
                                                        const config::SourceInternal& cfg, pivralog::Logger logger,
                                                        std::shared_ptr<domain::UndeliveredEvents> lost) {
  // Checked before the dereference below; a null manager gives the same error as a sink that is
  // not registered.
  if (!manager) return std::unexpected(loopback::ErrSinkNotRegistered);
  auto reader = manager->GetReader(cfg.from, cfg.priority.String() == "primary", std::move(logger), std::move(lost));
  if (!reader) return std::unexpected(reader.error());
  return std::make_shared<Source>(limits, std::move(*reader));
}

}  // namespace pivra::internalreader
