#pragma once

// The availability zone this process runs in, from the instance-metadata document at
// `aws.availabilityZone.url`, for the consumer's rack id. One attempt per call; any failure gives
// empty text after one warning, and the consumer then runs without a rack id.

#include <string>

namespace ids::aws_metadata {

// Reads the address (and the role name) from the settings store, then looks the zone up.
std::string GetAvailabilityZone();

// The lookup on a given address; `role_name` is the role claimed towards the server.
std::string lookupAvailabilityZone(const std::string& url, const std::string& role_name);

}  // namespace ids::aws_metadata
