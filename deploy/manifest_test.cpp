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

struct Manifests {
  std::string error;  // set when the rest could not be loaded
  YAML::Node configMap, secret, deployment, service, budget, policy;
  YAML::Node podSpec, container;
  std::vector<std::string> envNames;
  std::map<std::string, std::string> env;     // variables with a literal value
  std::string configFile;                     // IDS_SERVER_CONFIG_NAME + ".yaml"
  std::map<std::string, std::string> config;  // flattened keys of that file
  // What the service makes of it.
  std::set<std::string> keysRead;
  config::IdsConfig effective;
};

void LoadDocuments(Manifests& m) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(kManifestDir)) {
    const std::string ext = entry.path().extension().string();
    if (ext == ".yaml" || ext == ".yml") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::map<std::string, YAML::Node*> wanted = {
      {"ConfigMap", &m.configMap},        {"Secret", &m.secret},
      {"Deployment", &m.deployment},      {"Service", &m.service},
      {"PodDisruptionBudget", &m.budget}, {"NetworkPolicy", &m.policy},
  };
  std::map<std::string, int> seen;
  for (const auto& file : files) {
    for (const YAML::Node& doc : YAML::LoadAllFromFile(file.string())) {
      const std::string kind = Text(Child(doc, "kind"));
      if (auto it = wanted.find(kind); it != wanted.end()) it->second->reset(doc);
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

void FindContainer(Manifests& m) {
  m.podSpec.reset(At(m.deployment, {"spec", "template", "spec"}));
  for (const auto& c : Child(m.podSpec, "containers")) {
    if (Text(Child(c, "name")) == kContainerName) m.container.reset(c);
  }
  if (!m.container.IsMap()) {
    m.error += std::string("the Deployment has no container named ") + kContainerName + "; ";
    return;
  }
  for (const auto& e : Child(m.container, "env")) {
    const std::string name = Text(Child(e, "name"));
    m.envNames.push_back(name);
    if (Child(e, "value").IsScalar()) m.env[name] = Text(Child(e, "value"));
  }
}

// Runs the service's own configuration loading on the ConfigMap's file, with the Deployment's
// environment, and records what it read. The store is process-wide, so this happens once.
void LoadAsTheService(Manifests& m) {
  const std::string name = m.env.contains(kConfigNameEnv) ? m.env[kConfigNameEnv] : "ids_config";
  m.configFile = name + ".yaml";
  const YAML::Node text = At(m.configMap, {"data", m.configFile});
  if (!text.IsScalar()) {
    m.error += "the ConfigMap has no data key " + m.configFile + "; ";
    return;
  }
  Flatten(YAML::Load(text.Scalar()), "", m.config);

  testsupport::TempDir dir;
  dir.Write(m.configFile, text.Scalar());
  std::vector<std::unique_ptr<testsupport::ScopedEnv>> env;
  for (const auto& [var, value] : m.env) {
    if (var != kConfigDirEnv && var != kConfigNameEnv) {
      env.push_back(std::make_unique<testsupport::ScopedEnv>(var, value));
    }
  }
  config::Load(dir.Path().string(), name);
  auto effective = config::LoadConfig();
  if (!effective.ok()) {
    m.error += effective.error().message + "; ";
    return;
  }
  m.effective = std::move(effective).value();
  m.keysRead = config::Store().KeysRead();
  config::Store().StopWatching();
}

Manifests LoadManifests() {
  Manifests m;
  try {
    LoadDocuments(m);
    if (m.error.empty()) FindContainer(m);
    if (m.error.empty()) LoadAsTheService(m);
  } catch (const std::exception& e) {
    m.error += std::string("reading the manifests: ") + e.what();
  }
  return m;
}

const Manifests& Loaded() {
  static const Manifests m = LoadManifests();
  return m;
}

class ManifestTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(m.error, "") << "cannot check the manifests"; }
  const Manifests& m = Loaded();
};

TEST_F(ManifestTest, EveryConfiguredKeyIsReadByTheService) {
  ASSERT_FALSE(m.config.empty()) << m.configFile << " sets nothing";
  for (const auto& [key, value] : m.config) {
    EXPECT_TRUE(m.keysRead.contains(key))
        << "ConfigMap " << m.configFile << " sets \"" << key
        << "\", which ids-server never reads (misspelt, misplaced or removed?)";
  }
}

TEST_F(ManifestTest, EveryEnvironmentVariableNamesASettingTheServiceReads) {
  for (const char* required : {kConfigDirEnv, kConfigNameEnv}) {
    EXPECT_TRUE(m.env.contains(required)) << "the Deployment does not set " << required;
  }
  for (const std::string& name : m.envNames) {
    if (name == kConfigDirEnv || name == kConfigNameEnv) continue;
    EXPECT_TRUE(m.keysRead.contains(Lower(name)))
        << "the Deployment sets environment variable \"" << name
        << "\", which overrides no setting ids-server reads";
  }
}

TEST_F(ManifestTest, ConfigMapIsMountedWholeAsTheConfigDirectory) {
  const std::string dir = m.env.contains(kConfigDirEnv) ? m.env.at(kConfigDirEnv) : "";
  YAML::Node mount;
  for (const auto& vm : Child(m.container, "volumeMounts")) {
    if (Text(Child(vm, "mountPath")) == dir) mount.reset(vm);
  }
  ASSERT_TRUE(mount.IsMap()) << "nothing is mounted at " << kConfigDirEnv << " = " << dir;
  // A subPath mount is a copy that never changes, and the watcher would never see an edit.
  EXPECT_FALSE(Child(mount, "subPath").IsScalar())
      << "the configuration directory is mounted with subPath";
  YAML::Node volume;
  for (const auto& v : Child(m.podSpec, "volumes")) {
    if (Text(Child(v, "name")) == Text(Child(mount, "name"))) volume.reset(v);
  }
  EXPECT_EQ(Text(At(volume, {"configMap", "name"})), Text(At(m.configMap, {"metadata", "name"})))
      << "the volume at " << dir << " is not the ConfigMap";
  EXPECT_FALSE(At(volume, {"configMap", "items"}).IsSequence())
      << "the ConfigMap volume lists items; mount it whole so " << m.configFile << " is there";
}

TEST_F(ManifestTest, FilesTheConfigurationNamesAreMounted) {
  struct File {
    const char* setting;
    std::string path;
    bool fromSecret;  // key material and trust anchors belong in the Secret
  };
  const File files[] = {
      {"kafka.sslKeyFile", m.effective.SslKeyFile, true},
      {"kafka.sslCertificateFile", m.effective.SslCertificateFile, true},
      {"kafka.sslTruststoreFile", m.effective.SslTruststoreFile, true},
      {"druid.caPath", m.effective.DruidCaPath, true},
      {"FILTER_HOSTS_FILE", m.effective.FilterHostsFile, false},
  };
  for (const File& f : files) {
    SCOPED_TRACE(std::string(f.setting) + " = " + f.path);
    if (f.path.empty()) {
      EXPECT_FALSE(m.effective.KafkaSslEnabled && f.fromSecret)
          << f.setting << " is empty while kafka.sslEnabled is true";
      continue;
    }
    YAML::Node mount;
    for (const auto& vm : Child(m.container, "volumeMounts")) {
      if (Text(Child(vm, "mountPath")) == Parent(f.path)) mount.reset(vm);
    }
    if (!mount.IsMap()) {
      ADD_FAILURE() << f.setting << " names " << f.path << ", but nothing is mounted at "
                    << Parent(f.path);
      continue;
    }
    YAML::Node volume;
    for (const auto& v : Child(m.podSpec, "volumes")) {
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

TEST_F(ManifestTest, AdminEndpointIsProbedAndScrapedWhereTheServiceListens) {
  const long port = m.effective.AdminPort;
  ASSERT_GT(port, 0) << "server.adminPort is not set: the service opens no admin endpoint";
  const YAML::Node liveness = Child(m.container, "livenessProbe");
  const YAML::Node readiness = Child(m.container, "readinessProbe");
  const YAML::Node annotations = At(m.service, {"metadata", "annotations"});
  std::optional<long> container_port;
  for (const auto& p : Child(m.container, "ports")) {
    if (Number(Child(p, "containerPort")) == port) container_port = port;
  }
  const struct {
    const char* what;
    std::optional<long> got;
  } ports[] = {
      {"a containerPort of the container", container_port},
      {"the liveness probe's port", ResolvePort(At(liveness, {"httpGet", "port"}), m.container)},
      {"the readiness probe's port", ResolvePort(At(readiness, {"httpGet", "port"}), m.container)},
      {"the Service's targetPort",
       ResolvePort(Child(First(At(m.service, {"spec", "ports"})), "targetPort"), m.container)},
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
      {"the Service's prometheus.io/scrape", Text(Child(annotations, "prometheus.io/scrape")),
       "true"},
  };
  for (const auto& t : texts) EXPECT_EQ(t.got, t.want) << t.what;
}

TEST_F(ManifestTest, NetworkPolicyLetsInOnlyTheAdminPort) {
  const long port = m.effective.AdminPort;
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
      EXPECT_EQ(ResolvePort(Child(p, "port"), m.container), std::optional<long>(port))
          << "the NetworkPolicy opens port " << Text(Child(p, "port")) << ", not server.adminPort "
          << port;
      EXPECT_TRUE(Child(p, "endPort").IsNull()) << "the NetworkPolicy opens a range of ports";
    }
  }
}

TEST_F(ManifestTest, GracePeriodCoversTheStopBudget) {
  // Kubernetes' default when unset.
  const long grace = Number(Child(m.podSpec, "terminationGracePeriodSeconds")).value_or(30);
  const auto budget = std::chrono::ceil<std::chrono::seconds>(cmd::StopBudget(m.effective));
  // The process also ends its threads and writes its last lines after the budget.
  constexpr long kExitMargin = 5;
  EXPECT_GE(grace, budget.count() + kExitMargin)
      << "terminationGracePeriodSeconds " << grace << " does not cover the stop budget of "
      << budget.count() << " s (kafka.producer.deliveryTimeout "
      << m.effective.KafkaProducerDeliveryTimeout
      << " ms, a Druid exchange, the group's close, the producer's purge) and " << kExitMargin
      << " s to exit: a stop would be killed before its commit";
}

TEST_F(ManifestTest, ImageAndPodAgree) {
  const DockerfileFacts image = ReadDockerfile();
  const struct {
    const char* what;
    std::string image;
    std::string pod;
  } pairs[] = {
      {kConfigDirEnv, image.env.contains(kConfigDirEnv) ? image.env.at(kConfigDirEnv) : "",
       m.env.contains(kConfigDirEnv) ? m.env.at(kConfigDirEnv) : ""},
      {"user id (USER, runAsUser)", image.user,
       Text(At(m.podSpec, {"securityContext", "runAsUser"}))},
  };
  for (const auto& p : pairs) {
    EXPECT_EQ(p.image, p.pod) << p.what << " differs between " << kDockerfile << " and the pod";
  }
  const YAML::Node labels = At(m.deployment, {"spec", "template", "metadata", "labels"});
  const struct {
    const char* what;
    YAML::Node selector;
  } selectors[] = {
      {"the Deployment", At(m.deployment, {"spec", "selector", "matchLabels"})},
      {"the Service", At(m.service, {"spec", "selector"})},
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

}  // namespace
}  // namespace ids::deploy
