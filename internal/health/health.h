#pragma once

// Signs of life of the workers, for the liveness and readiness probes.
//
// A worker is wedged when its loop has not turned for longer than the bound while it was not in a
// wait that has a bound of its own (set-up, a hand-over, a stop). Waiting for partitions, for the
// broker or for Druid turns the loop or is such a wait, so none of them counts as wedged.
//
// Threads: each WorkerHealth is written by its worker's threads and read by the probes' threads;
// every field is atomic. The board's list of workers is guarded by a lock that the workers take
// only to join and leave.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/clock/clock.h"

namespace ids::health {

class WorkerHealth {
 public:
  explicit WorkerHealth(clock::SteadyNow now) : now_(std::move(now)) {}

  // One turn of the worker's loop.
  void Beat() noexcept;
  // Whether the worker holds a consumer-group session (an assignment, even an empty one).
  void SetSession(bool in_session) noexcept { in_session_.store(in_session); }
  bool InSession() const noexcept { return in_session_.load(); }

  // Marks a wait that is bounded by its own limits for as long as the guard lives.
  class Waiting {
   public:
    explicit Waiting(WorkerHealth* health) : health_(health) {
      if (health_ != nullptr) health_->waits_.fetch_add(1);
    }
    ~Waiting() {
      if (health_ == nullptr) return;
      health_->Beat();
      health_->waits_.fetch_sub(1);
    }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

   private:
    WorkerHealth* health_;
  };

  // How long the loop has stood still; zero before its first turn and during a bounded wait.
  std::chrono::nanoseconds StillFor() const;

 private:
  const clock::SteadyNow now_;
  std::atomic<int64_t> last_beat_ns_{0};  // 0: no turn yet
  std::atomic<int> waits_{0};
  std::atomic<bool> in_session_{false};
};

class Board {
 public:
  Board(size_t expected_workers, std::chrono::nanoseconds wedge_bound,
        clock::SteadyNow now = &std::chrono::steady_clock::now);

  // A worker comes or goes; its health lives as long as anyone holds it.
  std::shared_ptr<WorkerHealth> Join();
  void Leave(const std::shared_ptr<WorkerHealth>& worker);
  // From the first stop signal on: not ready, and alive (the stop is bounded by its own limits
  // and the grace period of whoever stops the process).
  void SetStopping() noexcept { stopping_.store(true); }

  // The probes' answers; `why` tells a person what they see.
  bool Live(std::string& why) const;
  bool Ready(std::string& why) const;

 private:
  const size_t expected_;
  const std::chrono::nanoseconds bound_;
  const clock::SteadyNow now_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<WorkerHealth>> workers_;
};

}  // namespace ids::health
