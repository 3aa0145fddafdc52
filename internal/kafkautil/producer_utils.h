#pragma once

// The worker's handle on its output producer. Writes come from every record thread of the worker
// at once; implementations are safe for that.

#include <functional>
#include <optional>
#include <string_view>

#include "common/result/result.h"
#include "internal/kafkautil/delivery_ledger.h"
#include "internal/kafkautil/transactions.h"

namespace ids::kafkautil {

class ProducerUtils {
 public:
  virtual ~ProducerUtils() = default;

  // Queues one keyless record for `topic`, made from the consumed record `source`, which stays
  // unfinished until the broker has acknowledged this record (or it failed for good and was
  // reported). Null `source`: nothing waits for it. Waits while the worker holds as many
  // unacknowledged records as it may. Fails only when the record was not queued because the
  // wait was cut short (stop or hand-over); `source` is then abandoned. The bytes are copied
  // into the client before this returns.
  virtual Status WriteIdsEventMessage(std::string_view topic, std::string_view value,
                                      TrackedRecord* source) = 0;

  // Copies the value of a consumed record that could not be handled to the dead-letter topic,
  // naming `cause`; `source` stays unfinished until the copy is acknowledged. Does nothing when
  // no dead-letter topic is set; abandons `source` once the producer is closed.
  virtual void WriteDeadLetter(std::string_view value, const Error& cause,
                               TrackedRecord& source) = 0;
};

// The worker's seam to its producer: the writes, and the life around them. Producer is the real
// one; tests of the worker's loop use their own.
class RecordSink : public ProducerUtils {
 public:
  // Drops what is still in flight at once and reports it as one error. Later calls do nothing.
  virtual Status Close() = 0;
  // Called once, from any thread, when the sink fails for good; set before the first write.
  virtual void OnFatal(std::function<void(const Error&)> handler) = 0;
  // The fatal error, once there is one.
  virtual std::optional<Error> Fatal() const = 0;
  // The sink's transactions, when its writes go into them; null otherwise.
  virtual TransactionControl* Transactions() = 0;
};

}  // namespace ids::kafkautil
