// ids-topic-read against the local broker: the isolation level it is given decides whether
// records of aborted transactions are printed.

#include <gtest/gtest.h>
#include <librdkafka/rdkafkacpp.h>
#include <sys/wait.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "testsupport/kafka_broker.h"
#include "testsupport/temp_dir.h"

namespace ids::testsupport {
namespace {

struct Outcome {
  // Stays -1 when the reader could not be started or did not exit by itself, for instance when a
  // signal killed it.
  int status = -1;
  std::vector<std::string> lines;  // standard output
  std::string error;               // standard error
};

// Goes through the shell, so arguments are split at spaces and an empty flag adds nothing. popen
// carries standard output only, which is why standard error goes to a file.
Outcome RunTopicReader(const std::string& arguments) {
  TempDir dir;
  const std::string err_file = dir.File("stderr");
  Outcome outcome;
  FILE* pipe =
      popen((std::string(IDS_TOPIC_READ) + " " + arguments + " 2>" + err_file).c_str(), "r");
  if (pipe == nullptr) return outcome;
  std::string out;
  char buf[4096];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  // Called once the pipe is drained, since a reader blocked on a full pipe would never exit. The
  // result is a wait status, not an exit code, hence the macros.
  const int raw = pclose(pipe);
  outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) outcome.lines.push_back(line);
  // Read after pclose has waited for the reader, so the file holds all that it wrote.
  outcome.error = ReadFile(err_file);
  return outcome;
}

// Writes each group of values in a transaction of its own, committed or aborted as its flag says.
Status WriteTransactions(const KafkaBroker& broker, const std::string& topic,
                         const std::vector<std::pair<std::vector<std::string>, bool>>& groups) {
  std::string err;
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  KafkaProperties properties = broker.Plaintext();
  // librdkafka refuses init_transactions on a producer without a transactional id.
  properties["transactional.id"] = topic;
  for (const auto& [key, value] : properties) {
    if (conf->set(key, value, err) != RdKafka::Conf::CONF_OK) return Error{err};
  }
  std::unique_ptr<RdKafka::Producer> producer(RdKafka::Producer::create(conf.get(), err));
  if (!producer) return Error{err};
  // The transaction calls return null on success, else an error object that the caller must
  // delete. This takes ownership of it and turns it into an optional Error.
  const auto failed = [](RdKafka::Error* raw) {
    std::unique_ptr<RdKafka::Error> e(raw);
    return e ? std::optional<Error>(Error{e->str()}) : std::nullopt;
  };
  constexpr int kTimeoutMs = 30000;
  // Needed once per producer, before the first begin_transaction.
  if (auto e = failed(producer->init_transactions(kTimeoutMs))) return *e;
  for (const auto& [values, commit] : groups) {
    if (auto e = failed(producer->begin_transaction())) return *e;
    for (const std::string& v : values) {
      // Only queues the record, in partition 0 so that the write order is kept. RK_MSG_COPY makes
      // librdkafka copy the bytes, so the const_cast leads to no write into v.
      const RdKafka::ErrorCode code =
          producer->produce(topic, 0, RdKafka::Producer::RK_MSG_COPY, const_cast<char*>(v.data()),
                            v.size(), nullptr, 0, 0, nullptr);
      if (code != RdKafka::ERR_NO_ERROR) return Error{RdKafka::err2str(code)};
    }
    // An abort drops what is not sent yet: the records must be on the broker to be aborted there.
    if (const RdKafka::ErrorCode code = producer->flush(kTimeoutMs);
        code != RdKafka::ERR_NO_ERROR) {
      return Error{RdKafka::err2str(code)};
    }
    auto e = failed(commit ? producer->commit_transaction(kTimeoutMs)
                           : producer->abort_transaction(kTimeoutMs));
    if (e) return *e;
  }
  return Status();
}

TEST(TopicReaderTest, PrintsAbortedRecordsOnlyWhenReadingUncommitted) {
  const auto& broker = KafkaBroker::Ensure();
  ASSERT_TRUE(broker.ok()) << broker.error().message;
  // A single partition, because the test compares lines in order and Kafka keeps order only within
  // a partition.
  auto topic = broker->CreateTopic("topic-reader-test", 1);
  ASSERT_TRUE(topic.ok()) << topic.error().message;
  // The aborted group sits between two committed ones, so a read_committed reader has to step over
  // it and go on to reach committed-2.
  const Status written = WriteTransactions(
      *broker, *topic,
      {{{"committed-0", "committed-1"}, true}, {{"aborted-0"}, false}, {{"committed-2"}, true}});
  ASSERT_TRUE(written.ok()) << written.error().message;

  // The empty flag checks the default level. says is the level that the reader names in its
  // closing summary.
  const struct {
    std::string flag;
    std::string says;
    std::vector<std::string> values;
  } cases[] = {
      {"", "read_committed", {"committed-0", "committed-1", "committed-2"}},
      {"--isolation read_committed",
       "read_committed",
       {"committed-0", "committed-1", "committed-2"}},
      {"--isolation read_uncommitted",
       "read_uncommitted",
       {"committed-0", "committed-1", "aborted-0", "committed-2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    // --count stops the read there: a reader that took the aborted record gives it among them.
    const Outcome outcome =
        RunTopicReader("--brokers " + broker->bootstrap + " --topic " + *topic +
                       " --timeout 10 --count " + std::to_string(c.values.size()) + " " + c.flag);
    EXPECT_EQ(outcome.status, 0) << outcome.error;
    // With --count 3, a reader that wrongly printed the aborted record would give committed-0,
    // committed-1, aborted-0 and fail here, although its status would be 0.
    EXPECT_EQ(outcome.lines, c.values);
    // The summary goes to standard error with the level in parentheses, which shows that the flag,
    // or the default, took effect.
    EXPECT_NE(outcome.error.find("(" + c.says + ")"), std::string::npos) << outcome.error;
  }
}

}  // namespace
}  // namespace ids::testsupport
