#include "internal/app/server/ids_json_event.h"

#include "internal/utils/json_writer.h"

namespace ids::server {
namespace {

// Enrichment always sets both owners; a record without one still encodes, with empty texts.
const models::ComputeInfo& OwnerOf(const models::ComputeInfoRef& owner) {
  static const models::ComputeInfo kNone;
  return owner != nullptr ? *owner : kNone;
}

void Text(utils::JsonWriter& w, std::string_view key, std::string_view value) {
  w.PlainKey(key);
  w.String(value);
}

void Optional(utils::JsonWriter& w, std::string_view key, std::optional<std::string_view> value) {
  if (value.has_value()) Text(w, key, *value);
}

void Unsigned(utils::JsonWriter& w, std::string_view key, uint64_t value) {
  w.PlainKey(key);
  w.Uint64(value);
}

void Boolean(utils::JsonWriter& w, std::string_view key, bool value) {
  w.PlainKey(key);
  w.Bool(value);
}

}  // namespace

Status EncodeIdsJsonEvent(const IdsJsonEvent& r, std::string& out) {
  const models::ComputeInfo& src = OwnerOf(r.sourceOwner);
  const models::ComputeInfo& dst = OwnerOf(r.destinationOwner);
  out.reserve(out.size() + 1536);  // a typical record, so the buffer grows once if at all
  utils::JsonWriter w(out);
  w.BeginObject();
  // Ascending byte order of the keys.
  Text(w, "appProtocol", r.appProtocol);
  Unsigned(w, "bytesToClient", r.bytesToClient);
  Unsigned(w, "bytesToServer", r.bytesToServer);
  Unsigned(w, "count", r.count);
  Text(w, "destinationComputeType", dst.ComputeType);
  Text(w, "destinationIpAddress", r.destinationIpAddress);
  Boolean(w, "destinationIsPrivate", r.destinationIsPrivate);
  Unsigned(w, "destinationPort", r.destinationPort);
  Text(w, "destinationSiteId", dst.SiteId);
  Text(w, "destinationVmUuid", dst.MpUuid);
  Optional(w, "detectorId", r.detectorId);
  Text(w, "effectiveAction", r.effectiveAction);
  Text(w, "eventOriginSite", r.eventOriginSite);
  Optional(w, "eventSource", r.eventSource);
  w.PlainKey("eventTime");
  w.Int64(r.eventTime);
  Text(w, "flowDirSimilarToAttack", r.flowDirSimilarToAttack);
  Text(w, "flowDirectionInbound", r.flowDirectionInbound);
  Optional(w, "httpHostname", r.httpHostname);
  Optional(w, "httpUrl", r.httpUrl);
  Text(w, "logicalRouterId", r.logicalRouterId);
  Text(w, "lspUuid", r.lspUuid);
  Text(w, "pcapUuid", r.pcapUuid);
  Text(w, "profileId", r.profileId);
  Text(w, "protocol", r.protocol);
  Unsigned(w, "ruleId", r.ruleId);
  Unsigned(w, "severity", r.severity);
  Unsigned(w, "signatureId", r.signatureId);
  Text(w, "signatureName", r.signatureName);
  Text(w, "sourceComputeType", src.ComputeType);
  Text(w, "sourceIpAddress", r.sourceIpAddress);
  Boolean(w, "sourceIsPrivate", r.sourceIsPrivate);
  Unsigned(w, "sourcePort", r.sourcePort);
  Text(w, "sourceSiteId", src.SiteId);
  Text(w, "sourceVmUuid", src.MpUuid);
  Text(w, "transportNodeUuid", r.transportNodeUuid);
  Text(w, "userId", r.userId);
  Text(w, "vmUuid", r.vmUuid);
  Unsigned(w, "vnicIndex", r.vnicIndex);
  w.EndObject();
  return w.status();
}

}  // namespace ids::server
