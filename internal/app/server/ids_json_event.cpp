#include "internal/app/server/ids_json_event.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "internal/utils/json_writer.h"

namespace ids::server {
namespace {

// Enrichment always sets both owners; a record without one still encodes, with empty texts.
const models::ComputeInfo kNoOwner;

const models::ComputeInfo& OwnerOf(const models::ComputeInfoRef& owner) {
  return owner != nullptr ? *owner : kNoOwner;
}

// The record is written through a pointer into `out`, sized up front: each member is its fixed
// prefix (separator, quoted name, colon), copied as one run, and its value. Room is checked once
// a member, and `out` grows when a text needs more.
class RecordWriter {
 public:
  explicit RecordWriter(std::string& out) : out_(out) {
    out_.resize(out_.size() + kInitialRoom);
    at_ = out_.data() + out_.size() - kInitialRoom;
    end_ = out_.data() + out_.size();
  }

  template <size_t N>
  void Text(const char (&prefix)[N], std::string_view value) {
    Room(N + utils::JsonStringBound(value.size()) + utils::kJsonStringSlack);
    at_ = utils::WriteJsonString(Put(prefix), value);
  }

  // A text known to need no escape: quoted and copied as it is.
  template <size_t N>
  void Plain(const char (&prefix)[N], std::string_view value) {
    Room(N + value.size() + 2);
    char* text = Put(prefix);
    *text++ = '"';
    utils::json_internal::CopyText(text, value.data(), value.size());
    text += value.size();
    *text++ = '"';
    at_ = text;
  }

  template <size_t N>
  void Optional(const char (&prefix)[N], std::optional<std::string_view> value) {
    if (value.has_value()) Text(prefix, *value);
  }

  template <size_t N, class Int>
  void Number(const char (&prefix)[N], Int value) {
    Room(N + kMaxNumberBytes);
    if constexpr (std::is_signed_v<Int>) {
      at_ = utils::WriteDecimal(Put(prefix), static_cast<int64_t>(value));
    } else {
      at_ = utils::WriteDecimal(Put(prefix), static_cast<uint64_t>(value));
    }
  }

  template <size_t N>
  void Boolean(const char (&prefix)[N], bool value) {
    Room(N + 5);
    at_ = Put(prefix);
    at_ = value ? Put("true") : Put("false");
  }

  void Finish() {
    Room(1);
    *at_++ = '}';
    out_.resize(static_cast<size_t>(at_ - out_.data()));
  }

 private:
  // A typical record fits, so `out` is sized once.
  static constexpr size_t kInitialRoom = 2048;
  static constexpr size_t kMaxNumberBytes = 20;

  [[gnu::always_inline]] void Room(size_t bytes) {
    if (static_cast<size_t>(end_ - at_) < bytes) Grow(bytes);
  }

  [[gnu::noinline]] void Grow(size_t bytes) {
    const auto used = static_cast<size_t>(at_ - out_.data());
    out_.resize(std::max(2 * out_.size(), used + bytes));
    at_ = out_.data() + used;
    end_ = out_.data() + out_.size();
  }

  template <size_t N>
  char* Put(const char (&text)[N]) {
    std::memcpy(at_, text, N - 1);
    return at_ + N - 1;
  }

  std::string& out_;
  char* at_;
  char* end_;
};

}  // namespace

void IdsJsonEvent::Clear() {
  // Member by member, so that the owned texts keep their storage: a member added to the record
  // is reset here too.
  eventOriginSite = {};
  transportNodeUuid = {};
  signatureId = 0;
  signatureName = {};
  sourceIpAddress.clear();
  destinationIpAddress.clear();
  sourcePort = 0;
  destinationPort = 0;
  flowDirSimilarToAttack = {};
  flowDirectionInbound = {};
  protocol = {};
  appProtocol = {};
  severity = 0;
  vmUuid = {};
  lspUuid = {};
  userId = {};
  profileId = {};
  effectiveAction = {};
  ruleId = 0;
  vnicIndex = 0;
  count = 0;
  bytesToServer = 0;
  bytesToClient = 0;
  logicalRouterId.clear();
  eventSource.reset();
  detectorId.reset();
  httpUrl.reset();
  httpHostname.reset();
  pcapUuid.clear();
  eventTime = 0;
  sourceOwner.reset();
  destinationOwner.reset();
  sourceIsPrivate = false;
  destinationIsPrivate = false;
}

void EncodeIdsJsonEvent(const IdsJsonEvent& r, std::string& out) {
  const models::ComputeInfo& src = OwnerOf(r.sourceOwner);
  const models::ComputeInfo& dst = OwnerOf(r.destinationOwner);
  RecordWriter w(out);
  // Ascending byte order of the keys.
  w.Text(R"({"appProtocol":)", r.appProtocol);
  w.Number(R"(,"bytesToClient":)", r.bytesToClient);
  w.Number(R"(,"bytesToServer":)", r.bytesToServer);
  w.Number(R"(,"count":)", r.count);
  w.Text(R"(,"destinationComputeType":)", dst.ComputeType);
  w.Text(R"(,"destinationIpAddress":)", r.destinationIpAddress);
  w.Boolean(R"(,"destinationIsPrivate":)", r.destinationIsPrivate);
  w.Number(R"(,"destinationPort":)", r.destinationPort);
  w.Text(R"(,"destinationSiteId":)", dst.SiteId);
  w.Text(R"(,"destinationVmUuid":)", dst.MpUuid);
  w.Optional(R"(,"detectorId":)", r.detectorId);
  w.Plain(R"(,"effectiveAction":)", r.effectiveAction);
  w.Text(R"(,"eventOriginSite":)", r.eventOriginSite);
  if (r.eventSource.has_value()) w.Plain(R"(,"eventSource":)", *r.eventSource);
  w.Number(R"(,"eventTime":)", r.eventTime);
  w.Plain(R"(,"flowDirSimilarToAttack":)", r.flowDirSimilarToAttack);
  w.Plain(R"(,"flowDirectionInbound":)", r.flowDirectionInbound);
  w.Optional(R"(,"httpHostname":)", r.httpHostname);
  w.Optional(R"(,"httpUrl":)", r.httpUrl);
  w.Plain(R"(,"logicalRouterId":)", r.logicalRouterId);
  w.Text(R"(,"lspUuid":)", r.lspUuid);
  w.Plain(R"(,"pcapUuid":)", r.pcapUuid);
  w.Text(R"(,"profileId":)", r.profileId);
  w.Text(R"(,"protocol":)", r.protocol);
  w.Number(R"(,"ruleId":)", r.ruleId);
  w.Number(R"(,"severity":)", r.severity);
  w.Number(R"(,"signatureId":)", r.signatureId);
  w.Text(R"(,"signatureName":)", r.signatureName);
  w.Text(R"(,"sourceComputeType":)", src.ComputeType);
  w.Text(R"(,"sourceIpAddress":)", r.sourceIpAddress);
  w.Boolean(R"(,"sourceIsPrivate":)", r.sourceIsPrivate);
  w.Number(R"(,"sourcePort":)", r.sourcePort);
  w.Text(R"(,"sourceSiteId":)", src.SiteId);
  w.Text(R"(,"sourceVmUuid":)", src.MpUuid);
  w.Plain(R"(,"transportNodeUuid":)", r.transportNodeUuid);
  w.Text(R"(,"userId":)", r.userId);
  w.Text(R"(,"vmUuid":)", r.vmUuid);
  w.Number(R"(,"vnicIndex":)", r.vnicIndex);
  w.Finish();
}

}  // namespace ids::server
