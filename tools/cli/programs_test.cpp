// The tools and benchmark programs keep the flags that scripts/run-demo.sh, bench/run-e2e.sh and
// people use, and exit with status 2 on a usage error.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

namespace {

struct Outcome {
  int status = -1;
  std::string output;
};

// Runs a shell command and returns its exit status and standard output.
Outcome RunCommand(const std::string& command) {
  Outcome outcome;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return outcome;
  char buf[4096];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) outcome.output.append(buf, n);
  const int raw = pclose(pipe);
  outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return outcome;
}

struct Program {
  std::string name;
  std::string path;
  std::vector<std::string> flags;
};

const std::vector<Program>& Programs() {
  static const std::vector<Program> programs = {
      {"ids-alert-gen",
       IDS_ALERT_GEN,
       {"--brokers", "--topic", "--batches", "--alerts", "--ips", "--sites", "--tn", "--source",
        "--millis", "--time-offset", "--rate", "--malformed", "--seed", "--ca", "--cert", "--key",
        "--timeout"}},
      {"ids-topic-read",
       IDS_TOPIC_READ,
       {"--brokers", "--topic", "--count", "--timeout", "--follow", "--since-ms", "--isolation",
        "--ca", "--cert", "--key"}},
      {"druid-standin",
       DRUID_STANDIN,
       {"--inventory", "--port", "--cert", "--key", "--host", "--latency-ms"}},
      {"sites-standin",
       SITES_STANDIN,
       {"--cert", "--key", "--client-ca", "--port", "--host", "--base-path", "--site-id",
        "--sites-file", "--zone", "--zone-port"}},
      {"ids-bench-baseline",
       IDS_BENCH_BASELINE,
       {"--brokers", "--input", "--output", "--group", "--value-file", "--ca", "--cert", "--key"}},
      {"ids-bench-watch",
       IDS_BENCH_WATCH,
       {"--pid", "--log", "--brokers", "--topic", "--target", "--timeout", "--ca", "--cert",
        "--key"}},
  };
  return programs;
}

TEST(ProgramsTest, HelpListsEveryFlag) {
  for (const Program& program : Programs()) {
    for (const char* help : {"--help", "-h"}) {
      const Outcome outcome = RunCommand(program.path + " " + help + " 2>/dev/null");
      EXPECT_EQ(outcome.status, 0) << program.name << " " << help;
      for (const std::string& flag : program.flags) {
        // An option line of the help starts with the flag, after the indent.
        const std::regex line("(^|\n) +" + flag + "[ =\n]");
        EXPECT_TRUE(std::regex_search(outcome.output, line))
            << program.name << " " << help << " does not list " << flag << ":\n"
            << outcome.output;
      }
    }
  }
}

TEST(ProgramsTest, UsageErrorsExitWithTwoAndSayWhoComplains) {
  for (const Program& program : Programs()) {
    for (const char* bad : {"--no-such-flag", "stray"}) {
      // Standard error only: the problem comes first, then the help.
      const Outcome outcome = RunCommand(program.path + " " + bad + " 2>&1 >/dev/null");
      EXPECT_EQ(outcome.status, 2) << program.name << " " << bad;
      EXPECT_EQ(outcome.output.rfind(program.name + ": ", 0), 0u)
          << program.name << " " << bad << ":\n"
          << outcome.output;
    }
  }
}

// Only the two levels Kafka knows: a misspelt one must not fall back to reading everything. The
// help says which one is read without the flag.
TEST(ProgramsTest, TopicReaderTakesAnIsolationLevelOnly) {
  const Outcome help = RunCommand(std::string(IDS_TOPIC_READ) + " --help 2>/dev/null");
  EXPECT_TRUE(std::regex_search(help.output, std::regex("--isolation [^\n]*=read_committed\n")))
      << help.output;
  for (const char* level : {"read_uncommited", "READ_COMMITTED", "committed", "\"\""}) {
    const Outcome outcome =
        RunCommand(std::string(IDS_TOPIC_READ) + " --brokers 127.0.0.1:1 --topic t --isolation " +
                   level + " 2>&1 >/dev/null");
    EXPECT_EQ(outcome.status, 2) << level;
    EXPECT_EQ(outcome.output.rfind("ids-topic-read: --isolation: ", 0), 0u) << outcome.output;
  }
}

}  // namespace
