/*
 * Fills one output record from a decoded alert by plain assignment, with no failure path. The
 * batch's transport node is rendered separately by transportNodeText and handed to
 * convertIdsEventFields as finished text. The record keeps views of that text and of the alert's
 * strings, so both must outlive it. Addresses, owners, event time and origin site are not set
 * here.
 */
#include "internal/app/server/field_conversion.h"
#include "internal/app/constants/constants.h"
#include "internal/utils/logger.h"
#include "internal/utils/render.h"

namespace ids::server {
namespace {

using constants::kUnknown;

// Every present UUID renders; an absent one is "UNKNOWN".
void UuidOrUnknown(const wire::Opt<wire::Uuid>& uuid, std::string& out) {
  if (uuid.has) {
    writeUuid(uuid.value, out);
  } else {
    out = kUnknown;
  }
}

}  // namespace

void writeUuid(const wire::Uuid& uuid, std::string& out) {
  utils::WriteUuid(uuid.left.value, uuid.right.value, out);
}

void transportNodeText(const wire::Batch& msg, std::string& out) {
  UuidOrUnknown(msg.tn_uuid, out);
}

// Four optional members (eventSource, detectorId, httpUrl, httpHostname) are written only when the
// input has them, so a reused record needs Clear() first or the previous alert's values would
// stay.
void convertIdsEventFields(IdsJsonEvent& r, const wire::Event& e, const wire::Batch& msg,
                           std::string_view transportNode) {
  r.transportNodeUuid = transportNode;
  r.signatureId = e.signature_id.value;
  r.signatureName = e.signature_name.value;
  r.sourcePort = e.source_port.value;
  r.destinationPort = e.destination_port.value;
  r.flowDirSimilarToAttack = e.flow_dir_similar_to_attack.value ? "similar" : "different";
  r.flowDirectionInbound = e.flow_direction_inbound.value ? "inbound" : "outbound";
  r.protocol = e.protocol.value;
  r.appProtocol = e.app_protocol.value;
  r.severity = e.severity.value;
  r.vmUuid = e.vm_uuid.value;
  r.lspUuid = e.lsp_uuid.value;
  r.userId = e.user_id.value;
  r.profileId = e.profile_id.value;
  r.effectiveAction = constants::NameOf(constants::EffectiveActionNames, e.effective_action.value);
  r.ruleId = e.rule_id.value;
  r.vnicIndex = e.vnic_index.value;
  r.count = e.count.value;
  r.bytesToServer = e.bytes_toserver.value;
  r.bytesToClient = e.bytes_toclient.value;
  UuidOrUnknown(e.logical_router_id, r.logicalRouterId);
  // An absent source leaves eventSource unset, and the encoder then omits the key instead of
  // writing "UNKNOWN".
  if (msg.ids_data_source.has) {
    r.eventSource = constants::NameOf(constants::IdsDataSourceNames, msg.ids_data_source.value);
  } else {
    utils::Log().Warn("ids_data_source field does not exist");
  }
  // Unlisted keys are skipped; when a key occurs twice, the later entry overwrites the earlier
  // one.
  for (const auto& entry : e.metadata) {
    const auto key = constants::MetadataKeyOf(entry.key.value);
    if (!key.has_value()) continue;
    switch (*key) {
      case constants::MetadataKey::DetectorId:
        r.detectorId = entry.value.value;
        break;
      case constants::MetadataKey::HttpUrl:
        r.httpUrl = entry.value.value;
        break;
      case constants::MetadataKey::HttpHostname:
        r.httpHostname = entry.value.value;
        break;
    }
  }
  UuidOrUnknown(e.pcap_id, r.pcapUuid);
}

}  // namespace ids::server
