/*
 * ACK releases before it acknowledges; the atomic exchange lets racing calls run release_ only
 * once.
 */
#include "queue/domain/batch.h"

namespace pivra::queue {

Batch::~Batch() { releaseOnce(); }

void Batch::ACK() {
  releaseOnce();
  if (Ack) Ack->Acknowledge();
}

void Batch::releaseOnce() {
  if (release_ && !released_.exchange(true)) release_();
}

}  // namespace pivra::queue
