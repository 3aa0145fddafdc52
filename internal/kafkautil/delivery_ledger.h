#pragma once

// Which consumed records of one partition are finished, so that the committed offset never
// passes a record whose output the broker has not yet acknowledged.
//
// A record is finished when its last hold goes: the handler holds it while it processes the
// record, and every output record made from it holds it until the broker acknowledges it (or it
// failed for good and was reported). What may be committed is one past the longest run of
// finished records from the first one begun.
//
// Threads: Begin, TakeCommittable and Cancel run on the partition's thread or on the worker's
// thread once the partition thread has ended; Hold, Release and Abandon come from any thread (the
// producer's delivery reports among them). A ledger must outlive every hold on its records: the
// consumer group keeps it until its producer has been closed.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace ids::kafkautil {

class PartitionLedger;

// One consumed record until it is finished. Lives inside its ledger; its address is stable.
class TrackedRecord {
 public:
  TrackedRecord(PartitionLedger& ledger, int64_t offset) : ledger_(ledger), offset_(offset) {}
  TrackedRecord(const TrackedRecord&) = delete;
  TrackedRecord& operator=(const TrackedRecord&) = delete;

  const std::string& Topic() const;
  int32_t Partition() const;
  int64_t Offset() const { return offset_; }

  // One more output record on its way.
  void Hold() { holds_.fetch_add(1, std::memory_order_relaxed); }
  // An output record acknowledged or handled for good, or the handler done with the record.
  void Release();
  // The record can never be finished: its output was cut short. Its holds still go as usual;
  // once they are gone, nothing at or after its offset is committed by this ledger.
  void Abandon() { abandoned_.store(true, std::memory_order_relaxed); }
  bool Abandoned() const { return abandoned_.load(std::memory_order_relaxed); }

  // The hand-over of the partition is past its deadline: writers stop waiting for room.
  bool Cancelled() const;

 private:
  friend class PartitionLedger;

  PartitionLedger& ledger_;
  const int64_t offset_;
  std::atomic<int32_t> holds_{1};  // the handler's
  std::atomic<bool> abandoned_{false};
  bool settled_ = false;  // under the ledger's lock
};

class PartitionLedger {
 public:
  using Clock = std::chrono::steady_clock;

  PartitionLedger(std::string topic, int32_t partition)
      : topic_(std::move(topic)), partition_(partition) {}
  PartitionLedger(const PartitionLedger&) = delete;
  PartitionLedger& operator=(const PartitionLedger&) = delete;

  const std::string& Topic() const { return topic_; }
  int32_t Partition() const { return partition_; }

  // Starts tracking the record at `offset`, held by the handler. Offsets come in increasing
  // order.
  TrackedRecord& Begin(int64_t offset);

  // The next offset to commit, when it moved since the last call.
  std::optional<int64_t> TakeCommittable();

  // Waits until every record begun is settled (finished or abandoned), at most until
  // `deadline`. True when they are.
  bool WaitSettled(Clock::time_point deadline);

  // Waits until fewer than `limit` records are begun and not yet committable, at most until
  // `deadline`. True when they are.
  bool WaitForRoom(size_t limit, Clock::time_point deadline);

  // From `deadline` on, Cancelled holds for the records of this ledger.
  void CancelAt(Clock::time_point deadline);
  bool Cancelled() const;

  // No record has holds left; the ledger can go once its producer no longer calls it.
  bool Settled() const;

 private:
  friend class TrackedRecord;
  void settle(TrackedRecord& record, bool abandoned);

  const std::string topic_;
  const int32_t partition_;
  static constexpr Clock::rep kNever = Clock::time_point::max().time_since_epoch().count();
  std::atomic<Clock::rep> cancel_at_{kNever};

  mutable std::mutex mu_;
  std::condition_variable settled_cv_;
  std::condition_variable room_cv_;
  int room_waiters_ = 0;
  std::deque<TrackedRecord> open_;  // from the oldest record not yet committable
  size_t unsettled_ = 0;
  bool blocked_ = false;  // an abandoned record stops the run of finished ones for good
  int64_t committable_ = -1;
  int64_t taken_ = -1;
};

}  // namespace ids::kafkautil
