#pragma once

// The output record of one alert. Built, encoded and dropped by the one thread that handles the
// alert, while the alert's batch is still in hand: texts taken unchanged from the alert are views
// into the decoded batch, the batch's own texts (site, transport node) views of what the converter
// rendered for the batch, the alert's rendered texts are owned. The owners of the two addresses are
// held by reference: the same immutable ComputeInfo may sit in the cache and in other records at
// once.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/app/models/compute_info.h"

namespace ids::server {

// The texts the service makes itself (identifiers rendered as UUIDs or "UNKNOWN", names from the
// fixed tables) are plain ASCII and written without escaping: transportNodeUuid,
// flowDirSimilarToAttack, flowDirectionInbound, effectiveAction, logicalRouterId, eventSource and
// pcapUuid.
struct IdsJsonEvent {
  std::string_view eventOriginSite;
  std::string_view transportNodeUuid;
  uint32_t signatureId = 0;
  std::string_view signatureName;
  std::string sourceIpAddress;
  std::string destinationIpAddress;
  uint32_t sourcePort = 0;
  uint32_t destinationPort = 0;
  std::string_view flowDirSimilarToAttack;
  std::string_view flowDirectionInbound;
  std::string_view protocol;
  std::string_view appProtocol;
  uint32_t severity = 0;
  std::string_view vmUuid;
  std::string_view lspUuid;
  std::string_view userId;
  std::string_view profileId;
  std::string_view effectiveAction;
  uint32_t ruleId = 0;
  uint32_t vnicIndex = 0;
  uint32_t count = 0;
  uint64_t bytesToServer = 0;
  uint64_t bytesToClient = 0;
  std::string logicalRouterId;
  std::optional<std::string_view> eventSource;
  std::optional<std::string_view> detectorId;
  std::optional<std::string_view> httpUrl;
  std::optional<std::string_view> httpHostname;
  std::string pcapUuid;
  int64_t eventTime = 0;
  // Keys sourceSiteId, sourceVmUuid, sourceComputeType and their destination counterparts.
  models::ComputeInfoRef sourceOwner;
  models::ComputeInfoRef destinationOwner;
  bool sourceIsPrivate = false;
  bool destinationIsPrivate = false;

  // Back to a fresh record that keeps the storage of its owned texts, so that a thread reusing
  // one record for its alerts does not allocate them again.
  void Clear();
};

// Which end of the flow a key belongs to: "source" or "destination" keys.
enum class Side { Source, Destination };

// Appends the record as one compact JSON object with its keys in ascending byte order. Every
// value is a text, an integer or a boolean, so encoding cannot fail.
void EncodeIdsJsonEvent(const IdsJsonEvent& record, std::string& out);

}  // namespace ids::server
