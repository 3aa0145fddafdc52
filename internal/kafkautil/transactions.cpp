/*
 * Drives a cycle of Open, passes and End against the TransactionControl. Record threads and the
 * worker meet in two fields under the mutex, the gate and the count of passes; the spans carry no
 * lock of their own, because End reads them only after the gate is shut and the count is zero.
 * Begin, commit, abort and the back-off state stay with the worker's thread.
 */
#include "internal/kafkautil/transactions.h"

#include <algorithm>

#include "internal/metrics/service_metrics.h"
#include "internal/utils/logger.h"

namespace ids::kafkautil {

// next_backoff_ reads the member options_, since the parameter has been moved from; this relies on
// options_ being declared first.
TransactionCommitter::TransactionCommitter(TransactionControl& control, Options options)
    : control_(control), options_(std::move(options)), next_backoff_(options_.backoff) {}

// Gate and count change under one lock, so shut cannot miss a thread that has just been let in.
// With a deadline already past, this is a test of the gate without waiting.
TransactionCommitter::Pass TransactionCommitter::Enter(Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_until(lock, deadline, [this] { return open_; })) return Pass();
  ++inside_;
  return Pass(this);
}

void TransactionCommitter::leave() {
  std::lock_guard lock(mu_);
  if (--inside_ == 0) cv_.notify_all();
}

// The span is half-open: offsets 10 and 11 give first 10 and next 12, and next is the offset to
// commit.
void TransactionCommitter::Taken(TransactionSpan& span, int64_t offset) {
  if (span.first < 0) span.first = offset;
  span.next = offset + 1;
}

// A deque keeps references to its elements valid when it grows at the end, so earlier callers may
// hold on to theirs.
TransactionSpan& TransactionCommitter::Track(const std::string& topic, int32_t partition) {
  return spans_.emplace_back(TransactionSpan{.topic = topic, .partition = partition});
}

void TransactionCommitter::UntrackAll() { spans_.clear(); }

void TransactionCommitter::Open() {
  if (fatal_) return;
  if (!begun_) {
    const Clock::time_point now = options_.now();
    if (now < resume_at_) return;
    // A status that holds a value is a failure, so this branch is the failing one.
    if (TransactionStatus begun = control_.Begin(); begun) {
      // The producer has reported it; its owner starts again with fresh clients.
      fatal_ = true;
      return;
    }
    begun_ = true;
    opened_at_ = now;
  }
  std::lock_guard lock(mu_);
  open_ = true;
  cv_.notify_all();
}

bool TransactionCommitter::Due() const {
  return begun_ && !fatal_ && options_.now() - opened_at_ >= options_.interval;
}

// On a time-out the gate goes back to what it was before, and threads waiting in Enter are woken
// to carry on.
bool TransactionCommitter::shut(Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  const bool was_open = open_;
  open_ = false;
  if (cv_.wait_until(lock, deadline, [this] { return inside_ == 0; })) return true;
  open_ = was_open;
  cv_.notify_all();
  return false;
}

void TransactionCommitter::clearSpans() {
  for (TransactionSpan& span : spans_) span.first = span.next = -1;
}

TransactionCommitter::Ending TransactionCommitter::End(const RdKafka::ConsumerGroupMetadata* group,
                                                       Clock::time_point deadline,
                                                       std::vector<TransactionSpan>& rewind) {
  rewind.clear();
  if (fatal_) return Ending::kFatal;
  if (!begun_) return Ending::kEmpty;
  if (!shut(deadline)) return Ending::kBusy;
  std::vector<TransactionSpan> taken;
  for (const TransactionSpan& span : spans_) {
    if (span.next >= 0) taken.push_back(span);
  }
  if (taken.empty()) {
    // Nothing was written either: the transaction stays begun, and its interval starts again.
    opened_at_ = options_.now();
    return Ending::kEmpty;
  }
  const auto bounded = [&] { return std::max(deadline, options_.now() + options_.leastWait); };
  TransactionStatus committed = control_.Commit(taken, group, bounded());
  if (!committed) {
    metrics::Service().transactions.committed.Inc();
    clearSpans();
    next_backoff_ = options_.backoff;
    begun_ = false;
    return Ending::kCommitted;
  }
  if (committed->fatal) {
    fatal_ = true;
    return Ending::kFatal;
  }
  TransactionStatus aborted = control_.Abort(bounded());
  if (aborted) {
    // A transaction that can be neither committed nor aborted is the producer's end; the next
    // one with its transactional id aborts it.
    fatal_ = true;
    return Ending::kFatal;
  }
  utils::Log().Warn(metrics::Service().transactions.aborted,
                    "Transaction aborted, the records of %d partitions are read again: %v",
                    taken.size(), committed->error);
  clearSpans();
  begun_ = false;
  // With the defaults, aborts in a row wait 250, 500, 1000 ms and so on up to 10000; a commit goes
  // back to 250.
  resume_at_ = options_.now() + next_backoff_;
  next_backoff_ = std::min(next_backoff_ * 2, options_.backoffMax);
  rewind = std::move(taken);
  return Ending::kAborted;
}

}  // namespace ids::kafkautil
