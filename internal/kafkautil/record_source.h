#pragma once

// The worker's seam to its membership in the consumer group: sessions that hand records to the
// processor, a stop request, and the close that commits what was delivered. ConsumerGroup is the
// real one; tests of the worker's loop use their own.

#include <string>
#include <vector>

#include "common/result/result.h"

namespace ids::kafkautil {

// How one call of Consume ended without error.
enum class SessionEnd {
  kRebalance,  // the assignment was revoked; the next call joins the next session
  kStopped,    // a stop request ended the session (or came before one); nothing more is read,
               // and Close then commits what was marked and leaves the group
  kClosed,     // the group was closed before this call; no session ran: the worker is done
};

class RecordSource {
 public:
  virtual ~RecordSource() = default;

  // Runs one session on the calling thread; an error of the client ends it with that error, and
  // the next call joins again.
  virtual Result<SessionEnd> Consume(const std::vector<std::string>& topics) = 0;
  // The running session (or the next one) ends once the records in hand are done. Safe from any
  // thread.
  virtual void RequestStop() = 0;
  // Commits what was delivered and leaves the group, bounded in time; the error tells of a
  // commit or a leave that did not happen. Later calls do nothing.
  virtual Status Close() = 0;
};

}  // namespace ids::kafkautil
