#pragma once

// The alert's own keys of the output record: copied from the alert and two fields of its batch,
// with the fixed name tables for the enumerations and "UNKNOWN" for absent identifiers.

#include "internal/app/server/ids_json_event.h"

namespace ids {
class EventInfo;
class EventInfoMsg;
}  // namespace ids

namespace ids::server {

void convertIdsEventFields(IdsJsonEvent& record, const EventInfo& event, const EventInfoMsg& msg);

}  // namespace ids::server
