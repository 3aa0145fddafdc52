/*
 * Turns the workers' loop stamps and session flags into the liveness and readiness answers. Once
 * stopping is set, it decides both before the list is looked at. Otherwise the first worker that
 * fails a check ends the walk and supplies the reason.
 */
#include "internal/health/health.h"

#include <algorithm>

namespace ids::health {
namespace {

int64_t ticks(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

void WorkerHealth::Beat() noexcept {
  // Never 0, which means "no turn yet".
  last_beat_ns_.store(std::max<int64_t>(ticks(now_()), 1));
}

std::chrono::nanoseconds WorkerHealth::StillFor() const {
  const int64_t last = last_beat_ns_.load();
  if (last == 0 || waits_.load() > 0) return std::chrono::nanoseconds{0};
  // A stamp raised to 1 can lie ahead of a clock that reads 0; the clamp turns that -1 into 0.
  return std::chrono::nanoseconds{std::max<int64_t>(ticks(now_()) - last, 0)};
}

Board::Board(size_t expected_workers, std::chrono::nanoseconds wedge_bound, clock::SteadyNow now)
    : expected_(expected_workers), bound_(wedge_bound), now_(std::move(now)) {}

std::shared_ptr<WorkerHealth> Board::Join() {
  auto worker = std::make_shared<WorkerHealth>(now_);
  std::lock_guard<std::mutex> lock(mu_);
  workers_.push_back(worker);
  return worker;
}

void Board::Leave(const std::shared_ptr<WorkerHealth>& worker) {
  std::lock_guard<std::mutex> lock(mu_);
  // Compares pointers, so a worker that is not on the board changes nothing.
  std::erase(workers_, worker);
}

bool Board::Live(std::string& why) const {
  if (stopping_.load()) {
    why = "stopping\n";
    return true;
  }
  std::lock_guard<std::mutex> lock(mu_);
  for (size_t i = 0; i < workers_.size(); ++i) {
    const auto still = workers_[i]->StillFor();
    // Standing still for exactly the bound still passes. An empty board is live.
    if (still > bound_) {
      why = "worker " + std::to_string(i) + " has not turned its loop for " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(still).count()) +
            " s\n";
      return false;
    }
  }
  why = "ok\n";
  return true;
}

bool Board::Ready(std::string& why) const {
  if (stopping_.load()) {
    why = "stopping\n";
    return false;
  }
  std::lock_guard<std::mutex> lock(mu_);
  // Without this check a board that nobody has joined would count as ready.
  if (workers_.size() < expected_) {
    why = "starting: " + std::to_string(workers_.size()) + " of " + std::to_string(expected_) +
          " workers\n";
    return false;
  }
  for (size_t i = 0; i < workers_.size(); ++i) {
    if (!workers_[i]->InSession()) {
      why = "worker " + std::to_string(i) + " has no consumer-group session\n";
      return false;
    }
  }
  why = "ok\n";
  return true;
}

}  // namespace ids::health
