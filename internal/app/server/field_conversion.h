#pragma once

// The alert's own keys of the output record but its addresses (enrichment writes those with their
// owners): copied from the alert and two fields of its batch, with the fixed name tables for the
// enumerations and "UNKNOWN" for absent identifiers.

#include <string>
#include <string_view>

#include "internal/app/server/alert_wire.h"
#include "internal/app/server/ids_json_event.h"

namespace ids::server {

// The UUID's text written over `out`, reusing its storage.
void writeUuid(const wire::Uuid& uuid, std::string& out);

// The transport node's text, "UNKNOWN" when absent: the same for every alert of a batch, so it is
// rendered once a batch.
void transportNodeText(const wire::Batch& msg, std::string& out);

// `transportNode` is the batch's transportNodeText.
void convertIdsEventFields(IdsJsonEvent& record, const wire::Event& event, const wire::Batch& msg,
                           std::string_view transportNode);

}  // namespace ids::server
