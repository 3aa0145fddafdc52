#pragma once

// One record of the host topic as the consumer hands it to processing, and the function type
// through which the record handler calls the worker. The views point into the client's message
// and are valid only during the call; `source` tracks the record until its output is delivered.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "common/result/result.h"
#include "internal/kafkautil/delivery_ledger.h"

namespace ids::kafkautil {

struct ConsumedRecord {
  std::string_view topic;
  int32_t partition = 0;
  int64_t offset = 0;
  std::span<const uint8_t> value;
  // What output written for this record hands to the producer; null when nothing tracks it.
  TrackedRecord* source = nullptr;
};

// Processes one record and names the topic its output goes to; an error ends the record's
// handling, and the handler logs it.
using messageProcessor =
    std::function<Status(const ConsumedRecord& record, const std::string& topic)>;

}  // namespace ids::kafkautil
