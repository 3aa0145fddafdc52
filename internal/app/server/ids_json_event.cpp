#include "internal/app/server/ids_json_event.h"

#include <charconv>
#include <iterator>
#include <utility>

#include "internal/utils/json_writer.h"

namespace ids::server {
namespace {

// Enrichment always sets both owners; a record without one still encodes, with empty texts.
const models::ComputeInfo& OwnerOf(const models::ComputeInfoRef& owner) {
  static const models::ComputeInfo kNone;
  return owner != nullptr ? *owner : kNone;
}

// Each member is written as its fixed prefix (separator, quoted name, colon) and its value: the
// keys are plain ASCII and their order is fixed, so nothing about them is worked out per record.
void Text(std::string& out, std::string_view prefix, std::string_view value) {
  out.append(prefix);
  utils::AppendJsonString(out, value);
}

void Optional(std::string& out, std::string_view prefix, std::optional<std::string_view> value) {
  if (value.has_value()) Text(out, prefix, *value);
}

template <class Int>
void Number(std::string& out, std::string_view prefix, Int value) {
  out.append(prefix);
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

void Boolean(std::string& out, std::string_view prefix, bool value) {
  out.append(prefix);
  out.append(value ? "true" : "false");
}

}  // namespace

void IdsJsonEvent::Clear() {
  std::string* const owned[] = {&eventOriginSite,      &transportNodeUuid, &sourceIpAddress,
                                &destinationIpAddress, &logicalRouterId,   &pcapUuid};
  std::string kept[std::size(owned)];
  for (size_t i = 0; i < std::size(owned); ++i) kept[i] = std::move(*owned[i]);
  *this = IdsJsonEvent{};
  for (size_t i = 0; i < std::size(owned); ++i) {
    *owned[i] = std::move(kept[i]);
    owned[i]->clear();
  }
}

void EncodeIdsJsonEvent(const IdsJsonEvent& r, std::string& out) {
  const models::ComputeInfo& src = OwnerOf(r.sourceOwner);
  const models::ComputeInfo& dst = OwnerOf(r.destinationOwner);
  out.reserve(out.size() + 1536);  // a typical record, so the buffer grows once if at all
  // Ascending byte order of the keys.
  Text(out, R"({"appProtocol":)", r.appProtocol);
  Number(out, R"(,"bytesToClient":)", r.bytesToClient);
  Number(out, R"(,"bytesToServer":)", r.bytesToServer);
  Number(out, R"(,"count":)", r.count);
  Text(out, R"(,"destinationComputeType":)", dst.ComputeType);
  Text(out, R"(,"destinationIpAddress":)", r.destinationIpAddress);
  Boolean(out, R"(,"destinationIsPrivate":)", r.destinationIsPrivate);
  Number(out, R"(,"destinationPort":)", r.destinationPort);
  Text(out, R"(,"destinationSiteId":)", dst.SiteId);
  Text(out, R"(,"destinationVmUuid":)", dst.MpUuid);
  Optional(out, R"(,"detectorId":)", r.detectorId);
  Text(out, R"(,"effectiveAction":)", r.effectiveAction);
  Text(out, R"(,"eventOriginSite":)", r.eventOriginSite);
  Optional(out, R"(,"eventSource":)", r.eventSource);
  Number(out, R"(,"eventTime":)", r.eventTime);
  Text(out, R"(,"flowDirSimilarToAttack":)", r.flowDirSimilarToAttack);
  Text(out, R"(,"flowDirectionInbound":)", r.flowDirectionInbound);
  Optional(out, R"(,"httpHostname":)", r.httpHostname);
  Optional(out, R"(,"httpUrl":)", r.httpUrl);
  Text(out, R"(,"logicalRouterId":)", r.logicalRouterId);
  Text(out, R"(,"lspUuid":)", r.lspUuid);
  Text(out, R"(,"pcapUuid":)", r.pcapUuid);
  Text(out, R"(,"profileId":)", r.profileId);
  Text(out, R"(,"protocol":)", r.protocol);
  Number(out, R"(,"ruleId":)", r.ruleId);
  Number(out, R"(,"severity":)", r.severity);
  Number(out, R"(,"signatureId":)", r.signatureId);
  Text(out, R"(,"signatureName":)", r.signatureName);
  Text(out, R"(,"sourceComputeType":)", src.ComputeType);
  Text(out, R"(,"sourceIpAddress":)", r.sourceIpAddress);
  Boolean(out, R"(,"sourceIsPrivate":)", r.sourceIsPrivate);
  Number(out, R"(,"sourcePort":)", r.sourcePort);
  Text(out, R"(,"sourceSiteId":)", src.SiteId);
  Text(out, R"(,"sourceVmUuid":)", src.MpUuid);
  Text(out, R"(,"transportNodeUuid":)", r.transportNodeUuid);
  Text(out, R"(,"userId":)", r.userId);
  Text(out, R"(,"vmUuid":)", r.vmUuid);
  Number(out, R"(,"vnicIndex":)", r.vnicIndex);
  out.push_back('}');
}

}  // namespace ids::server
