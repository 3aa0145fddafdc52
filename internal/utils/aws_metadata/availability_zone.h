#pragma once

// The availability zone this process runs in, from the instance-metadata document, for the
// consumer's rack id. One attempt per call; any failure gives empty text after one warning, and
// the consumer then runs without a rack id.

#include <string>

namespace ids::aws_metadata {

// The lookup on the given address; `role_name` is the role claimed towards the server.
std::string GetAvailabilityZone(const std::string& url, const std::string& role_name);

}  // namespace ids::aws_metadata
