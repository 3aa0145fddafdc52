#pragma once

// The worker's handle on its output producer. Writes come from every record thread of the worker
// at once; implementations are safe for that.

#include <string_view>

#include "common/result/result.h"

namespace ids::kafkautil {

class ProducerUtils {
 public:
  virtual ~ProducerUtils() = default;

  // Queues one keyless record for `topic`; waits while the input queue is full. Fails only when
  // this record cannot be queued. The bytes are copied into the client before this returns.
  virtual Status WriteIdsEventMessage(std::string_view topic, std::string_view value) = 0;
};

}  // namespace ids::kafkautil
