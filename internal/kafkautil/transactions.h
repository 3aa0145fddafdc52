#pragma once

// Exactly-once output: the records of a worker's partitions are handled inside a Kafka
// transaction of its producer, and the transaction commits their output, their dead-letter
// copies and the input offsets after them together, so that a read_committed reader of the
// output sees each record's output once whatever fails.
//
// The committer ends a transaction once its interval is over, or when the partitions go. To end
// it, it shuts a gate that every record thread passes once per record, and waits for the records
// in hand: a transaction then holds whole records only. An abortable failure aborts it, and the
// partitions are read again from the first record it held; a fatal one (a fenced or failed
// producer) ends all transactions of this committer, and the worker starts again with fresh
// clients.
//
// Threads: Enter, Taken and the passes run on the record threads; everything else on the
// worker's thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result/result.h"

namespace RdKafka {
class ConsumerGroupMetadata;
}  // namespace RdKafka

namespace ids::kafkautil {

// The records of one partition in the open transaction: from `first` up to before `next`;
// -1 for both while it holds none.
struct TransactionSpan {
  std::string topic;
  int32_t partition = 0;
  int64_t first = -1;
  int64_t next = -1;
};

// How a call on a transaction failed: an abortable failure leaves the producer usable once the
// transaction is aborted, a fatal one does not.
struct TransactionFailure {
  bool fatal = false;
  Error error;
};
// Empty: the call succeeded.
using TransactionStatus = std::optional<TransactionFailure>;

// The producer's side of the transactions. Calls are bounded by `deadline`; the producer reports
// a fatal failure to its owner itself.
class TransactionControl {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~TransactionControl() = default;

  virtual TransactionStatus Begin() = 0;
  // Adds the offsets after `spans` to the transaction, for the group that `group` describes, and
  // commits it.
  virtual TransactionStatus Commit(const std::vector<TransactionSpan>& spans,
                                   const RdKafka::ConsumerGroupMetadata* group,
                                   Clock::time_point deadline) = 0;
  virtual TransactionStatus Abort(Clock::time_point deadline) = 0;
};

// The least time a commit or an abort gets, however late it comes.
inline constexpr std::chrono::milliseconds kTransactionLeastWait{1000};

class TransactionCommitter {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    // How long a transaction stays open.
    std::chrono::milliseconds interval{1000};
    // After an abort the records wait this long before they are read again, doubling up to the
    // longest while aborts follow one another: a destination that refuses everything is not
    // hammered.
    std::chrono::milliseconds backoff{250};
    std::chrono::milliseconds backoffMax{10000};
    // A commit or abort that would have less time than this gets this much.
    std::chrono::milliseconds leastWait = kTransactionLeastWait;
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
  };

  enum class Ending {
    kCommitted,
    kEmpty,    // the transaction held no records: nothing was sent
    kAborted,  // the records of the spans handed back are to be read again
    kFatal,    // no transaction can follow
    kBusy,     // records in hand did not finish in time; the transaction stays open
  };

  // A record thread's leave to handle one record; empty when the gate stayed shut.
  class Pass {
   public:
    Pass() = default;
    explicit Pass(TransactionCommitter* committer) : committer_(committer) {}
    Pass(Pass&& other) noexcept : committer_(std::exchange(other.committer_, nullptr)) {}
    Pass& operator=(Pass&&) = delete;
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    ~Pass() {
      if (committer_ != nullptr) committer_->leave();
    }
    explicit operator bool() const { return committer_ != nullptr; }

   private:
    TransactionCommitter* committer_ = nullptr;
  };

  TransactionCommitter(TransactionControl& control, Options options);

  // Waits while the gate is shut, at most until `deadline`.
  Pass Enter(Clock::time_point deadline);
  // The record at `offset` of the span's partition was handled in the open transaction; called
  // under a pass.
  static void Taken(TransactionSpan& span, int64_t offset);

  // A partition whose records go into transactions; the slot stays put until UntrackAll.
  TransactionSpan& Track(const std::string& topic, int32_t partition);
  void UntrackAll();

  // Begins a transaction unless one is begun, and lets records in; not while an abort's
  // back-off lasts, nor after a fatal failure.
  void Open();
  // The open transaction has been open for its interval.
  bool Due() const;
  // Shuts the gate and waits (until `deadline`) for the records in hand; then commits the open
  // transaction or, when that fails, aborts it and hands back in `rewind` the spans to read
  // again. The gate stays shut until Open. A commit or abort gets at least the least wait.
  Ending End(const RdKafka::ConsumerGroupMetadata* group, Clock::time_point deadline,
             std::vector<TransactionSpan>& rewind);
  bool Failed() const { return fatal_; }

 private:
  void leave();
  bool shut(Clock::time_point deadline);
  void clearSpans();

  TransactionControl& control_;
  const Options options_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;  // under mu_
  int inside_ = 0;     // under mu_

  std::deque<TransactionSpan> spans_;
  bool begun_ = false;  // a transaction is begun on the producer
  bool fatal_ = false;
  Clock::time_point opened_at_{};
  Clock::time_point resume_at_{};
  std::chrono::milliseconds next_backoff_;
};

}  // namespace ids::kafkautil
