#pragma once

// The JSON view of a decoded message that debug lines show, built by reflection so it serves any
// message: members named by schema (snake case) in field-number order, present fields only,
// repeated and bytes fields only when non-empty, enumerations as numbers, bytes as Base64,
// unknown fields and extensions left out.

#include <string>

#include "common/result/result.h"
#include "internal/utils/json_writer.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace ids::utils {

// Fails only on floating-point values JSON cannot hold.
Status WriteProtoJson(JsonWriter& writer, const google::protobuf::Message& message);
Result<std::string> MarshalProtoJson(const google::protobuf::Message& message, JsonStyle style);

}  // namespace ids::utils
