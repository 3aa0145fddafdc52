// Checks the deployment files against the service and against each other: every configured key
// and every environment variable names a setting the service reads, and mounts, ports, probe
// paths and the grace period agree with that configuration.

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/worker_parts.h"
#include "internal/admin/admin_server.h"
#include "internal/config/config.h"
#include "internal/config/settings.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"

namespace ids::deploy {
namespace {

// Relative to the repository root, the tests' working directory.
constexpr char kManifestDir[] = "deploy/k8s";
constexpr char kDockerfile[] = "deploy/Dockerfile";
constexpr char kContainerName[] = "ids-server";
constexpr char kConfigDirEnv[] = "IDS_SERVER_CONFIG_DIR";
constexpr char kConfigNameEnv[] = "IDS_SERVER_CONFIG_NAME";

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<long> ParseLong(std::string_view s) {
  long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Child lookups that give a null node for anything missing, where yaml-cpp's own operator[]
// would throw on the next step.
YAML::Node Child(const YAML::Node& node, std::string_view key) {
  if (!node.IsMap()) return YAML::Node();
  for (const auto& entry : node) {
    if (entry.first.IsScalar() && entry.first.Scalar() == key) return entry.second;
  }
  return YAML::Node();
}

YAML::Node At(const YAML::Node& node, std::initializer_list<std::string_view> path) {
  YAML::Node current = node;
  // reset() rebinds; assignment would write into the document.
  for (std::string_view key : path) current.reset(Child(current, key));
  return current;
}

YAML::Node First(const YAML::Node& node) {
  return node.IsSequence() && node.size() > 0 ? node[0] : YAML::Node();
}

std::string Text(const YAML::Node& node) { return node.IsScalar() ? node.Scalar() : ""; }

std::optional<long> Number(const YAML::Node& node) {
  return node.IsScalar() ? ParseLong(node.Scalar()) : std::nullopt;
}

// Dotted, lower-cased keys of every leaf, as the settings store spells them.
void Flatten(const YAML::Node& node, const std::string& prefix,
             std::map<std::string, std::string>& out) {
  if (node.IsMap()) {
    for (const auto& entry : node) {
      const std::string key = Lower(entry.first.Scalar());
      Flatten(entry.second, prefix.empty() ? key : prefix + "." + key, out);
    }
    return;
  }
  out[prefix] = Text(node);
}

// A port given by number or by the name of one of the container's ports.
std::optional<long> ResolvePort(const YAML::Node& port, const YAML::Node& container) {
  if (std::optional<long> n = Number(port)) return n;
  for (const auto& p : Child(container, "ports")) {
    if (Text(Child(p, "name")) == Text(port)) return Number(Child(p, "containerPort"));
  }
  return std::nullopt;
}

std::string Parent(std::string_view path) {
  return std::filesystem::path(path).parent_path().lexically_normal().string();
}

// ENV, EXPOSE and USER of the Dockerfile's last stage.
struct DockerfileFacts {
  std::map<std::string, std::string> env;
  std::string expose;
  std::string user;
};

DockerfileFacts ReadDockerfile() {
  std::ifstream in(kDockerfile);
  DockerfileFacts facts;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string instruction;
    std::string arg;
    words >> instruction >> arg;
    if (instruction == "FROM") facts = {};
    if (instruction == "EXPOSE") facts.expose = arg;
    if (instruction == "USER") facts.user = arg.substr(0, arg.find(':'));
    if (instruction == "ENV" && arg.find('=') != std::string::npos) {
      facts.env[arg.substr(0, arg.find('='))] = arg.substr(arg.find('=') + 1);
    }
  }
  return facts;
}

// The settings of the exactly-once mode, as the workloads set them.
constexpr char kExactlyOnceKey[] = "kafka.producer.exactlyOnce";
constexpr char kTransactionalIdPrefixKey[] = "kafka.producer.transactionalIdPrefix";
constexpr char kGroupInstanceIdKey[] = "kafka.consumer.groupInstanceId";

// What the service makes of a workload's configuration in one of its pods.
struct AsLoaded {
  std::set<std::string> keysRead;
  config::IdsConfig effective;
  bool exactlyOnce = false;
  // Worker 0's identities; empty where the setting leaves them out.
  std::string transactionalId;
  std::string groupInstanceId;
};

// A Deployment or StatefulSet that runs the service.
struct Workload {
  YAML::Node doc, podSpec, container;
  std::vector<std::string> envNames;
  std::map<std::string, std::string> env;     // variables with a literal value
  std::string configFile;                     // IDS_SERVER_CONFIG_NAME + ".yaml"
  std::map<std::string, std::string> config;  // flattened keys of that file
  // Two pods of it: names and what the service makes of the configuration in each.
  std::string podNames[2];
  AsLoaded pods[2];
};

struct Manifests {
  std::string error;  // set when the rest could not be loaded
  YAML::Node configMap, secret, budget, policy;
  std::vector<YAML::Node> services;
  std::map<std::string, Workload> workloads;  // by kind
};

constexpr const char* kWorkloadKinds[] = {"Deployment", "StatefulSet"};

void LoadDocuments(Manifests& m) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(kManifestDir)) {
    const std::string ext = entry.path().extension().string();
    if (ext == ".yaml" || ext == ".yml") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::map<std::string, YAML::Node*> wanted = {
      {"ConfigMap", &m.configMap},
      {"Secret", &m.secret},
      {"PodDisruptionBudget", &m.budget},
      {"NetworkPolicy", &m.policy},
      {"Deployment", &m.workloads["Deployment"].doc},
      {"StatefulSet", &m.workloads["StatefulSet"].doc},
  };
  std::map<std::string, int> seen;
  for (const auto& file : files) {
    for (const YAML::Node& doc : YAML::LoadAllFromFile(file.string())) {
      const std::string kind = Text(Child(doc, "kind"));
      if (auto it = wanted.find(kind); it != wanted.end()) it->second->reset(doc);
      if (kind == "Service") m.services.push_back(doc);
      ++seen[kind];
    }
  }
  for (const auto& [kind, node] : wanted) {
    if (seen[kind] != 1) {
      m.error += "expected one " + kind + " under " + kManifestDir + ", found " +
                 std::to_string(seen[kind]) + "; ";
    }
  }
}

void FindContainer(const std::string& kind, Workload& w, std::string& error) {
  w.podSpec.reset(At(w.doc, {"spec", "template", "spec"}));
  for (const auto& c : Child(w.podSpec, "containers")) {
    if (Text(Child(c, "name")) == kContainerName) w.container.reset(c);
  }
  if (!w.container.IsMap()) {
    error += "the " + kind + " has no container named " + kContainerName + "; ";
    return;
  }
  for (const auto& e : Child(w.container, "env")) {
    const std::string name = Text(Child(e, "name"));
    w.envNames.push_back(name);
    if (Child(e, "value").IsScalar()) w.env[name] = Text(Child(e, "value"));
  }
}

// The container's environment in pod `pod`, with what the downward API would give.
std::optional<std::map<std::string, std::string>> PodEnv(const Workload& w, const std::string& pod,
                                                         std::string& error) {
  std::map<std::string, std::string> env = w.env;
  for (const auto& e : Child(w.container, "env")) {
    if (Child(e, "value").IsScalar()) continue;
    const std::string name = Text(Child(e, "name"));
    const std::string field = Text(At(e, {"valueFrom", "fieldRef", "fieldPath"}));
    if (field == "metadata.name") {
      env[name] = pod;
    } else if (field == "metadata.namespace") {
      env[name] = "ids";
    } else {
      error += "environment variable " + name + " takes its value from a source this test " +
               "cannot stand in for; ";
      return std::nullopt;
    }
  }
  return env;
}

// What gethostname() answers in the pod: its name, unless the template gives all pods one.
std::string Hostname(const YAML::Node& podSpec, const std::string& pod) {
  if (Text(Child(podSpec, "hostNetwork")) == "true") return "the-node";
  if (Child(podSpec, "hostname").IsScalar()) return Text(Child(podSpec, "hostname"));
  return pod;
}

// Runs the service's configuration loading (file, defaults, environment) on the ConfigMap's file
// with the pod's environment, in a store of its own, and records what it read.
std::optional<AsLoaded> LoadAsTheService(const Workload& w, const std::string& text,
                                         const std::string& pod, std::string& error) {
  const std::optional<std::map<std::string, std::string>> env = PodEnv(w, pod, error);
  if (!env) return std::nullopt;
  testsupport::TempDir dir;
  dir.Write(w.configFile, text);
  std::vector<std::unique_ptr<testsupport::ScopedEnv>> scoped;
  for (const auto& [var, value] : *env) {
    if (var != kConfigDirEnv && var != kConfigNameEnv) {
      scoped.push_back(std::make_unique<testsupport::ScopedEnv>(var, value));
    }
  }
  config::Settings store;
  store.SetConfigLocation(dir.Path().string(), std::filesystem::path(w.configFile).stem().string());
  if (const Status read = store.ReadInConfig(); !read.ok()) {
    error += read.error().message + "; ";
    return std::nullopt;
  }
  config::SetDefaults(store);
  store.AutomaticEnv();
  Result<config::IdsConfig> effective = config::ConfigFrom(store);
  if (!effective.ok()) {
    error += effective.error().message + "; ";
    return std::nullopt;
  }
  AsLoaded loaded;
  // Taken before the reads below, which are this test's and not the service's.
  loaded.keysRead = store.KeysRead();
  loaded.effective = std::move(effective).value();
  const Result<bool> exactly_once = store.GetStrictBool(kExactlyOnceKey);
  if (!exactly_once.ok()) {
    error += exactly_once.error().message + "; ";
    return std::nullopt;
  }
  loaded.exactlyOnce = *exactly_once;
  // A worker's transactional id is <prefix>-<i>, the prefix by default <groupId>-<hostname>; its
  // group instance id <groupInstanceId>-<i> when that is set.
  std::string prefix = store.GetString(kTransactionalIdPrefixKey);
  if (prefix.empty()) {
    prefix = loaded.effective.KafkaConsumerGroupId + "-" + Hostname(w.podSpec, pod);
  }
  if (loaded.exactlyOnce) loaded.transactionalId = prefix + "-0";
  const std::string instance = store.GetString(kGroupInstanceIdKey);
  if (!instance.empty()) loaded.groupInstanceId = instance + "-0";
  return loaded;
}

void LoadWorkload(const Manifests& m, const std::string& kind, Workload& w, std::string& error) {
  FindContainer(kind, w, error);
  if (!error.empty()) return;
  const std::string name = w.env.contains(kConfigNameEnv) ? w.env[kConfigNameEnv] : "ids_config";
  w.configFile = name + ".yaml";
  const YAML::Node text = At(m.configMap, {"data", w.configFile});
  if (!text.IsScalar()) {
    error += "the ConfigMap has no data key " + w.configFile + "; ";
    return;
  }
  Flatten(YAML::Load(text.Scalar()), "", w.config);
  // The names of a StatefulSet's pods; a Deployment's have a random suffix instead.
  const std::string base = Text(At(w.doc, {"metadata", "name"}));
  for (int i = 0; i < 2; ++i) {
    w.podNames[i] = base + "-" + std::to_string(i);
    std::optional<AsLoaded> loaded = LoadAsTheService(w, text.Scalar(), w.podNames[i], error);
    if (!loaded) return;
    w.pods[i] = std::move(*loaded);
  }
}

Manifests LoadManifests() {
  Manifests m;
  try {
    LoadDocuments(m);
    for (auto& [kind, w] : m.workloads) {
      std::string error;
      if (m.error.empty()) LoadWorkload(m, kind, w, error);
      if (!error.empty()) m.error += kind + ": " + error;
    }
  } catch (const std::exception& e) {
    m.error += std::string("reading the manifests: ") + e.what();
  }
  return m;
}

const Manifests& Loaded() {
  static const Manifests m = LoadManifests();
  return m;
}

bool Scraped(const YAML::Node& service) {
  return Text(At(service, {"metadata", "annotations", "prometheus.io/scrape"})) == "true";
}

// The Service Prometheus scrapes the pods through.
YAML::Node AdminService(const Manifests& m) {
  for (const YAML::Node& s : m.services) {
    if (Scraped(s)) return s;
  }
  return YAML::Node();
}

class ManifestTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(m.error, "") << "cannot check the manifests"; }
  const Manifests& m = Loaded();
};

// The checks every workload that runs the service must pass, for each of them.
class WorkloadTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    ASSERT_EQ(m.error, "") << "cannot check the manifests";
    w = &m.workloads.at(GetParam());
    effective = &w->pods[0].effective;
  }
  const Manifests& m = Loaded();
  const Workload* w = nullptr;
  const config::IdsConfig* effective = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Workloads, WorkloadTest, ::testing::ValuesIn(kWorkloadKinds));

TEST_P(WorkloadTest, EveryConfiguredKeyIsReadByTheService) {
  ASSERT_FALSE(w->config.empty()) << w->configFile << " sets nothing";
  for (const auto& [key, value] : w->config) {
    EXPECT_TRUE(w->pods[0].keysRead.contains(key))
        << "ConfigMap " << w->configFile << " sets \"" << key
        << "\", which ids-server never reads (misspelt, misplaced or removed?)";
  }
}

TEST_P(WorkloadTest, EveryEnvironmentVariableNamesASettingTheServiceReads) {
  for (const char* required : {kConfigDirEnv, kConfigNameEnv}) {
    EXPECT_TRUE(w->env.contains(required)) << "the " << GetParam() << " does not set " << required;
  }
  for (const std::string& name : w->envNames) {
    if (name == kConfigDirEnv || name == kConfigNameEnv) continue;
    EXPECT_TRUE(w->pods[0].keysRead.contains(Lower(name)))
        << "the " << GetParam() << " sets environment variable \"" << name
        << "\", which overrides no setting ids-server reads";
  }
}

TEST_P(WorkloadTest, ConfigMapIsMountedWholeAsTheConfigDirectory) {
  const std::string dir = w->env.contains(kConfigDirEnv) ? w->env.at(kConfigDirEnv) : "";
  YAML::Node mount;
  for (const auto& vm : Child(w->container, "volumeMounts")) {
    if (Text(Child(vm, "mountPath")) == dir) mount.reset(vm);
  }
  ASSERT_TRUE(mount.IsMap()) << "nothing is mounted at " << kConfigDirEnv << " = " << dir;
  // A subPath mount is a copy that never changes, and the watcher would never see an edit.
  EXPECT_FALSE(Child(mount, "subPath").IsScalar())
      << "the configuration directory is mounted with subPath";
  YAML::Node volume;
  for (const auto& v : Child(w->podSpec, "volumes")) {
    if (Text(Child(v, "name")) == Text(Child(mount, "name"))) volume.reset(v);
  }
  EXPECT_EQ(Text(At(volume, {"configMap", "name"})), Text(At(m.configMap, {"metadata", "name"})))
      << "the volume at " << dir << " is not the ConfigMap";
  EXPECT_FALSE(At(volume, {"configMap", "items"}).IsSequence())
      << "the ConfigMap volume lists items; mount it whole so " << w->configFile << " is there";
}

TEST_P(WorkloadTest, FilesTheConfigurationNamesAreMounted) {
  struct File {
    const char* setting;
    std::string path;
    bool fromSecret;  // key material and trust anchors belong in the Secret
  };
  const File files[] = {
      {"kafka.sslKeyFile", effective->SslKeyFile, true},
      {"kafka.sslCertificateFile", effective->SslCertificateFile, true},
      {"kafka.sslTruststoreFile", effective->SslTruststoreFile, true},
      {"druid.caPath", effective->DruidCaPath, true},
      {"FILTER_HOSTS_FILE", effective->FilterHostsFile, false},
  };
  for (const File& f : files) {
    SCOPED_TRACE(std::string(f.setting) + " = " + f.path);
    if (f.path.empty()) {
      EXPECT_FALSE(effective->KafkaSslEnabled && f.fromSecret)
          << f.setting << " is empty while kafka.sslEnabled is true";
      continue;
    }
    YAML::Node mount;
    for (const auto& vm : Child(w->container, "volumeMounts")) {
      if (Text(Child(vm, "mountPath")) == Parent(f.path)) mount.reset(vm);
    }
    if (!mount.IsMap()) {
      ADD_FAILURE() << f.setting << " names " << f.path << ", but nothing is mounted at "
                    << Parent(f.path);
      continue;
    }
    YAML::Node volume;
    for (const auto& v : Child(w->podSpec, "volumes")) {
      if (Text(Child(v, "name")) == Text(Child(mount, "name"))) volume.reset(v);
    }
    const std::string file = std::filesystem::path(f.path).filename().string();
    const bool secret = Child(volume, "secret").IsMap();
    const YAML::Node& source = secret ? m.secret : m.configMap;
    const std::string source_name = secret ? Text(At(volume, {"secret", "secretName"}))
                                           : Text(At(volume, {"configMap", "name"}));
    EXPECT_TRUE(!f.fromSecret || secret)
        << f.setting << " names " << f.path << ", which is not in the Secret's mount";
    EXPECT_EQ(source_name, Text(At(source, {"metadata", "name"})))
        << "the volume at " << Parent(f.path) << " is not the " << (secret ? "Secret" : "ConfigMap")
        << " under " << kManifestDir;
    const bool held = At(source, {"data", file}).IsScalar() ||
                      At(source, {"stringData", file}).IsScalar() ||
                      At(source, {"binaryData", file}).IsScalar();
    EXPECT_TRUE(held) << f.setting << " names " << f.path << ", but the "
                      << (secret ? "Secret" : "ConfigMap") << " holds no key " << file;
  }
}

TEST_P(WorkloadTest, AdminEndpointIsProbedAndScrapedWhereTheServiceListens) {
  const long port = effective->AdminPort;
  ASSERT_GT(port, 0) << "server.adminPort is not set: the service opens no admin endpoint";
  const YAML::Node service = AdminService(m);
  ASSERT_TRUE(service.IsMap()) << "no Service has the pods scraped";
  const YAML::Node liveness = Child(w->container, "livenessProbe");
  const YAML::Node readiness = Child(w->container, "readinessProbe");
  const YAML::Node annotations = At(service, {"metadata", "annotations"});
  std::optional<long> container_port;
  for (const auto& p : Child(w->container, "ports")) {
    if (Number(Child(p, "containerPort")) == port) container_port = port;
  }
  const struct {
    const char* what;
    std::optional<long> got;
  } ports[] = {
      {"a containerPort of the container", container_port},
      {"the liveness probe's port", ResolvePort(At(liveness, {"httpGet", "port"}), w->container)},
      {"the readiness probe's port", ResolvePort(At(readiness, {"httpGet", "port"}), w->container)},
      {"the Service's targetPort",
       ResolvePort(Child(First(At(service, {"spec", "ports"})), "targetPort"), w->container)},
      {"the Service's prometheus.io/port", Number(Child(annotations, "prometheus.io/port"))},
      {"the Dockerfile's EXPOSE", ParseLong(ReadDockerfile().expose)},
  };
  for (const auto& p : ports) {
    EXPECT_EQ(p.got, std::optional<long>(port)) << p.what << " is not server.adminPort " << port;
  }
  const struct {
    const char* what;
    std::string got;
    std::string_view want;
  } texts[] = {
      {"the liveness probe's path", Text(At(liveness, {"httpGet", "path"})), admin::kLivenessPath},
      {"the readiness probe's path", Text(At(readiness, {"httpGet", "path"})),
       admin::kReadinessPath},
      {"the Service's prometheus.io/path", Text(Child(annotations, "prometheus.io/path")),
       admin::kMetricsPath},
  };
  for (const auto& t : texts) EXPECT_EQ(t.got, t.want) << t.what;
}

TEST_P(WorkloadTest, NetworkPolicyLetsInOnlyTheAdminPort) {
  const long port = effective->AdminPort;
  ASSERT_GT(port, 0) << "server.adminPort is not set: the service opens no admin endpoint";
  const YAML::Node types = At(m.policy, {"spec", "policyTypes"});
  EXPECT_TRUE(std::any_of(types.begin(), types.end(), [](const YAML::Node& t) {
    return Text(t) == "Ingress";
  })) << "the NetworkPolicy does not restrict ingress";
  const YAML::Node rules = At(m.policy, {"spec", "ingress"});
  ASSERT_TRUE(rules.IsSequence() && rules.size() > 0) << "the NetworkPolicy lets nothing in";
  for (const auto& rule : rules) {
    // A rule without ports, or without sources, opens every port, or to everyone.
    const YAML::Node ports = Child(rule, "ports");
    EXPECT_TRUE(ports.IsSequence() && ports.size() > 0) << "an ingress rule opens every port";
    EXPECT_TRUE(Child(rule, "from").IsSequence() && Child(rule, "from").size() > 0)
        << "an ingress rule lets in every source";
    for (const auto& p : ports) {
      EXPECT_EQ(ResolvePort(Child(p, "port"), w->container), std::optional<long>(port))
          << "the NetworkPolicy opens port " << Text(Child(p, "port")) << ", not server.adminPort "
          << port;
      EXPECT_TRUE(Child(p, "endPort").IsNull()) << "the NetworkPolicy opens a range of ports";
    }
  }
}

TEST_P(WorkloadTest, GracePeriodCoversTheStopBudget) {
  // Kubernetes' default when unset.
  const long grace = Number(Child(w->podSpec, "terminationGracePeriodSeconds")).value_or(30);
  const auto budget = std::chrono::ceil<std::chrono::seconds>(cmd::StopBudget(*effective));
  // The process also ends its threads and writes its last lines after the budget.
  constexpr long kExitMargin = 5;
  EXPECT_GE(grace, budget.count() + kExitMargin)
      << "terminationGracePeriodSeconds " << grace << " does not cover the stop budget of "
      << budget.count() << " s (kafka.producer.deliveryTimeout "
      << effective->KafkaProducerDeliveryTimeout
      << " ms, a Druid exchange, the group's close, the producer's purge) and " << kExitMargin
      << " s to exit: a stop would be killed before its commit";
}

TEST_P(WorkloadTest, ImageAndPodAgree) {
  const DockerfileFacts image = ReadDockerfile();
  const struct {
    const char* what;
    std::string image;
    std::string pod;
  } pairs[] = {
      {kConfigDirEnv, image.env.contains(kConfigDirEnv) ? image.env.at(kConfigDirEnv) : "",
       w->env.contains(kConfigDirEnv) ? w->env.at(kConfigDirEnv) : ""},
      {"user id (USER, runAsUser)", image.user,
       Text(At(w->podSpec, {"securityContext", "runAsUser"}))},
  };
  for (const auto& p : pairs) {
    EXPECT_EQ(p.image, p.pod) << p.what << " differs between " << kDockerfile << " and the pod";
  }
  const YAML::Node labels = At(w->doc, {"spec", "template", "metadata", "labels"});
  const struct {
    std::string what;
    YAML::Node selector;
  } selectors[] = {
      {std::string("the ") + GetParam(), At(w->doc, {"spec", "selector", "matchLabels"})},
      {"the admin Service", At(AdminService(m), {"spec", "selector"})},
      {"the PodDisruptionBudget", At(m.budget, {"spec", "selector", "matchLabels"})},
      {"the NetworkPolicy", At(m.policy, {"spec", "podSelector", "matchLabels"})},
  };
  for (const auto& s : selectors) {
    EXPECT_TRUE(s.selector.IsMap() && s.selector.size() > 0) << s.what << " selects nothing";
    for (const auto& entry : s.selector) {
      EXPECT_EQ(Text(Child(labels, entry.first.Scalar())), Text(entry.second))
          << s.what << " selects label " << entry.first.Scalar() << " that the pods lack";
    }
  }
}

// Two producers with one transactional id fence each other in turn, and two members with one
// group instance id push each other out of the group: neither may be shared between pods.
TEST_P(WorkloadTest, NoTwoPodsShareAnIdentity) {
  const AsLoaded& a = w->pods[0];
  const AsLoaded& b = w->pods[1];
  const struct {
    const char* what;
    std::string first, second;
  } ids[] = {
      {"transactional id", a.transactionalId, b.transactionalId},
      {"group instance id", a.groupInstanceId, b.groupInstanceId},
  };
  for (const auto& id : ids) {
    if (id.first.empty() && id.second.empty()) continue;
    EXPECT_NE(id.first, id.second) << "pods " << w->podNames[0] << " and " << w->podNames[1]
                                   << " of the " << GetParam() << " share the " << id.what;
  }
}

TEST_F(ManifestTest, StatefulSetRunsExactlyOnceWithStableIdentities) {
  const Workload& sts = m.workloads.at("StatefulSet");
  for (int i = 0; i < 2; ++i) {
    const AsLoaded& pod = sts.pods[i];
    const std::string& name = sts.podNames[i];
    EXPECT_TRUE(pod.exactlyOnce) << "the StatefulSet does not turn on " << kExactlyOnceKey;
    // Derived from the pod's name, so a restarted pod is its predecessor again: its producers
    // fence the old ones at once and its members take their partitions back.
    EXPECT_NE(pod.transactionalId.find(name), std::string::npos)
        << "transactional id \"" << pod.transactionalId << "\" does not follow pod name " << name;
    EXPECT_NE(pod.groupInstanceId.find(name), std::string::npos)
        << "group instance id \"" << pod.groupInstanceId << "\" does not follow pod name " << name;
  }
  // The governing Service gives the pods their names in DNS; only a headless one does.
  const std::string governing = Text(At(sts.doc, {"spec", "serviceName"}));
  const auto service = std::find_if(m.services.begin(), m.services.end(), [&](const auto& s) {
    return Text(At(s, {"metadata", "name"})) == governing;
  });
  ASSERT_NE(service, m.services.end()) << "the StatefulSet's serviceName \"" << governing
                                       << "\" is no Service under " << kManifestDir;
  EXPECT_EQ(Text(At(*service, {"spec", "clusterIP"})), "None")
      << "the StatefulSet's governing Service " << governing << " is not headless";
}

// The two workloads are alternatives for one service: the pods differ in their environment only,
// and there only by what the exactly-once mode adds.
TEST_F(ManifestTest, DeploymentAndStatefulSetRunTheSamePod) {
  const Workload& deployment = m.workloads.at("Deployment");
  const Workload& sts = m.workloads.at("StatefulSet");
  const auto without_env = [](const Workload& w) {
    YAML::Node pod = YAML::Clone(At(w.doc, {"spec", "template"}));
    for (YAML::Node c : pod["spec"]["containers"]) c.remove("env");
    return YAML::Dump(pod);
  };
  EXPECT_EQ(without_env(deployment), without_env(sts))
      << "the pod templates of deployment.yaml and statefulset.yaml have drifted apart";
  for (const auto& [name, value] : deployment.env) {
    EXPECT_EQ(sts.env.contains(name) ? sts.env.at(name) : "(unset)", value)
        << "environment variable " << name << " differs between the Deployment and the StatefulSet";
  }
}

// Every Service selects the same pods, so a second scraped one would count every series twice.
TEST_F(ManifestTest, PodsAreScrapedThroughOneService) {
  EXPECT_EQ(std::count_if(m.services.begin(), m.services.end(), Scraped), 1)
      << "Services with prometheus.io/scrape \"true\" under " << kManifestDir;
}

}  // namespace
}  // namespace ids::deploy
