#pragma once

// The service binary as a child process of an end-to-end test: started with posix_spawn and an
// environment of our choosing, its standard output and error captured in one file that the test
// reads while the process runs, and stopped the way a supervisor stops it (SIGTERM, then SIGKILL
// after a bounded wait). Used by the one test thread only.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result/result.h"

namespace ids::e2e {

using Env = std::vector<std::pair<std::string, std::string>>;

// How a process ended: by exit with a code, or by a signal.
struct ExitStatus {
  bool exited = false;
  int code = 0;  // the exit code, or the signal number when !exited

  static ExitStatus Exited(int code) { return {true, code}; }
  static ExitStatus Signaled(int signal) { return {false, signal}; }
  bool operator==(const ExitStatus&) const = default;
};
void PrintTo(const ExitStatus& status, std::ostream* os);

// Polls `done` every 50 ms until it holds or `timeout` has passed; gives back its last answer.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

class ServiceProcess {
 public:
  // Runs `binary` with `args`. The environment is ours without the proxy variables, with `env`
  // added (it wins over ours); standard input is /dev/null; standard output and error go to
  // `output_path`, which is truncated first.
  static Result<std::unique_ptr<ServiceProcess>> Start(const std::string& binary, const Env& env,
                                                       std::string output_path,
                                                       const std::vector<std::string>& args = {});

  // Kills a process that still runs and reaps it.
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  pid_t Pid() const { return pid_; }
  const std::string& OutputPath() const { return output_path_; }

  // Everything written so far.
  const std::string& Output();
  // The lines written so far that contain `text`, in order.
  std::vector<std::string> Lines(std::string_view text);
  std::size_t Count(std::string_view text) { return Lines(text).size(); }
  // Waits until `count` lines contain `text`. False when the time ran out or the process ended
  // before.
  bool WaitForLines(std::string_view text, std::size_t count, std::chrono::milliseconds timeout);

  // The exit status once the process has ended; does not block.
  std::optional<ExitStatus> Poll();
  // Waits up to `timeout` for the process to end.
  std::optional<ExitStatus> WaitExit(std::chrono::milliseconds timeout);
  // SIGTERM, then up to `timeout` for the end; then SIGKILL (the status shows the kill).
  ExitStatus Stop(std::chrono::milliseconds timeout);
  // SIGKILL at once, as a crash or an impatient supervisor ends it; reaps it.
  ExitStatus Kill();

 private:
  ServiceProcess(pid_t pid, std::string output_path)
      : pid_(pid), output_path_(std::move(output_path)) {}

  pid_t pid_;
  std::optional<ExitStatus> status_;
  std::string output_path_;
  std::string output_;
};

}  // namespace ids::e2e
