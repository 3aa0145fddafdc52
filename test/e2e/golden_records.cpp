#include "test/e2e/golden_records.h"

#include "test/e2e/e2e_support.h"

namespace ids::e2e {

// The batch-level ids and source are set once and show up in all three records, as
// transportNodeUuid, eventOriginSite and eventSource.
EventInfoMsg SiteBatch() {
  EventInfoMsg batch;
  SetUuid(batch.mutable_tn_uuid(), kNodeLeft, kNodeRight);
  SetUuid(batch.mutable_site_uuid(), kSiteLeft, kSiteRight);
  batch.set_ids_data_source(EventInfoMsg::IDS_DATA_SOURCE_EDGE_IDS);

  EventInfo* full = AddAlert(batch, "10.1.0.11", "8.8.8.8", kAlertTime);
  full->set_signature_id(101);
  full->set_signature_name("ET SCAN a<b&c");
  full->set_source_port(443);
  full->set_destination_port(51000);
  // The two flags differ on purpose, so that swapping them would change the record: true here
  // becomes "similar", and false for the direction becomes "outbound".
  full->set_flow_dir_similar_to_attack(true);
  full->set_flow_direction_inbound(false);
  full->set_protocol("TCP");
  full->set_app_protocol("tls");
  full->set_severity(3);
  full->set_count(1);
  full->set_vm_uuid("vm-web-1");
  full->set_rule_id(1001);
  full->set_user_id("u1");
  full->set_vnic_index(4);
  full->set_lsp_uuid("lsp-1");
  full->set_bytes_toserver(10);
  full->set_bytes_toclient(20);
  // Only the first element names std::pair; the element type is deduced from it and the braced
  // ones convert to it. The key foo has no counterpart in the expected record, while detector_id
  // and http_url become detectorId and httpUrl, which shows that unknown metadata is dropped.
  for (auto [key, value] : {std::pair{"detector_id", "7"}, {"foo", "bar"}, {"http_url", "/x"}}) {
    auto* m = full->add_metadata();
    m->set_key(key);
    m->set_value(value);
  }
  full->set_profile_id("p1");
  full->set_effective_action(EventInfo::EFFECTIVE_ACTION_DROP);

  // A time in milliseconds with a fraction: 1750000000 * 1000 + 1234 = 1750000001234, expected as
  // 1750000001, so the remainder of 234 ms is cut off. Both addresses have an owner, a container
  // for the source and a VM for the destination.
  EventInfo* millis = AddAlert(batch, "10.1.0.21", "10.1.0.11", kAlertTime * 1000 + 1234);
  millis->set_signature_id(102);
  millis->set_source_port(5432);
  millis->set_destination_port(40000);
  millis->set_protocol("UDP");
  millis->set_dest_ip_mask(EventInfo::IP_MASK_PUBLIC);
  auto* host = millis->add_metadata();
  host->set_key("http_hostname");
  host->set_value("db.local");

  EventInfo* v6 = AddAlert(batch, "2001:db8::9", "10.9.9.9", kAlertTime + 2);
  v6->set_signature_id(103);
  // With no owner to decide, the mask does: this is what makes sourceIsPrivate true.
  v6->set_source_ip_mask(EventInfo::IP_MASK_PRIVATE);
  v6->set_effective_action(EventInfo::EFFECTIVE_ACTION_REJECT);
  // Distinct bytes in both halves reveal a swapped half or byte order; expected is
  // aabbccdd-eeff-0011-2233-445566778899.
  SetUuid(v6->mutable_logical_router_id(), 0xaabbccddeeff0011ULL, 0x2233445566778899ULL);
  // A zero left half is still a set id: it must come out padded with zeros, ending in 0010, and
  // not as the UNKNOWN of an unset one.
  SetUuid(v6->mutable_pcap_id(), 0, 0x10);
  return batch;
}

// No call sets site_uuid here, and that absence is what yields site-default as the origin site of
// both records.
EventInfoMsg DefaultSiteBatch() {
  EventInfoMsg batch;
  SetUuid(batch.mutable_tn_uuid(), 0, 2);
  batch.set_ids_data_source(EventInfoMsg::IDS_DATA_SOURCE_DISTRIBUTED_IDS);
  // Equal flags: the destination is the local VM, the source is looked up.
  EventInfo* inbound = AddAlert(batch, "10.2.0.7", "192.168.1.5", kAlertTime + 100);
  inbound->set_signature_id(201);
  inbound->set_flow_direction_inbound(true);
  inbound->set_flow_dir_similar_to_attack(true);
  inbound->set_vm_uuid("vm-local-9");
  inbound->set_severity(2);
  // Different flags and no VM: the source is the local side, named after its address; the
  // destination is owned in another site only.
  EventInfo* outbound = AddAlert(batch, "192.168.1.5", "10.1.0.11", kAlertTime + 200);
  outbound->set_signature_id(202);
  outbound->set_flow_direction_inbound(true);
  return batch;
}

// Comparison is by exact text, so keys stand in byte order without spaces. Unset fields still
// appear, as 0, an empty string, UNKNOWN or a default such as EFFECTIVE_ACTION_ALERT; the metadata
// keys detectorId, httpUrl and httpHostname appear only when the alert has them.
const std::vector<std::string>& GoldenRecords() {
  static const std::vector<std::string> records{
      R"({"appProtocol":"tls","bytesToClient":20,"bytesToServer":10,"count":1,)"
      R"("destinationComputeType":"VM","destinationIpAddress":"8.8.8.8",)"
      R"("destinationIsPrivate":false,"destinationPort":51000,"destinationSiteId":"UNKNOWN",)"
      R"("destinationVmUuid":"IP-8.8.8.8","detectorId":"7",)"
      R"("effectiveAction":"EFFECTIVE_ACTION_DROP",)"
      R"("eventOriginSite":"3c1f0b62-8d7e-4a5b-9f21-6e0d4c7a9b13","eventSource":"EDGE_IDS",)"
      R"("eventTime":1750000000,"flowDirSimilarToAttack":"similar",)"
      R"("flowDirectionInbound":"outbound","httpUrl":"/x","logicalRouterId":"UNKNOWN",)"
      R"("lspUuid":"lsp-1","pcapUuid":"UNKNOWN","profileId":"p1","protocol":"TCP",)"
      R"("ruleId":1001,"severity":3,"signatureId":101,"signatureName":"ET SCAN a\u003cb\u0026c",)"
      R"("sourceComputeType":"VM","sourceIpAddress":"10.1.0.11","sourceIsPrivate":true,)"
      R"("sourcePort":443,"sourceSiteId":"3c1f0b62-8d7e-4a5b-9f21-6e0d4c7a9b13",)"
      R"("sourceVmUuid":"vm-web-1","transportNodeUuid":"01234567-89ab-cdef-fedc-ba9876543210",)"
      R"("userId":"u1","vmUuid":"vm-web-1","vnicIndex":4})",

      R"({"appProtocol":"","bytesToClient":0,"bytesToServer":0,"count":0,)"
      R"("destinationComputeType":"VM","destinationIpAddress":"10.1.0.11",)"
      R"("destinationIsPrivate":true,"destinationPort":40000,)"
      R"("destinationSiteId":"3c1f0b62-8d7e-4a5b-9f21-6e0d4c7a9b13",)"
      R"("destinationVmUuid":"vm-web-1","effectiveAction":"EFFECTIVE_ACTION_ALERT",)"
      R"("eventOriginSite":"3c1f0b62-8d7e-4a5b-9f21-6e0d4c7a9b13","eventSource":"EDGE_IDS",)"
      R"("eventTime":1750000001,"flowDirSimilarToAttack":"different",)"
      R"("flowDirectionInbound":"outbound","httpHostname":"db.local",)"
      R"("logicalRouterId":"UNKNOWN","lspUuid":"","pcapUuid":"UNKNOWN","profileId":"",)"
      R"("protocol":"UDP","ruleId":0,"severity":0,"signatureId":102,"signatureName":"",)"
      R"("sourceComputeType":"CONTAINER","sourceIpAddress":"10.1.0.21",)"
      R"("sourceIsPrivate":true,"sourcePort":5432,)"
      R"("sourceSiteId":"3c1f0b62-8d7e-4a5b-9f21-6e0d4c7a9b13","sourceVmUuid":"ctr-db-1",)"
      R"("transportNodeUuid":"01234567-89ab-cdef-fedc-ba9876543210","userId":"",)"
      R"("vmUuid":"","vnicIndex":0})",

      R"({"appProtocol":"","bytesToClient":0,"bytesToServer":0,"count":0,)"
      R"("destinationComputeType":"VM","destinationIpAddress":"10.9.9.9",)"
      R"("destinationIsPrivate":false,"destinationPort":0,"destinationSiteId":"UNKNOWN",)"
      R"("destinationVmUuid":"IP-10.9.9.9","effectiveAction":"EFFECTIVE_ACTION_REJECT",)"
      R"("eventOriginSite":"3c1f0b62-8d7e-4a5b-9f21-6e0d4c7a9b13","eventSource":"EDGE_IDS",)"
      R"("eventTime":1750000002,"flowDirSimilarToAttack":"different",)"
      R"("flowDirectionInbound":"outbound",)"
      R"("logicalRouterId":"aabbccdd-eeff-0011-2233-445566778899","lspUuid":"",)"
      R"("pcapUuid":"00000000-0000-0000-0000-000000000010","profileId":"","protocol":"",)"
      R"("ruleId":0,"severity":0,"signatureId":103,"signatureName":"",)"
      R"("sourceComputeType":"VM","sourceIpAddress":"2001:db8::9","sourceIsPrivate":true,)"
      R"("sourcePort":0,"sourceSiteId":"UNKNOWN","sourceVmUuid":"IP-2001:db8::9",)"
      R"("transportNodeUuid":"01234567-89ab-cdef-fedc-ba9876543210","userId":"",)"
      R"("vmUuid":"","vnicIndex":0})",

      R"({"appProtocol":"","bytesToClient":0,"bytesToServer":0,"count":0,)"
      R"("destinationComputeType":"VM","destinationIpAddress":"192.168.1.5",)"
      R"("destinationIsPrivate":true,"destinationPort":0,"destinationSiteId":"site-default",)"
      R"("destinationVmUuid":"vm-local-9","effectiveAction":"EFFECTIVE_ACTION_ALERT",)"
      R"("eventOriginSite":"site-default","eventSource":"DISTRIBUTED_IDS",)"
      R"("eventTime":1750000100,"flowDirSimilarToAttack":"similar",)"
      R"("flowDirectionInbound":"inbound","logicalRouterId":"UNKNOWN","lspUuid":"",)"
      R"("pcapUuid":"UNKNOWN","profileId":"","protocol":"","ruleId":0,"severity":2,)"
      R"("signatureId":201,"signatureName":"","sourceComputeType":"BAREMETAL",)"
      R"("sourceIpAddress":"10.2.0.7","sourceIsPrivate":true,"sourcePort":0,)"
      R"("sourceSiteId":"site-default","sourceVmUuid":"bm-edge-1",)"
      R"("transportNodeUuid":"00000000-0000-0000-0000-000000000002","userId":"",)"
      R"("vmUuid":"vm-local-9","vnicIndex":0})",

      R"({"appProtocol":"","bytesToClient":0,"bytesToServer":0,"count":0,)"
      R"("destinationComputeType":"VM","destinationIpAddress":"10.1.0.11",)"
      R"("destinationIsPrivate":true,"destinationPort":0,)"
      R"("destinationSiteId":"3c1f0b62-8d7e-4a5b-9f21-6e0d4c7a9b13",)"
      R"("destinationVmUuid":"vm-web-1","effectiveAction":"EFFECTIVE_ACTION_ALERT",)"
      R"("eventOriginSite":"site-default","eventSource":"DISTRIBUTED_IDS",)"
      R"("eventTime":1750000200,"flowDirSimilarToAttack":"different",)"
      R"("flowDirectionInbound":"inbound","logicalRouterId":"UNKNOWN","lspUuid":"",)"
      R"("pcapUuid":"UNKNOWN","profileId":"","protocol":"","ruleId":0,"severity":0,)"
      R"("signatureId":202,"signatureName":"","sourceComputeType":"VM",)"
      R"("sourceIpAddress":"192.168.1.5","sourceIsPrivate":false,"sourcePort":0,)"
      R"("sourceSiteId":"site-default","sourceVmUuid":"IP-192.168.1.5",)"
      R"("transportNodeUuid":"00000000-0000-0000-0000-000000000002","userId":"",)"
      R"("vmUuid":"","vnicIndex":0})"};
  // The vector is built on the first call and lives until the program ends, so callers may keep
  // the reference.
  return records;
}

}  // namespace ids::e2e
