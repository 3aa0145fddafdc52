/*
 * Drives the parsing conventions end to end: small CLI::App objects are set up as a program would
 * do it, parsed from argument lists, and checked by returned status, bound values and captured
 * output. Where cases sit in tables, each entry gets a fresh app, so parsed state cannot leak from
 * one to the next. A status of nullopt means that parsing succeeded, and only then are the bound
 * values compared.
 */
#include "tools/cli/command_line.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ids::cli {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// Puts a program name in front, since parsing does not treat the first entry as an argument. The
// pointers refer into args, which has to live until Parse() returns.
std::optional<int> ParseArgs(CLI::App& app, const std::vector<std::string>& args) {
  std::vector<const char*> argv = {"prog"};
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  return Parse(app, static_cast<int>(argv.size()), argv.data());
}

struct Numbers {
  uint64_t count = 1;
  int64_t offset = 0;
  double rate = 0;
  uint16_t port = 0;
  std::optional<uint32_t> limit = std::nullopt;
};

// Binds the options to out, whose values on entry remain for options not given. The app dies on
// return, but the parsed values stay in out.
std::optional<int> ParseNumbers(const std::vector<std::string>& args, Numbers& out) {
  CLI::App app{"numbers", "prog"};
  ApplyConventions(app);
  AddNumber(app, "--count", out.count, "a count");
  AddNumber(app, "--offset", out.offset, "an offset");
  AddNumber(app, "--rate", out.rate, "a rate", 0.0);
  AddNumber(app, "--port", out.port, "a port");
  // The minimum is spelt as uint32_t because the template deduces its type from both value and
  // minimum; a plain 1 would be an int and the call would not compile.
  AddNumber(app, "--limit", out.limit, "a limit", uint32_t{1});
  CaptureStderr();
  const std::optional<int> status = ParseArgs(app, args);
  GetCapturedStderr();
  return status;
}

TEST(CommandLineTest, NumbersAreDecimalInRangeAndTheLastOneWins) {
  struct Case {
    std::vector<std::string> args;
    std::optional<int> status = std::nullopt;
    Numbers want = {};
  };
  // Several cases sit right at a limit: 18446744073709551615 is the largest uint64_t and passes,
  // while one more overflows and gives 2; 65535 and 65536 do the same for the 16-bit port. "010"
  // must give 10, where an octal reading would give 8.
  const std::vector<Case> cases = {
      {.args = {}, .status = std::nullopt},
      {.args = {"--count", "010"}, .status = std::nullopt, .want = {.count = 10}},
      {.args = {"--count=3"}, .status = std::nullopt, .want = {.count = 3}},
      {.args = {"--count", "1", "--count", "7"}, .status = std::nullopt, .want = {.count = 7}},
      {.args = {"--count", "18446744073709551615"},
       .status = std::nullopt,
       .want = {.count = UINT64_MAX}},
      {.args = {"--count", "18446744073709551616"}, .status = 2},
      {.args = {"--count", "0x10"}, .status = 2},
      {.args = {"--count", "-1"}, .status = 2},
      {.args = {"--count", "+5"}, .status = 2},
      {.args = {"--count", " 5"}, .status = 2},
      {.args = {"--count", "5s"}, .status = 2},
      {.args = {"--count"}, .status = 2},
      {.args = {"--offset", "-5"}, .status = std::nullopt, .want = {.offset = -5}},
      {.args = {"--rate", "2.5"}, .status = std::nullopt, .want = {.rate = 2.5}},
      {.args = {"--rate", "-0.5"}, .status = 2},
      {.args = {"--port", "65535"}, .status = std::nullopt, .want = {.port = 65535}},
      {.args = {"--port", "65536"}, .status = 2},
      {.args = {"--limit", "4"}, .status = std::nullopt, .want = {.limit = 4}},
      {.args = {"--limit", "0"}, .status = 2},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& arg : c.args) shown += "[" + arg + "]";
    Numbers got;
    EXPECT_EQ(ParseNumbers(c.args, got), c.status) << shown;
    if (c.status.has_value()) continue;
    EXPECT_EQ(got.count, c.want.count) << shown;
    EXPECT_EQ(got.offset, c.want.offset) << shown;
    EXPECT_EQ(got.rate, c.want.rate) << shown;
    EXPECT_EQ(got.port, c.want.port) << shown;
    EXPECT_EQ(got.limit, c.want.limit) << shown;
  }
}

TEST(CommandLineTest, HelpGoesToStdoutAndUsageErrorsToStderrWithStatusTwo) {
  std::string topic;
  std::string brokers;
  const auto run = [&](const std::vector<std::string>& args, std::string& out, std::string& err) {
    CLI::App app{"reads a topic", "prog"};
    ApplyConventions(app);
    app.add_option("--topic", topic, "the topic")->required()->check(NonEmpty());
    app.add_option("--brokers", brokers, "the brokers");
    CaptureStdout();
    CaptureStderr();
    const std::optional<int> status = ParseArgs(app, args);
    out = GetCapturedStdout();
    err = GetCapturedStderr();
    return status;
  };

  std::string out;
  std::string err;
  for (const char* help : {"--help", "-h"}) {
    EXPECT_EQ(run({help}, out, err), 0) << help;
    EXPECT_NE(out.find("--topic"), std::string::npos) << out;
    EXPECT_NE(out.find("--brokers"), std::string::npos) << out;
    EXPECT_EQ(err, "");
  }

  // In turn: an unknown flag, a stray argument, a missing required option, an empty value stopped
  // by NonEmpty(), and an option without its value.
  const std::vector<std::vector<std::string>> bad = {
      {"--topic", "t", "--no-such-flag"},
      {"--topic", "t", "stray"},
      {"--brokers", "b"},
      {"--topic", ""},
      {"--topic"},
  };
  for (const auto& args : bad) {
    EXPECT_EQ(run(args, out, err), 2) << args.back();
    EXPECT_EQ(out, "");
    // rfind() with position 0 can match just at the start, so this checks that the message begins
    // with the program's name.
    EXPECT_EQ(err.rfind("prog: ", 0), 0u) << err;
    EXPECT_NE(err.find("--topic"), std::string::npos) << "help follows the problem: " << err;
  }

  // A value may begin with a dash: no option -t is declared, so the parser takes it as the topic.
  EXPECT_EQ(run({"--topic", "-t"}, out, err), std::nullopt);
  EXPECT_EQ(topic, "-t");
}

TEST(CommandLineTest, UsageErrorAfterParsingLooksLikeOneFromParsing) {
  CLI::App app{"tool", "prog"};
  ApplyConventions(app);
  CaptureStderr();
  EXPECT_EQ(UsageError(app, "--sites: not a UUID"), 2);
  // The whole text is compared: name, problem, line break and help, as Report() joins them.
  EXPECT_EQ(GetCapturedStderr(), "prog: --sites: not a UUID\n" + app.help());
}

TEST(CommandLineTest, ClientTlsTakesAllThreeFilesOrNone) {
  struct Case {
    std::vector<std::string> args;
    std::optional<int> status = std::nullopt;
    bool enabled = false;
  };
  // One file alone and two different pairs are refused, because each option needs both others.
  const std::vector<Case> cases = {
      {.args = {}, .status = std::nullopt},
      {.args = {"--ca", "a", "--cert", "c", "--key", "k"}, .status = std::nullopt, .enabled = true},
      {.args = {"--ca", "a"}, .status = 2},
      {.args = {"--cert", "c", "--key", "k"}, .status = 2},
      {.args = {"--key", "k", "--ca", "a"}, .status = 2},
  };
  for (const Case& c : cases) {
    CLI::App app{"tool", "prog"};
    ApplyConventions(app);
    ClientTls tls;
    AddClientTls(app, tls);
    CaptureStderr();
    EXPECT_EQ(ParseArgs(app, c.args), c.status) << c.args.size();
    GetCapturedStderr();
    if (c.status.has_value()) continue;
    // tls holds a pointer to an option of app, so app has to be alive for this call.
    EXPECT_EQ(tls.Enabled(), c.enabled);
    if (c.enabled) {
      EXPECT_EQ(tls.ca, "a");
      EXPECT_EQ(tls.cert, "c");
      EXPECT_EQ(tls.key, "k");
    }
  }
}

TEST(CommandLineTest, ClientTlsNamesTheKafkaClientSettings) {
  using Settings = std::map<std::string, std::string>;
  for (const bool with_tls : {false, true}) {
    CLI::App app{"tool", "prog"};
    ApplyConventions(app);
    ClientTls tls;
    AddClientTls(app, tls);
    std::vector<std::string> args;
    if (with_tls) args = {"--ca", "ca.pem", "--cert", "client.pem", "--key", "client.key"};
    // Ends the test on failure, as the settings would prove nothing after a failed parse.
    ASSERT_EQ(ParseArgs(app, args), std::nullopt);
    const std::vector<std::pair<std::string, std::string>> list = tls.KafkaSettings();
    const Settings settings(list.begin(), list.end());
    // The map keeps one entry per key, so a repeated key would make it smaller than the list.
    EXPECT_EQ(settings.size(), list.size()) << "a setting given twice";
    if (with_tls) {
      EXPECT_EQ(settings, (Settings{{"security.protocol", "ssl"},
                                    {"ssl.endpoint.identification.algorithm", "https"},
                                    {"ssl.ca.location", "ca.pem"},
                                    {"ssl.certificate.location", "client.pem"},
                                    {"ssl.key.location", "client.key"}}));
    } else {
      EXPECT_EQ(settings, (Settings{{"security.protocol", "plaintext"}}));
    }
  }
}

}  // namespace
}  // namespace ids::cli
