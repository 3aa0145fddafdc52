#pragma once

// The service's metrics, one process-wide set. Each named event of the service (a log line of
// its own) has one counter here, bumped by the logger call that writes the line. Children with
// fixed labels are made up front, so every series exists from the start and hot paths hold plain
// references.

#include <string>

#include "internal/metrics/registry.h"

namespace ids::metrics {

struct ServiceMetrics {
  explicit ServiceMetrics(Registry& r);

  Registry& registry;

  // Records taken from the host topic, by topic and partition.
  Family<Counter>& recordsConsumed;
  struct Batches {
    Counter& handled;
    Counter& filtered;
    Counter& undecodable;
    Counter& invalid;
    Counter& futureTime;
    Counter& unsent;    // output cut short (stop or hand-over deadline) or refused by the producer
    Counter& tooLarge;  // over the size or alert limit of a host record
  } batches;
  Counter& alertsProduced;  // acknowledged by the broker
  struct DeliveryFailures {
    Counter& transient;  // sent again at once
    Counter& permanent;  // the record's own fault: reported and passed
    Counter& refused;    // the destination refuses everything: held and sent again later
  } deliveryFailures;
  Counter& deadLetters;  // acknowledged on the dead-letter topic

  Family<Gauge>& consumerLag;
  Family<Gauge>& committedOffset;
  // Seconds an offset stored for a partition has waited to be committed.
  Family<Gauge>& commitPending;
  Counter& commitFailures;
  // Errors of the consumer besides those that end a session, by kind.
  struct ConsumerErrors {
    Counter& offsetReset;  // a committed offset the broker no longer holds, reset to the oldest
    Counter& fetch;        // a partition's fetch failed; librdkafka tries again
    Counter& badRecord;    // a record librdkafka could not decode and skipped
  } consumerErrors;
  // Transactions of the exactly-once mode that held records, by how they ended.
  struct Transactions {
    Counter& committed;
    Counter& aborted;
  } transactions;
  struct Sessions {
    Counter& rebalanced;
    Counter& stopped;
    Counter& failed;
  } sessions;

  Counter& cacheHits;
  Counter& cacheMisses;
  struct Evictions {
    Counter& capacity;
    Counter& expired;
  } cacheEvictions;

  struct DruidQuery {
    Counter& ok;
    Counter& failed;
    Histogram& seconds;
  };
  Family<Counter>& druidRequests;
  Family<Histogram>& druidSeconds;
  DruidQuery computesByIps;
  DruidQuery latestTimestamps;
  Counter& druidAttempts;
  Counter& druidCoalesced;

  struct Lookups {
    Counter& ok;
    Counter& failed;
  };
  Lookups siteLookups;
  Lookups zoneLookups;

  struct LogLines {
    Counter& debug;
    Counter& info;
    Counter& warn;
    Counter& error;
    Counter& panic;
    Counter& fatal;
  } logLines;
  Counter& configReloads;         // re-read and applied
  Counter& configReloadFailures;  // did not parse; the previous settings stay
  Counter& stopSignals;
};

// The process's metrics, with the build and process metrics; made on first use, never destroyed.
ServiceMetrics& Service();

// Adds the standard process_* metrics read from /proc at each rendering.
void AddProcessMetrics(Registry& r);

}  // namespace ids::metrics
