/*
 * Works out how far a partition may commit while its records finish in any order. Begin queues a
 * record with one hold, the last Release settles it, and settling advances the offset that
 * TakeCommittable hands out. The queue and its counters are guarded by mu_; holds and the cancel
 * deadline are atomics.
 */
#include "internal/kafkautil/delivery_ledger.h"

namespace ids::kafkautil {

const std::string& TrackedRecord::Topic() const { return ledger_.Topic(); }

int32_t TrackedRecord::Partition() const { return ledger_.Partition(); }

void TrackedRecord::Release() {
  // Only the drop from 1 to 0 settles. Its acquire pairs with the other holders' releases, so an
  // Abandon made before one of those is seen despite the relaxed load. The record may be destroyed
  // once settle returns.
  if (holds_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    ledger_.settle(*this, abandoned_.load(std::memory_order_relaxed));
  }
}

bool TrackedRecord::Cancelled() const { return ledger_.Cancelled(); }

TrackedRecord& PartitionLedger::Begin(int64_t offset) {
  std::lock_guard lock(mu_);
  ++unsettled_;
  return open_.emplace_back(*this, offset);
}

void PartitionLedger::settle(TrackedRecord& record, bool abandoned) {
  std::lock_guard lock(mu_);
  record.settled_ = true;
  --unsettled_;
  if (abandoned) blocked_ = true;
  // Records leave only from the front, so references to the others stay valid.
  bool moved = false;
  // With 5, 6 and 7 open, finishing 6 moves nothing; finishing 5 then pops both and makes 7
  // committable.
  while (!blocked_ && !open_.empty() && open_.front().settled_) {
    committable_ = open_.front().offset_ + 1;
    open_.pop_front();
    moved = true;
  }
  if (unsettled_ == 0) settled_cv_.notify_all();
  if (moved && room_waiters_ > 0) room_cv_.notify_all();
}

std::optional<int64_t> PartitionLedger::TakeCommittable() {
  std::lock_guard lock(mu_);
  // Both start at -1, so nothing is offered until a first record has left the queue.
  if (committable_ == taken_) return std::nullopt;
  taken_ = committable_;
  return committable_;
}

bool PartitionLedger::WaitSettled(Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return settled_cv_.wait_until(lock, deadline, [this] { return unsettled_ == 0; });
}

bool PartitionLedger::WaitForRoom(size_t limit, Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  // Counted under mu_, so settle can skip the notify when nobody waits.
  ++room_waiters_;
  const bool room = room_cv_.wait_until(lock, deadline, [&] { return open_.size() < limit; });
  --room_waiters_;
  return room;
}

void PartitionLedger::CancelAt(Clock::time_point deadline) {
  cancel_at_.store(deadline.time_since_epoch().count());
}

bool PartitionLedger::Cancelled() const {
  // Asked for every alert: the clock is read only once a deadline is set.
  const Clock::rep at = cancel_at_.load();
  return at != kNever && Clock::now().time_since_epoch().count() >= at;
}

bool PartitionLedger::Settled() const {
  std::lock_guard lock(mu_);
  return unsettled_ == 0;
}

}  // namespace ids::kafkautil
