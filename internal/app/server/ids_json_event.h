#pragma once

// The output record of one alert. Built and encoded by the one thread that handles the alert.
// Owners of the two addresses are held by reference: the same immutable ComputeInfo may be in the
// cache and in other records at the same time.

#include "internal/app/models/compute_info.h"

namespace ids::server {

struct IdsJsonEvent {
  // Owners of the source and destination addresses; always set by enrichment.
  models::ComputeInfoRef sourceOwner;
  models::ComputeInfoRef destinationOwner;
  bool sourceIsPrivate = false;
  bool destinationIsPrivate = false;
};

// Which end of the flow a key belongs to: "source" or "destination" keys.
enum class Side { Source, Destination };

}  // namespace ids::server
