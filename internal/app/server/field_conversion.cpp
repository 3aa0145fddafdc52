#include "internal/app/server/field_conversion.h"
#include "ids_event.pb.h"
#include "internal/app/constants/constants.h"
#include "internal/utils/logger.h"
#include "internal/utils/render.h"

namespace ids::server {
namespace {

using constants::kUnknown;

// Every present UUID renders; an absent one is "UNKNOWN".
void UuidOrUnknown(bool present, const UuidMsg& uuid, std::string& out) {
  if (present) {
    utils::WriteUuid(uuid, out);
  } else {
    out = kUnknown;
  }
}

}  // namespace

void transportNodeText(const EventInfoMsg& msg, std::string& out) {
  UuidOrUnknown(msg.has_tn_uuid(), msg.tn_uuid(), out);
}

void convertIdsEventFields(IdsJsonEvent& r, const EventInfo& e, const EventInfoMsg& msg,
                           std::string_view transportNode) {
  r.transportNodeUuid = transportNode;
  r.signatureId = e.signature_id();
  r.signatureName = e.signature_name();
  r.sourcePort = e.source_port();
  r.destinationPort = e.destination_port();
  r.flowDirSimilarToAttack = e.flow_dir_similar_to_attack() ? "similar" : "different";
  r.flowDirectionInbound = e.flow_direction_inbound() ? "inbound" : "outbound";
  r.protocol = e.protocol();
  r.appProtocol = e.app_protocol();
  r.severity = e.severity();
  r.vmUuid = e.vm_uuid();
  r.lspUuid = e.lsp_uuid();
  r.userId = e.user_id();
  r.profileId = e.profile_id();
  r.effectiveAction = constants::NameOf(constants::EffectiveActionNames, e.effective_action());
  r.ruleId = e.rule_id();
  r.vnicIndex = e.vnic_index();
  r.count = e.count();
  r.bytesToServer = e.bytes_toserver();
  r.bytesToClient = e.bytes_toclient();
  UuidOrUnknown(e.has_logical_router_id(), e.logical_router_id(), r.logicalRouterId);
  if (msg.has_ids_data_source()) {
    r.eventSource = constants::NameOf(constants::IdsDataSourceNames, msg.ids_data_source());
  } else {
    utils::Log().Warn("ids_data_source field does not exist");
  }
  for (const auto& entry : e.metadata()) {
    const auto key = constants::MetadataKeyOf(entry.key());
    if (!key.has_value()) continue;
    switch (*key) {
      case constants::MetadataKey::DetectorId:
        r.detectorId = entry.value();
        break;
      case constants::MetadataKey::HttpUrl:
        r.httpUrl = entry.value();
        break;
      case constants::MetadataKey::HttpHostname:
        r.httpHostname = entry.value();
        break;
    }
  }
  UuidOrUnknown(e.has_pcap_id(), e.pcap_id(), r.pcapUuid);
}

}  // namespace ids::server
