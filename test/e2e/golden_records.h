#pragma once

// Two batches that touch every rule of the output record and of enrichment, and the exact records
// the service makes of them with the inventory of StandinInventory(), whichever Druid serves it.

#include <string>
#include <vector>

#include "ids_event.pb.h"

namespace ids::e2e {

// Batch with its own site, edge IDS: both addresses looked up. Alerts in this order: one with
// every field, one timed in milliseconds, one with an IPv6 source that no one owns.
EventInfoMsg SiteBatch();
// Batch without a site (the default site applies), distributed IDS: the alert's own VM is one end
// and only the other end is looked up.
EventInfoMsg DefaultSiteBatch();
// The five output records of SiteBatch then DefaultSiteBatch, in order.
const std::vector<std::string>& GoldenRecords();

}  // namespace ids::e2e
