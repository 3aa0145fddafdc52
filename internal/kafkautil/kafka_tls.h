#pragma once

// The TLS material of both Kafka clients, as files: read each time a client is built.

#include <string>

namespace ids::kafkautil {

struct KafkaTls {
  bool enabled = false;
  std::string keyFile;          // PEM private key of the client certificate; empty: none
  std::string certificateFile;  // PEM client certificate, with its chain; empty: none
  std::string truststoreFile;   // PEM CAs that the brokers' certificates must chain to
};

}  // namespace ids::kafkautil
