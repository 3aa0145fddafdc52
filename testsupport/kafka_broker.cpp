/*
 * Starts the shared broker through its script and wraps librdkafka for tests that need topics and
 * raw values. KafkaBroker::Ensure turns the script's output into addresses and certificate paths,
 * from which Plaintext and Tls build the client properties that ProduceValues and ConsumeValues
 * take. Topic calls use a short-lived C client per call: they queue one admin request, poll its
 * result event and check errors at each level, and creation then also waits for partition leaders.
 * Failures come back as Error values with the last known cause in the text.
 */
#include "testsupport/kafka_broker.h"

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafkacpp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <sstream>
#include <thread>

namespace ids::testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// Bounds the admin request, the broker-side wait for a new topic and the wait for leaders, each on
// its own. Creating a topic can therefore take up to 35 s for the answer and then about 30 s more
// for the leaders.
constexpr std::chrono::milliseconds kAdminTimeout{30000};

// The process id separates test binaries running at once, the clock separates runs that reuse an
// id, and the counter separates calls that fall on the same clock tick.
std::string UniqueSuffix() {
  static std::atomic<unsigned> counter{0};
  return std::to_string(getpid()) + "-" + std::to_string(Clock::now().time_since_epoch().count()) +
         "-" + std::to_string(counter++);
}

// Runs `kafka.sh start` and reads the KEY=VALUE lines it prints; its progress goes to our stderr.
Result<KafkaBroker> StartBroker() {
  const std::string command = "'" IDS_KAFKA_SCRIPT "' start";
  // popen captures standard output only. It is read to its end before pclose, because a script
  // blocked on a full pipe would never exit.
  FILE* out = popen(command.c_str(), "r");
  if (out == nullptr) return Error{"cannot run " + command};
  std::string text;
  char buf[512];
  while (std::fgets(buf, sizeof buf, out) != nullptr) text += buf;
  int status = pclose(out);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Error{command + " failed (status " + std::to_string(status) + "): " + text};
  }
  std::map<std::string, std::string> vars;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // Splits at the first '=', so a value may itself contain one; lines without '=' are ignored
    // and a repeated key keeps its last value.
    if (auto eq = line.find('='); eq != std::string::npos) {
      vars[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  for (const char* key : {"IDS_KAFKA_BOOTSTRAP", "IDS_KAFKA_TLS_BOOTSTRAP", "IDS_KAFKA_CERTS"}) {
    // Indexing the map creates an empty entry for an absent key, so a missing line and an empty
    // value are both caught here.
    if (vars[key].empty()) return Error{command + " printed no " + key + ": " + text};
  }
  const std::string& certs = vars["IDS_KAFKA_CERTS"];
  return KafkaBroker{
      .bootstrap = vars["IDS_KAFKA_BOOTSTRAP"],
      .tls_bootstrap = vars["IDS_KAFKA_TLS_BOOTSTRAP"],
      .ca = certs + "/ca.pem",
      .client_cert = certs + "/client.pem",
      .client_key = certs + "/client.key",
  };
}

// Keeps the last error that the client reported, for failure messages. librdkafka calls it only
// from inside poll, flush and consume, on the thread that calls them.
class LastError : public RdKafka::EventCb {
 public:
  void event_cb(RdKafka::Event& event) override {
    // Other events, such as logs and statistics, are dropped; a later error replaces an earlier
    // one.
    if (event.type() == RdKafka::Event::EVENT_ERROR) {
      text_ = RdKafka::err2str(event.err()) + ": " + event.str();
    }
  }
  void Set(std::string text) { text_ = std::move(text); }
  std::string Get() const { return text_.empty() ? "none" : text_; }

 private:
  std::string text_;
};

// The configuration keeps a pointer to `last_error`, which must therefore outlive any client made
// from it; callers declare it before the client. Properties they set on the result afterwards
// override those given here.
Result<std::unique_ptr<RdKafka::Conf>> MakeConf(const KafkaProperties& properties,
                                                LastError& last_error) {
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  std::string err;
  for (const auto& [name, value] : properties) {
    if (conf->set(name, value, err) != RdKafka::Conf::CONF_OK) {
      return Error{"kafka property " + name + ": " + err};
    }
  }
  if (conf->set("event_cb", &last_error, err) != RdKafka::Conf::CONF_OK) return Error{err};
  return conf;
}

// The destroy function is a template argument, so the deleter holds no state and each C handle
// type gets its own unique_ptr type.
template <class T, void (*Destroy)(T*)>
struct CDeleter {
  void operator()(T* p) const { Destroy(p); }
};
template <class T, void (*Destroy)(T*)>
using CPtr = std::unique_ptr<T, CDeleter<T, Destroy>>;

// The controller confirms a new topic before the broker serves its metadata: a client that asks
// right away can see the topic without partitions. Waits until every partition has a leader.
Status AwaitLeaders(rd_kafka_t* client, const std::string& name, int partitions) {
  CPtr<rd_kafka_topic_t, rd_kafka_topic_destroy> topic(
      rd_kafka_topic_new(client, name.c_str(), nullptr));
  const auto deadline = Clock::now() + kAdminTimeout;
  std::string last = "no answer";
  while (Clock::now() < deadline) {
    const rd_kafka_metadata_t* metadata = nullptr;
    // The 0 restricts the query to this one topic. A request begun just before the deadline may
    // still run for its own 5 seconds.
    rd_kafka_resp_err_t err = rd_kafka_metadata(client, 0, topic.get(), &metadata, 5000);
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      last = rd_kafka_err2str(err);
    } else if (metadata->topic_cnt != 1) {
      last = "no topic";
      rd_kafka_metadata_destroy(metadata);
    } else {
      const rd_kafka_metadata_topic_t& t = metadata->topics[0];
      // A partition without a leader reports -1. With 3 partitions wanted, an answer showing 2, or
      // 3 with one leader at -1, leads to another round after 100 ms.
      bool ready = t.err == RD_KAFKA_RESP_ERR_NO_ERROR && t.partition_cnt == partitions;
      for (int i = 0; ready && i < t.partition_cnt; ++i) ready = t.partitions[i].leader >= 0;
      // Copied into a string now, since `t` points into the metadata that is destroyed next.
      last = std::string(rd_kafka_err2str(t.err)) + ", " + std::to_string(t.partition_cnt) +
             " partitions";
      rd_kafka_metadata_destroy(metadata);
      if (ready) return Status::Ok();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return Error{"topic " + name + " has no leaders after " + std::to_string(kAdminTimeout.count()) +
               " ms: " + last};
}

// A client for admin requests to `bootstrap`. The C++ API of librdkafka 2.0 has no admin calls:
// this is the C API.
Result<CPtr<rd_kafka_t, rd_kafka_destroy>> AdminClient(const std::string& bootstrap) {
  char errstr[512];
  CPtr<rd_kafka_conf_t, rd_kafka_conf_destroy> conf(rd_kafka_conf_new());
  if (rd_kafka_conf_set(conf.get(), "bootstrap.servers", bootstrap.c_str(), errstr,
                        sizeof errstr) != RD_KAFKA_CONF_OK) {
    return Error{errstr};
  }
  // rd_kafka_new takes over the configuration only when it succeeds. After a failure `conf` still
  // owns it and frees it, so the release has to come after the check.
  CPtr<rd_kafka_t, rd_kafka_destroy> client(
      rd_kafka_new(RD_KAFKA_PRODUCER, conf.get(), errstr, sizeof errstr));
  if (!client) return Error{errstr};
  static_cast<void>(conf.release());  // owned by the client now
  return client;
}

using AdminOptionsPtr = CPtr<rd_kafka_AdminOptions_t, rd_kafka_AdminOptions_destroy>;

// `op` must match the request the options are later passed to. The timeout set here covers the
// whole request, including the wait for a broker connection.
Result<AdminOptionsPtr> AdminOptions(rd_kafka_t* client, rd_kafka_admin_op_t op) {
  char errstr[512];
  AdminOptionsPtr options(rd_kafka_AdminOptions_new(client, op));
  if (rd_kafka_AdminOptions_set_request_timeout(options.get(),
                                                static_cast<int>(kAdminTimeout.count()), errstr,
                                                sizeof errstr) != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return Error{errstr};
  }
  return options;
}

}  // namespace

void DeliveryErrors::dr_cb(RdKafka::Message& message) {
  if (message.err() == RdKafka::ERR_NO_ERROR) return;
  // The post-increment yields 0 for the first failure only, so later ones are counted without
  // replacing its text.
  if (failed_++ == 0) first_ = message.errstr();
}

// The static is initialised once even when threads race, and a failure is kept as well: the script
// is not tried again in this process.
const Result<KafkaBroker>& KafkaBroker::Ensure() {
  static const Result<KafkaBroker> broker = StartBroker();
  return broker;
}

KafkaProperties KafkaBroker::Plaintext() const { return {{"bootstrap.servers", bootstrap}}; }

KafkaProperties KafkaBroker::Tls() const {
  return {
      {"bootstrap.servers", tls_bootstrap},
      {"security.protocol", "ssl"},
      {"ssl.ca.location", ca},
      {"ssl.certificate.location", client_cert},
      {"ssl.key.location", client_key},
  };
}

Result<std::string> KafkaBroker::CreateTopic(
    std::string_view prefix, int partitions,
    const std::map<std::string, std::string>& settings) const {
  // For example, prefix "events" gives "events-<pid>-<ticks>-0" on the first use of the counter.
  std::string name = std::string(prefix) + "-" + UniqueSuffix();
  if (Status created = CreateTopicNamed(name, partitions, settings); !created.ok()) {
    return created.error();
  }
  return name;
}

Status KafkaBroker::CreateTopicNamed(const std::string& name, int partitions,
                                     const std::map<std::string, std::string>& settings) const {
  char errstr[512];
  auto client = AdminClient(bootstrap);
  if (!client) return client.error();
  // The 1 is the replication factor. Handles are declared after the client throughout, so they are
  // destroyed before it.
  CPtr<rd_kafka_NewTopic_t, rd_kafka_NewTopic_destroy> topic(
      rd_kafka_NewTopic_new(name.c_str(), partitions, 1, errstr, sizeof errstr));
  if (!topic) return Error{errstr};
  for (const auto& [key, value] : settings) {
    if (rd_kafka_NewTopic_set_config(topic.get(), key.c_str(), value.c_str()) !=
        RD_KAFKA_RESP_ERR_NO_ERROR) {
      return Error{"topic setting " + key};
    }
  }
  auto options = AdminOptions(client->get(), RD_KAFKA_ADMIN_OP_CREATETOPICS);
  if (!options) return options.error();
  const int timeout_ms = static_cast<int>(kAdminTimeout.count());
  // The operation timeout makes the broker answer only once the topic exists.
  if (rd_kafka_AdminOptions_set_operation_timeout(options->get(), timeout_ms, errstr,
                                                  sizeof errstr) != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return Error{errstr};
  }
  CPtr<rd_kafka_queue_t, rd_kafka_queue_destroy> queue(rd_kafka_queue_new(client->get()));
  rd_kafka_NewTopic_t* topics[] = {topic.get()};
  rd_kafka_CreateTopics(client->get(), topics, 1, options->get(), queue.get());

  // CreateTopics only queues the request; its outcome arrives as an event. Polling for 35 s
  // against a request timeout of 30 s lets librdkafka report its own timeout before this wait
  // gives up.
  CPtr<rd_kafka_event_t, rd_kafka_event_destroy> event(
      rd_kafka_queue_poll(queue.get(), timeout_ms + 5000));
  if (!event) return Error{"creating topic " + name + ": no answer"};
  // An error here concerns the request as a whole. The broker's verdict on the topic itself sits
  // in the per-topic result below, so both have to be checked.
  if (rd_kafka_event_error(event.get()) != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return Error{"creating topic " + name + ": " + rd_kafka_event_error_string(event.get())};
  }
  size_t count = 0;
  // The results belong to `event` and stay valid only while it lives.
  const rd_kafka_topic_result_t** results =
      rd_kafka_CreateTopics_result_topics(rd_kafka_event_CreateTopics_result(event.get()), &count);
  if (count != 1) {
    return Error{"creating topic " + name + ": " + std::to_string(count) + " results"};
  }
  if (rd_kafka_topic_result_error(results[0]) != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return Error{"creating topic " + name + ": " + rd_kafka_topic_result_error_string(results[0])};
  }
  return AwaitLeaders(client->get(), name, partitions);
}

Status KafkaBroker::AlterTopicConfig(const std::string& topic,
                                     const std::map<std::string, std::string>& settings) const {
  // Follows the same path as CreateTopicNamed: queue the request, poll for its event, then check
  // the event and the single result. It returns on the broker's confirmation, with no further
  // wait.
  auto client = AdminClient(bootstrap);
  if (!client) return client.error();
  CPtr<rd_kafka_ConfigResource_t, rd_kafka_ConfigResource_destroy> resource(
      rd_kafka_ConfigResource_new(RD_KAFKA_RESOURCE_TOPIC, topic.c_str()));
  for (const auto& [key, value] : settings) {
    if (rd_kafka_ConfigResource_set_config(resource.get(), key.c_str(), value.c_str()) !=
        RD_KAFKA_RESP_ERR_NO_ERROR) {
      return Error{"topic setting " + key};
    }
  }
  auto options = AdminOptions(client->get(), RD_KAFKA_ADMIN_OP_ALTERCONFIGS);
  if (!options) return options.error();
  CPtr<rd_kafka_queue_t, rd_kafka_queue_destroy> queue(rd_kafka_queue_new(client->get()));
  rd_kafka_ConfigResource_t* resources[] = {resource.get()};
  rd_kafka_AlterConfigs(client->get(), resources, 1, options->get(), queue.get());

  CPtr<rd_kafka_event_t, rd_kafka_event_destroy> event(
      rd_kafka_queue_poll(queue.get(), static_cast<int>(kAdminTimeout.count()) + 5000));
  if (!event) return Error{"altering topic " + topic + ": no answer"};
  if (rd_kafka_event_error(event.get()) != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return Error{"altering topic " + topic + ": " + rd_kafka_event_error_string(event.get())};
  }
  size_t count = 0;
  const rd_kafka_ConfigResource_t** results = rd_kafka_AlterConfigs_result_resources(
      rd_kafka_event_AlterConfigs_result(event.get()), &count);
  if (count != 1) {
    return Error{"altering topic " + topic + ": " + std::to_string(count) + " results"};
  }
  if (rd_kafka_ConfigResource_error(results[0]) != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return Error{"altering topic " + topic + ": " +
                 rd_kafka_ConfigResource_error_string(results[0])};
  }
  return Status::Ok();
}

Status ProduceValues(const KafkaProperties& properties, const std::string& topic,
                     const std::vector<std::string>& values, std::chrono::milliseconds timeout) {
  // Both callback objects are declared before the producer, so they are still alive when it is
  // destroyed.
  LastError last_error;
  DeliveryErrors delivery;
  auto conf = MakeConf(properties, last_error);
  if (!conf) return conf.error();
  std::string err;
  // Undelivered values fail once `timeout` has passed instead of being retried for minutes;
  // idempotence keeps them in order when a first attempt is retried.
  if ((*conf)->set("message.timeout.ms", std::to_string(timeout.count()), err) !=
          RdKafka::Conf::CONF_OK ||
      (*conf)->set("dr_cb", &delivery, err) != RdKafka::Conf::CONF_OK ||
      (*conf)->set("enable.idempotence", "true", err) != RdKafka::Conf::CONF_OK) {
    return Error{err};
  }
  std::unique_ptr<RdKafka::Producer> producer(RdKafka::Producer::create(conf->get(), err));
  if (!producer) return Error{err};

  const auto deadline = Clock::now() + timeout;
  for (const std::string& value : values) {
    RdKafka::ErrorCode code;
    // A full local queue is the one error worth retrying: poll serves delivery reports, which
    // frees room. Past the deadline the loop ends with the code still at queue full, and the check
    // below reports it. The payload is copied, so the const_cast leads to no write into `value`.
    while ((code = producer->produce(
                topic, RdKafka::Topic::PARTITION_UA, RdKafka::Producer::RK_MSG_COPY,
                const_cast<char*>(value.data()), value.size(), nullptr, 0, 0, nullptr)) ==
               RdKafka::ERR__QUEUE_FULL &&
           Clock::now() < deadline) {
      producer->poll(100);
    }
    if (code != RdKafka::ERR_NO_ERROR) return Error{"produce: " + RdKafka::err2str(code)};
  }
  // The message timeout bounds delivery; the margin lets its failure reports arrive.
  if (producer->flush(static_cast<int>(timeout.count()) + 5000) != RdKafka::ERR_NO_ERROR) {
    // Whatever is still queued or in flight is given up, and the poll then runs dr_cb for it, so
    // that these values count as failed.
    static_cast<void>(
        producer->purge(RdKafka::Producer::PURGE_QUEUE | RdKafka::Producer::PURGE_INFLIGHT));
    producer->poll(0);
  }
  // The queue length catches messages that have had no delivery report and so are missing from the
  // failure count.
  if (delivery.failed() > 0 || producer->outq_len() > 0) {
    return Error{std::to_string(delivery.failed()) + " of " + std::to_string(values.size()) +
                 " values not delivered to " + topic + ": " + delivery.first() +
                 "; last client error: " + last_error.Get()};
  }
  return Status::Ok();
}

Result<std::vector<std::string>> ConsumeValues(const KafkaProperties& properties,
                                               const std::string& topic, std::size_t count,
                                               std::chrono::milliseconds timeout) {
  LastError last_error;
  auto conf = MakeConf(properties, last_error);
  if (!conf) return conf.error();
  std::string err;
  // Applied after the caller's properties, so these win. The offset reset takes effect only for a
  // group without committed offsets, which is why each call uses a new group name and commits
  // nothing.
  const KafkaProperties group = {
      {"group.id", "ids-test-" + UniqueSuffix()},
      {"auto.offset.reset", "earliest"},
      {"enable.auto.commit", "false"},
  };
  for (const auto& [name, value] : group) {
    if ((*conf)->set(name, value, err) != RdKafka::Conf::CONF_OK) return Error{err};
  }
  std::unique_ptr<RdKafka::KafkaConsumer> consumer(
      RdKafka::KafkaConsumer::create(conf->get(), err));
  if (!consumer) return Error{err};
  if (auto code = consumer->subscribe({topic}); code != RdKafka::ERR_NO_ERROR) {
    return Error{"subscribe: " + RdKafka::err2str(code)};
  }

  std::vector<std::string> values;
  const auto deadline = Clock::now() + timeout;
  // A `count` of 0 returns an empty list without reading. The short poll of 100 ms limits how far
  // the loop can overrun the deadline.
  while (values.size() < count && Clock::now() < deadline) {
    std::unique_ptr<RdKafka::Message> message(consumer->consume(100));
    switch (message->err()) {
      case RdKafka::ERR_NO_ERROR:
        values.emplace_back(static_cast<const char*>(message->payload()), message->len());
        break;
      // No message within the poll, or the end of a partition, just means trying again.
      case RdKafka::ERR__TIMED_OUT:
      case RdKafka::ERR__PARTITION_EOF:
        break;
      default:
        // Other errors do not end the loop, as the client may recover before the deadline; the
        // text is kept in case it does not.
        last_error.Set(message->errstr());
        break;
    }
  }
  // Leaves the group before the result is judged, on success and on shortfall alike.
  consumer->close();
  if (values.size() < count) {
    return Error{"read " + std::to_string(values.size()) + " of " + std::to_string(count) +
                 " values of " + topic + " in " + std::to_string(timeout.count()) +
                 " ms; last client error: " + last_error.Get()};
  }
  return values;
}

}  // namespace ids::testsupport
