/*
 * Spawns the service with a controlled environment, signal state and set of open files, then
 * follows it through its output file and its wait status. Text searches rest on Output, which
 * appends what is new in the file to a buffer kept in the object. The end of the process is
 * recorded once in status_, and the waiting and stopping methods consult it before they send a
 * signal or wait again. This matters because a child can be reaped only once, after which its pid
 * may belong to another process.
 */
#include "test/e2e/service_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <ostream>
#include <set>
#include <thread>

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace ids::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// A wait can overrun its deadline by about one interval, since the time is checked only between
// sleeps.
constexpr std::chrono::milliseconds kPollInterval{50};

// The REST client honours these; the stand-ins are on loopback and must be reached directly.
const std::set<std::string, std::less<>> kProxyVariables = {
    "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"};

// Names set in `env` are dropped from the inherited entries first. Otherwise the child would see
// the same name twice, and which value it gets would depend on how it looks it up.
std::vector<std::string> ChildEnvironment(const Env& env) {
  std::set<std::string, std::less<>> replaced;
  for (const auto& [name, value] : env) replaced.insert(name);
  std::vector<std::string> out;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    // For "A=b=c" the name is "A". An entry without '=' counts as a name in full, because substr
    // accepts npos as the length.
    std::string_view name = text.substr(0, text.find('='));
    if (kProxyVariables.contains(name) || replaced.contains(name)) continue;
    out.emplace_back(text);
  }
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

// Expects the status of a child that has ended. The waitpid calls here do not ask for stopped
// children, so whatever is not an exit is a signal.
ExitStatus FromWaitStatus(int status) {
  return WIFEXITED(status) ? ExitStatus::Exited(WEXITSTATUS(status))
                           : ExitStatus::Signaled(WTERMSIG(status));
}

// Frees the posix_spawn helper objects on every path out of Start.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

void PrintTo(const ExitStatus& status, std::ostream* os) {
  if (status.exited) {
    *os << "exit status " << status.code;
  } else {
    *os << "signal " << status.code << " (" << strsignal(status.code) << ")";
  }
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!done()) {
    // Asks once more after the deadline, so a condition that came true during the last sleep still
    // counts.
    if (Clock::now() >= deadline) return done();
    std::this_thread::sleep_for(kPollInterval);
  }
  return true;
}

// The posix_spawn functions return an error number instead of setting errno. `rc` carries the
// first failure past the remaining set-up steps to the single check below.
Result<std::unique_ptr<ServiceProcess>> ServiceProcess::Start(
    const std::string& binary, const Env& env, std::string output_path,
    const std::vector<std::string>& args) {
  SpawnSetup setup;
  // Both streams share one open file, so their lines interleave as the process wrote them.
  int rc = posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0) {
    // O_TRUNC removes the output of an earlier run, which Lines would otherwise count as this
    // one's.
    rc = posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, output_path.c_str(),
                                          O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
  }
  // File actions run in the order they were added, so standard output must already be open on the
  // file when it is duplicated.
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, STDOUT_FILENO, STDERR_FILENO);
  // Sockets of the test's stand-ins must not stay open in the child.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
  // Blocked and ignored signals are inherited across exec. With SIGTERM blocked or ignored in the
  // test process, Stop could end the child only by SIGKILL.
  sigset_t none;
  sigset_t defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGTERM, SIGINT, SIGPIPE}) sigaddset(&defaults, sig);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  if (rc == 0) {
    // Without these flags posix_spawn ignores the mask and the defaults set above.
    rc = posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  if (rc != 0) return Error{std::string("posix_spawn set-up: ") + std::strerror(rc)};

  // `envp` and `argv` only point into these strings. Each vector of strings is complete before its
  // pointers are taken, as growth could move the text, and both live until posix_spawn returns.
  std::vector<std::string> env_text = ChildEnvironment(env);
  std::vector<char*> envp;
  for (auto& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_text{binary};
  arg_text.insert(arg_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : arg_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  rc = posix_spawn(&pid, binary.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  if (rc != 0) return Error{"posix_spawn " + binary + ": " + std::strerror(rc)};
  return std::unique_ptr<ServiceProcess>(new ServiceProcess(pid, std::move(output_path)));
}

ServiceProcess::~ServiceProcess() {
  // A process already reaped must not be signalled, as its pid may have been reused.
  if (Poll()) return;
  kill(pid_, SIGKILL);
  int status = 0;
  // A signal can interrupt the wait; giving up then would leave a zombie.
  while (waitpid(pid_, &status, 0) == -1 && errno == EINTR) {
  }
}

// Reads only what was added since the last call: with 100 bytes held, it starts at byte 100. The
// reference stays tied to the object, and later calls extend the same string.
const std::string& ServiceProcess::Output() {
  std::ifstream in(output_path_, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(output_.size()));
  char buf[8192];
  // The last, partly filled read fails but still delivers bytes, so gcount decides whether there
  // is something to append.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    output_.append(buf, static_cast<size_t>(in.gcount()));
  }
  return output_;
}

// Scans from the beginning on each call, so a line left out as unfinished is found once its
// newline has arrived.
std::vector<std::string> ServiceProcess::Lines(std::string_view text) {
  const std::string& all = Output();
  std::vector<std::string> out;
  std::size_t begin = 0;
  while (begin < all.size()) {
    std::size_t end = all.find('\n', begin);
    if (end == std::string::npos) break;  // a line still being written
    std::string_view line(all.data() + begin, end - begin);
    if (line.find(text) != std::string_view::npos) out.emplace_back(line);
    begin = end + 1;
  }
  return out;
}

bool ServiceProcess::WaitForLines(std::string_view text, std::size_t count,
                                  std::chrono::milliseconds timeout) {
  WaitUntil([&] { return Poll().has_value() || Count(text) >= count; }, timeout);
  // Counts afresh because the wait also ends when the process exits, and its last lines may have
  // been written just before that.
  return Count(text) >= count;
}

// waitpid reports a child's end only once, so the status is kept for later calls. While the child
// runs, waitpid returns 0 and status_ stays empty.
std::optional<ExitStatus> ServiceProcess::Poll() {
  if (status_) return status_;
  int status = 0;
  pid_t got = waitpid(pid_, &status, WNOHANG);
  if (got == pid_) status_ = FromWaitStatus(status);
  return status_;
}

std::optional<ExitStatus> ServiceProcess::WaitExit(std::chrono::milliseconds timeout) {
  WaitUntil([&] { return Poll().has_value(); }, timeout);
  return status_;
}

ExitStatus ServiceProcess::Stop(std::chrono::milliseconds timeout) {
  if (Poll()) return *status_;
  kill(pid_, SIGTERM);
  if (WaitExit(timeout)) return *status_;
  // Kill polls again first, so a process that ended by itself at the last moment keeps its real
  // status.
  return Kill();
}

ExitStatus ServiceProcess::Kill() {
  if (Poll()) return *status_;
  kill(pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) == -1 && errno == EINTR) {
  }
  status_ = FromWaitStatus(status);
  return *status_;
}

}  // namespace ids::e2e
