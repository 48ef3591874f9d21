#include "queue/domain/batch.h"

namespace pivra::queue {

void Batch::ACK() {
  if (Ack) Ack->Acknowledge();
}

}  // namespace pivra::queue
